/*
 * Runs the Epic exporter against a fake EHR and checks what each endpoint receives. For the token
 * endpoint that is the form and the signed assertion, which an outside JOSE verifier must accept.
 * For the FHIR endpoint it is the headers and the exact document, plus the result fields built
 * from the answer. Further tests check that the document equals the generic builder's output under
 * Epic's options and a fixed clock, how target defaults apply, and how Info and Configured react
 * to each required setting.
 */
#include "ehr/epic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "ehr/exporters_testing.h"
#include "ehr/fhir.h"

namespace tolvex::ehr {
namespace {

using namespace std::chrono_literals;
using peers::FakeEHR;
using testing::FakeClock;
using testing::FromB64URL;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const base::Context kCtx = base::Context::Background();

// The title holds <, > and &, so the sent body's JSON escaping can be checked; the text has a
// newline to survive base64.
Request NoteRequest(bool dryRun = false) {
  return {.Note = {.SessionID = "s1",
                   .Title = "Cough <3 days> & fever",
                   .Text = "Dry cough.\nNo fever."},
          .Target = {.PatientRef = "P42", .EncounterRef = "E7"},
          .DryRun = dryRun};
}

// The report of the outside JOSE libraries on the token, checked against the test key's set.
base::Json VerifyOutside(const std::string& token, const std::string& audience) {
  // The key set is built from the test key with its thumbprint as the kid, which must match the
  // assertion's header.
  auto jwks = JWKS(testing::TestKey(), Thumbprint(testing::TestKey()));
  EXPECT_TRUE(jwks);
  // Status 0 means the verifier accepted the token for this audience. Its output is a JSON report
  // with header, claims and thumbprint.
  auto [status, out] = testing::VerifyJWT(*jwks, token, audience);
  EXPECT_EQ(status, 0) << out;
  auto report = base::Parse(out);
  EXPECT_TRUE(report) << out;
  // On failure an empty Json is returned, so the caller's lookups find nothing and fail as
  // expectations.
  return report.value_or(base::Json());
}

// Each test gets its own fake EHR and clock, so request logs start empty.
class EpicTest : public ::testing::Test {
 protected:
  FakeEHR ehr_;
  FakeClock clock_;
};

// What the token endpoint and the FHIR base receive for one export.
TEST_F(EpicTest, TokenRequestAndDocumentWrite) {
  EpicConfig cfg = testing::EpicFor(ehr_);
  ehr_.SetClient(FakeEHR::kEpic, cfg.ClientID);
  EpicExporter epic(cfg);  // the real clock: the outside verifier checks exp and nbf
  // Floored to seconds like tokenForm, so iat must fall in [before, before + 60].
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Outcome out = epic.Export(kCtx, NoteRequest());
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.result);

  auto tokens = ehr_.TokenRequests(FakeEHR::kEpic);
  ASSERT_EQ(tokens.size(), 1u);
  const auto& t = tokens[0];
  EXPECT_EQ(t.method, "POST");
  testing::ExpectHeaders(
      t, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
  // Three base64url segments, then the assertion type with its colons form-escaped as %3A, with
  // the fields in this order.
  EXPECT_THAT(t.body, MatchesRegex("client_assertion=[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\."
                                   "[A-Za-z0-9_-]+&client_assertion_type=urn%3Aietf%3Aparams%"
                                   "3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&grant_type="
                                   "client_credentials"));

  // The assertion: exact header bytes, claims compact in byte order, and a signature that the
  // outside JOSE libraries accept under the served key set.
  std::string assertion = t.Form().at(0).second;
  std::string kid = Thumbprint(testing::TestKey());
  // The first and last dots split header, payload and signature.
  size_t dot1 = assertion.find('.'), dot2 = assertion.rfind('.');
  EXPECT_EQ(FromB64URL(assertion.substr(0, dot1)),
            R"({"alg":"RS384","kid":")" + kid + R"(","typ":"JWT"})");
  base::Json report = VerifyOutside(assertion, cfg.TokenURL);
  const base::Json& claims = report["claims"];
  ASSERT_TRUE(claims.is_object()) << report;
  std::string jti = claims.value("jti", "");
  EXPECT_THAT(jti, MatchesRegex("[0-9a-f]{32}"));
  int64_t iat = claims.value("iat", int64_t(0));
  EXPECT_GE(iat, before.time_since_epoch().count());
  EXPECT_LE(iat, before.time_since_epoch().count() + 60);
  // The payload is compact with keys in byte order: nbf equals iat, and exp is iat + 240.
  EXPECT_EQ(FromB64URL(assertion.substr(dot1 + 1, dot2 - dot1 - 1)),
            fmt::format(R"({{"aud":"{}","exp":{},"iat":{},"iss":"epic-client-1","jti":"{}",)"
                        R"("nbf":{},"sub":"epic-client-1"}})",
                        cfg.TokenURL, iat + 240, iat, jti, iat));
  EXPECT_EQ(report["header"]["kid"], kid);
  EXPECT_EQ(report["thumbprint"], kid);

  // The FHIR write: each header once, the document exactly as built, the answer kept.
  auto writes = ehr_.FHIRWrites(FakeEHR::kEpic);
  ASSERT_EQ(writes.size(), 1u);
  const auto& w = writes[0];
  EXPECT_EQ(w.path, "/epic/api/FHIR/R4/DocumentReference");
  testing::ExpectHeaders(w, {{"Content-Type", "application/fhir+json"},
                             {"Accept", "application/fhir+json"},
                             {"Authorization", "Bearer epic-token-1"}});
  // The bytes sent are exactly the RequestJSON reported in the result.
  EXPECT_EQ(w.body, out.result->RequestJSON);

  auto doc = base::ParseOrdered(w.body);
  ASSERT_TRUE(doc) << w.body;
  EXPECT_EQ((*doc)["docStatus"], "final");
  EXPECT_EQ((*doc)["subject"]["reference"], "Patient/P42");
  EXPECT_EQ((*doc)["context"]["encounter"][0]["reference"], "Encounter/E7");
  EXPECT_EQ((*doc)["description"], "Cough <3 days> & fever");
  EXPECT_THAT(w.body, HasSubstr(R"("description": "Cough \u003c3 days\u003e \u0026 fever")"));
  EXPECT_EQ((*doc)["content"][0]["attachment"]["contentType"], "text/plain");
  // The attachment carries the note text base64-encoded.
  EXPECT_EQ(base::Base64Decode((*doc)["content"][0]["attachment"]["data"].get<std::string>()),
            "Dry cough.\nNo fever.");
  EXPECT_EQ((*doc)["content"][0]["attachment"]["creation"], (*doc)["date"]);

  const Result& r = *out.result;
  EXPECT_EQ(r.Vendor, "epic");
  EXPECT_EQ(r.HTTPStatus, 201);
  EXPECT_EQ(r.RemoteID, "1");
  // Location is the versioned URL of the created resource under the FHIR base.
  EXPECT_EQ(r.Location, cfg.FHIRBase + "/DocumentReference/1/_history/1");
  EXPECT_EQ(r.ResponseJSON, R"({"resourceType":"DocumentReference","id":"1"})");
  EXPECT_FALSE(r.DryRun);

  // A fresh token request carries a fresh jti.
  ehr_.RevokeTokens(FakeEHR::kEpic);
  // After revocation the cached token gets a 401, which fails this export and drops the token. The
  // next export fetches a second one.
  ASSERT_TRUE(epic.Export(kCtx, NoteRequest()).error);  // 401: the token is dropped
  ASSERT_FALSE(epic.Export(kCtx, NoteRequest()).error);
  tokens = ehr_.TokenRequests(FakeEHR::kEpic);
  ASSERT_EQ(tokens.size(), 2u);
  std::string second = tokens[1].Form().at(0).second;
  dot1 = second.find('.');
  auto claims2 = base::Parse(FromB64URL(second.substr(dot1 + 1, second.rfind('.') - dot1 - 1)));
  ASSERT_TRUE(claims2);
  // Each fetch signs a new assertion, so its jti differs from the first.
  EXPECT_NE((*claims2)["jti"], jti);
}

// The document Epic receives is the generic builder's with Epic's options, at the export time.
TEST_F(EpicTest, DocumentOptionsAndDefaults) {
  EpicConfig cfg = testing::EpicFor(ehr_);
  cfg.DefaultEncounter = "E-default";
  // The fixed clock makes the expected document's date equal to clock_.now.
  EpicExporter epic(cfg, {.Now = clock_.Fn()});
  // The request's refs win; empty ones take the configured defaults, but a blank " " is a value
  // and is kept.
  struct Case {
    const char* name;
    Target target;
    Target want;
  } cases[] = {
      {"request wins", {"P1", "E1"}, {"P1", "E1"}},
      {"empty takes the default", {"", ""}, {cfg.DefaultPatient, "E-default"}},
      {"blank is a value", {" ", " "}, {" ", " "}},
  };
  for (const auto& c : cases) {
    Request req = NoteRequest(/*dryRun=*/true);
    req.Target = c.target;
    Outcome out = epic.Export(kCtx, req);
    ASSERT_FALSE(out.error) << c.name;
    auto want = BuildDocumentReference(req.Note, c.want,
                                       {.ContentType = "text/plain",
                                        .Status = "current",
                                        .DocStatus = "final",
                                        .AuthorDisplay = "TOLVEX AI Scribe",
                                        .IncludeCategory = true,
                                        .Date = clock_.now});
    // Equal byte for byte to the generic builder's output with the same options.
    EXPECT_EQ(out.result->RequestJSON, *want) << c.name;
  }
  // A dry run sends nothing and says so in its result.
  Outcome dry = epic.Export(kCtx, NoteRequest(true));
  EXPECT_EQ(dry.result->HTTPStatus, 0);
  EXPECT_EQ(dry.result->RemoteID, "");
  EXPECT_EQ(dry.result->ResponseJSON, "");
  EXPECT_TRUE(dry.result->DryRun);
  // None of the dry runs, this one included, fetched a token or wrote anything.
  EXPECT_TRUE(ehr_.Requests().empty());

  // No patient anywhere: no result, even for a dry run, and nothing sent.
  cfg.DefaultPatient = "";
  EpicExporter bare(cfg);
  Request req = NoteRequest(true);
  req.Target.PatientRef = "";
  Outcome none = bare.Export(kCtx, req);
  EXPECT_FALSE(none.result);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(),
            "epic export: no patient reference (set one or configure a sandbox default)");
  // A missing patient is not a FHIR answer, so it counts as retryable.
  EXPECT_TRUE(retryable(*none.error));
  EXPECT_TRUE(ehr_.Requests().empty());
}

TEST_F(EpicTest, InfoAndConfigured) {
  EpicConfig full = testing::EpicFor(ehr_);
  full.DefaultEncounter = "E1";
  EpicExporter epic(full);
  EXPECT_EQ(epic.Vendor(), "epic");
  EXPECT_TRUE(epic.Configured());
  // The sandbox flag and default patient come from EpicFor's configuration.
  EXPECT_EQ(base::Dump(ToJSON(epic.Info())),
            R"({"vendor":"epic","label":"Epic","configured":true,"sandbox":true,)"
            R"("auth_mode":"backend_jwt","fhir_base":")" +
                full.FHIRBase +
                R"(","default_patient_ref":"erXuFYUfucBZaryVksYEcMg3",)"
                R"("default_encounter_ref":"E1","note":"Backend Services: the app's public key )"
                R"(must be registered in Epic before tokens issue."})");
  EXPECT_EQ(epic.DefaultTarget().PatientRef, "erXuFYUfucBZaryVksYEcMg3");
  EXPECT_EQ(epic.DefaultTarget().EncounterRef, "E1");

  // Each required setting missing makes it unconfigured; the note goes with it.
  std::vector<std::function<void(EpicConfig&)>> unset = {
      [](EpicConfig& c) { c.ClientID = ""; }, [](EpicConfig& c) { c.TokenURL = ""; },
      [](EpicConfig& c) { c.FHIRBase = ""; }, [](EpicConfig& c) { c.Key = Key(); }};
  // Each lambda clears exactly one required setting on a copy of the full configuration.
  for (size_t i = 0; i < unset.size(); i++) {
    EpicConfig cfg = full;
    unset[i](cfg);
    EpicExporter e(cfg);
    EXPECT_FALSE(e.Configured()) << i;
    EXPECT_FALSE(e.Info().Configured) << i;
    EXPECT_EQ(e.Info().Note, "") << i;
  }
  // The key id, the defaults and the sandbox flag are not required.
  EpicConfig minimal = full;
  // The chained assignment clears the key id and both defaults at once.
  minimal.Kid = minimal.DefaultPatient = minimal.DefaultEncounter = "";
  minimal.Sandbox = false;
  EXPECT_TRUE(EpicExporter(minimal).Configured());
}

}  // namespace
}  // namespace tolvex::ehr
