// Canvas Medical: an access token under the client-credentials grant with the client id and
// secret, and the note written as a DocumentReference carrying the note as a PDF file, the
// vendor's clinical-date, reviewer and requires-signature extensions, and its category.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ehr/ehr.h"

namespace tolvex::ehr {

// Fixed once the exporter is built.
struct CanvasConfig {
  std::string ClientID;
  std::string ClientSecret;  // sent only to the token endpoint; never logged or stored
  std::string TokenURL;
  std::string FHIRBase;
  std::string DefaultPatient;    // used when a request names no patient
  std::string DefaultEncounter;  // used when a request names no encounter
  std::string Practitioner;      // id or reference of the note's reviewer
  bool Sandbox = false;          // reported by Info only
};

// The vendor's published URIs of its DocumentReference extensions and category code system.
inline constexpr std::string_view kCanvasClinicalDateURL =
    "http://schemas.canvasmedical.com/fhir/document-reference-clinical-date";
inline constexpr std::string_view kCanvasReviewerURL =
    "http://schemas.canvasmedical.com/fhir/document-reference-reviewer";
inline constexpr std::string_view kCanvasRequiresSignatureURL =
    "http://schemas.canvasmedical.com/fhir/document-reference-requires-signature";
inline constexpr std::string_view kCanvasCategorySystem =
    "http://schemas.canvasmedical.com/fhir/document-reference-category";

class CanvasExporter final : public Exporter {
 public:
  explicit CanvasExporter(CanvasConfig cfg, ExporterOptions opts = {});

  // ClientID, ClientSecret, TokenURL and FHIRBase set; the practitioner is not looked at.
  bool Configured() const override;
  Target DefaultTarget() const override;
  // Fails before anything is built (dry runs too) without a patient or a practitioner. Dry
  // run: the document in RequestJSON, no token, nothing sent. Errors: "canvas export: ...",
  // "canvas token: HTTP <status>: <body cut to 300 bytes>", "canvas token decode: ...",
  // "canvas token: empty access_token", the HTTP client's, "fhir write rejected: ...".
  Outcome Export(const base::Context& ctx, const Request& req) override;
  VendorInfo Info() const override;
  std::string Vendor() const override { return "canvas"; }

 private:
  base::Result<std::string> tokenForm() const;

  const CanvasConfig cfg_;
  const WallClock now_;
  tokenCache tokens_;
};

// The vendor's document for the note: the title (or "TOLVEX clinical note"), the note's PDF
// as the attachment, the clinical date (now's UTC date), the reviewer, LOINC 34109-9 "Note".
base::Result<std::string> buildCanvasDocRef(const Note& note, std::string_view patient,
                                            std::string_view encounter,
                                            std::string_view practitioner,
                                            std::chrono::system_clock::time_point now);

}  // namespace tolvex::ehr
