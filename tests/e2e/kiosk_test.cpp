// The kiosk display's stream through the built tolvex binary: Wi-Fi discovery with the iw and
// sudo stand-ins first on tolvex's search path, "/events" followed with curl while the device
// buttons (tolvex-devsim) drive the menu and a visit is recorded and transcribed into doctor
// and patient turns, and a test page (tests/kiosk-page, served through kiosk-dir) that draws
// the stream in headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

class KioskE2E : public ::testing::Test {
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
    if (server_ && server_->Running()) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->WaitExit(), 0);
    }
  }

  std::string Data() const { return dir_.Sub("data"); }

  void Start() {
    ssePort_ = FreePort();
    ingestPort_ = FreePort();
    const char* path = getenv("PATH");
    server_ = Tolvex::Start({"-data",        Data(),
                             "-sse",         Loopback(ssePort_),
                             "-ingest",      Loopback(ingestPort_),
                             "-wifi-iface",  "wlan-e2e",
                             "-leases",      kWifi + "/dnsmasq.leases",
                             "-kiosk-dir",   std::string(TOLVEX_SOURCE_DIR) + "/tests/kiosk-page",
                             "-whisper-cli", tolvex::testing::PeerPath("whisper_cli.py"),
                             "-final-model", dir_.Sub("model.bin"),
                             "-diar-bin",    tolvex::testing::PeerPath("sherpa_diarization.py"),
                             "-diar-seg",    dir_.Sub("seg.onnx"),
                             "-diar-emb",    dir_.Sub("emb.onnx"),
                             "-draft-url",   runtime_.Url()},
                            {{"PATH", kWifi + ":" + (path ? path : "/usr/bin:/bin")},
                             {"TOLVEX_DIARIZE", "1"},
                             {"IW_STUB_FILE", dir_.Sub("iw.mode")}});
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->WaitForLine("msg=\"ingest listening\"", 30s)) << server_->Stdout();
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

  // Runs tolvex-devsim with steps; returns the replies it printed.
  std::vector<std::string> Device(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {"-addr", Loopback(ingestPort_)});
    auto dev = Process::Start(TOLVEX_DEVSIM, steps);
    if (!dev) return {};
    EXPECT_EQ(dev->WaitExit(60s), 0) << dev->Stderr();
    return dev->Lines();
  }

  // Headless Chromium on the test page; returns what it printed (the DOM with --dump-dom).
  std::string Chromium(const std::vector<std::string>& what) {
    std::vector<std::string> args = {
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--user-data-dir=" + dir_.Sub("chromium-" + std::to_string(chromiumRuns_++)),
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        "--virtual-time-budget=5000",
        "--window-size=900,1100"};
    args.insert(args.end(), what.begin(), what.end());
    // ?close=1: the page stops its stream after the first snapshot, so the page goes quiet.
    args.push_back("http://" + Loopback(ssePort_) + "/kiosk/index.html?close=1");
    auto p = Process::Start("/usr/bin/chromium", args);
    if (!p) return "";
    EXPECT_EQ(p->WaitExit(60s), 0) << p->Stderr();
    return p->Stdout();
  }

  TempDir dir_;
  llm::testing::StandInRuntime runtime_;
  int ssePort_ = 0, ingestPort_ = 0;
  std::unique_ptr<Process> server_, curl_;
  size_t taken_ = 0;
  int64_t lastStamp_ = 0;
  std::string lastRaw_;  // the JSON text of the last snapshot NextEvent returned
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

  // A visit: the consent dialogue asks, the recording starts and stops, and the job runner's
  // doctor/patient turns reach the display.
  std::string pcm = dir_.Sub("visit.pcm");
  WriteFile(pcm,
            tolvex::testing::CodedSpeech("I have had a dry cough for three days.", 0, 300, 700) +
                tolvex::testing::CodedSpeech("Any fever at night?", 1, 0, 700) +
                tolvex::testing::CodedSpeech("No fever.", 0));
  replies = Device({"consent-begin", "sleep=300", "start", "stream=" + pcm, "sleep=300", "stop"});
  ASSERT_FALSE(replies.empty());
  EXPECT_NE(replies[0].find(R"("type":"consent_ready")"), std::string::npos);
  auto asking = NextEvent([](const base::Json& j) { return j["consent"]["state"] == "asking"; });
  ASSERT_TRUE(asking);
  auto recording = NextEvent([](const base::Json& j) { return j["recording"] == 1; });
  ASSERT_TRUE(recording);
  EXPECT_EQ((*recording)["consent"]["state"], "idle");
  EXPECT_TRUE((*recording)["turns"].is_null());
  auto stopped = NextEvent([](const base::Json& j) { return j["recording"] == 0; });
  ASSERT_TRUE(stopped);
  auto started = server_->FindLine("msg=\"recording started\"");
  ASSERT_TRUE(started);
  std::string session = ParseLogLine(*started)["session"];

  auto turns = NextEvent([](const base::Json& j) { return !j["turns"].is_null(); }, kJobWait);
  ASSERT_TRUE(turns) << server_->Stdout();
  EXPECT_EQ(base::Dump((*turns)["turns"]),
            R"([{"speaker":"patient","text":"I have had a dry cough for three days."},)"
            R"({"speaker":"doctor","text":"Any fever at night?"},)"
            R"({"speaker":"patient","text":"No fever."}])");
  EXPECT_EQ((*turns)["latest_session"], session);
  EXPECT_EQ((*turns)["latest_sentence"], "");
  EXPECT_EQ((*turns)["recording"], 0);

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
  const char* shot = getenv("KIOSK_SCREENSHOT");  // where to keep the picture, for people
  std::string png = shot != nullptr ? shot : dir_.Sub("kiosk.png");
  Chromium({"--screenshot=" + png});
  EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 10000u);

  // Discovery goes on every 3 s: with iw failing, the devices leave the display.
  WriteFile(dir_.Sub("iw.mode"), "exit=1");
  auto gone = NextEvent([](const base::Json& j) { return j["connected"] == 0; });
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)["devices"].is_null());

  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
}

}  // namespace
}  // namespace tolvex::e2e
