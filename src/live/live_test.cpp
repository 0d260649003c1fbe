/*
 * Tests of the live loop and its helpers. Each LiveLoopTest drives a Manager through manual ticks,
 * against one suite-wide speech-server peer that saves every posted WAV and plays back queued
 * answers, a fresh store holding session s1, and a hub subscription. After each tick a test
 * compares the posted WAVs, the drained events, the recorded hook calls and the raw live
 * transcript row. The last tests check liveResultText, liveBubbleSegments and livePayload
 * directly, and ClockTicker on a fake clock.
 */
#include "live/live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "audio/wav.h"
#include "base/json.h"
#include "base/testing.h"
#include "live/testing.h"
#include "peers/speech_peers.h"
#include "store/testing.h"

namespace tolvex::live {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rows = std::vector<std::vector<std::string>>;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens in append mode on each call so the recording grows the way a live file does; the temporary
// stream closes at the end of the statement, so the bytes are on disk before the next tick reads
// the size.
void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The expected body of a posted request, with the same 16 kHz, 16-bit, mono header the loop
// writes, so equality checks both header and samples.
std::string Wav(std::string_view pcm) {
  auto wav = audio::PCMBytesToWAV(
      std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()), 16000, 16, 1);
  return std::string(wav.begin(), wav.end());
}

// A recording whose trailing 10 s start 5625 ms in: 500000 bytes, speech from 6.0 s on.
std::string Recording() {
  // 500000 bytes are 15625 ms; the trailing 10 s are 320000 bytes, so the window starts at byte
  // 180000, which is 5625 ms.
  std::string pcm = tolvex::testing::CodedSpeech("Good morning. How are you feeling today?", 0,
                                                 /*lead_ms=*/6000);
  // Pads with silence, or cuts, to exactly 500000 bytes so the window numbers above hold.
  pcm.resize(500000, '\0');
  return pcm;
}

// One whisper-server stand-in for the suite; each test queues its answers.
class LiveLoopTest : public ::testing::Test {
 protected:
  // The environment settings make the peer save each posted WAV under wavs/ and record its
  // requests in record.jsonl.
  static void SetUpTestSuite() {
    suite_ = new base::testing::TempDir();
    fs::create_directories(suite_->Sub("wavs"));
    server_ = new tolvex::testing::WhisperServerPeer(
        {"WHISPER_SERVER_STUB_SAVE=" + suite_->Sub("wavs"),
         "WHISPER_SERVER_STUB_RECORD=" + suite_->Sub("record.jsonl")});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete suite_;
  }

  // Clears what the previous test left, so Posted() starts again at 1.wav with saved_ back at
  // zero.
  void SetUp() override {
    server_->Reset();
    fs::remove(suite_->Sub("record.jsonl"));
    fs::remove_all(suite_->Sub("wavs"));
    fs::create_directories(suite_->Sub("wavs"));
    saved_ = 0;
    pcm_ = dir_.Sub("audio.pcm");
    // An empty recording file, so a first tick sees size 0 and posts nothing.
    std::ofstream(pcm_, std::ios::binary);
    auto opened = store::Open(dir_.Sub("tolvex.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    st_ = *opened;
    ASSERT_TRUE(st_->CreateSession(ctx_, "s1", "127.0.0.1:5000", pcm_));
    hub_ = std::make_shared<Hub>();
    // Subscribed before any Start, so no event of the loop is missed.
    events_ = HubTestPeer::Subscribe(*hub_, "s1");
  }

  // client_timeout sets the HTTP client's own time-out, which tests set above the loop's
  // per-request deadline; every loop made by this manager gets its ticker from ticks_.
  std::unique_ptr<Manager> NewManager(seconds window = seconds(10),
                                      milliseconds tick = milliseconds(3000),
                                      milliseconds client_timeout = seconds(30)) {
    auto client = std::make_shared<transcribe::Client>(
        transcribe::Client{.BaseURL = server_->url(), .HTTP = base::HttpClient(client_timeout)});
    return std::make_unique<Manager>(Manager::Config{
        .client = client,
        .store = st_,
        .hub = hub_,
        .model = "stand-in-live",
        .window = window,
        .tick = tick,
        .log = &log_,
        .Sink = [this](const std::string& id,
                       const std::string& text) { Hook("Sink " + id + " " + text); },
        .BubbleSink =
            [this](const std::string& id, const std::vector<bubbles::Bubble>& b) {
              Hook("BubbleSink " + id + " " + base::Dump(base::OrderedJson(b)));
            },
        .newTicker = ticks_.Factory(),
    });
  }

  // Called from loop threads, hence the lock.
  void Hook(std::string call) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(call));
  }
  // Returns and clears, so each check sees only the hook calls made since the last one.
  std::vector<std::string> TakeHooks() {
    std::lock_guard lock(mu_);
    return std::exchange(hooks_, {});
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Events() { return HubTestPeer::Drain(events_); }
  // The WAV files posted since the last call.
  std::vector<std::string> Posted() {
    // saved_ counts files already returned; each pass looks for file saved_+1. For example, with
    // saved_ at 0 and only 1.wav present, 1.wav is returned, saved_ becomes 1 and the next call
    // starts at 2.wav.
    std::vector<std::string> out;
    for (;; saved_++) {
      fs::path p = fs::path(suite_->Sub("wavs")) / (std::to_string(saved_ + 1) + ".wav");
      if (!fs::exists(p)) break;
      out.push_back(ReadAll(p));
    }
    return out;
  }
  // Reads the rows straight from the database file, every value as a string.
  Rows LiveRow() {
    Rows rows;
    store::testing::Raw raw(dir_.Sub("tolvex.db"));
    raw.Exec(
        "SELECT kind, is_partial, model, text, window_end_ms FROM transcripts "
        "WHERE session_id='s1'",
        {}, &rows);
    return rows;
  }

  static base::testing::TempDir* suite_;
  static tolvex::testing::WhisperServerPeer* server_;
  base::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::string pcm_;
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<Hub> hub_;
  HubTestPeer::Queue events_;
  testing::ManualTicks ticks_;
  std::mutex mu_;
  std::vector<std::string> hooks_;
  std::vector<std::string> lines_;
  // The loop logs from its own thread, so lines go in under the same lock.
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
  int saved_ = 0;
};
base::testing::TempDir* LiveLoopTest::suite_ = nullptr;
tolvex::testing::WhisperServerPeer* LiveLoopTest::server_ = nullptr;

// Absolute times: start_ms 6000 is 375 ms into the window plus the 5625 ms offset.
const std::string kFirstBubbles =
    R"([{"id":"live-1","speaker":"doctor","text":"Good morning.","start_ms":6000,"end_ms":6680,"state":"sealed"},)"
    R"({"id":"live-2","speaker":"doctor","text":"How are you feeling today?","start_ms":6880,"end_ms":8560,"state":"sealed"}])";

// The windows posted, the events and hooks, publication only on change, the live row.
TEST_F(LiveLoopTest, WindowsEventsAndTheLiveRow) {
  auto m = NewManager();
  m->Start(ctx_, "s1", pcm_);

  // An empty file: no request.
  ASSERT_TRUE(ticks_.Tick());
  // The factory was given the configured 3000 ms period.
  EXPECT_EQ(ticks_.Period(), milliseconds(3000));
  EXPECT_THAT(Posted(), IsEmpty());

  // 500000 bytes: bytes 180000 to 500000 go out, offset 5625 ms, window end 15625 ms.
  std::string pcm = Recording();
  Append(pcm_, pcm);
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_THAT(Posted(), ElementsAre(Wav(pcm.substr(180000))));
  const std::string first = "Good morning.\nHow are you feeling today?";
  EXPECT_THAT(Events(), ElementsAre(R"({"text":"Good morning.\nHow are you feeling today?",)"
                                    R"("window_end_ms":15625,"live_bubbles":)" +
                                    kFirstBubbles + "}"));
  EXPECT_THAT(TakeHooks(), ElementsAre("BubbleSink s1 " + kFirstBubbles));
  // One row: kind, partial flag, model label, rendered text, window end.
  EXPECT_EQ(LiveRow(), (Rows{{"live", "1", "stand-in-live", first, "15625"}}));

  // The same window again: the same bubbles, nothing published.
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_THAT(Posted(), ElementsAre(Wav(pcm.substr(180000))));
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(TakeHooks(), IsEmpty());

  // More speech: the window moves on; what repeats the shown text is trimmed.
  std::string more = tolvex::testing::CodedSpeech("I slept badly.", 0, /*lead_ms=*/500);
  Append(pcm_, more);
  pcm += more;
  // 544160 bytes are 17005 ms; the window now starts at 544160 − 320000 = 224160 bytes, which is
  // 7005 ms.
  ASSERT_EQ(pcm.size(), 544160u);
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_THAT(Posted(), ElementsAre(Wav(pcm.substr(224160))));
  const std::string third = first + "\nI slept badly.";
  // The earlier bubbles stay; the new one starts at 15625 + 500 lead = 16125 ms.
  const std::string thirdBubbles =
      kFirstBubbles.substr(0, kFirstBubbles.size() - 1) +
      R"(,{"id":"live-3","speaker":"doctor","text":"I slept badly.","start_ms":16125,"end_ms":17005,"state":"sealed"}])";
  EXPECT_THAT(Events(), ElementsAre(R"({"text":"Good morning.\nHow are you feeling today?\nI )"
                                    R"(slept badly.","window_end_ms":17005,"live_bubbles":)" +
                                    thirdBubbles + "}"));
  EXPECT_THAT(TakeHooks(), ElementsAre("BubbleSink s1 " + thirdBubbles));
  EXPECT_EQ(LiveRow(), (Rows{{"live", "1", "stand-in-live", third, "17005"}}));

  // After the visit the row keeps the last text.
  m->Stop("s1");
  ASSERT_TRUE(ticks_.WaitEnded());
  EXPECT_EQ(LiveRow(), (Rows{{"live", "1", "stand-in-live", third, "17005"}}));

  // A new recording under the same id starts afresh: new bubble numbers, no last text.
  m->Start(ctx_, "s1", pcm_);
  ASSERT_TRUE(ticks_.Tick());
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::HasSubstr(R"("live_bubbles":[{"id":"live-1",)"));
  // No warning or error was logged along the way.
  EXPECT_THAT(LogLines(), IsEmpty());
}

// Each scripted answer costs at most its own tick; the loop goes on.
TEST_F(LiveLoopTest, AnswersPerRequest) {
  // Silence only; the text comes from the scripted answers, not the audio.
  Append(pcm_, std::string(500000, '\0'));  // offset 5625 ms, window end 15625 ms
  auto m = NewManager();
  m->Start(ctx_, "s1", pcm_);
  // The whole text is a caption, so segments are used: 1.5–4.0 s become 7125–9625 ms, the 2.0–2.0
  // span and [MUSIC] are dropped, and 9.5–12.0 s become 15125 ms up to the window end 15625 ms.
  const base::Json caption = {{"text", " (coughing)"},
                              {"segments",
                               {{{"start", 1.5}, {"end", 4.0}, {"text", " Hello there."}},
                                {{"start", 2.0}, {"end", 2.0}, {"text", " empty span"}},
                                {{"start", 5.0}, {"end", 6.0}, {"text", " [MUSIC]"}},
                                {{"start", 9.5}, {"end", 12.0}, {"text", " cut at the end"}}}}};
  const std::string captionBubbles =
      R"([{"id":"live-1","speaker":"doctor","text":"Hello there.","start_ms":7125,"end_ms":9625,"state":"sealed"},)"
      R"({"id":"live-2","speaker":"doctor","text":"cut at the end","start_ms":15125,"end_ms":15625,"state":"open"}])";
  // Each step is one tick and one request; a failed answer, or one rendering the text already
  // shown, gives no event and no hook call.
  struct Step {
    const char* name;
    base::Json answer;
    std::string event;  // "" for none
    std::string hook;   // "" for none
  } steps[] = {
      {"whole text a caption, speech in the segments",
       {{"json", caption}},
       R"({"text":"Hello there.\ncut at the end","window_end_ms":15625,"live_bubbles":)" +
           captionBubbles + "}",
       "BubbleSink s1 " + captionBubbles},
      {"an HTML page", "html", "", ""},
      {"an error status", "status=500 body=300", "", ""},
      {"garbage JSON", "truncated", "", ""},
      {"the same answer again", {{"json", caption}}, "", ""},
      {"text only",
       {{"json", {{"text", " Plain words only"}}}},
       R"({"text":"Plain words only","window_end_ms":15625})",
       "Sink s1 Plain words only"},
      {"the same text again", {{"json", {{"text", " Plain words only "}}}}, "", ""},
      {"segments past the window",
       {{"json",
         {{"text", " Later words"},
          {"segments", {{{"start", 10.5}, {"end", 11.0}, {"text", " Later words"}}}}}}},
       R"({"text":"Later words","window_end_ms":15625})",
       "Sink s1 Later words"},
      {"nothing but a caption",
       {{"json", {{"text", "[MUSIC]"}, {"segments", base::Json::array()}}}},
       "",
       ""},
  };
  // All answers are queued before the first tick and used one per request, in order.
  for (const auto& s : steps) server_->Script(base::Json::array({s.answer}));
  for (const auto& s : steps) {
    ASSERT_TRUE(ticks_.Tick()) << s.name;
    auto none_or = [](const std::string& x) {
      return x.empty() ? std::vector<std::string>{} : std::vector<std::string>{x};
    };
    EXPECT_EQ(Events(), none_or(s.event)) << s.name;
    EXPECT_EQ(TakeHooks(), none_or(s.hook)) << s.name;
  }
  // Every tick posted a request, the failed ones included.
  EXPECT_EQ(Posted().size(), std::size(steps));
  // The row keeps the last published text.
  EXPECT_EQ(LiveRow(), (Rows{{"live", "1", "stand-in-live", "Later words", "15625"}}));
}

// The request runs under the tick plus 2 s, not the client's own (longer) time-out; the loop
// carries on after it.
TEST_F(LiveLoopTest, RequestDeadlineIsTheTickPlusTwoSeconds) {
  Append(pcm_, Recording());
  // A 100 ms tick makes the request deadline 2100 ms, far under the client's 30 s.
  auto m = NewManager(seconds(10), milliseconds(100), /*client_timeout=*/seconds(30));
  m->Start(ctx_, "s1", pcm_);
  server_->Script(base::Json::array({"hang", ""}));
  auto start = std::chrono::steady_clock::now();
  // The measured time covers the hung request up to its deadline.
  ASSERT_TRUE(ticks_.Tick(seconds(20)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(2100));
  EXPECT_LT(took, seconds(10));
  EXPECT_THAT(Events(), IsEmpty());
  // The next scripted answer goes through and publishes once.
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_EQ(Events().size(), 1u);
}

// Stop returns at once and cancels the request in flight, well before its deadline (7 s here).
TEST_F(LiveLoopTest, StopCancelsTheRequestInFlight) {
  Append(pcm_, Recording());
  // A 5000 ms tick makes the request deadline 7 s.
  auto m = NewManager(seconds(10), milliseconds(5000));
  m->Start(ctx_, "s1", pcm_);
  server_->Script(base::Json::array({"hang"}));
  // Ticked on another thread, since the loop is stuck in the hung request.
  auto tick = std::async(std::launch::async, [&] { return ticks_.Tick(seconds(20)); });
  // The saved WAV shows the request is in flight.
  ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(suite_->Sub("wavs/1.wav")); }));
  auto start = std::chrono::steady_clock::now();
  m->Stop("s1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
  EXPECT_TRUE(ticks_.WaitEnded(seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // Tick reports false because the loop ended instead of waiting again.
  EXPECT_FALSE(tick.get());  // the loop ended instead of waiting again
}

TEST_F(LiveLoopTest, StartAndStopEntries) {
  auto m = NewManager();
  m->Start(ctx_, "s1", pcm_);
  m->Start(ctx_, "s1", pcm_);  // running: left alone
  ASSERT_TRUE(ticks_.Tick());
  // Only one ticker was made: the second Start found the entry and did nothing.
  EXPECT_EQ(ticks_.Made(), 1);
  m->Stop("unknown");  // no entry: nothing happens
  ASSERT_TRUE(ticks_.Tick());

  // A recording file that cannot be opened ends the loop at once, but its entry stays until
  // Stop: a second Start is ignored.
  const std::string missing = dir_.Sub("missing/audio.pcm");
  const std::string warn = "level=WARN msg=\"live: open pcm\" session=s2 err=\"open " + missing +
                           ": No such file or directory\"\n";
  // The loop fails to open the file, logs one warning and ends before making a ticker.
  m->Start(ctx_, "s2", missing);
  ASSERT_TRUE(base::testing::Eventually([&] { return LogLines().size() == 1; }));
  // The entry stays after the loop ended, so this Start logs nothing.
  m->Start(ctx_, "s2", missing);
  m->Stop("s2");
  // After Stop removed the entry, Start runs a new loop, which logs the second warning.
  m->Start(ctx_, "s2", missing);
  ASSERT_TRUE(base::testing::Eventually([&] { return LogLines().size() == 2; }));
  for (const auto& line : LogLines()) EXPECT_TRUE(line.ends_with(warn)) << line;
  EXPECT_EQ(ticks_.Made(), 1);

  // The root context ending stops every loop.
  base::Context root = ctx_.WithCancel();
  m->Stop("s1");
  ASSERT_TRUE(ticks_.WaitEnded());
  m->Start(root, "s1", pcm_);
  ASSERT_TRUE(ticks_.Tick());
  root.Cancel();
  EXPECT_TRUE(ticks_.WaitEnded());
}

// A zero window has length 0, so only the header is sent; no event follows.
TEST_F(LiveLoopTest, ZeroWindowSendsAWavWithoutSamples) {
  Append(pcm_, Recording());
  auto m = NewManager(seconds(0));
  m->Start(ctx_, "s1", pcm_);
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_THAT(Posted(), ElementsAre(Wav("")));
  EXPECT_THAT(Events(), IsEmpty());
}

TEST(LiveResultTest, TextAndSegments) {
  using transcribe::Result;
  EXPECT_EQ(liveResultText(nullptr), "");
  EXPECT_THAT(liveBubbleSegments(nullptr, 0, 1000), IsEmpty());

  struct Case {
    const char* name;
    Result answer;
    std::string text;
    // Expected pieces for offset 5625 ms and window end 15625 ms.
    std::vector<std::tuple<int64_t, int64_t, std::string>> pieces;  // offset 5625, end 15625
  } cases[] = {
      {"whole text trimmed and stripped",
       {" Okay (coughing)  let's  start ", {{1.5, 4.0, " Okay (coughing) let's start"}}},
       "Okay let's start",
       {{7125, 9625, "Okay let's start"}}},
      {"caption text, speech segments",
       {"(water running)", {{0, 1, " (music)"}, {1, 2, " One."}, {2, 3, " Two. "}}},
       "One. Two.",
       {{6625, 7625, "One."}, {7625, 8625, "Two."}}},
      {"times truncated toward zero",
       {"x", {{1.0009, 1.0019, "a"}, {-0.0009, 0.0009, "b"}}},
       "x",
       {{6625, 6626, "a"}, {5625, 5625 + 0, "b"}}},
      {"clipped into the window; empty and reversed dropped",
       {"x", {{-2, 1, "early"}, {9, 11, "late"}, {10.5, 11, "after"}, {3, 2, "reversed"}}},
       "x",
       {{5625, 6625, "early"}, {14625, 15625, "late"}}},
      {"nothing usable", {"[MUSIC]", {{0, 1, "(noise)"}}}, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(liveResultText(&c.answer), c.text) << c.name;
    std::vector<std::tuple<int64_t, int64_t, std::string>> got;
    for (const auto& s : liveBubbleSegments(&c.answer, 5625, 15625)) {
      got.emplace_back(s.StartMs, s.EndMs, s.Text);
    }
    // A piece whose start is not before its end never appears.
    std::erase_if(const_cast<std::vector<std::tuple<int64_t, int64_t, std::string>>&>(c.pieces),
                  [](const auto& p) { return std::get<0>(p) >= std::get<1>(p); });
    EXPECT_EQ(got, c.pieces) << c.name;
  }
  // '<' comes out escaped, and live_bubbles is left out when there are no bubbles.
  EXPECT_EQ(livePayload("a<b", 7, {}), R"({"text":"a\u003cb","window_end_ms":7})");
}

// The first tick one period after the start; a tick missed while busy is given at once, the
// ones after it are dropped.
TEST(ClockTickerTest, FirstTickAfterOnePeriodAndNoPileUp) {
  testing::FakeClock clock;
  ClockTicker ticker(clock, seconds(3));
  base::Context ctx = base::Context::Background().WithCancel();
  auto wait = [&] { return std::async(std::launch::async, [&] { return ticker.Wait(ctx); }); };
  auto ready = [](std::future<bool>& f, milliseconds d) {
    return f.wait_for(d) == std::future_status::ready;
  };

  // The first Wait returns only when a full period has passed: not at 2999 ms, but at 3000 ms.
  auto first = wait();
  clock.Advance(milliseconds(2999));
  EXPECT_FALSE(ready(first, milliseconds(30)));
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(ready(first, seconds(5)));
  EXPECT_TRUE(first.get());

  // The ticks at 6 s and 9 s passed while nothing waited; the next Wait returns at once for one of
  // them.
  clock.Advance(milliseconds(7500));  // busy past the ticks at 6 s and 9 s: now 10.5 s
  auto pending = wait();
  ASSERT_TRUE(ready(pending, seconds(5)));
  EXPECT_TRUE(pending.get());
  // The later missed tick is not given; the next tick is at 12 s, 1500 ms after 10.5 s.
  auto next = wait();  // the tick at 9 s was dropped; the next is at 12 s
  clock.Advance(milliseconds(1499));
  EXPECT_FALSE(ready(next, milliseconds(30)));
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(ready(next, seconds(5)));
  EXPECT_TRUE(next.get());

  auto stopped = wait();
  // Cancelling the context ends a pending Wait with false.
  ctx.Cancel();
  ASSERT_TRUE(ready(stopped, seconds(5)));
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace tolvex::live
