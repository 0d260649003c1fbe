// The device port's connection limit: which connection makes room for a new one, that a
// recording is never cut for it, that the warning is not repeated for every connection, and
// what thousands of connections cost.
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "audio/testing.h"
#include "ingest/testing.h"
#include "kiosk/kiosk.h"

namespace tolvex::ingest::testing {
namespace {

// The number of threads of this process.
size_t Threads() { return size_t(base::testing::ThreadCount()); }

// This process's resident memory in KiB.
int64_t RssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  int64_t kb = -1;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  if (f) std::fclose(f);
  return kb;
}

// Raises this process's soft descriptor limit to at least n; false when the hard limit is lower.
bool EnsureDescriptors(rlim_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n) return false;
  if (lim.rlim_cur >= n) return true;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

class ConnLimit : public IngestFixture {
 protected:
  static constexpr size_t kLimit = 4;

  void SetUp() override {
    IngestFixture::SetUp();
    opts_.MaxConnections = kLimit;
    clock_.Advance(3600s);
    opts_.Clock = clock_.Fn();
  }
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }

  // Waits until n log lines hold `part`.
  void WaitLines(std::string_view part, size_t n) {
    for (int i = 0; i < 2000 && LinesWith({part}).size() < n; i++) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(LinesWith({part}).size(), n) << part;
  }

  std::vector<std::string> Warnings() { return LinesWith({"msg=\"device connection limit"}); }

  // While held, a thread that writes a line through gated_ waits (holding the logger).
  void Hold(bool on) {
    std::lock_guard lock(gateMu_);
    held_ = on;
    gateCv_.notify_all();
  }

  audio::testing::FakeClock clock_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool held_ = false;
  base::Logger gated_{[this](std::string_view line) {
    {
      std::unique_lock lock(gateMu_);
      gateCv_.wait(lock, [this] { return !held_; });
    }
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }};
};

// One case: the connections at the limit, what each did and in which order, then one more
// connection. Steps are "<connection><action>": q connects and stays silent, s sends one
// control message (and reads its reply), r starts a recording; a connection connects at its
// first step.
struct LimitCase {
  const char* name;
  std::vector<std::string> steps;
  int closed;  // the connection closed for the newcomer; -1: the newcomer is refused
};

TEST_F(ConnLimit, WhichConnectionMakesRoom) {
  const LimitCase cases[] = {
      {"every one silent: the oldest goes", {"0q", "1q", "2q", "3q"}, 0},
      {"a silent one goes before any that spoke, however idle", {"0s", "1q", "2s", "3q"}, 1},
      {"every one spoke: the one idle longest goes",
       {"0q", "1q", "2q", "3q", "2s", "0s", "3s", "1s", "2s"},
       0},
      {"a recording never goes, however idle", {"0r", "1s", "2s", "3s"}, 1},
      {"a connection that spoke and then recorded stays", {"0s", "1s", "2s", "3s", "0r", "1s"}, 2},
      {"every one records: the newcomer is refused", {"0r", "1r", "2r", "3r"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start();
    std::map<int, std::unique_ptr<Client>> conns;
    std::set<int> recorders;
    for (const std::string& step : c.steps) {
      int i = step[0] - '0';
      if (!conns.contains(i)) conns[i] = std::make_unique<Client>(port_);
      if (step[1] == 's') conns[i]->Sync();
      if (step[1] == 'r') {
        conns[i]->Send(Frame(FrameStart) + Frame(FrameAudio, Audio(3200, i)));
        conns[i]->Sync();
        recorders.insert(i);
      }
    }
    Client newcomer(port_);
    if (c.closed >= 0) {
      EXPECT_TRUE(conns[c.closed]->ServerClosed());
      newcomer.Sync();
    } else {
      EXPECT_TRUE(newcomer.ServerClosed());
    }
    // Every other connection is still served, and every recording goes on to its stop.
    for (auto& [i, conn] : conns) {
      if (i == c.closed) continue;
      if (recorders.contains(i)) conn->Send(Frame(FrameAudio, Audio(100, i)) + Frame(FrameStop));
      conn->Sync();
    }
    EXPECT_EQ(Query(db_, "SELECT COUNT(*) FROM sessions WHERE status = 'finalizing'")[0][0],
              std::to_string(recorders.size()));
    // The accepting thread warns once it has handed the newcomer on (or refused it), which may
    // be after everything above.
    WaitLines("msg=\"device connection limit", 1);
    auto warn = Warnings();
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find(c.closed >= 0 ? "level=WARN msg=\"device connection limit reached\" "
                                           "limit=4 closed=1 refused=0"
                                         : "level=WARN msg=\"device connection limit reached\" "
                                           "limit=4 closed=0 refused=1"),
              std::string::npos)
        << warn[0];
    // A connection closed to make room ends quietly.
    EXPECT_TRUE(LinesWith({"msg=\"device read\""}).empty());
    EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
    Stop();
  }
}

// A flood of silent connections while a device records: the device gets in, is never closed,
// and its recording is whole; the flood gives one warning per interval with a count, not one
// per connection.
TEST_F(ConnLimit, RecordingDeviceGetsInThroughAFloodOfSilentConnections) {
  Start();
  std::vector<std::unique_ptr<Client>> silent;
  for (size_t i = 0; i < kLimit; i++) silent.push_back(std::make_unique<Client>(port_));
  Client dev(port_);
  const std::string a = Audio(64000, 1), b = Audio(64000, 2);
  dev.Send(Frame(FrameStart) + Frame(FrameAudio, a));
  dev.Sync();
  ASSERT_TRUE(silent[0]->ServerClosed());  // the oldest silent made room for the device
  WaitLines("msg=\"device connection limit reached\" limit=4 closed=1 refused=0", 1);

  // 20 more silent connections, each making room by closing the oldest silent one.
  for (int i = 0; i < 20; i++) silent.push_back(std::make_unique<Client>(port_));
  for (size_t i = 1; i < silent.size() - (kLimit - 1); i++) {
    ASSERT_TRUE(silent[i]->ServerClosed()) << i;
  }
  dev.Send(Frame(FrameAudio, b));
  dev.Sync();
  EXPECT_EQ(Warnings().size(), 1u);  // the 20 wait for the interval to pass

  Advance(kLimitWarningInterval);
  silent.push_back(std::make_unique<Client>(port_));  // wakes the accepting thread
  WaitLines("msg=\"device connection limit reached\" limit=4 closed=20 refused=0", 1);
  EXPECT_TRUE(silent[silent.size() - kLimit]->ServerClosed());
  EXPECT_EQ(Warnings().size(), 2u);  // the last one waits for the next interval

  dev.Send(Frame(FrameStop));
  dev.Sync();
  std::string dir = OnlySessionDir();
  EXPECT_TRUE(ReadFile(dir + "/audio.pcm") == a + b);
  EXPECT_EQ(Query(db_, "SELECT status FROM sessions")[0][0], "finalizing");
  EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
  // The connections still open are served.
  for (size_t i = silent.size() - (kLimit - 1); i < silent.size(); i++) silent[i]->Sync();
}

// A device connects and sends its start frame at once; before its thread has read it, another
// connection needs room. The device's waiting frame counts: it is not closed as silent.
TEST_F(ConnLimit, DeviceWhoseStartWaitsUnreadIsNotTakenForSilent) {
  opts_.Log = &gated_;
  Start();
  std::vector<std::unique_ptr<Client>> spoke;
  for (size_t i = 0; i < kLimit - 1; i++) {
    spoke.push_back(std::make_unique<Client>(port_));
    spoke.back()->Sync();
  }
  Hold(true);         // the device's thread stops at its first log line, before its first read
  Client dev(port_);  // the last free place
  const std::string audio = Audio(32000);
  dev.Send(Frame(FrameStart) + Frame(FrameAudio, audio));
  Client next(port_);
  EXPECT_TRUE(spoke[0]->ServerClosed());  // the connection idle longest made room
  Hold(false);
  dev.Send(Frame(FrameStop));
  dev.Sync();
  next.Sync();
  EXPECT_TRUE(ReadFile(OnlySessionDir() + "/audio.pcm") == audio);
  for (size_t i = 1; i < spoke.size(); i++) spoke[i]->Sync();
}

// 3,000 silent connections at the real limit: threads stay near the limit, and the memory of a
// silent connection is its thread's few touched stack pages.
TEST_F(IngestFixture, ThreeThousandSilentConnectionsStayBounded) {
  constexpr size_t kFlood = 3000;
  if (!EnsureDescriptors(kFlood + kMaxDeviceConnections + 200)) {
    GTEST_SKIP() << "the hard descriptor limit is too low for " << kFlood << " connections";
  }
  Start();
  // Waits long enough for a sanitizer build on a busy two-core machine, where 3,000 thread
  // starts take a good part of a minute; polled every 5 ms, so the waiting takes little of
  // the processor the server needs.
  auto waitFor = [](auto pred) { return base::testing::Eventually(pred, 180s, 5ms); };
  const size_t serving = Threads();
  Client(port_).Sync();  // the store and the logger warm
  waitFor([&] { return Threads() <= serving; });
  std::atomic<size_t> peak{0};
  std::jthread sampler([&](std::stop_token stop) {  // ends and is joined however the test ends
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), Threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  const size_t threads0 = Threads();  // the sampler's included
  const int64_t rss0 = RssKiB();
  std::vector<std::unique_ptr<Client>> flood;
  for (size_t i = 0; i < kFlood; i++) flood.push_back(std::make_unique<Client>(port_));
  waitFor([&] { return LinesWith({"msg=\"device connected\""}).size() >= kFlood + 1; });
  ASSERT_EQ(LinesWith({"msg=\"device connected\""}).size(), kFlood + 1);
  // The closed connections' threads end.
  waitFor([&] { return Threads() <= threads0 + kMaxDeviceConnections; });
  const size_t threads = Threads();
  const int64_t rss = RssKiB();
  sampler.request_stop();
  sampler.join();
  std::printf("%zu silent connections: %zu threads (%zu at the peak), %ld -> %ld KiB resident\n",
              kFlood, threads, peak.load(), long(rss0), long(rss));
  EXPECT_LE(threads, threads0 + kMaxDeviceConnections);
  // Meanwhile the threads of closed connections take a moment to end (some dozens above the
  // limit on an idle machine, a few hundred at most on a busy one, more where a sanitizer ends
  // each thread), never one per connection.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kEnding = 1000;
#else
  constexpr size_t kEnding = 300;
#endif
  EXPECT_LE(peak.load(), threads0 + kMaxDeviceConnections + kEnding);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A 128 KiB buffer per connection, as before, would hold 128 MiB here. (The sanitizers keep
  // state of their own per thread, so their builds are not measured.)
  EXPECT_LT(rss - rss0, 48 * 1024);
#endif
  auto warn = LinesWith({"msg=\"device connection limit reached\""});
  ASSERT_FALSE(warn.empty());
  EXPECT_LE(warn.size(), 2u);
  EXPECT_NE(warn[0].find("level=WARN msg=\"device connection limit reached\" limit=1024 closed=1"),
            std::string::npos)
      << warn[0];

  EXPECT_TRUE(flood.front()->ServerClosed());  // the oldest made room
  flood.back()->Sync();                        // the newest is served
  flood.clear();
  waitFor([&] { return Threads() < threads0; });
  EXPECT_LT(Threads(), threads0);  // the sampler has ended
  Client after(port_);
  after.Sync();
  EXPECT_TRUE(LinesWith({"msg=\"device read\""}).empty());
  EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
}

// The deepest stack a connection's thread uses, measured by painting its unused stack on the
// first hook call and finding the lowest byte overwritten at every later one. The painted bytes
// lie below every live frame, where AddressSanitizer may still have marks of earlier ones.
class StackProbe {
 public:
  [[gnu::no_sanitize_address]] void Touch() {
    std::lock_guard lock(mu_);
    if (!painted_) {
      Paint();
      return;
    }
    if (!pthread_equal(thread_, pthread_self())) return;  // another connection's thread
    const uint8_t* p = low_;
    while (p < paintedTop_ && *p == kPaint) p++;
    used_ = std::max(used_, size_t(high_ - p));
  }
  size_t used() {
    std::lock_guard lock(mu_);
    return used_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return size_t(high_ - low_);
  }

 private:
  static constexpr uint8_t kPaint = 0xa5;

  [[gnu::noinline, gnu::no_sanitize_address]] void Paint() {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    thread_ = pthread_self();
    low_ = static_cast<uint8_t*>(addr);
    high_ = low_ + size;
    // Below this frame, with room for the calls made from it.
    paintedTop_ = static_cast<uint8_t*>(__builtin_frame_address(0)) - 8192;
    for (volatile uint8_t* p = low_; p < paintedTop_; p++) *p = kPaint;
    painted_ = true;
  }

  std::mutex mu_;
  bool painted_ = false;
  pthread_t thread_{};
  uint8_t *low_ = nullptr, *high_ = nullptr, *paintedTop_ = nullptr;
  size_t used_ = 0;
};

// Every path of a connection's thread, with the kiosk broker behind the hooks as in the server,
// fits its small stack with room to spare.
TEST_F(IngestFixture, ConnectionStackHighWaterMark) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kSmallStack = 4 << 20;  // the thread sanitizer's frames are larger still
#elif defined(__SANITIZE_ADDRESS__)
  constexpr size_t kSmallStack = 1 << 20;  // the sanitizers' frames are larger
#else
  constexpr size_t kSmallStack = 128 << 10;
#endif
  StackProbe probe;
  kiosk::Broker broker({.log = &log_, .addresses = [] { return std::vector<std::string>{}; }});
  auto display = broker.subscribe();  // a kiosk display follows, so every change is published
  hooks_ = Hooks{
      .OnRecording =
          [&](int d) {
            probe.Touch();
            broker.IncRecording(d);
          },
      .OnControl =
          [&](const std::string& device, std::string payload) {
            probe.Touch();
            broker.HandleControl(device, payload);
          },
      .AskConsent =
          [&] {
            probe.Touch();
            return broker.AskConsent();
          },
      .OnConsent =
          [&](const std::string& state, const std::string& text) {
            probe.Touch();
            broker.SetConsentState(state, text);
          },
  };
  opts_.FsyncBytes = 1;  // an fsync after every audio frame
  Start();
  {
    Client dev(port_);
    dev.Control(R"({"type":"hello"})");  // paints the stack
    dev.Reply();
    std::string nested = std::string(500, '[') + std::string(500, ']');
    dev.Send(Frame(FrameControl, R"({"type":"settings_get"})") +
             Frame(FrameControl, R"({"type":"consent_begin"})") + Frame(FrameAudio, Audio(6400)) +
             Frame(FrameControl, R"({"type":"consent_cancel"})") +
             Frame(FrameControl, R"({"nested":)" + nested + "}") +  // to the broker's parser too
             Frame(FrameControl, std::string(65535, '[')) +
             Frame(FrameControl, std::string(65534, '{') + "\xff") + Frame(0x42, "x") +
             Frame(FrameControl, R"({"type":"bye"})"));
    for (int i = 0; i < 5; i++) dev.Reply();
    std::string frames = Frame(FrameStart);
    for (int i = 0; i < 10; i++) frames += Frame(FrameAudio, Audio(65535, i));
    dev.Send(frames + Frame(FrameControl, R"({"type":"consent_begin"})") + Frame(FrameStop) +
             Frame(FrameStart) + Frame(FrameAudio, Audio(3200)) +
             Frame(FrameControl, R"({"type":"consent_begin"})"));
    dev.Reply();
    dev.Reply();
    dev.Send(Frame(FrameAudio, Audio(100)).substr(0, 50));  // dropped inside a frame
  }
  // The end of the connection finalizes the recording, then reports the open attempt's end.
  WaitLog({"msg=\"finalized on disconnect\""});
  WaitLog({"msg=\"device read\""});
  for (int i = 0; i < 2000 && broker.snapshot().Consent.State != "idle"; i++) {
    std::this_thread::sleep_for(5ms);
  }
  Stop();
  std::printf("connection thread: stack of %zu KiB, high-water mark %zu KiB\n", probe.size() >> 10,
              probe.used() >> 10);
  EXPECT_LE(probe.size(), kSmallStack);       // a small stack
  EXPECT_LE(probe.used(), probe.size() / 2);  // with room to spare
  EXPECT_GT(probe.used(), 4096u);             // measured after the deep paths
  EXPECT_EQ(LinesWith({"msg=\"recording stopped\""}).size(), 1u);
}

}  // namespace
}  // namespace tolvex::ingest::testing
