/*
 * Exports a note to Epic. It resolves the patient and encounter against configured defaults,
 * builds a plain-text DocumentReference, and hands it to writeDocument along with a token cache.
 * The cache gets access tokens by posting a form built around a freshly signed RS384 client
 * assertion.
 */
#include "ehr/epic.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/http_client.h"
#include "base/json.h"
#include "ehr/fhir.h"
#include "ehr/jwt.h"

namespace tolvex::ehr {

// tokens_ is declared after cfg_ and now_, so its TokenURL and Now read members that are already
// built. MakeForm captures this, so every token fetch signs a new assertion with a new jti and
// current times. At most 400 bytes of a failed token answer are quoted into its error.
EpicExporter::EpicExporter(EpicConfig cfg, ExporterOptions opts)
    : cfg_(std::move(cfg)),
      now_(orSystemClock(opts.Now)),
      tokens_({.TokenURL = cfg_.TokenURL,
               .MakeForm = [this] { return tokenForm(); },
               .ErrorPrefix = "epic token",
               .ErrorBodyBytes = 400,
               .Now = now_,
               .HTTP = opts.HTTP}) {}

// Kid and the defaults are not required. The key counts as present when it converts to true.
bool EpicExporter::Configured() const {
  return !cfg_.ClientID.empty() && !cfg_.TokenURL.empty() && !cfg_.FHIRBase.empty() &&
         bool(cfg_.Key);
}

Target EpicExporter::DefaultTarget() const {
  return {.PatientRef = cfg_.DefaultPatient, .EncounterRef = cfg_.DefaultEncounter};
}

// The registration note appears only when configured; otherwise it is empty, and ToJSON then
// leaves it out.
VendorInfo EpicExporter::Info() const {
  bool ready = Configured();
  return {.Vendor = "epic",
          .Label = "Epic",
          .Configured = ready,
          .Sandbox = cfg_.Sandbox,
          .AuthMode = "backend_jwt",
          .FHIRBase = cfg_.FHIRBase,
          .DefaultPatientRef = cfg_.DefaultPatient,
          .DefaultEncounterRef = cfg_.DefaultEncounter,
          .Note = ready ? "Backend Services: the app's public key must be registered in Epic "
                          "before tokens issue."
                        : ""};
}

base::Result<std::string> EpicExporter::tokenForm() const {
  // Whole seconds since the epoch: a clock at 1000.7 s gives iat = nbf = 1000 and exp = 1240.
  int64_t now = std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
  unsigned char raw[16];
  // Any return other than 1 fails the token fetch with kUnknown, and no assertion is sent.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Fail(base::Code::kUnknown, "epic assertion: no random bytes for the jti");
  }
  std::string jti;
  // 16 bytes become 32 lowercase hex digits.
  for (unsigned char b : raw) jti += fmt::format("{:02x}", b);
  base::Json claims = {{"iss", cfg_.ClientID}, {"sub", cfg_.ClientID}, {"aud", cfg_.TokenURL},
                       {"jti", jti},           {"iat", now},           {"nbf", now},
                       {"exp", now + 240}};
  auto assertion = signJWTRS384(claims, cfg_.Key, cfg_.Kid);
  // Signing failures gain the "epic assertion" prefix.
  if (!assertion) return base::Wrap("epic assertion", assertion.error());
  return base::FormEncode(
      {{"client_assertion", *assertion},
       {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
       {"grant_type", "client_credentials"}});
}

Outcome EpicExporter::Export(const base::Context& ctx, const Request& req) {
  // A missing patient yields only an error, with no result, so nothing is built or sent.
  auto target = exportTarget("epic", req.Target, cfg_.DefaultPatient, cfg_.DefaultEncounter);
  if (!target) return {.error = ExportError(target.error())};
  auto doc = BuildDocumentReference(req.Note, *target,
                                    {.ContentType = "text/plain",
                                     .Status = "current",
                                     .DocStatus = "final",
                                     .AuthorDisplay = "TOLVEX AI Scribe",
                                     .IncludeCategory = true,
                                     .Date = now_()});
  if (!doc) return {.error = ExportError(doc.error())};
  return writeDocument(ctx,
                       {.Vendor = "epic", .RequestJSON = std::move(*doc), .DryRun = req.DryRun},
                       tokens_, cfg_.FHIRBase, "application/fhir+json");
}

}  // namespace tolvex::ehr
