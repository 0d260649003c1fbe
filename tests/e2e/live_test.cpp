// Live captions through the built tolvex binary: a device (tolvex-devsim) records coded speech
// in real time, the whisper-server stand-in transcribes the live windows, and the session's
// live stream is followed with curl and with EventSource in headless Chromium while the visit
// is recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "harness.h"
#include "peers/speech_peers.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The coded speech of the visit: four sentences with pauses, about 13 s.
std::string VisitAudio() {
  using tolvex::testing::CodedSpeech;
  return CodedSpeech("Good morning.", 0, 500, 1500) +
         CodedSpeech("How are you feeling today?", 0, 0, 1500) +
         CodedSpeech("I have had a dry cough for three days.", 1, 0, 1500) +
         CodedSpeech("No fever.", 0, 0, 2500);
}

// Headless Chromium with its DevTools port on 127.0.0.1, for opening pages and reading their
// titles.
class Browser {
 public:
  explicit Browser(const std::string& dir) {
    std::string profile = dir + "/chromium-profile";
    fs::create_directories(profile);
    std::vector<std::string> args = ChromiumArgs(profile);
    args.insert(args.end(), {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                             "--remote-debugging-port=0", "about:blank"});
    proc_ = Process::Start("/usr/bin/chromium", args);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (port_ == 0 && std::chrono::steady_clock::now() < until && proc_ && proc_->Running()) {
      port_ = std::atoi(ReadFile(profile + "/DevToolsActivePort").c_str());
      if (port_ == 0) std::this_thread::sleep_for(50ms);
    }
  }
  bool ok() const { return port_ != 0; }
  std::string Stderr() const { return proc_ ? proc_->Stderr() : "not started"; }

  bool Open(const std::string& url) {
    auto r = DevTools("PUT", "/json/new?" + url);
    return r && r->status == 200;
  }
  // The title of the open page whose address contains part ("" while there is none).
  std::string Title(const std::string& part) {
    auto r = DevTools("GET", "/json/list");
    if (!r) return "";
    auto list = base::Parse(r->body);
    if (!list || !list->is_array()) return "";
    for (const auto& t : *list) {
      if (t.value("type", "") == "page" && t.value("url", "").find(part) != std::string::npos) {
        return t.value("title", "");
      }
    }
    return "";
  }

 private:
  base::Result<base::HttpResponse> DevTools(const std::string& method, const std::string& target) {
    return http_.Do(base::Context::Background(),
                    {.method = method, .url = "http://" + Loopback(port_) + target});
  }

  base::HttpClient http_{std::chrono::seconds(10)};
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

class LiveE2E : public ::testing::Test {
 protected:
  // tolvex on fresh loopback ports with the whisper-server stand-in at whisperURL and the
  // extra settings; waits until the device port listens.
  void StartServer(const std::string& whisperURL, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-data",         data,      "-sse",
                                     Loopback(sse),   "-ingest", Loopback(ingest),
                                     "-live-whisper", whisperURL};
    args.insert(args.end(), extra.begin(), extra.end());
    server = Tolvex::Start(args);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitForLine("msg=\"ingest listening\"", 30s)) << server->Stdout();
    ASSERT_TRUE(WaitForPort(sse));
  }
  // A device recording audio in real time (start, the audio, stop); sets id once the
  // recording started.
  std::unique_ptr<Process> Record(const std::string& audio) {
    WriteFile(dir.Sub("visit.pcm"), audio);
    size_t seen = server->Lines().size();
    auto device = StartDevsim(TOLVEX_DEVSIM, ingest,
                              {"-realtime", "start", "stream=" + dir.Sub("visit.pcm"), "stop"});
    id = StartedSession(*server, seen, 30s);
    EXPECT_FALSE(id.empty()) << server->Stdout();
    return device;
  }

  TempDir dir;
  std::string data = dir.Sub("data");
  int sse = FreePort(), ingest = FreePort();
  std::unique_ptr<Process> server;
  std::string id;
};

TEST_F(LiveE2E, CaptionsFollowTheVisitWhileItIsRecorded) {
  tolvex::testing::WhisperServerPeer whisper;
  Browser browser(dir.path());
  ASSERT_TRUE(browser.ok()) << browser.Stderr();
  ASSERT_NO_FATAL_FAILURE(StartServer(
      whisper.url(), {"-live-tick-ms", "500", "-live-model", "stand-in-live", "-kiosk-dir",
                      std::string(TOLVEX_SOURCE_DIR) + "/tests/e2e/kiosk"}));
  ASSERT_TRUE(server->FindLine("msg=\"kiosk mirror enabled\"")) << server->Stdout();

  const std::string audio = VisitAudio();
  auto device = Record(audio);
  ASSERT_TRUE(device && !id.empty());
  const std::string stream = "http://" + Loopback(sse) + "/sessions/" + id + "/live";

  auto curl = Process::Start("/usr/bin/curl", {"-sN", "-i", stream});
  ASSERT_TRUE(curl);
  ASSERT_TRUE(browser.Open("http://" + Loopback(sse) + "/kiosk/live.html?session=" + id));

  // Captions arrive while the device is still recording.
  ASSERT_TRUE(curl->WaitForLine("data: ", 30s)) << server->Stdout();
  EXPECT_TRUE(device->Running()) << "the first caption came only after the visit";
  std::string title;
  EXPECT_TRUE(WaitFor(
      [&] {
        title = browser.Title("live.html");
        return title.find("text=") != std::string::npos;
      },
      30s, 20ms))
      << title;
  EXPECT_TRUE(device->Running()) << "the browser saw a caption only after the visit: " << title;

  ASSERT_EQ(device->WaitExit(60s), 0) << device->Stderr();
  ASSERT_TRUE(server->WaitForLine("msg=\"recording stopped\"", 30s)) << server->Stdout();

  // The whole visit was captioned, in the browser too: four bubbles, the last one "No fever.".
  // (A window that ends inside a word gives that word in part, so a bubble may also hold
  // such a fragment before the word is heard whole.)
  EXPECT_TRUE(WaitFor(
      [&] {
        title = browser.Title("live.html");
        return title.find(" bubbles=4 ") != std::string::npos && title.ends_with("No fever.");
      },
      30s, 20ms))
      << title;

  // The recording on disk is byte for byte what the device sent.
  const std::string dirOfSession = data + "/sessions/" + id;
  EXPECT_EQ(ReadFile(dirOfSession + "/audio.pcm"), audio);

  // curl: the stream's head, then one "data:" line of compact JSON and an empty line per
  // event, windows moving forward, the last event holding the whole visit.
  SCOPED_TRACE(curl->Stdout());
  std::vector<std::string> lines = curl->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK\r");
  auto head_end = std::find(lines.begin(), lines.end(), "\r");
  ASSERT_NE(head_end, lines.end());
  std::vector<std::string> head(lines.begin() + 1, head_end);
  auto date = std::find_if(head.begin(), head.end(),
                           [](const std::string& l) { return l.starts_with("Date: "); });
  ASSERT_NE(date, head.end());
  EXPECT_TRUE(base::ParseHttpDate(date->substr(6, date->size() - 7))) << *date;
  head.erase(date);
  EXPECT_EQ(head, (std::vector<std::string>{"Content-Type: text/event-stream\r",
                                            "Cache-Control: no-cache\r", "Connection: keep-alive\r",
                                            "Access-Control-Allow-Origin: *\r",
                                            "Transfer-Encoding: chunked\r"}));
  int64_t lastEnd = -1;
  base::Json last;
  int events = 0;
  for (auto it = head_end + 1; it != lines.end(); ++it) {
    if (it->empty() || *it == ": ping") continue;
    ASSERT_TRUE(it->starts_with("data: ")) << *it;
    auto doc = base::ParseOrdered(it->substr(6));
    ASSERT_TRUE(doc) << *it;
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "window_end_ms", "live_bubbles"})) << *it;
    ASSERT_TRUE(it + 1 != lines.end() && (it + 1)->empty()) << "no empty line after " << *it;
    EXPECT_GT((*doc)["window_end_ms"].get<int64_t>(), lastEnd);
    lastEnd = (*doc)["window_end_ms"].get<int64_t>();
    last = *doc;
    events++;
  }
  EXPECT_GE(events, 4);
  const std::string finalText = last["text"];
  size_t at = 0;
  for (std::string sentence : {"Good morning", "How are you feeling today",
                               "I have had a dry cough for three days", "No fever"}) {
    at = finalText.find(sentence, at);
    ASSERT_NE(at, std::string::npos) << sentence << " in " << finalText;
  }
  EXPECT_TRUE(finalText.ends_with("No fever.")) << finalText;
  ASSERT_EQ(last["live_bubbles"].size(), 4u);
  EXPECT_EQ(last["live_bubbles"][3]["id"], "live-4");
  EXPECT_TRUE(last["live_bubbles"][3]["text"].get<std::string>().ends_with("No fever."));
  EXPECT_EQ(last["live_bubbles"][3]["state"], "sealed");

  // The live row holds the last text.
  EXPECT_EQ(Query(data + "/tolvex.db",
                  "SELECT kind, is_partial, model, text FROM transcripts WHERE session_id='" + id +
                      "' AND kind='live'"),
            (Rows{{"live", "1", "stand-in-live", finalText}}));

  // SIGTERM ends the process at once and cuts the open streams.
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_TRUE(curl->WaitExit(10s).has_value());
}

// A speech server that never answers costs the captions only: the recording is kept whole,
// nothing is published, and SIGTERM during a recording ends the process at once although a
// live request is in flight.
TEST_F(LiveE2E, HangingSpeechServerHoldsUpNeitherTheRecordingNorShutdown) {
  tolvex::testing::WhisperServerPeer whisper({"WHISPER_SERVER_STUB=hang"});
  ASSERT_NO_FATAL_FAILURE(StartServer(whisper.url(), {"-live-tick-ms", "200"}));
  const std::string audio = tolvex::testing::CodedSpeech("Good morning.", 0, 500, 2500);
  auto device = Record(audio);
  ASSERT_TRUE(device && !id.empty());
  ASSERT_EQ(device->WaitExit(30s), 0) << device->Stderr();
  ASSERT_TRUE(server->WaitForLine("msg=\"recording stopped\"", 30s)) << server->Stdout();
  EXPECT_EQ(ReadFile(data + "/sessions/" + id + "/audio.pcm"), audio);
  EXPECT_EQ(Query(data + "/tolvex.db", "SELECT COUNT(*) FROM transcripts WHERE kind='live'"),
            (Rows{{"0"}}));

  // A second recording, cut by SIGTERM while its live request hangs.
  size_t seen = server->Lines().size();
  auto second = StartDevsim(TOLVEX_DEVSIM, ingest, {"-realtime", "start", "tone=640000", "stop"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(server->WaitForLineAfter(seen, "msg=\"recording started\"", 30s));
  std::this_thread::sleep_for(1s);  // a few ticks: a request is in flight
  auto signalled = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  EXPECT_TRUE(server->FindLine("msg=\"tolvex stopped\""));
}

}  // namespace
}  // namespace tolvex::e2e
