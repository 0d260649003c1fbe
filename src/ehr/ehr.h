// EHR export: the exporter abstraction shared by the vendors, the registry that finds an
// exporter by vendor key, the export error that keeps a rejected FHIR write's answer, the
// retry rule, and the one HTTP client for every token request and FHIR write.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tolvex::ehr {

// The note handed to an exporter.
struct Note {
  std::string SessionID;
  std::string Title;     // may be empty
  std::string Text;      // the note's plain text
  std::string Sections;  // the stored sections JSON, carried unchanged
};

// Where the note goes. Each reference is a bare id, or a reference holding "/" (Patient/123, a
// full URL); empty means not given.
struct Target {
  std::string PatientRef;
  std::string EncounterRef;
};

struct Request {
  ehr::Note Note;
  ehr::Target Target;
  bool DryRun = false;  // build the document, but fetch no token and send nothing
};

// The outcome of one export, recorded by the export worker in the outbox.
struct Result {
  std::string Vendor;
  std::string RemoteID;      // id of the created resource; empty when none was found or sent
  std::string Location;      // the answer's "Location" header; empty when absent or not sent
  int HTTPStatus = 0;        // status of the FHIR write; 0 when nothing was sent
  std::string RequestJSON;   // the document exactly as built and sent
  std::string ResponseJSON;  // the FHIR server's whole answer body; empty when nothing was sent
  bool DryRun = false;
};

// One vendor's status for display and the start-up log.
struct VendorInfo {
  std::string Vendor;
  std::string Label;
  bool Configured = false;
  bool Sandbox = false;
  std::string AuthMode;
  std::string FHIRBase;
  std::string DefaultPatientRef;
  std::string DefaultEncounterRef;
  std::string Note;
};

// The JSON object of a VendorInfo, members in field order, empty optional texts omitted.
base::OrderedJson ToJSON(const VendorInfo& v);

// The request's patient and encounter, each replaced by the vendor's default only when it is
// empty (white space counts as a value).
Target resolveTarget(const Target& requested, std::string_view defaultPatient,
                     std::string_view defaultEncounter);

// The resolved target of an export, which must name a patient: otherwise the error "<vendor>
// export: no patient reference (set one or configure a sandbox default)".
base::Result<Target> exportTarget(std::string_view vendor, const Target& requested,
                                  std::string_view defaultPatient,
                                  std::string_view defaultEncounter);

// A rejected FHIR write's error text quotes at most this many bytes of the answer body.
inline constexpr size_t kFHIRErrorBodyLimit = 500;

// A FHIR write that the server answered with a status outside 200 to 299.
struct fhirError {
  int Status = 0;
  std::string Body;  // the whole answer body
  // "fhir write rejected: HTTP <status>: <body>", a body longer than kFHIRErrorBodyLimit bytes
  // cut to at most that many (never inside a character) and followed by "...".
  std::string Error() const;
};

// The error of an export step. Any base::Error converts to it; a rejected FHIR write carries
// its fhirError, which stays reachable through any prefix added with Wrap.
class ExportError {
 public:
  ExportError(base::Error e) : err_(std::move(e)) {}
  ExportError(fhirError f);

  const std::string& message() const { return err_.message(); }
  base::Code code() const { return err_.code(); }
  const base::Error& error() const { return err_; }
  // The rejected FHIR write this error carries, or nullptr.
  const fhirError* fhir() const { return fhir_.get(); }
  // "prefix: message", keeping the code and the FHIR answer.
  ExportError Wrap(std::string_view prefix) const;

 private:
  base::Error err_;
  std::shared_ptr<const fhirError> fhir_;
};

// True when e carries a rejected FHIR write; the record is copied to *out when out is set.
bool asFHIRError(const ExportError& e, fhirError* out);

// Whether a failed export is tried again: a rejected FHIR write only for 401 (the next attempt
// fetches a fresh token), 429 and 500 and above; every other failure (connection, time-out,
// token endpoint, missing reference, document) is retryable.
bool retryable(const ExportError& e);

// What Export gives: a result and no error, or an error together with the result once the
// document was built (the result then carries the document), or an error alone before that.
struct Outcome {
  std::optional<Result> result;
  std::optional<ExportError> error;
};

// One EHR vendor. Configured, DefaultTarget, Info and Vendor read only settings fixed when the
// exporter was built: they take no lock and may be called from any thread.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual bool Configured() const = 0;
  virtual Target DefaultTarget() const = 0;
  // Builds the vendor's document and, unless the request is a dry run, obtains an access
  // token and writes it.
  virtual Outcome Export(const base::Context& ctx, const Request& req) = 0;
  virtual VendorInfo Info() const = 0;
  // The vendor key, a fixed lower-case word.
  virtual std::string Vendor() const = 0;
};

// The exporters by vendor key, in registration order. Built once at start-up and never
// changed, so lookups take no lock.
class Registry {
 public:
  Registry() = default;
  // The exporter for a vendor name (white space around it and case ignored), or nullptr.
  Exporter* Get(std::string_view name) const;
  // Each exporter's Info, in registration order.
  std::vector<VendorInfo> Info() const;

 private:
  friend Registry NewRegistry(std::vector<std::shared_ptr<Exporter>> exporters);
  std::map<std::string, std::shared_ptr<Exporter>, std::less<>> m;
  std::vector<std::string> order;
};

// The registry of the exporters in argument order; null entries are skipped.
Registry NewRegistry(std::vector<std::shared_ptr<Exporter>> exporters);

// The OAuth token answer of both vendors' token flows. Other members are ignored.
struct tokenResponse {
  std::string AccessToken;  // "access_token"
  int64_t ExpiresIn = 0;    // "expires_in", seconds
  std::string TokenType;    // "token_type"; decoded, not used
};

// Decodes a token answer. A body that is neither a JSON object nor null (an empty answer), or a
// member of the wrong type (an "expires_in" sent as text, say), is an error. Members are read in
// the order written: a key given twice takes its later value, and null leaves a field as it is.
base::Result<tokenResponse> decodeTokenResponse(std::string_view body);

// The HTTP client for every token request and FHIR write: 30 s for the whole exchange,
// redirects never followed, TLS verified. Made once for the process; safe for concurrent use.
const base::HttpClient& httpClient();

// The wall clock of the exporters: token lifetimes and document dates.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// c, or the system clock when c is unset.
WallClock orSystemClock(WallClock c);

// What an exporter takes besides its settings. Tests replace the defaults.
struct ExporterOptions {
  WallClock Now;                           // the system clock when unset
  const base::HttpClient* HTTP = nullptr;  // the shared client when null
};

// A vendor's OAuth access token (client-credentials grant), fetched from its token endpoint
// and kept while it is valid: expires_in seconds (3600 when absent or not above 0) less 60 s.
// The lock is held across the exchange with the endpoint, so a second caller waits and then
// finds the fresh token. A failed exchange leaves the cache as it was.
class tokenCache {
 public:
  struct Options {
    std::string TokenURL;
    // Builds the form of a token request.
    std::function<base::Result<std::string>()> MakeForm;
    std::string ErrorPrefix;    // "epic token": "<prefix>: HTTP 400: <body>", "<prefix> decode: "
    size_t ErrorBodyBytes = 0;  // bound of the answer text quoted into an error
    // Texts that are never quoted from an answer (the client secret a server may echo).
    std::vector<std::string> Secrets;
    WallClock Now;
    const base::HttpClient* HTTP = nullptr;
  };
  explicit tokenCache(Options opts);

  // The cached token while the current time is before its expiry. Otherwise the form that
  // MakeForm builds is POSTed to TokenURL and a 200 answer's access token is kept and
  // returned. Errors: MakeForm's or the HTTP client's unchanged; "<prefix>: HTTP <status>:
  // <body cut>"; "<prefix> decode: <cause cut>" (the decoder's message quotes the answer);
  // "<prefix>: empty access_token".
  base::Result<std::string> Get(const base::Context& ctx);
  // Forgets token if it is the one cached (the FHIR server refused it), so the next Get
  // fetches a new one.
  void Drop(std::string_view token);

  const base::HttpClient& client() const { return *opts_.HTTP; }

 private:
  // Text of the answer for an error: every secret replaced, in each form it may take there,
  // then cut to ErrorBodyBytes (never inside a character) with "...".
  std::string PeerText(std::string_view s) const;

  const Options opts_;
  std::mutex mu_;
  std::string token_;
  std::chrono::system_clock::time_point expires_;
};

}  // namespace tolvex::ehr
