/*
 * Tests the vendor exporter against a fake EHR server and a fixed clock. One full export checks
 * the exact token form, headers, document body and result. A table checks the builder's title,
 * reviewer and context variants. The remaining tests check early failures, dry runs, Info and
 * Configured. Each test builds its config from the fake with testing::CanvasFor, and the fake
 * records every request, so a test can assert how many token and FHIR calls reached it.
 */
#include "ehr/canvas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "ehr/exporters_testing.h"
#include "ehr/fhir.h"
#include "ehr/pdf.h"

namespace tolvex::ehr {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using peers::FakeEHR;
using testing::FakeClock;

const base::Context kCtx = base::Context::Background();

// 20:00 on 4 March 2025 at UTC-5 is already 5 March in UTC.
const system_clock::time_point kEvening = sys_days{2025y / March / 4} + 20h + 5h;

class CanvasTest : public ::testing::Test {
 protected:
  // Patient P42 and encounter E7 are given explicitly, so the config's defaults never apply to
  // this request.
  Request NoteRequest(bool dryRun = false) {
    return {.Note = {.SessionID = "s1", .Title = "Knee pain", .Text = "Left knee (3 days)."},
            .Target = {.PatientRef = "P42", .EncounterRef = "E7"},
            .DryRun = dryRun};
  }
  FakeEHR ehr_;
  // The clock is fixed at kEvening, so the clinical date in every document built with it is
  // 2025-03-05.
  FakeClock clock_{.now = kEvening};
};

// A full, non-dry export: one token request, one FHIR write, then a check of the result's fields.
TEST_F(CanvasTest, TokenRequestAndDocumentWrite) {
  CanvasConfig cfg = testing::CanvasFor(ehr_);
  ehr_.SetClient(FakeEHR::kCanvas, cfg.ClientID, cfg.ClientSecret);
  CanvasExporter canvas(cfg, {.Now = clock_.Fn()});
  Outcome out = canvas.Export(kCtx, NoteRequest());
  ASSERT_FALSE(out.error) << out.error->message();

  // The form: keys in byte order, every value percent-encoded so the secret arrives unchanged.
  auto tokens = ehr_.TokenRequests(FakeEHR::kCanvas);
  ASSERT_EQ(tokens.size(), 1u);
  const auto& t = tokens[0];
  // The raw body pins the key order and the escaping byte for byte. The Form check below then
  // confirms that decoding gives back the config's original values.
  EXPECT_EQ(t.body,
            "client_id=canvas-client-1&client_secret=s3cr%2Bt+%26%3D%25%2F%C3%A9~%22"
            "&grant_type=client_credentials");
  using Form = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(t.Form(), (Form{{"client_id", cfg.ClientID},
                            {"client_secret", cfg.ClientSecret},
                            {"grant_type", "client_credentials"}}));
  testing::ExpectHeaders(
      t, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});

  auto writes = ehr_.FHIRWrites(FakeEHR::kCanvas);
  ASSERT_EQ(writes.size(), 1u);
  const auto& w = writes[0];
  // The write goes to the DocumentReference endpoint under the fake's FHIR base.
  EXPECT_EQ(w.path, "/canvas/fhir/DocumentReference");
  // The Content-Type is the one Export passes, Accept asks for FHIR JSON, and the bearer token is
  // the one the fake's token endpoint issued.
  testing::ExpectHeaders(w, {{"Content-Type", "application/json"},
                             {"Accept", "application/fhir+json"},
                             {"Authorization", "Bearer canvas-token-1"}});

  // The document, member by member; the attachment is the note's PDF.
  std::string pdf = renderNotePDF("Knee pain", "Left knee (3 days).");
  // An exact string pins member order and two-space indentation. The reviewer extension comes
  // second, which DocumentVariants relies on when it reads extension[1].
  EXPECT_EQ(w.body, R"({
  "resourceType": "DocumentReference",
  "status": "current",
  "extension": [
    {
      "url": "http://schemas.canvasmedical.com/fhir/document-reference-clinical-date",
      "valueDate": "2025-03-05"
    },
    {
      "url": "http://schemas.canvasmedical.com/fhir/document-reference-reviewer",
      "valueReference": {
        "reference": "Practitioner/4150cd20de8a470aa570a852859ac87e",
        "type": "Practitioner"
      }
    },
    {
      "url": "http://schemas.canvasmedical.com/fhir/document-reference-requires-signature",
      "valueBoolean": false
    }
  ],
  "type": {
    "coding": [
      {
        "system": "http://loinc.org",
        "code": "34109-9",
        "display": "Note"
      }
    ],
    "text": "Note"
  },
  "category": [
    {
      "coding": [
        {
          "system": "http://schemas.canvasmedical.com/fhir/document-reference-category",
          "code": "uncategorizedclinicaldocument"
        }
      ]
    }
  ],
  "subject": {
    "reference": "Patient/P42"
  },
  "description": "Knee pain",
  "content": [
    {
      "attachment": {
        "contentType": "application/pdf",
        "data": ")" + base::Base64Encode(pdf) +
                        R"(",
        "title": "Knee pain"
      }
    }
  ],
  "context": {
    "encounter": [
      {
        "reference": "Encounter/E7"
      }
    ]
  }
})");
  auto doc = base::Parse(w.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::Base64Decode((*doc)["content"][0]["attachment"]["data"].get<std::string>()), pdf);
  EXPECT_EQ(w.body, out.result->RequestJSON);
  EXPECT_EQ(out.result->Vendor, "canvas");
  // The 201 status, the id and the versioned Location all come from the fake's answer to the
  // write.
  EXPECT_EQ(out.result->HTTPStatus, 201);
  EXPECT_EQ(out.result->RemoteID, "1");
  EXPECT_EQ(out.result->Location, cfg.FHIRBase + "/DocumentReference/1/_history/1");
}

// Calls the builder directly, with no exporter and no network, over a table of title, practitioner
// and encounter variants.
TEST_F(CanvasTest, DocumentVariants) {
  // Each case gives the input note, practitioner and encounter, then the expected title, the
  // reviewer reference and whether a context member appears.
  struct Case {
    const char* name;
    Note note;
    std::string practitioner, encounter;
    std::string title, reviewer;
    bool context;
  } cases[] = {
      {"blank title falls back",
       {.Title = "  ", .Text = "x"},
       "123",
       "",
       "TOLVEX clinical note",
       "Practitioner/123",
       false},
      {"reference kept",
       {.Title = "T", .Text = "x"},
       "Practitioner/9",
       "Encounter/5",
       "T",
       "Practitioner/9",
       true},
  };
  for (const auto& c : cases) {
    auto text = buildCanvasDocRef(c.note, "P1", c.encounter, c.practitioner, kEvening);
    ASSERT_TRUE(text) << c.name;
    auto doc = base::Parse(*text);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ((*doc)["description"], c.title) << c.name;
    EXPECT_EQ((*doc)["content"][0]["attachment"]["title"], c.title) << c.name;
    EXPECT_EQ(base::Base64Decode((*doc)["content"][0]["attachment"]["data"].get<std::string>()),
              renderNotePDF(c.title, c.note.Text))
        << c.name;
    // A bare id "123" becomes "Practitioner/123", while "Practitioner/9" is kept as given.
    EXPECT_EQ((*doc)["extension"][1]["valueReference"]["reference"], c.reviewer) << c.name;
    EXPECT_EQ(doc->contains("context"), c.context) << c.name;
    for (const char* absent : {"docStatus", "date", "author", "custodian"}) {
      EXPECT_FALSE(doc->contains(absent)) << c.name << " " << absent;
    }
  }
  // The PDF shows the fallback title.
  auto blank = base::Parse(*buildCanvasDocRef({.Title = "", .Text = "x"}, "P", "", "1", kEvening));
  std::string pdf =
      *base::Base64Decode((*blank)["content"][0]["attachment"]["data"].get<std::string>());
  EXPECT_NE(pdf.find("(TOLVEX clinical note) Tj"), std::string::npos);
}

// Missing required references must fail with a fixed message before the fake sees any request,
// whether or not the run is dry.
TEST_F(CanvasTest, RequiredReferencesFailBeforeAnyNetworkCall) {
  CanvasConfig cfg = testing::CanvasFor(ehr_);
  cfg.Practitioner = "";
  CanvasExporter canvas(cfg);
  // Configured ignores the practitioner, so the exporter reports itself ready yet cannot export.
  EXPECT_TRUE(canvas.Configured());
  EXPECT_TRUE(canvas.Info().Configured);
  for (bool dry : {true, false}) {
    Outcome out = canvas.Export(kCtx, NoteRequest(dry));
    EXPECT_FALSE(out.result);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(),
              "canvas export: a reviewer Practitioner id is required (set "
              "TOLVEX_CANVAS_PRACTITIONER)");
    // The error carries no FHIR record, so retryable returns true even for this argument error.
    EXPECT_TRUE(retryable(*out.error));
  }
  cfg = testing::CanvasFor(ehr_);
  // With neither the request nor the config naming a patient, exportTarget fails before the
  // practitioner is checked.
  cfg.DefaultPatient = "";
  Request req = NoteRequest(true);
  req.Target.PatientRef = "";
  Outcome out = CanvasExporter(cfg).Export(kCtx, req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "canvas export: no patient reference (set one or configure a sandbox default)");
  // Neither failing export, dry or not, reached the fake.
  EXPECT_TRUE(ehr_.Requests().empty());

  // A dry run builds the document and sends nothing.
  Outcome dry = CanvasExporter(testing::CanvasFor(ehr_), {.Now = clock_.Fn()})
                    .Export(kCtx, NoteRequest(true));
  ASSERT_FALSE(dry.error);
  // The dry run's document equals the builder's output for the same note, references, practitioner
  // and clock time.
  EXPECT_EQ(dry.result->RequestJSON,
            *buildCanvasDocRef(NoteRequest().Note, "P42", "E7",
                               testing::CanvasFor(ehr_).Practitioner, kEvening));
  // Status 0 marks that nothing was sent.
  EXPECT_EQ(dry.result->HTTPStatus, 0);
  EXPECT_TRUE(dry.result->DryRun);
  EXPECT_TRUE(ehr_.Requests().empty());
}

TEST_F(CanvasTest, InfoAndConfigured) {
  CanvasConfig full = testing::CanvasFor(ehr_);
  CanvasExporter canvas(full);
  EXPECT_EQ(canvas.Vendor(), "canvas");
  std::string info = base::Dump(ToJSON(canvas.Info()));
  // The expected text has no default_encounter_ref member, which ToJSON omits only when the field
  // is empty. Sandbox is true because CanvasFor's config sets it.
  EXPECT_EQ(info, R"({"vendor":"canvas","label":"Canvas Medical","configured":true,)"
                  R"("sandbox":true,"auth_mode":"client_credentials","fhir_base":")" +
                      full.FHIRBase + R"(","default_patient_ref":")" + full.DefaultPatient +
                      R"("})");
  // No part of the client secret may appear in the Info text.
  EXPECT_EQ(info.find("s3cr"), std::string::npos);
  std::vector<std::function<void(CanvasConfig&)>> unset = {
      [](CanvasConfig& c) { c.ClientID = ""; }, [](CanvasConfig& c) { c.ClientSecret = ""; },
      [](CanvasConfig& c) { c.TokenURL = ""; }, [](CanvasConfig& c) { c.FHIRBase = ""; }};
  // Each connection setting is cleared on its own copy of the full config, so clearing any one
  // alone must make Configured false.
  for (size_t i = 0; i < unset.size(); i++) {
    CanvasConfig cfg = full;
    unset[i](cfg);
    EXPECT_FALSE(CanvasExporter(cfg).Configured()) << i;
  }
}

}  // namespace
}  // namespace tolvex::ehr
