#include "ehr/ehr.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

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

std::string truncate(std::string_view s, size_t n) { return base::CutBytes(s, n, "..."); }

std::string fhirError::Error() const {
  return fmt::format("fhir write rejected: HTTP {}: {}", Status, truncate(Body, 500));
}

ExportError::ExportError(fhirError f)
    : err_(base::Code::kPeer, f.Error()), fhir_(std::make_shared<const fhirError>(std::move(f))) {}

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
  if (asFHIRError(e, &f)) return f.Status == 429 || f.Status >= 500;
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
  for (const auto& key : order) out.push_back(m.at(key)->Info());
  return out;
}

base::Result<tokenResponse> decodeTokenResponse(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  const base::Json& j = *parsed;
  tokenResponse t;
  if (j.is_null()) return t;
  if (!j.is_object()) {
    return base::Failf(base::Code::kInvalidArgument, "token answer is a JSON {}, not an object",
                       j.type_name());
  }
  auto text = [&](const char* key, std::string* out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return base::Failf(base::Code::kInvalidArgument, "\"{}\" is a JSON {}, not a string", key,
                         it->type_name());
    }
    *out = it->get<std::string>();
    return {};
  };
  if (auto st = text("access_token", &t.AccessToken); !st) return std::unexpected(st.error());
  if (auto st = text("token_type", &t.TokenType); !st) return std::unexpected(st.error());
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      t.ExpiresIn = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      t.ExpiresIn = int64_t(it->get<uint64_t>());
    } else {
      return base::Failf(base::Code::kInvalidArgument,
                         "\"expires_in\" is a JSON {} ({}), not an integer", it->type_name(),
                         base::Dump(*it));
    }
  }
  return t;
}

const base::HttpClient& httpClient() {
  static const base::HttpClient client(30s);
  return client;
}

}  // namespace tolvex::ehr
