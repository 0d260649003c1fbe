/*
 * Exports a note to the vendor. The constructor wires a token cache whose form is built from the
 * client id and secret. Export resolves the patient and encounter, checks the reviewer, and builds
 * the DocumentReference JSON with buildCanvasDocRef. It then hands that JSON to writeDocument,
 * together with the token cache and the FHIR base. The config is fixed at construction, but
 * tokenForm reads it again each time the cache needs a new token. buildCanvasDocRef is a free
 * function that takes the clock's reading, so a test can build the same document without an
 * exporter.
 */
#include "ehr/canvas.h"

#include "base/base64.h"
#include "base/http_client.h"
#include "ehr/fhir.h"
#include "ehr/pdf.h"

namespace tolvex::ehr {

// Members are initialized in declaration order (cfg_, now_, tokens_), so the token options can
// read cfg_ and now_ here. The form lambda captures this and reads cfg_ at each fetch. The client
// secret is listed so that error texts quoting a token answer have it replaced.
CanvasExporter::CanvasExporter(CanvasConfig cfg, ExporterOptions opts)
    : cfg_(std::move(cfg)),
      now_(orSystemClock(opts.Now)),
      tokens_({.TokenURL = cfg_.TokenURL,
               .MakeForm = [this] { return tokenForm(); },
               .ErrorPrefix = "canvas token",
               .ErrorBodyBytes = 300,
               .Secrets = {cfg_.ClientSecret},
               .Now = now_,
               .HTTP = opts.HTTP}) {}

// Without a practitioner the exporter still reports itself configured, yet every Export fails.
bool CanvasExporter::Configured() const {
  return !cfg_.ClientID.empty() && !cfg_.ClientSecret.empty() && !cfg_.TokenURL.empty() &&
         !cfg_.FHIRBase.empty();
}

Target CanvasExporter::DefaultTarget() const {
  return {.PatientRef = cfg_.DefaultPatient, .EncounterRef = cfg_.DefaultEncounter};
}

VendorInfo CanvasExporter::Info() const {
  return {.Vendor = "canvas",
          .Label = "Canvas Medical",
          .Configured = Configured(),
          .Sandbox = cfg_.Sandbox,
          .AuthMode = "client_credentials",
          .FHIRBase = cfg_.FHIRBase,
          .DefaultPatientRef = cfg_.DefaultPatient,
          .DefaultEncounterRef = cfg_.DefaultEncounter};
}

base::Result<std::string> CanvasExporter::tokenForm() const {
  return base::FormEncode({{"client_id", cfg_.ClientID},
                           {"client_secret", cfg_.ClientSecret},
                           {"grant_type", "client_credentials"}});
}

// The patient check runs before the practitioner check, so a request lacking both reports the
// missing patient. Both checks fail before any document is built, whether or not the run is dry.
Outcome CanvasExporter::Export(const base::Context& ctx, const Request& req) {
  auto target = exportTarget("canvas", req.Target, cfg_.DefaultPatient, cfg_.DefaultEncounter);
  if (!target) return {.error = ExportError(target.error())};
  if (cfg_.Practitioner.empty()) {
    return {.error = ExportError(base::Error(base::Code::kInvalidArgument,
                                             "canvas export: a reviewer Practitioner id is "
                                             "required (set TOLVEX_CANVAS_PRACTITIONER)"))};
  }
  auto doc = buildCanvasDocRef(req.Note, target->PatientRef, target->EncounterRef,
                               cfg_.Practitioner, now_());
  if (!doc) return {.error = ExportError(doc.error())};
  return writeDocument(ctx,
                       {.Vendor = "canvas", .RequestJSON = std::move(*doc), .DryRun = req.DryRun},
                       tokens_, cfg_.FHIRBase, "application/json");
}

base::Result<std::string> buildCanvasDocRef(const Note& note, std::string_view patient,
                                            std::string_view encounter,
                                            std::string_view practitioner,
                                            std::chrono::system_clock::time_point now) {
  std::string title = firstNonEmpty({note.Title, "TOLVEX clinical note"});
  std::string pdf = renderNotePDF(title, note.Text);
  // Example: 01:00 UTC on 5 March 2025, which is 20:00 on 4 March at UTC-5, gives "2025-03-05".
  std::string clinicalDate = formatDate(now).substr(0, 10);  // YYYY-MM-DD in UTC

  documentReference doc;
  doc.ResourceType = "DocumentReference";
  doc.Status = "current";
  doc.Extension = {
      {.URL = std::string(kCanvasClinicalDateURL), .ValueDate = clinicalDate},
      {.URL = std::string(kCanvasReviewerURL),
       .ValueReference =
           reference{.Reference = practitionerReference(practitioner), .Type = "Practitioner"}},
      {.URL = std::string(kCanvasRequiresSignatureURL), .ValueBoolean = false},
  };
  doc.Type = {.Coding = {{std::string(kLOINCSystem), "34109-9", "Note"}}, .Text = "Note"};
  doc.Category = {{.Coding = {{.System = std::string(kCanvasCategorySystem),
                               .Code = "uncategorizedclinicaldocument"}}}};
  doc.Subject.Reference = patientReference(patient);
  doc.Description = title;
  doc.Content = {
      {.Attachment = {
           .ContentType = "application/pdf", .Data = base::Base64Encode(pdf), .Title = title}}};
  // An encounter given neither in the request nor as a default leaves the context member out of
  // the JSON entirely.
  if (!encounter.empty()) {
    doc.Context = docContext{.Encounter = {{.Reference = encounterReference(encounter)}}};
  }
  return encodeDocument(doc);
}

}  // namespace tolvex::ehr
