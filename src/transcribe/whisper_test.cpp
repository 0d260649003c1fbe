#include "transcribe/whisper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "audio/wav.h"
#include "base/json.h"
#include "peers/speech_peers.h"

namespace tolvex::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One whisper-server stand-in for the suite; each test sets its mode through the mode file.
class InferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The statics are pointers, created and deleted in the suite hooks, so the directory and the
    // server exist only while the suite runs.
    dir_ = new fs::path(fs::temp_directory_path() / ("tolvex-whisper-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    server_ = new testing::WhisperServerPeer(
        {"WHISPER_SERVER_STUB_FILE=" + (*dir_ / "mode").string(),
         "WHISPER_SERVER_STUB_RECORD=" + (*dir_ / "record.jsonl").string()});
  }
  static void TearDownTestSuite() {
    // The server is stopped before the directory it writes into is removed.
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    SetMode("");
    // With the record removed, Records() shows only this test's requests.
    fs::remove(*dir_ / "record.jsonl");
    wav_ = audio::PCMBytesToWAV(testing::CodedSpeech("Hello there. How are you"), 16000, 16, 1);
  }

  // The temporary stream closes at the end of the statement, so the mode is complete before the
  // next request.
  static void SetMode(const std::string& mode) { std::ofstream(*dir_ / "mode") << mode; }
  static std::string Fixture(const std::string& body) {
    fs::path p = *dir_ / "answer.json";
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  static std::vector<base::Json> Records() {
    std::vector<base::Json> out;
    std::ifstream in(*dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*base::Parse(line));
    return out;
  }

  Client MakeClient(std::chrono::milliseconds timeout = 5s, std::string suffix = "") {
    return Client{.BaseURL = server_->url() + suffix, .HTTP = base::HttpClient(timeout)};
  }

  static fs::path* dir_;
  static testing::WhisperServerPeer* server_;
  std::string wav_;
};
fs::path* InferenceTest::dir_ = nullptr;
testing::WhisperServerPeer* InferenceTest::server_ = nullptr;

TEST_F(InferenceTest, RequestFormAndAnswer) {
  auto r = MakeClient().InferenceWAV(base::Context::Background(), wav_);
  ASSERT_TRUE(r) << r.error().message();
  // Text comes back as sent, leading space included. Trimming and caption filtering are left to
  // callers.
  EXPECT_EQ(r->Text, " Hello there. How are you");  // untrimmed
  ASSERT_EQ(r->Segments.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Segments[0].Start, 0);
  EXPECT_DOUBLE_EQ(r->Segments[0].End, 0.64);
  EXPECT_EQ(r->Segments[0].Text, " Hello there.");
  EXPECT_DOUBLE_EQ(r->Segments[1].Start, 0.84);
  EXPECT_DOUBLE_EQ(r->Segments[1].End, 1.6);
  EXPECT_EQ(r->Segments[1].Text, " How are you");

  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const base::Json& rec = recs[0];
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/inference");
  auto headers = rec["headers"].get<std::vector<std::string>>();
  std::sort(headers.begin(), headers.end());
  // After sorting, the header names compare as a set. No other header may be sent.
  EXPECT_EQ(headers, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
  // The parts must be in the order file, temperature, response_format.
  ASSERT_EQ(rec["parts"].size(), 3u);
  EXPECT_EQ(rec["parts"][0]["headers"],
            base::Json::parse(
                R"(["Content-Disposition: form-data; name=\"file\"; filename=\"window.wav\"",
                                  "Content-Type: application/octet-stream"])"));
  EXPECT_EQ(rec["parts"][0]["size"], wav_.size());
  EXPECT_EQ(rec["parts"][1]["headers"][0], "Content-Disposition: form-data; name=\"temperature\"");
  EXPECT_EQ(rec["parts"][1]["value"], "0.0");
  EXPECT_EQ(rec["parts"][2]["headers"][0],
            "Content-Disposition: form-data; name=\"response_format\"");
  EXPECT_EQ(rec["parts"][2]["value"], "verbose_json");
}

// Each body is served with status 200, so it reaches decodeInferenceAnswer. In the repeated-key
// case, " b" stays because the later null is skipped. Two segments are counted from the first
// list, which the later null list leaves in place.
TEST_F(InferenceTest, AnswerDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
    size_t segments;
    std::string error;  // prefix; empty: success
  } cases[] = {
      {"text and one segment",
       R"({"text":" hello","segments":[{"start":0,"end":1.5,"text":" hello"}],"language":"en"})",
       " hello", 1, ""},
      {"no segments key", R"({"text":" hello"})", " hello", 0, ""},
      {"null segments and text", R"({"text":null,"segments":null})", "", 0, ""},
      {"the value null is an empty result", "null", "", 0, ""},
      {"a key given again: the later value, unless that is null",
       R"({"text":" a","text":" b","text":null,"segments":[{"text":" x"},{}],"segments":null})",
       " b", 2, ""},
      {"integer times", R"({"text":"a","segments":[{"start":1,"end":2,"text":"a"}]})", "a", 1, ""},
      {"invalid UTF-8 repaired", "{\"text\":\" caf\xC3\"}", " caf\uFFFD", 0, ""},
      {"html page", "<html><body>oops</body></html>", "", 0, "decode live json: "},
      {"empty body", "", "", 0, "decode live json: "},
      {"not an object", "[1]", "", 0, "decode live json: want a JSON object"},
      {"text not a string", R"({"text":1})", "", 0, "decode live json: text: want a string"},
      {"start not a number", R"({"segments":[{"start":"0"}]})", "", 0,
       "decode live json: segments[0].start: want a number"},
      {"segments not a list", R"({"segments":{}})", "", 0,
       "decode live json: segments: want a list"},
  };
  for (const auto& c : cases) {
    SetMode("answer=" + Fixture(c.body));
    auto r = MakeClient().InferenceWAV(base::Context::Background(), wav_);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.error))
          << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Text, c.text) << c.name;
    EXPECT_EQ(r->Segments.size(), c.segments) << c.name;
  }
  // The table compares only segment counts, so one decoded segment's fields are checked here.
  SetMode("answer=" +
          Fixture(R"({"text":" hello","segments":[{"start":0,"end":1.5,"text":" hello"}]})"));
  auto r = MakeClient().InferenceWAV(base::Context::Background(), wav_);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->Segments[0].End, 1.5);
  EXPECT_EQ(r->Segments[0].Text, " hello");
}

// Status errors quote the body, cut to 200 bytes with an ellipsis when it is longer. In the 204
// case nothing follows the colon.
TEST_F(InferenceTest, Failures) {
  std::string body;
  while (body.size() < 200) body += "whisper-server stand-in failure ";
  struct Case {
    const char* name;
    std::string mode;
    std::string suffix;  // appended to the base URL
    std::string error;
    bool prefix;
    base::Code code;
  } cases[] = {
      {"server error, body cut to 200 bytes", "status=500 body=1000", "",
       "live whisper 500: " + body.substr(0, 200) + "\u2026", false, base::Code::kPeer},
      {"other 2xx", "status=204", "", "live whisper 204: ", false, base::Code::kPeer},
      {"short body kept whole", "status=503", "",
       "live whisper 503: whisper-server stand-in failure\n", false, base::Code::kPeer},
      {"trailing slash doubles it", "", "/", "live whisper 404: not found: //inference\n", false,
       base::Code::kPeer},
      {"html with 200", "html", "", "decode live json: ", true, base::Code::kPeer},
      {"truncated JSON", "truncated", "", "decode live json: ", true, base::Code::kPeer},
      // The body is cut to its limit first and only then repaired, so a body within the limit
      // is quoted whole however much its repair adds.
      {"body within the limit quoted whole, repaired", "status=500 body=199 nonutf8", "",
       "live whisper 500: \uFFFD\uFFFD" + body.substr(2, 197), false, base::Code::kPeer},
      {"longer body cut, then repaired", "status=500 body=1000 nonutf8", "",
       "live whisper 500: \uFFFD\uFFFD" + body.substr(2, 198) + "\u2026", false, base::Code::kPeer},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    auto r = MakeClient(5s, c.suffix).InferenceWAV(base::Context::Background(), wav_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.error))
          << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  auto recs = Records();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs[3]["path"], "//inference");
}

// Transport errors come back as the HTTP client makes them, without the "live whisper" wrapping. A
// time-out gives kDeadlineExceeded, cancellation gives kCancelled, and a refused connection gives
// kPeer. The messages begin with the method and the quoted URL.
TEST_F(InferenceTest, TransportFailuresAreUnwrapped) {
  SetMode("hang");
  // The client's own time-out holds even when the caller's context has none.
  auto slow = MakeClient(300ms).InferenceWAV(base::Context::Background(), wav_);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), base::Code::kDeadlineExceeded);
  EXPECT_TRUE(slow.error().message().starts_with("POST \"" + server_->url() + "/inference\": "))
      << slow.error().message();

  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = MakeClient(30s).InferenceWAV(ctx, wav_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), base::Code::kCancelled);

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused.
  Client nowhere{.BaseURL = "http://127.0.0.1:1", .HTTP = base::HttpClient(1s)};
  auto refused = nowhere.InferenceWAV(base::Context::Background(), wav_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::kPeer);
  EXPECT_TRUE(refused.error().message().starts_with("POST \"http://127.0.0.1:1/inference\": "));

  // A base URL that does not parse must also fail; its code is not checked.
  Client bad{.BaseURL = "not a url", .HTTP = base::HttpClient(1s)};
  EXPECT_FALSE(bad.InferenceWAV(base::Context::Background(), wav_));
}

TEST_F(InferenceTest, StandInRefusesOtherRequestForms) {
  // The stand-in is strict, so the tests above prove the client's form; here it shows that a
  // request of another form would have failed loudly.
  base::HttpClient http(5s);
  // The parts are in the wrong order.
  base::HttpRequest wrong_order{.method = "POST", .url = server_->url() + "/inference"};
  wrong_order.multipart = {{"temperature", "0.0"},
                           {"file", wav_, "window.wav", "application/octet-stream"},
                           {"response_format", "verbose_json"}};
  base::HttpRequest extra_header = wrong_order;
  extra_header.multipart = {{"file", wav_, "window.wav", "application/octet-stream"},
                            {"temperature", "0.0"},
                            {"response_format", "verbose_json"}};
  // The parts are in the right order, plus an Authorization header.
  extra_header.headers = {{"Authorization", "Bearer x"}};
  base::HttpRequest not_wav = extra_header;
  not_wav.headers.clear();
  // The file part holds only a fake header, not a whole WAV file.
  not_wav.multipart[0].data = "RIFF....WAVE";
  for (const auto* req : {&wrong_order, &extra_header, &not_wav}) {
    auto resp = http.Do(base::Context::Background(), *req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400) << resp->body;
    EXPECT_TRUE(resp->body.starts_with("whisper-server stand-in: bad request: ")) << resp->body;
  }
}

}  // namespace
}  // namespace tolvex::transcribe
