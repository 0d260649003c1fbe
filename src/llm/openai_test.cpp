#include "llm/openai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "llm/testing.h"

namespace tolvex::llm {
namespace {

using namespace std::chrono_literals;
using testing::StandInRuntime;

constexpr std::string_view kToken = "tok-7Hq2";
constexpr std::string_view kEllipsis = "\u2026";

// Writes each byte as two lowercase hex digits, high nibble first, so a scripted answer can carry
// bytes that are not valid UTF-8; "\xff" becomes "ff".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

const std::string kCompletion =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"}}]})";

TEST(EncodeChatRequest, KeysInOrderAndNumbersInShortestForm) {
  ChatRequest req{.Model = "m",
                  .Messages = {{"system", "a<b>&c"}, {"user", "line\nnext \"q\""}},
                  .Temperature = 0,
                  .MaxTokens = 40,
                  .ResponseSchema = "{\n  \"type\": \"object\",\n  \"required\": [\"x\"]\n}"};
  auto body = EncodeChatRequest(req);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"model":"m","messages":[{"role":"system","content":"a\u003cb\u003e\u0026c"},)"
            R"({"role":"user","content":"line\nnext \"q\""}],"stream":false,"temperature":0,)"
            R"("max_tokens":40,"response_format":{"schema":{"type":"object","required":["x"]},)"
            R"("type":"json_object"}})");

  req.ResponseSchema = {};
  // 1 takes the encoder's whole-number branch and is written "1"; the fractions keep their
  // shortest decimal form.
  for (auto [t, text] : std::vector<std::pair<double, std::string>>{
           {0.2, "0.2"}, {0.35, "0.35"}, {1, "1"}, {0.7, "0.7"}}) {
    req.Temperature = t;
    EXPECT_EQ(*EncodeChatRequest(req),
              R"({"model":"m","messages":[{"role":"system","content":"a\u003cb\u003e\u0026c"},)"
              R"({"role":"user","content":"line\nnext \"q\""}],"stream":false,"temperature":)" +
                  text + R"(,"max_tokens":40})");
  }

  req.ResponseSchema = "{not json";
  EXPECT_FALSE(EncodeChatRequest(req));
}

TEST(TrimText, TrailingSlashes) {
  EXPECT_EQ(TrimTrailingSlashes("http://h:1/p///"), "http://h:1/p");
  EXPECT_EQ(TrimTrailingSlashes("http://h:1"), "http://h:1");
}

// Each test gets its own runtime; SetUp stops the test when that runtime did not start.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rt_.ok()); }

  // Defaults to the ellipsis suffix and a background context; the request itself is the same for
  // every call.
  base::Result<std::string> Exchange(std::string_view suffix = kEllipsis,
                                     const base::Context& ctx = base::Context::Background()) {
    ChatEndpoint ep{.BaseURL = url_, .Token = kToken, .HTTP = &http_, .CutSuffix = suffix};
    return ChatCompletion(
        ctx, ep, {.Model = "m", .Messages = {{"user", "hi"}}, .Temperature = 0.2, .MaxTokens = 10});
  }

  StandInRuntime rt_;
  std::string url_ = rt_.Url();
  base::HttpClient http_{5s};
};

TEST_F(ExchangeTest, AnswersAndErrors) {
  struct Case {
    const char* name;
    base::Json answer;
    std::string suffix;
    bool ok;
    std::string want;  // the content, or the error text
  };
  // 300 bytes is exactly kErrorBodyLimit, so body300 passes whole; body301 is one byte over and is
  // cut back to body300 plus the suffix.
  std::string body300(300, 'e'), body301 = std::string(300, 'e') + "Z";
  // In "cut never splits a character" the body is 299 bytes, then a two-byte é, then "Z"; a cut at
  // 300 would fall inside é, so only the 299 bytes are kept. In the repeated-key case, the second
  // "choices" replaces the list, changing "a" to "b". Its "Content":null matches "content" without
  // regard to case and leaves "b", and the last "choices":null leaves the list as it is.
  std::vector<Case> cases = {
      {"first choice's content", {{"content", "  the answer\n"}}, "\u2026", true, "  the answer\n"},
      {"second choice never read",
       {{"json",
         {{"choices",
           {{{"message", {{"content", "one"}}}}, {{"message", {{"content", "two"}}}}}}}}},
       "\u2026",
       true,
       "one"},
      {"keys in any letter case",
       {{"json", {{"Choices", {{{"MESSAGE", {{"Content", "cased"}}}}}}}}},
       "\u2026",
       true,
       "cased"},
      {"role ignored, extra keys ignored",
       {{"json",
         {{"id", 1},
          {"choices", {{{"message", {{"role", "tool"}, {"content", "c"}}}, {"x", 2}}}}}}},
       "\u2026",
       true,
       "c"},
      {"empty error message ignored",
       {{"json",
         {{"error", {{"message", ""}}}, {"choices", {{{"message", {{"content", "used"}}}}}}}}},
       "\u2026",
       true,
       "used"},
      {"null error ignored",
       {{"json", {{"error", nullptr}, {"choices", {{{"message", {{"content", "used"}}}}}}}}},
       "\u2026",
       true,
       "used"},
      {"null choice gives empty content", {{"json", {{"choices", {nullptr}}}}}, "\u2026", true, ""},
      {"invalid UTF-8 repaired",
       {{"body_hex", Hex("{\"choices\":[{\"message\":{\"content\":\"a\xff"
                         "b\"}}]}")}},
       "\u2026",
       true,
       "a\xEF\xBF\xBD"
       "b"},
      {"201 is not 200",
       {{"status", 201}, {"body", kCompletion}},
       "\u2026",
       false,
       "local llm 201: " + kCompletion},
      {"300-byte body whole",
       {{"status", 500}, {"body", body300}},
       "\u2026",
       false,
       "local llm 500: " + body300},
      {"301-byte body cut, drafting suffix",
       {{"status", 500}, {"body", body301}},
       "\u2026",
       false,
       "local llm 500: " + body300 + "\u2026"},
      {"301-byte body cut, chat suffix",
       {{"status", 500}, {"body", body301}},
       "...",
       false,
       "local llm 500: " + body300 + "..."},
      {"cut never splits a character",
       {{"status", 500}, {"body", std::string(299, 'e') + "\u00e9Z"}},
       "\u2026",
       false,
       "local llm 500: " + std::string(299, 'e') + "\u2026"},
      {"empty error body", {{"status", 503}, {"body", ""}}, "...", false, "local llm 503: "},
      {"error beside a choice",
       {{"json",
         {{"error", {{"message", "model not loaded"}}},
          {"choices", {{{"message", {{"content", "x"}}}}}}}}},
       "\u2026",
       false,
       "local llm: model not loaded"},
      {"no choices",
       {{"json", {{"choices", base::Json::array()}}}},
       "\u2026",
       false,
       "local llm returned no choices"},
      {"choices absent",
       {{"json", {{"object", "chat.completion"}}}},
       "\u2026",
       false,
       "local llm returned no choices"},
      {"null answer", {{"body", "null"}}, "\u2026", false, "local llm returned no choices"},
      {"a key given again: the later value, unless that is null",
       {{"body", R"({"choices":[{"message":{"content":"a"}}],)"
                 R"("choices":[{"message":{"content":"b","Content":null}}],"choices":null})"}},
       "\u2026",
       true,
       "b"},
  };
  // Each case scripts exactly one answer and runs one exchange. Failures must also carry kPeer,
  // the code ChatCompletion gives every status, decoding and answer error.
  for (const auto& c : cases) {
    rt_.Script(base::Json::array({c.answer}));
    auto got = Exchange(c.suffix);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      EXPECT_TRUE(got.error().Is(base::Code::kPeer)) << c.name;
    }
  }
}

// Every body here fails inside decodeChatResponse. Text that is not JSON or is cut short fails to
// parse. The string error, the object choices, the numeric content and the top-level array are
// each the wrong JSON type for their field.
TEST_F(ExchangeTest, UndecodableAnswers) {
  std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "Sorry, I cannot help"},
      {"error as a plain string", R"({"error":"overloaded"})"},
      {"choices an object", R"({"choices":{"message":{}}})"},
      {"content a number", R"({"choices":[{"message":{"content":5}}]})"},
      {"array answer", R"([{"message":{"content":"x"}}])"},
      {"cut short", R"({"choices":[{"message":{"content":"x)"},
  };
  for (const auto& [name, body] : cases) {
    rt_.Script(base::Json::array({{{"body", body}}}));
    auto got = Exchange();
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().message().starts_with("decode local llm json: "))
        << name << ": " << got.error().message();
  }
}

// Each failure here comes from the HTTP client and must pass through unchanged. The loop at the
// end requires every message to start with "POST " and never to contain the token.
TEST_F(ExchangeTest, TransportErrorsPassUnchanged) {
  std::vector<base::Error> errors;
  // Time-out of the client.
  base::HttpClient quick(200ms);
  // The runtime delays 5000 ms against the client's 200 ms time-out, so the client gives up first.
  rt_.Script(base::Json::array({{{"preset", "chat"}, {"delay_ms", 5000}}}));
  ChatEndpoint ep{.BaseURL = url_, .Token = kToken, .HTTP = &quick};
  auto got = ChatCompletion(base::Context::Background(), ep, {.Model = "m"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kDeadlineExceeded)) << got.error().message();
  errors.push_back(got.error());

  // A cancelled context.
  auto ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so the exchange fails with kCancelled.
  ctx.Cancel();
  got = Exchange(kEllipsis, ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kCancelled));
  errors.push_back(got.error());

  // The peer hangs up without answering.
  rt_.Script(base::Json::array({"hangup"}));
  got = Exchange();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::Code::kPeer)) << got.error().message();
  errors.push_back(got.error());

  // Nobody listens.
  ep = {.BaseURL = "http://127.0.0.1:1", .Token = kToken, .HTTP = &http_};
  // Nothing listens on loopback port 1; the test checks only that the exchange fails.
  got = ChatCompletion(base::Context::Background(), ep, {.Model = "m"});
  ASSERT_FALSE(got);
  errors.push_back(got.error());

  // An unusable URL.
  ep.BaseURL = "ftp://127.0.0.1:1";
  // The HTTP client cannot use an ftp scheme.
  got = ChatCompletion(base::Context::Background(), ep, {.Model = "m"});
  ASSERT_FALSE(got);
  errors.push_back(got.error());

  for (const auto& e : errors) {
    EXPECT_TRUE(e.message().starts_with("POST ")) << e.message();
    EXPECT_EQ(e.message().find(kToken), std::string::npos) << e.message();
  }
}

// A base URL with no trailing slash, one or three, or with an inner "/llm" path, must reach the
// completions path below that prefix.
TEST_F(ExchangeTest, EndpointPathAndHeaders) {
  struct Case {
    std::string base;
    std::string path;
  };
  std::vector<Case> cases = {{url_, "/v1/chat/completions"},
                             {url_ + "/", "/v1/chat/completions"},
                             {url_ + "///", "/v1/chat/completions"},
                             {url_ + "/llm//", "/llm/v1/chat/completions"}};
  for (const auto& c : cases) {
    // Reset clears the recorded requests, so each case sees only its own request; the exchange
    // must still succeed after the reset.
    rt_.Reset();
    ChatEndpoint ep{.BaseURL = c.base, .Token = kToken, .HTTP = &http_};
    ASSERT_TRUE(ChatCompletion(base::Context::Background(), ep, {.Model = "m"})) << c.base;
    auto reqs = rt_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.path) << c.base;
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-7Hq2");
    // An empty message list is written as [], and the zero temperature and token limit as
    // integers.
    EXPECT_EQ(reqs[0].body,
              R"({"model":"m","messages":[],"stream":false,"temperature":0,"max_tokens":0})");
  }
}

}  // namespace
}  // namespace tolvex::llm
