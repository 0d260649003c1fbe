/*
 * Holds the export machinery shared by the vendors: target resolution with vendor defaults, the
 * export error that keeps a rejected FHIR answer, and the retry rule built on it. It also holds
 * the vendor registry, the token-answer decoder and the token cache. The cache POSTs a form,
 * decodes the answer and keeps the token until shortly before it expires. An exporter's token
 * cache calls MakeForm, then the shared HTTP client, then decodeTokenResponse, and any answer text
 * passes through PeerText before it reaches an error.
 */
#include "ehr/ehr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace tolvex::ehr {

using namespace std::chrono_literals;

base::OrderedJson ToJSON(const VendorInfo& v) {
  base::OrderedJson j;
  j["vendor"] = v.Vendor;
  j["label"] = v.Label;
  j["configured"] = v.Configured;
  j["sandbox"] = v.Sandbox;
  j["auth_mode"] = v.AuthMode;
  if (!v.FHIRBase.empty()) j["fhir_base"] = v.FHIRBase;
  if (!v.DefaultPatientRef.empty()) j["default_patient_ref"] = v.DefaultPatientRef;
  if (!v.DefaultEncounterRef.empty()) j["default_encounter_ref"] = v.DefaultEncounterRef;
  if (!v.Note.empty()) j["note"] = v.Note;
  return j;
}

// Example: requested {"", "E9"} with defaults {"P1", "E1"} gives {"P1", "E9"}.
Target resolveTarget(const Target& requested, std::string_view defaultPatient,
                     std::string_view defaultEncounter) {
  return {.PatientRef =
              requested.PatientRef.empty() ? std::string(defaultPatient) : requested.PatientRef,
          .EncounterRef = requested.EncounterRef.empty() ? std::string(defaultEncounter)
                                                         : requested.EncounterRef};
}

base::Result<Target> exportTarget(std::string_view vendor, const Target& requested,
                                  std::string_view defaultPatient,
                                  std::string_view defaultEncounter) {
  Target target = resolveTarget(requested, defaultPatient, defaultEncounter);
  // Only the patient is required; an empty encounter passes, and the vendor decides what to do
  // without one.
  if (target.PatientRef.empty()) {
    return base::Failf(base::Code::kInvalidArgument,
                       "{} export: no patient reference (set one or configure a sandbox default)",
                       vendor);
  }
  return target;
}

std::string fhirError::Error() const {
  return fmt::format("fhir write rejected: HTTP {}: {}", Status,
                     base::CutBytes(Body, kFHIRErrorBodyLimit, "..."));
}

// The code is kPeer. The record is held by a shared pointer, so copies and wrapped copies of this
// error all refer to one fhirError.
ExportError::ExportError(fhirError f)
    : err_(base::Code::kPeer, f.Error()), fhir_(std::make_shared<const fhirError>(std::move(f))) {}

// Copying fhir_ after building from the wrapped base error is what keeps asFHIRError true for a
// prefixed error.
ExportError ExportError::Wrap(std::string_view prefix) const {
  ExportError e(err_.Wrap(prefix));
  e.fhir_ = fhir_;
  return e;
}

bool asFHIRError(const ExportError& e, fhirError* out) {
  if (!e.fhir()) return false;
  if (out) *out = *e.fhir();
  return true;
}

bool retryable(const ExportError& e) {
  fhirError f;
  // Example: a 400 or 409 rejection is final and a 503 is retried. Any error without a FHIR
  // record, including an invalid-argument one, returns true.
  if (asFHIRError(e, &f)) return f.Status == 401 || f.Status == 429 || f.Status >= 500;
  return true;
}

Registry NewRegistry(std::vector<std::shared_ptr<Exporter>> exporters) {
  Registry r;
  for (auto& e : exporters) {
    if (!e) continue;
    std::string key = e->Vendor();
    // A repeated key replaces the earlier exporter and keeps its place in the order.
    if (!r.m.contains(key)) r.order.push_back(key);
    r.m[key] = std::move(e);
  }
  return r;
}

Exporter* Registry::Get(std::string_view name) const {
  // Only ASCII letters are lowered, after trimming, so " Canvas " finds the "canvas" key.
  std::string key(base::TrimSpace(name));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.get();
}

std::vector<VendorInfo> Registry::Info() const {
  std::vector<VendorInfo> out;
  out.reserve(order.size());
  // m.at cannot miss, since NewRegistry adds a key to order only when it also stores it in m.
  for (const auto& key : order) out.push_back(m.at(key)->Info());
  return out;
}

base::Result<tokenResponse> decodeTokenResponse(std::string_view body) {
  // Every member in the order written: a key given again takes its later value, except that a
  // later null leaves the earlier one.
  auto parsed = base::ParseEveryMember(body);
  if (!parsed) return std::unexpected(parsed.error());
  const base::OrderedJson& j = *parsed;
  tokenResponse t;
  // A null body yields an empty token, which Get then rejects as an empty access_token.
  if (j.is_null()) return t;
  if (!j.is_object()) {
    return base::Failf(base::Code::kInvalidArgument, "token answer is a JSON {}, not an object",
                       j.type_name());
  }
  auto text = [](const std::string& key, const base::OrderedJson& v,
                 std::string* out) -> base::Status {
    if (v.is_null()) return {};
    if (!v.is_string()) {
      return base::Failf(base::Code::kInvalidArgument, "\"{}\" is a JSON {}, not a string", key,
                         v.type_name());
    }
    *out = v.get<std::string>();
    return {};
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const base::OrderedJson& v = it.value();
    if (it.key() == "access_token") {
      TOLVEX_TRY(text(it.key(), v, &t.AccessToken));
    } else if (it.key() == "token_type") {
      TOLVEX_TRY(text(it.key(), v, &t.TokenType));
    } else if (it.key() == "expires_in" && !v.is_null()) {
      // A JSON parser may mark a non-negative integer as unsigned, so the unsigned branch accepts
      // values up to INT64_MAX. Larger values, fractions such as 3600.0, and text all fall to the
      // error.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        t.ExpiresIn = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        t.ExpiresIn = int64_t(v.get<uint64_t>());
      } else {
        return base::Failf(base::Code::kInvalidArgument,
                           "\"expires_in\" is a JSON {} ({}), not an integer", v.type_name(),
                           base::Dump(v));
      }
    }
  }
  return t;
}

const base::HttpClient& httpClient() {
  // The function-local static is built on the first call, with a 30 s bound, and shared by every
  // caller after that.
  static const base::HttpClient client(30s);
  return client;
}

WallClock orSystemClock(WallClock c) {
  if (c) return c;
  return [] { return std::chrono::system_clock::now(); };
}

tokenCache::tokenCache(Options opts)
    : opts_([&] {
        opts.Now = orSystemClock(std::move(opts.Now));
        if (!opts.HTTP) opts.HTTP = &httpClient();
        return std::move(opts);
      }()) {}

std::string tokenCache::PeerText(std::string_view s) const {
  std::string out(s);
  for (const std::string& secret : opts_.Secrets) {
    if (secret.empty()) continue;
    // The secret as sent in the form, as a JSON string writes it (the way the decoder quotes a
    // value), and as itself.
    std::string json = base::Dump(base::Json(secret));
    // Dropping the first and last byte strips the quotes and leaves only the escaped body, so a
    // secret holding a quote is matched with a backslash before it.
    json = json.substr(1, json.size() - 2);
    for (const std::string& form : {base::QueryEscape(secret), json, secret}) {
      for (size_t at = 0; (at = out.find(form, at)) != std::string::npos;) {
        out.replace(at, form.size(), "[redacted]");
        // Skipping the 10 bytes of "[redacted]" keeps the search from matching inside the
        // replacement.
        at += 10;
      }
    }
  }
  return base::CutBytes(out, opts_.ErrorBodyBytes, "...");
}

base::Result<std::string> tokenCache::Get(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && opts_.Now() < expires_) return token_;

  auto form = opts_.MakeForm();
  if (!form) return std::unexpected(form.error());
  auto resp =
      opts_.HTTP->Do(ctx, {.method = "POST",
                           .url = opts_.TokenURL,
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                       {"Accept", "application/json"}},
                           .body = std::move(*form)});
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return base::Failf(base::Code::kPeer, "{}: HTTP {}: {}", opts_.ErrorPrefix, resp->status,
                       PeerText(resp->body));
  }
  auto answer = decodeTokenResponse(resp->body);
  if (!answer) {
    return base::Failf(base::Code::kPeer, "{} decode: {}", opts_.ErrorPrefix,
                       PeerText(answer.error().message()));
  }
  if (answer->AccessToken.empty()) {
    return base::Failf(base::Code::kPeer, "{}: empty access_token", opts_.ErrorPrefix);
  }
  // A lifetime beyond a century is taken as a century, so the expiry stays representable.
  constexpr int64_t kCentury = int64_t(100) * 365 * 24 * 3600;
  // Example: expires_in 7200 keeps the token for 7140 s, while 0, a negative value or an absent
  // member gives 3600 s, kept for 3540 s. kCentury is 3,153,600,000 s.
  auto lifetime = std::chrono::seconds(answer->ExpiresIn > 0 ? std::min(answer->ExpiresIn, kCentury)
                                                             : int64_t(3600));
  token_ = answer->AccessToken;
  expires_ = opts_.Now() + lifetime - std::chrono::seconds(60);
  return token_;
}

void tokenCache::Drop(std::string_view token) {
  std::lock_guard lock(mu_);
  // A token other than the cached one is ignored, so a late Drop for an old token cannot discard a
  // newer one.
  if (token_ == token) token_.clear();
}

}  // namespace tolvex::ehr
