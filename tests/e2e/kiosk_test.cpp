// The kiosk display's stream through the built tolvex binary: Wi-Fi discovery with the iw and
// sudo stand-ins first on tolvex's search path, "/events" followed with curl while the device
// buttons (tolvex-devsim) drive the menu and a visit runs in real time: the patient consents
// aloud, the whisper-server stand-in captions the recording live, and the job runner turns it
// into doctor and patient turns. A test page (tests/kiosk-page, served through kiosk-dir) draws
// the stream in headless Chromium, kept open through the visit, and its pictures are kept in
// the build directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "audio/wav.h"
#include "base/json.h"
#include "harness.h"
#include "llm/testing.h"
#include "peers/speech_peers.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr milliseconds kJobWait = 90s;

const std::string kWifi = std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/wifi";

class KioskE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    fs::create_directories(Data() + "/voiceprints");
    WriteFile(
        Data() + "/voiceprints/doctor.wav",
        audio::PCMBytesToWAV(tolvex::testing::CodedSpeech("Good morning, I am your doctor.", 1),
                             16000, 16, 1));
    WriteFile(dir_.Sub("model.bin"), "model");
    WriteFile(dir_.Sub("seg.onnx"), "segmentation");
    WriteFile(dir_.Sub("emb.onnx"), "embedding");
    WriteFile(dir_.Sub("iw.mode"), "");
  }
  void TearDown() override {
    if (curl_) curl_->Signal(SIGTERM);
    StopServer();
  }

  void Start() {
    ssePort_ = FreePort();
    ingestPort_ = FreePort();
    const char* path = getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(
        StartServer({"-data",         Data(),
                     "-sse",          Loopback(ssePort_),
                     "-ingest",       Loopback(ingestPort_),
                     "-wifi-iface",   "wlan-e2e",
                     "-leases",       kWifi + "/dnsmasq.leases",
                     "-kiosk-dir",    std::string(TOLVEX_SOURCE_DIR) + "/tests/kiosk-page",
                     "-whisper-cli",  tolvex::testing::PeerPath("whisper_cli.py"),
                     "-final-model",  dir_.Sub("model.bin"),
                     "-diar-bin",     tolvex::testing::PeerPath("sherpa_diarization.py"),
                     "-diar-seg",     dir_.Sub("seg.onnx"),
                     "-diar-emb",     dir_.Sub("emb.onnx"),
                     "-draft-url",    runtime_.Url(),
                     "-live-whisper", whisper_.url(),
                     "-live-tick-ms", "500"},
                    {{"PATH", kWifi + ":" + (path ? path : "/usr/bin:/bin")},
                     {"TOLVEX_DIARIZE", "1"},
                     {"IW_STUB_FILE", dir_.Sub("iw.mode")}}));
    ASSERT_TRUE(WaitForPort(ssePort_));
  }

  // Follows "/events" with curl.
  void Follow() {
    curl_ = Process::Start("/usr/bin/curl", {"-sN", "http://" + Loopback(ssePort_) + "/events"});
    ASSERT_TRUE(curl_);
  }

  // The next snapshot on the curl stream (after those already taken) that satisfies pred.
  // Every snapshot passed on the way is checked: its stamp never goes backwards.
  std::optional<base::Json> NextEvent(const std::function<bool(const base::Json&)>& pred,
                                      milliseconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto lines = curl_->Lines();
      for (; taken_ < lines.size(); taken_++) {
        const std::string& line = lines[taken_];
        if (!line.starts_with("data: ")) continue;
        auto j = base::Parse(line.substr(6));
        EXPECT_TRUE(j) << line;
        if (!j) continue;
        int64_t stamp = (*j)["updated_ms"].get<int64_t>();
        EXPECT_LE(lastStamp_, stamp) << "a stamp went backwards";
        lastStamp_ = stamp;
        const base::Json& c = (*j)["consent"];
        std::string step = c["state"].get<std::string>() +
                           (c.contains("text") ? ": " + c["text"].get<std::string>() : "");
        if (consentTrail_.empty() || consentTrail_.back() != step) consentTrail_.push_back(step);
        if (pred(*j)) {
          lastRaw_ = line.substr(6);
          taken_++;
          return *j;
        }
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Starts tolvex-devsim with steps (options first).
  std::unique_ptr<Process> StartDevice(std::vector<std::string> steps) {
    return StartDevsim(TOLVEX_DEVSIM, ingestPort_, std::move(steps));
  }
  // The replies a device run printed once it ended.
  static std::vector<std::string> Replies(Process& dev) {
    EXPECT_EQ(dev.WaitExit(60s), 0) << dev.Stderr();
    return dev.Lines();
  }
  // Runs tolvex-devsim with steps; returns the replies it printed.
  std::vector<std::string> Device(std::vector<std::string> steps) {
    auto dev = StartDevice(std::move(steps));
    return dev ? Replies(*dev) : std::vector<std::string>{};
  }

  // Headless Chromium on the test page with the query (what the page waits for), not waited
  // for; the page's console goes to its standard error.
  std::unique_ptr<Process> StartChromium(const std::vector<std::string>& what,
                                         const std::string& query) {
    std::vector<std::string> args =
        ChromiumArgs(dir_.Sub("chromium-" + std::to_string(chromiumRuns_++)));
    args.insert(args.end(), {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                             "--virtual-time-budget=5000", "--window-size=900,1100",
                             "--enable-logging=stderr", "--v=0"});
    args.insert(args.end(), what.begin(), what.end());
    // The page keeps its stream open until the query's snapshot came; virtual time stands still
    // until then, so the page is dumped or pictured as that snapshot drew it.
    args.push_back("http://" + Loopback(ssePort_) + "/kiosk/index.html?" + query);
    return Process::Start("/usr/bin/chromium", args);
  }
  // What a Chromium run printed (the DOM with --dump-dom) once it ended.
  static std::string Finish(Process& p) {
    EXPECT_EQ(p.WaitExit(60s), 0) << p.Stderr();
    return p.Stdout();
  }
  // A run of the page until the query's snapshot; by default the first snapshot only.
  std::string Chromium(const std::vector<std::string>& what, const std::string& query = "close=1") {
    auto p = StartChromium(what, query);
    return p ? Finish(*p) : "";
  }
  // True once the page drew its first snapshot.
  static bool PageOpen(Process& p) {
    bool open = false;
    WaitFor(
        [&] {
          open = p.Stderr().find("kiosk page: snapshot 1") != std::string::npos;
          return open || !p.Running();
        },
        60s, 20ms);
    return open;
  }

  llm::testing::StandInRuntime runtime_;
  tolvex::testing::WhisperServerPeer whisper_;
  int ssePort_ = 0, ingestPort_ = 0;
  std::unique_ptr<Process> curl_;
  size_t taken_ = 0;
  int64_t lastStamp_ = 0;
  std::string lastRaw_;  // the JSON text of the last snapshot NextEvent returned
  // The consent steps on the curl stream ("state" or "state: text"), a repeat written once.
  std::vector<std::string> consentTrail_;
  int chromiumRuns_ = 0;
};

const std::string kDevices =
    R"([{"name":"vintrel-a","ip":"10.42.0.17","mac":"3c:71:bf:0a:12:34","signal":-47},)"
    R"({"name":"a4:cf:12:9b:00:01","ip":"10.42.0.23","mac":"a4:cf:12:9b:00:01","signal":-58},)"
    R"({"name":"vintrel-c","ip":"10.42.0.32","mac":"a4:cf:12:9b:00:02","signal":-63}])";

TEST_F(KioskE2E, ButtonsVisitAndDisplay) {
  Start();
  Follow();

  // The current snapshot at once, with the stand-ins' stations named by the leases fixture.
  auto devices = NextEvent([](const base::Json& j) { return j["connected"] == 3; });
  ASSERT_TRUE(devices) << server_->Stdout() << curl_->Stdout();
  EXPECT_TRUE(lastRaw_.starts_with(R"({"devices":)" + kDevices + R"(,"connected":3,)")) << lastRaw_;
  EXPECT_EQ((*devices)["recording"], 0);
  EXPECT_TRUE((*devices)["addresses"].is_array());

  // The buttons: open the menu, walk to "EHR Export" and choose it.
  auto replies = Device({"button=toggle", "button=next", "button=next", "button=select"});
  EXPECT_EQ(replies, std::vector<std::string>(4, R"({"ask_consent":true,"type":"settings"})"));
  auto chosen = NextEvent(
      [](const base::Json& j) { return j["menu"].value("last_action", "") == "EHR Export"; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["menu"]["open"], true);
  EXPECT_EQ((*chosen)["menu"]["index"], 2);

  // Settings, second row: the consent prompt goes off, and the device learns it at once.
  replies = Device({"button=prev", "button=prev", "button=prev", "button=select", "button=next",
                    "button=select", "consent-begin"});
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[5], R"({"ask_consent":false,"type":"settings"})");
  EXPECT_EQ(replies[6], R"({"ask_consent":false,"type":"consent_skipped"})");
  auto off = NextEvent([](const base::Json& j) { return j["consent"]["ask_consent"] == false; });
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["menu"]["view"], "settings");
  EXPECT_EQ((*off)["menu"]["last_action"], "settings_select");
  EXPECT_EQ((*off)["menu"]["settings_index"], 1);

  // Back on, and back to the main screen.
  replies = Device({"button=select", "button=toggle"});
  EXPECT_EQ(replies[0], R"({"ask_consent":true,"type":"settings"})");
  auto main = NextEvent([](const base::Json& j) {
    return j["consent"]["ask_consent"] == true && !j["menu"].contains("view");
  });
  ASSERT_TRUE(main);
  EXPECT_EQ((*main)["menu"]["open"], false);
  EXPECT_FALSE((*main)["menu"].contains("last_action"));

  // A visit with consent, live captions and final turns, in real time. One page follows it from
  // before the dialogue until the final turns. The picture of the captions comes from a second
  // page, opened once a caption is complete (headless Chromium asked for a screenshot of a page
  // whose stream stayed open for seconds at times never ends); the device waits 10 s before it
  // stops, so that page still finds the recording on when Chromium is slow to start on a busy
  // machine (4 s was too short for a sanitizer build among eight tests at once).
  auto visitPage = StartChromium({"--dump-dom"}, "until=turns");
  ASSERT_TRUE(visitPage);
  ASSERT_TRUE(PageOpen(*visitPage)) << visitPage->Stderr();
  std::string answer = dir_.Sub("answer.pcm");
  WriteFile(answer, tolvex::testing::CodedSpeech("Yes I consent", 0, 200, 800));
  std::string pcm = dir_.Sub("visit.pcm");
  WriteFile(pcm,
            tolvex::testing::CodedSpeech("I have had a dry cough for three days.", 0, 300, 700) +
                tolvex::testing::CodedSpeech("Any fever at night?", 1, 0, 700) +
                tolvex::testing::CodedSpeech("No fever.", 0));
  auto device =
      StartDevice({"-realtime", "-timeout", "15000", "consent-begin", "stream=" + answer,
                   "wait=consent_granted", "start", "stream=" + pcm, "sleep=10000", "stop"});
  ASSERT_TRUE(device);

  // The dialogue on the display: asking, hearing the answer, granted.
  auto asking = NextEvent([](const base::Json& j) { return j["consent"]["state"] == "asking"; });
  ASSERT_TRUE(asking);
  auto heard = NextEvent([](const base::Json& j) {
    return j["consent"]["state"] == "listening" || j["consent"]["state"] == "checking";
  });
  ASSERT_TRUE(heard);
  auto granted = NextEvent([](const base::Json& j) { return j["consent"]["state"] == "granted"; });
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["consent"]["text"], "I consent");
  EXPECT_EQ((*granted)["recording"], 0);
  EXPECT_EQ((*granted)["updated_ms"], (*granted)["consent"]["updated_ms"]);

  // The start frame: a new visit on the display, the dialogue back to idle.
  auto recording = NextEvent([](const base::Json& j) { return j["recording"] == 1; });
  ASSERT_TRUE(recording);
  EXPECT_EQ((*recording)["consent"]["state"], "idle");
  EXPECT_FALSE((*recording)["consent"].contains("text"));
  EXPECT_GE((*recording)["consent"]["updated_ms"].get<int64_t>(),
            (*granted)["consent"]["updated_ms"].get<int64_t>());
  EXPECT_TRUE((*recording)["turns"].is_null());

  // Live captions while the device records.
  auto live = NextEvent([](const base::Json& j) { return !j["live_bubbles"].is_null(); }, 30s);
  ASSERT_TRUE(live) << server_->Stdout();
  auto started = server_->FindLine("msg=\"recording started\"");
  ASSERT_TRUE(started);
  std::string session = ParseLogLine(*started)["session"];
  EXPECT_EQ((*live)["recording"], 1);
  EXPECT_EQ((*live)["latest_session"], session);
  EXPECT_EQ((*live)["live_bubbles"][0]["id"], "live-1");
  EXPECT_TRUE((*live)["live_bubbles"][0]["text"].get<std::string>().starts_with("I"))
      << (*live)["live_bubbles"];
  EXPECT_NE((*live)["latest_sentence"], "");
  EXPECT_TRUE((*live)["turns"].is_null());
  // The first sentence is complete while the device still records.
  auto sealed = NextEvent([](const base::Json& j) {
    return !j["live_bubbles"].is_null() && j["live_bubbles"][0]["state"] == "sealed";
  });
  ASSERT_TRUE(sealed) << curl_->Stdout();
  EXPECT_EQ((*sealed)["recording"], 1);
  const base::Json& first = (*sealed)["live_bubbles"][0];
  EXPECT_EQ(first["id"], "live-1");
  EXPECT_EQ(first["speaker"], "doctor");
  EXPECT_TRUE(first["text"].get<std::string>().ends_with("I have had a dry cough for three days."))
      << first;
  // The display as a page draws it now: the captions beside the devices.
  const std::string livePng = std::string(KIOSK_PICTURES) + "/kiosk-live.png";
  fs::remove(livePng);
  std::string liveDom = Chromium({"--dump-dom", "--screenshot=" + livePng}, "until=live");
  for (const char* want :
       {R"(<div id="recording" class="on">recording (1)</div>)",
        R"(<li class="device" data-mac="3c:71:bf:0a:12:34">vintrel-a 10.42.0.17 -47 dBm</li>)",
        R"(<li class="device" data-mac="a4:cf:12:9b:00:02">vintrel-c 10.42.0.32 -63 dBm</li>)",
        R"(<div id="captions"><div class="bubble sealed">)", R"(<div id="turns"></div>)",
        R"(<div id="consent">prompt on, idle</div>)"}) {
    EXPECT_NE(liveDom.find(want), std::string::npos) << want << "\n" << liveDom;
  }
  EXPECT_NE(liveDom.find("I have had a dry cough for three days.</div>"), std::string::npos)
      << liveDom;
  EXPECT_GT(fs::exists(livePng) ? fs::file_size(livePng) : 0, 10000u);
  std::cout << "kiosk picture with live captions: " << livePng << std::endl;

  replies = Replies(*device);
  ASSERT_EQ(replies.size(), 2u) << server_->Stdout();
  EXPECT_NE(replies[0].find(R"("type":"consent_ready")"), std::string::npos);
  EXPECT_EQ(replies[1], R"({"text":"I consent","type":"consent_granted"})");
  auto stopped = NextEvent([](const base::Json& j) { return j["recording"] == 0; });
  ASSERT_TRUE(stopped);

  auto turns = NextEvent([](const base::Json& j) { return !j["turns"].is_null(); }, kJobWait);
  ASSERT_TRUE(turns) << server_->Stdout();
  EXPECT_EQ(base::Dump((*turns)["turns"]),
            R"([{"speaker":"patient","text":"I have had a dry cough for three days."},)"
            R"({"speaker":"doctor","text":"Any fever at night?"},)"
            R"({"speaker":"patient","text":"No fever."}])");
  EXPECT_EQ((*turns)["latest_session"], session);
  EXPECT_EQ((*turns)["latest_sentence"], "");
  EXPECT_TRUE((*turns)["live_bubbles"].is_null());
  EXPECT_EQ((*turns)["recording"], 0);
  EXPECT_EQ(consentTrail_, (std::vector<std::string>{"idle", "asking", "listening", "checking",
                                                     "granted: I consent", "idle"}));

  // The page kept open through the visit drew the dialogue's steps and the final turns.
  std::string visitDom = Finish(*visitPage);
  for (
      const char* want :
      {R"(<ol id="consent-trail"><li class="step">idle</li><li class="step">asking</li>)"
       R"(<li class="step">listening</li><li class="step">checking</li>)"
       R"(<li class="step">granted: I consent</li><li class="step">idle</li></ol>)",
       R"(<li class="device" data-mac="a4:cf:12:9b:00:01">a4:cf:12:9b:00:01 10.42.0.23 -58 dBm</li>)",
       R"(<div class="turn"><span class="speaker">patient: </span><span class="text">No fever.</span></div>)",
       R"(<div id="captions"></div>)", R"(<div id="recording" class="">not recording</div>)"}) {
    EXPECT_NE(visitDom.find(want), std::string::npos) << want << "\n" << visitDom;
  }

  // The test page draws what the stream sends.
  std::string dom = Chromium({"--dump-dom"});
  EXPECT_NE(dom.find(R"(data-events="1")"), std::string::npos) << dom;
  for (
      const char* want :
      {R"(<li class="device" data-mac="3c:71:bf:0a:12:34">vintrel-a 10.42.0.17 -47 dBm</li>)",
       R"(<li class="device" data-mac="a4:cf:12:9b:00:01">a4:cf:12:9b:00:01 10.42.0.23 -58 dBm</li>)",
       R"(<div class="turn"><span class="speaker">doctor: </span><span class="text">Any fever at night?</span></div>)",
       R"(<div id="recording" class="">not recording</div>)",
       R"(<div id="consent">prompt on, idle</div>)"}) {
    EXPECT_NE(dom.find(want), std::string::npos) << want << "\n" << dom;
  }
  const std::string png = std::string(KIOSK_PICTURES) + "/kiosk-turns.png";
  fs::remove(png);
  Chromium({"--screenshot=" + png});
  EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 10000u);
  std::cout << "kiosk picture with the final turns: " << png << std::endl;

  // Discovery goes on every 3 s: with iw failing, the devices leave the display.
  WriteFile(dir_.Sub("iw.mode"), "exit=1");
  auto gone = NextEvent([](const base::Json& j) { return j["connected"] == 0; });
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)["devices"].is_null());

  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
}

}  // namespace
}  // namespace tolvex::e2e
