/*
 * Tests drive draft::Client against a StandInRuntime, whose Script queues the answers or named
 * behaviours given to successive requests and whose Requests returns what each request sent. One
 * test compares request bodies byte for byte with WireBody, built from the two prompts and the
 * compact schema. A table walks the outcomes of a first answer, a retry and the failures. Other
 * tests check that invalid UTF-8 in an answer is repaired and that a cancelled context sends
 * nothing. Each test gets a fresh runtime from the fixture, and DraftOutcomes resets it between
 * cases so that request counts are per case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "draft/draft.h"
#include "llm/testing.h"

namespace tolvex::draft {
namespace {

using namespace std::chrono_literals;
using llm::testing::JsonQuote;
using llm::testing::StandInRuntime;

// The note schema as it must appear on the wire: compact, keys in the document's order.
const std::string kWireSchema =
    R"({"type":"object","properties":{)"
    R"("title":{"type":"string"},)"
    R"("summary":{"type":"string"},)"
    R"("timestamps":{"type":"array","maxItems":20,"items":{"type":"object","properties":{)"
    R"("label":{"type":"string"},"start_seconds":{"type":"number"},)"
    R"("end_seconds":{"type":"number"},"evidence":{"type":"string"}},)"
    R"("required":["label","start_seconds","end_seconds","evidence"]}},)"
    R"("soap":{"type":"object","properties":{)"
    R"("subjective":{"type":"string"},"objective":{"type":"string"},)"
    R"("assessment":{"type":"string"},"plan":{"type":"string"}},)"
    R"("required":["subjective","objective","assessment","plan"]},)"
    R"("possible_cpt_codes":{"type":"array","maxItems":6,"items":{"type":"object","properties":{)"
    R"("code":{"type":"string"},"description":{"type":"string"},"rationale":{"type":"string"},)"
    R"("confidence":{"type":"string"},"evidence":{"type":"string"}},)"
    R"("required":["code","description","rationale","confidence","evidence"]}},)"
    R"("suggested_follow_up":{"type":"array","maxItems":8,"items":{"type":"object","properties":{)"
    R"("action":{"type":"string"},"timing":{"type":"string"},"rationale":{"type":"string"}},)"
    R"("required":["action","timing","rationale"]}},)"
    R"("ehr_import":{"type":"object","properties":{)"
    R"("patient_name":{"type":"string"},"chief_complaint":{"type":"string"},)"
    R"("encounter_type":{"type":"string"},"hpi":{"type":"string"},"ros":{"type":"string"},)"
    R"("exam":{"type":"string"},"assessment":{"type":"string"},"plan":{"type":"string"},)"
    R"("orders":{"type":"array","maxItems":15,"items":{"type":"string"}},)"
    R"("diagnoses":{"type":"array","maxItems":15,"items":{"type":"string"}},)"
    R"("medications":{"type":"array","maxItems":20,"items":{"type":"string"}},)"
    R"("allergies":{"type":"array","maxItems":15,"items":{"type":"string"}},)"
    R"("patient_instructions":{"type":"array","maxItems":12,"items":{"type":"string"}},)"
    R"("coding_notes":{"type":"string"},)"
    R"("missing_information":{"type":"array","maxItems":8,"items":{"type":"string"}}},)"
    R"("required":["patient_name","chief_complaint","encounter_type","hpi","ros","exam",)"
    R"("assessment","plan","orders","diagnoses","medications","allergies",)"
    R"("patient_instructions","coding_notes","missing_information"]},)"
    R"("limitations":{"type":"array","maxItems":6,"items":{"type":"string"}}},)"
    R"("required":["title","summary","timestamps","soap","possible_cpt_codes",)"
    R"("suggested_follow_up","ehr_import","limitations"]})";

// The exact body Client sends, with keys in the order model, messages, stream, temperature,
// max_tokens, response_format. JsonQuote escapes the prompts and the user text, so a transcript
// holding "&" or "<" is compared in the form it takes on the wire.
std::string WireBody(std::string_view model, std::string_view system, std::string_view user) {
  return R"({"model":)" + JsonQuote(model) + R"(,"messages":[{"role":"system","content":)" +
         JsonQuote(system) + R"(},{"role":"user","content":)" + JsonQuote(user) +
         R"(}],"stream":false,"temperature":0.2,"max_tokens":4096,"response_format":{"schema":)" +
         kWireSchema + R"(,"type":"json_object"}})";
}

// Holds only title, summary and soap, with no other required key, yet the "good answer" case
// accepts it, so a note with absent keys still decodes.
const std::string kNoteJSON =
    R"({"title":"Patient with cough","summary":"Dry cough.","soap":{"subjective":"Cough 3 days.",)"
    R"("objective":"Not documented","assessment":"Viral URI","plan":"Fluids"}})";
// What Note::Render makes of kNoteJSON: six sections, each a heading, a line feed, the text and a
// blank line. There are no CPT or follow-up sections because those arrays are empty.
const std::string kNoteText =
    "TITLE\nPatient with cough\n\nSUMMARY\nDry cough.\n\nSUBJECTIVE\nCough 3 days.\n\n"
    "OBJECTIVE\nNot documented\n\nASSESSMENT\nViral URI\n\nPLAN\nFluids\n\n";

class DraftClientTest : public ::testing::Test {
 protected:
  // Every test needs the runtime listening, so a failed start stops the test here.
  void SetUp() override { ASSERT_TRUE(rt_.ok()); }
  // The timeout belongs to the HttpClient. DraftOutcomes passes 300ms so that an answer delayed by
  // 5000 ms fails as a timeout.
  Client MakeClient(std::string base, std::chrono::milliseconds timeout = 10s) {
    return Client{.BaseURL = std::move(base),
                  .Model = "tolvex-medgemma",
                  .Token = "quorn-bypath",
                  .HTTP = base::HttpClient(timeout)};
  }
  StandInRuntime rt_;
};

TEST_F(DraftClientTest, RequestsMatchTheProtocolByteForByte) {
  // A first answer in a code fence is not a note, so the retry is sent too. The base URL's
  // trailing slash is dropped before the path is appended.
  rt_.Script({{{"content", "```json\n" + kNoteJSON + "\n```"}}, {{"content", kNoteJSON}}});
  // The trailing slash must not produce "//" in the path checked below.
  Client c = MakeClient(rt_.Url() + "/");
  // Set after construction, it must appear in each request as "Bearer " plus the token.
  c.Token = "s3cret-from-setting";
  auto got = c.Draft(base::Context::Background(), "Patient reports a dry cough & <fever>.");
  ASSERT_TRUE(got) << got.error().message();

  auto reqs = rt_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both attempts send the same user message: the prefix, then the transcript unchanged.
  std::string user = "Visit transcript:\n\nPatient reports a dry cough & <fever>.";
  EXPECT_EQ(reqs[0].body, WireBody("tolvex-medgemma", kNotePrompt, user));
  EXPECT_EQ(reqs[1].body, WireBody("tolvex-medgemma", kRetryPrompt, user));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret-from-setting");
  }
}

// Draft fails only when the first request fails. Once a first answer exists, a failed retry falls
// back to that answer, and a retry that does not decode returns the retry's own text.
TEST_F(DraftClientTest, DraftOutcomes) {
  const std::string fenced = "```json\n" + kNoteJSON + "\n```";
  const std::string prose = "Here is the note: the patient has a cough.";
  const std::string wrong = R"({"title":"Patient with cough","timestamps":"none"})";
  // error is empty when Draft must succeed. text is the rendered note when an answer decodes, and
  // otherwise the raw answer. raw is the answer exactly as received, including surrounding white
  // space.
  struct Case {
    const char* name;
    base::Json answers;
    std::string error;  // set when Draft must fail
    std::string text;
    std::string raw;
    size_t requests;
  };
  // 5000 ms is far beyond the 300ms client timeout. As the first answer it gives a "timeout"
  // error; as the second, the first answer is returned instead.
  base::Json slow = {{"preset", "note"}, {"delay_ms", 5000}};
  std::vector<Case> cases = {
      {"good answer", {{{"content", kNoteJSON}}}, "", kNoteText, kNoteJSON, 1},
      {"white space around the note",
       {{{"content", "\n " + kNoteJSON + "\n"}}},
       "",
       kNoteText,
       "\n " + kNoteJSON + "\n",
       1},
      {"fenced, then good",
       {{{"content", fenced}}, {{"content", kNoteJSON}}},
       "",
       kNoteText,
       kNoteJSON,
       2},
      {"wrong shape, then good",
       {{{"content", wrong}}, {{"content", kNoteJSON}}},
       "",
       kNoteText,
       kNoteJSON,
       2},
      {"two unusable answers", {{{"content", wrong}}, {{"content", prose}}}, "", prose, prose, 2},
      {"unusable, then an error status",
       {{{"content", prose}}, "server_error"},
       "",
       prose,
       prose,
       2},
      {"unusable, then no choices", {{{"content", fenced}}, "no_choices"}, "", fenced, fenced, 2},
      {"unusable, then too late", {{{"content", prose}}, slow}, "", prose, prose, 2},
      {"error status", {"server_error"}, "local llm 500: runtime failure", "", "", 1},
      {"no choices", {"no_choices"}, "local llm returned no choices", "", "", 1},
      {"runtime error", {"error_object"}, "local llm: model not loaded", "", "", 1},
      {"too late", {slow}, "timeout", "", "", 1},
  };
  for (const auto& c : cases) {
    // Clears the script and the recorded requests from the previous case.
    rt_.Reset();
    rt_.Script(c.answers);
    // With a short timeout, only the "too late" cases wait on the client's deadline.
    auto got = MakeClient(rt_.Url(), 300ms).Draft(base::Context::Background(), "cough");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Text, c.text) << c.name;
      EXPECT_EQ(got->Raw, c.raw) << c.name;
    }
    auto reqs = rt_.Requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    // Whenever a retry was sent, its system message must be kRetryPrompt and its user message must
    // repeat the first one.
    if (reqs.size() == 2) {
      auto second = base::Parse(reqs[1].body);
      ASSERT_TRUE(second);
      EXPECT_EQ((*second)["messages"][0]["content"], kRetryPrompt) << c.name;
      EXPECT_EQ((*second)["messages"][1]["content"], "Visit transcript:\n\ncough") << c.name;
    }
  }
}

TEST_F(DraftClientTest, InvalidUTF8InTheAnswerIsRepaired) {
  // One replacement character per invalid byte appears in the title, and Raw stays valid JSON. The
  // repaired answer still decodes, so only one request is made.
  rt_.Script({"invalid_utf8"});
  auto got = MakeClient(rt_.Url()).Draft(base::Context::Background(), "cough");
  ASSERT_TRUE(got) << got.error().message();
  // The stand-in puts the bytes FF FE C3 into the title.
  EXPECT_TRUE(got->Text.starts_with("TITLE\nPatient with cough \uFFFD\uFFFD\uFFFD\n\nSUMMARY\n"))
      << got->Text;
  EXPECT_TRUE(base::IsValidJson(got->Raw));
  EXPECT_EQ(rt_.Requests().size(), 1u);
}

TEST_F(DraftClientTest, CancelledDraftDoesNotRetry) {
  // Cancelled before Draft runs: the first chat fails with kCancelled, Draft returns that error at
  // once, and no retry is attempted.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto got = MakeClient(rt_.Url()).Draft(ctx, "cough");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kCancelled));
  // Not even the first request reaches the runtime.
  EXPECT_EQ(rt_.Requests().size(), 0u);
}

}  // namespace
}  // namespace tolvex::draft
