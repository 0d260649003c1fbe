// Epic: Backend Services authorization (a client assertion signed with the system's own RSA
// key, traded for an access token under the client-credentials grant) and the note written as
// a DocumentReference whose attachment is the note's plain text.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ehr/ehr.h"
#include "ehr/keys.h"

namespace tolvex::ehr {

// Fixed once the exporter is built.
struct EpicConfig {
  std::string ClientID;          // issued by Epic for this system
  std::string TokenURL;          // Epic's OAuth token endpoint
  std::string FHIRBase;          // Epic's FHIR R4 base URL
  ehr::Key Key;                  // signs the client assertion
  std::string Kid;               // key id written into the assertion's header
  std::string DefaultPatient;    // used when a request names no patient
  std::string DefaultEncounter;  // used when a request names no encounter
  bool Sandbox = false;          // reported by Info only
};

class EpicExporter final : public Exporter {
 public:
  explicit EpicExporter(EpicConfig cfg, ExporterOptions opts = {});

  // ClientID, TokenURL and FHIRBase set and a key present.
  bool Configured() const override;
  Target DefaultTarget() const override;
  // Dry run: the document in RequestJSON, no token, nothing sent. Otherwise the document is
  // sent with a cached or fresh access token. Errors: "epic export: no patient reference ..."
  // (no result), "epic assertion: ...", "epic token: HTTP <status>: <body cut to 400 bytes>",
  // "epic token decode: ...", "epic token: empty access_token", the HTTP client's, and
  // "fhir write rejected: ..." (each with the result).
  Outcome Export(const base::Context& ctx, const Request& req) override;
  VendorInfo Info() const override;
  std::string Vendor() const override { return "epic"; }

 private:
  // The token request's form: the signed assertion (a fresh jti, iat = nbf = now, exp = now +
  // 240 s), its type and the grant type, keys in byte order.
  base::Result<std::string> tokenForm() const;

  const EpicConfig cfg_;
  const WallClock now_;
  tokenCache tokens_;
};

}  // namespace tolvex::ehr
