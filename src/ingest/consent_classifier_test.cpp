/*
 * Pins the classifier's fixed texts, the reading of model answers, the exact request it sends, and
 * how blank input and runtime failures come out. The runtime tests run against rt_, which records
 * each request it receives and answers with the replies scripted into it.
 */
#include "ingest/consent_classifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "llm/testing.h"

namespace tolvex::ingest {
namespace {

using namespace std::chrono_literals;

// The byte counts fail on any edit to the prompt, the schema or the prefix.
TEST(ConsentClassifier, FixedTexts) {
  EXPECT_EQ(consentClassifierSystemPrompt.size(), 470u);
  EXPECT_EQ(consentResponseSchema.size(), 219u);
  // The stored schema spans nine lines, while the expected request body below carries it compact.
  EXPECT_EQ(std::count(consentResponseSchema.begin(), consentResponseSchema.end(), '\n'), 8);
  EXPECT_EQ(consentClassifierUserPrefix().size(), 242u);
}

// Each case gives the expected decision, confidence and reason for one answer. The cases cover
// JSON objects, malformed JSON, cut-off answers and bare words.
TEST(ConsentClassifier, ReadingAnswers) {
  struct Case {
    std::string content;
    ConsentDecision decision;
    double confidence;
    std::string reason;
  } cases[] = {
      {R"({"decision":"accept","confidence":0.9,"reason":"said yes"})", kConsentAccept, 0.9,
       "said yes"},
      {R"(  {"decision":" DENY ","confidence":0.8}  )", kConsentDeny, 0.8, ""},
      {R"({"decision":"accept","confidence":0.4})", kConsentUnclear, 0.4, ""},
      {R"({"decision":"accept","confidence":0.55})", kConsentAccept, 0.55, ""},
      {R"({"decision":"accept"})", kConsentAccept, 0, ""},
      {R"({"decision":"accept","confidence":-1})", kConsentAccept, -1, ""},
      {R"({"decision":"maybe","confidence":0.9})", kConsentUnclear, 0.9, ""},
      {R"({"decision":"accept","confidence":"high","reason":"ok"})", kConsentAccept, 0, "ok"},
      // A key given again takes its later value, unless that is null; null is an empty answer.
      {R"({"decision":"deny","decision":"accept","decision":null,"confidence":0.9,)"
       R"("confidence":null})",
       kConsentAccept, 0.9, ""},
      {"null", kConsentUnclear, 0, ""},
      // Not JSON: a decision written in it decides, with its confidence.
      {R"({"decision":"deny","confidence":0.9,"reason":"the patient did not accept)", kConsentDeny,
       0.9, ""},
      {R"({"decision":"accept","confidence":0.3,"reason":"unsure)", kConsentUnclear, 0.3, ""},
      {R"(```json {"decision": "accept", "confidence": 0.97} ```)", kConsentAccept, 0.97, ""},
      // Cut off inside the confidence (by the token limit): its value is unknown.
      {R"({"decision":"accept","confidence":0.)", kConsentUnclear, 0, ""},
      {R"({"decision":"accept","confidence": 0)", kConsentUnclear, 0, ""},
      // Otherwise only whole words count.
      {"accept", kConsentAccept, 0, ""},
      {"I would DENY this", kConsentDeny, 0, ""},
      {"that is unacceptable", kConsentUnclear, 0, ""},
      {"accept or deny?", kConsentUnclear, 0, ""},
      {"", kConsentUnclear, 0, ""},
      {"[1,2]", kConsentUnclear, 0, ""},
  };
  // The content is printed on failure to name the case.
  for (const Case& c : cases) {
    ConsentClassification got = parseConsentClassification(c.content);
    EXPECT_EQ(got.Decision, c.decision) << c.content;
    EXPECT_DOUBLE_EQ(got.Confidence, c.confidence) << c.content;
    EXPECT_EQ(got.Reason, c.reason) << c.content;
  }
}

// A fresh runtime per test, so the recorded requests start empty.
class ConsentClassifierRuntime : public ::testing::Test {
 protected:
  llm::testing::StandInRuntime rt_;
};

TEST_F(ConsentClassifierRuntime, RequestOnTheWire) {
  // The trailing "//" must be trimmed for the path to come out as /v1/chat/completions.
  auto c = NewLocalLLMConsentClassifier(rt_.Url() + "//", "consent-model", 5s, "tok-123");
  rt_.Script(base::Json::array({{{"content", R"({"decision":"accept","confidence":0.9})"}}}));
  // The padding and newline are trimmed before sending, so the user message ends in "sure, go
  // ahead".
  auto got = c->ClassifyConsent(base::Context::Background(), "  sure, go ahead \n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Decision, kConsentAccept);

  auto reqs = rt_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  // The newlines are escaped because the body is compared as JSON text.
  std::string user = "Consent prompt:\\n" + std::string(consentPrompt) +
                     "\\n\\nPatient transcript:\\nsure, go ahead";
  // Dumping through the JSON library gives the system prompt's escaped form.
  std::string system = base::Dump(base::Json(std::string(consentClassifierSystemPrompt)));
  // The whole body must match byte for byte, including stream false and the schema inside a
  // json_object response_format.
  std::string want =
      R"({"model":"consent-model","messages":[{"role":"system","content":)" + system +
      R"(},{"role":"user","content":")" + user +
      R"("}],"stream":false,"temperature":0,"max_tokens":40,"response_format":{"schema":{"type":"object","properties":{"decision":{"type":"string","enum":["accept","deny","unclear"]},"confidence":{"type":"number"},"reason":{"type":"string"}},"required":["decision","confidence"]},"type":"json_object"}})";
  EXPECT_EQ(reqs[0].body, want);
}

// Blank text returns unclear with no error, and a missing model returns an error; neither reaches
// the runtime.
TEST_F(ConsentClassifierRuntime, NothingSentForEmptyTranscriptOrMissingModel) {
  auto c = NewLocalLLMConsentClassifier(rt_.Url(), "m", 5s, "t");
  auto empty = c->ClassifyConsent(base::Context::Background(), " \n\t");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Decision, kConsentUnclear);

  auto noModel = NewLocalLLMConsentClassifier(rt_.Url(), "", 5s, "t");
  auto err = noModel->ClassifyConsent(base::Context::Background(), "yes");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "consent classifier not configured");
  // Checked after both calls, so it covers both of them.
  EXPECT_TRUE(rt_.Requests().empty());
}

// A 503 with a 400-byte body gives an error message that keeps 300 bytes of the body followed by
// "...", the endpoint's CutSuffix.
TEST_F(ConsentClassifierRuntime, FailuresAreErrors) {
  auto c = NewLocalLLMConsentClassifier(rt_.Url(), "m", 5s, "t");
  std::string longBody(400, 'x');
  rt_.Script(base::Json::array({{{"status", 503}, {"body", longBody}}}));
  auto got = c->ClassifyConsent(base::Context::Background(), "hmm");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "local llm 503: " + std::string(300, 'x') + "...");

  // The 2 s reply delay outlasts the client's 200 ms time-out, which comes back as
  // kDeadlineExceeded.
  rt_.Script(base::Json::array({{{"delay_ms", 2000}, {"content", "accept"}}}));
  auto quick = NewLocalLLMConsentClassifier(rt_.Url(), "m", 200ms, "t");
  auto late = quick->ClassifyConsent(base::Context::Background(), "hmm");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::Code::kDeadlineExceeded)) << late.error().message();
}

}  // namespace
}  // namespace tolvex::ingest
