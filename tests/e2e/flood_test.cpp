// Hostile traffic on both ports of the built tolvex binary at once, while one device records a
// visit in real time and a client polls the API every 200 ms.
//
// Device port: random bytes, frames of the largest length, stalled half frames, a few hundred
// silent connections and connections that send one control frame and stay. HTTP port: idle
// connections, slow clients sending a byte every second or two, bodies and heads beyond their
// caps, and path traversal under "/kiosk/". Afterwards: the visit's recording is byte for byte
// what the device sent and the visit reaches "ready", the API was answered throughout, no file
// outside the kiosk directory was served, and the server's threads, descriptors and resident
// memory come back to near their idle values. The figures are printed.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hostile.h"
#include "ingest/frame.h"
#include "llm/testing.h"
#include "peers/speech_peers.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident memory is compared only without sanitizers: AddressSanitizer keeps freed memory in
// quarantine and ThreadSanitizer keeps shadow memory, so neither returns memory when it is freed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCompareMemory = false;
#else
constexpr bool kCompareMemory = true;
#endif

// What a client of the API waits at most for an answer while event streams are open: a second
// (a stream that held a handler would hold the API up for up to 15 s). Each stream has a
// thread, and a request waits for the threads of the streams requested just before it to
// start; AddressSanitizer starts threads several times slower, hence more time there.
#if defined(__SANITIZE_ADDRESS__)
constexpr milliseconds kStreamsApiBound{5000};
#else
constexpr milliseconds kStreamsApiBound{1000};
#endif

// The flood's size.
constexpr int kSilentDevices = 300;      // connect and never send a byte
constexpr int kControlDevices = 60;      // send one control frame and stay
constexpr int kStalledFrames = 40;       // a frame's header and part of its payload, then nothing
constexpr int kIdleHttpClients = 300;    // connect and never send a byte
constexpr int kSlowHttpClients = 40;     // a byte of a request every 1.5 s
constexpr auto kSlowByteEvery = 1500ms;  // the slow clients' pace
constexpr auto kMinFlood = 8s;           // the flood lasts at least this, and the whole visit

// What the honest client waits for one answer of the API.
constexpr milliseconds kPollBound = 2s;
// How far the figures may stay above their idle values once the flood has ended.
constexpr int kThreadSlack = 8;
constexpr int kFdSlack = 16;
constexpr int64_t kRssSlackKiB = 64 << 10;
// Waits for conditions that hold within seconds on an idle machine; generous for a loaded one.
constexpr milliseconds kSettleWait = 60s;
constexpr milliseconds kJobWait = 90s;

// The file outside the kiosk directory that traversal attempts aim at, and texts that only a
// file outside the directory holds.
constexpr std::string_view kSecret = "flood-test: outside the kiosk directory";
const std::vector<std::string> kOutsideMarks = {std::string(kSecret), "SQLite format 3",
                                                "root:x:0"};
const std::vector<std::string> kTraversals = {
    "/kiosk/../secret.txt",
    "/kiosk/%2e%2e/secret.txt",
    "/kiosk/%2E%2E%2Fsecret.txt",
    "/kiosk/..%2fsecret.txt",
    "/kiosk/.%2e/secret.txt",
    "/kiosk//../secret.txt",
    "/kiosk/..\\secret.txt",
    "/kiosk/%252e%252e/secret.txt",
    "/kiosk/link-out.txt",
    "/kiosk/../data/tolvex.db",
    "/kiosk/%2e%2e/data/tolvex.db",
    "/kiosk/../../../../../../etc/passwd",
    "/kiosk/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
};

// Reads the usage of a process every 50 ms until stopped, keeping the largest of each figure.
class PeakSampler {
 public:
  explicit PeakSampler(int pid) : thread_([this, pid] { Run(pid); }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Usage peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void Run(int pid) {
    while (!stop_) {
      Usage u = ReadUsage(pid);
      {
        std::lock_guard lock(mu_);
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.fds = std::max(peak_.fds, u.fds);
        peak_.rss_kib = std::max(peak_.rss_kib, u.rss_kib);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  Usage peak_;
  std::thread thread_;
};

// Asks for target, a path that leads out of the kiosk directory; adds to faults (under mu)
// when the answer is a success or holds a file from outside. Returns whether it was answered.
bool TryTraversal(int sse, const std::string& target, std::vector<std::string>& faults,
                  std::mutex& mu) {
  HttpResponse r = HttpGet(sse, target, kPollBound);
  std::lock_guard lock(mu);
  for (const auto& mark : kOutsideMarks) {
    if (r.body.find(mark) != std::string::npos) {
      faults.push_back(fmt::format("{} served {} bytes from outside the kiosk directory", target,
                                   r.body.size()));
    }
  }
  if (r.status == 200) faults.push_back(target + " answered 200");
  return r.status != 0;
}

// The hostile traffic: connections held open from Start to Stop, and clients that keep coming
// on threads of their own.
class Flood {
 public:
  Flood(int ingest, int sse) : ingest_(ingest), sse_(sse) {}
  ~Flood() { Stop(); }

  void Start() {
    for (int i = 0; i < kSilentDevices; i++) Hold(held_, Socket(ingest_));
    for (int i = 0; i < kControlDevices; i++) {
      Socket s(ingest_);
      s.Send(ingest::EncodeFrame(ingest::FrameControl, R"({"type":"settings_get"})"));
      Hold(held_, std::move(s));
    }
    for (int i = 0; i < kStalledFrames; i++) {
      Socket s(ingest_);
      uint8_t type = i % 2 ? ingest::FrameAudio : ingest::FrameControl;
      s.Send(LargestFrameHead(type) + std::string(ingest::kMaxPayload / 2, 'x'));
      Hold(held_, std::move(s));
    }
    for (int i = 0; i < kIdleHttpClients; i++) Hold(idleHttp_, Socket(sse_));
    for (int i = 0; i < kSlowHttpClients; i++) Hold(slow_, Socket(sse_));
    threads_.emplace_back([this] { KeepHttpClients(); });
    threads_.emplace_back([this] { RandomBytes(1); });
    threads_.emplace_back([this] { RandomBytes(2); });
    threads_.emplace_back([this] { LargestFrames(); });
    threads_.emplace_back([this] { SendOversized(); });
    threads_.emplace_back([this] { Traversals(); });
  }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    held_.clear();
    idleHttp_.clear();
    slow_.clear();
  }

  // What the flood did, for the test's output.
  std::string Summary() const {
    std::lock_guard lock(mu_);
    return fmt::format(
        "device port: {} silent, {} with one control frame and {} stalled frames held; {} "
        "random-byte and {} largest-frame connections. HTTP port: {} idle and {} slow clients "
        "held ({} reconnects), {} oversized requests (answers: {}), {} traversal attempts ({} "
        "answered). Held connections refused at connect: {}",
        kSilentDevices, kControlDevices, kStalledFrames, randomConns_.load(), largestConns_.load(),
        kIdleHttpClients, kSlowHttpClients, reconnects_, oversized_,
        fmt::join(oversizedStatuses_, ","), traversals_, traversalsAnswered_, refused_);
  }
  // Answers of the server that served a file from outside the kiosk directory, or that
  // accepted an oversized request.
  std::vector<std::string> Faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  void Hold(std::vector<Socket>& into, Socket s) {
    if (!s.ok()) {
      std::lock_guard lock(mu_);
      refused_++;
    }
    into.push_back(std::move(s));
  }

  // Idle clients that the server closes reconnect at once; slow clients send the next byte of
  // their request every kSlowByteEvery (spread over that time) and reconnect when closed.
  void KeepHttpClients() {
    const std::string request =
        "GET /api/sessions HTTP/1.1\r\nHost: flood\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";
    std::vector<size_t> sent(slow_.size(), 0);
    const auto start = Clock::now();
    const auto turn = kSlowByteEvery / kSlowHttpClients;
    for (int64_t tick = 0; !stop_; tick++) {
      if (tick % 16 == 0) {
        for (auto& s : idleHttp_) {
          if (!s.ok() || s.ClosedByPeer()) Redial(s);
        }
      }
      // The slow clients take turns, so that each sends once per kSlowByteEvery.
      size_t i = size_t(tick) % slow_.size();
      if (!slow_[i].ok() || sent[i] >= request.size()) {
        Redial(slow_[i]);
        sent[i] = 0;
      }
      if (slow_[i].Send(request.substr(sent[i], 1))) {
        sent[i]++;
      } else {
        slow_[i] = Socket();
      }
      std::this_thread::sleep_until(start + (tick + 1) * turn);
    }
  }
  void Redial(Socket& s) {
    s = Socket(sse_);
    std::lock_guard lock(mu_);
    reconnects_++;
  }

  void RandomBytes(unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop_) {
      Socket s(ingest_);
      s.Send(RandomDeviceBytes(rng, 64 + rng() % 8192));
      randomConns_++;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Whole frames of the largest length: junk in a control frame, audio outside a recording,
  // and a frame type the port does not know.
  void LargestFrames() {
    const std::string junk(ingest::kMaxPayload, '{');
    while (!stop_) {
      Socket s(ingest_);
      for (uint8_t type : {ingest::FrameControl, ingest::FrameAudio, uint8_t(0x7f)}) {
        s.Send(LargestFrameHead(type) + junk);
      }
      largestConns_++;
      std::this_thread::sleep_for(100ms);
    }
  }

  void SendOversized() {
    const std::vector<std::string> requests = OversizedRequests();
    for (size_t i = 0; !stop_; i++) {
      int status = HttpRaw(sse_, requests[i % requests.size()], 5s).status;
      std::lock_guard lock(mu_);
      oversized_++;
      oversizedStatuses_.insert(status);
      if (status >= 200 && status < 300) {
        faults_.push_back(
            fmt::format("oversized request {} answered {}", i % requests.size(), status));
      }
    }
  }
  void Traversals() {
    for (size_t i = 0; !stop_; i++) {
      bool answered = TryTraversal(sse_, kTraversals[i % kTraversals.size()], faults_, mu_);
      std::lock_guard lock(mu_);
      traversals_++;
      traversalsAnswered_ += answered;
    }
  }

  const int ingest_, sse_;
  std::atomic<bool> stop_ = false;
  std::vector<Socket> held_, idleHttp_, slow_;
  std::vector<std::thread> threads_;
  std::atomic<int> randomConns_ = 0, largestConns_ = 0;
  mutable std::mutex mu_;
  int refused_ = 0, reconnects_ = 0, oversized_ = 0, traversals_ = 0, traversalsAnswered_ = 0;
  std::set<int> oversizedStatuses_;
  std::vector<std::string> faults_;
};

// A client of the API that asks for target every 200 ms on a fresh connection until stopped,
// counting the polls that were not answered 200 with a body that begins with prefix within
// bound.
class HonestPoller {
 public:
  HonestPoller(int sse, std::string target, std::string prefix, milliseconds bound)
      : target_(std::move(target)),
        prefix_(std::move(prefix)),
        bound_(bound),
        thread_([this, sse] { Run(sse); }) {}
  ~HonestPoller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int polls() const { return polls_; }
  int failures() const { return failures_; }
  milliseconds slowest() const { return slowest_; }
  // Forgets the slowest poll so far.
  void ResetSlowest() { slowest_ = milliseconds(0); }
  const std::string& firstFailure() const { return firstFailure_; }

 private:
  void Run(int sse) {
    while (!stop_) {
      auto start = Clock::now();
      HttpResponse r = HttpGet(sse, target_, bound_);
      auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      polls_++;
      slowest_ = std::max(slowest_.load(), took);
      if (r.status != 200 || !r.body.starts_with(prefix_) || took > bound_) {
        if (failures_++ == 0) {
          firstFailure_ = fmt::format("status {} after {} ms: {}", r.status, took.count(),
                                      r.body.substr(0, 200));
        }
      }
      std::this_thread::sleep_until(start + 200ms);
    }
  }

  const std::string target_, prefix_;
  const milliseconds bound_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> polls_ = 0, failures_ = 0;
  std::atomic<milliseconds> slowest_{milliseconds(0)};
  std::string firstFailure_;
  std::thread thread_;  // last: started once the counters exist
};

// The first line after the first `skip` lines of the server's log with message msg whose
// field key is value; waits for it.
std::optional<std::string> WaitForLogLine(Process& server, size_t skip, std::string_view msg,
                                          std::string_view key, const std::string& value,
                                          milliseconds timeout) {
  std::optional<std::string> found;
  const std::string quoted = fmt::format("msg=\"{}\"", msg);
  WaitFor(
      [&] {
        auto lines = server.Lines();
        for (size_t i = skip; i < lines.size(); i++) {
          if (lines[i].find(quoted) != std::string::npos &&
              ParseLogLine(lines[i])[std::string(key)] == value) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// An honest device: on a connection of its own, a start frame, the audio in frames of 100 ms
// sent at the audio's own pace, and a stop frame. Returns the session id once the server has
// logged the recording's stop, or "" with a test failure.
std::string RecordInRealTime(Process& server, int ingest, std::string_view pcm) {
  constexpr size_t kFrameBytes = 3200;  // 100 ms of 16 kHz 16-bit mono
  Socket s(ingest);
  if (!s.ok()) {
    ADD_FAILURE() << "the honest device could not connect";
    return "";
  }
  const std::string device = Loopback(s.LocalPort());
  size_t seen = server.Lines().size();
  EXPECT_TRUE(s.Send(ingest::EncodeFrame(ingest::FrameStart, "")));
  auto started = WaitForLogLine(server, seen, "recording started", "device", device, 30s);
  if (!started) {
    ADD_FAILURE() << "no recording started for " << device;
    return "";
  }
  const std::string id = ParseLogLine(*started)["session"];
  auto start = Clock::now();
  for (size_t off = 0, n = 0; off < pcm.size(); off += kFrameBytes, n++) {
    std::this_thread::sleep_until(start + n * 100ms);
    if (!s.Send(ingest::EncodeFrame(ingest::FrameAudio, pcm.substr(off, kFrameBytes)))) {
      ADD_FAILURE() << "the server dropped the honest device after " << off << " bytes";
      return id;
    }
  }
  EXPECT_TRUE(s.Send(ingest::EncodeFrame(ingest::FrameStop, "")));
  EXPECT_TRUE(WaitForLogLine(server, seen, "recording stopped", "session", id, 30s))
      << "the honest recording did not stop";
  return id;
}

std::string Figures(const Usage& u) {
  return fmt::format("{:>8} {:>12} {:>12.1f}", u.threads, u.fds, double(u.rss_kib) / 1024);
}

TEST(FloodE2E, HonestVisitAndClientOutlastHostileTrafficOnBothPorts) {
  TempDir dir;
  const std::string data = dir.Sub("data"), kiosk = dir.Sub("kiosk");
  fs::create_directories(kiosk);
  WriteFile(kiosk + "/index.html", "<h1>kiosk</h1>");
  WriteFile(dir.Sub("secret.txt"), kSecret);
  fs::create_symlink(dir.Sub("secret.txt"), kiosk + "/link-out.txt");
  const std::string model = dir.Sub("ggml-stand-in.bin");
  WriteFile(model, "model");
  const std::string pcm =
      tolvex::testing::CodedSpeech("I have had a dry cough for three days.", 0, 300, 700) +
      tolvex::testing::CodedSpeech("Any fever at night?", 1, 0, 700) +
      tolvex::testing::CodedSpeech("No fever.", 0, 0, 500);

  llm::testing::StandInRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const int sse = FreePort(), ingest = FreePort();
  auto server = Tolvex::Start({"-data",          data,
                               "-sse",           Loopback(sse),
                               "-ingest",        Loopback(ingest),
                               "-kiosk-dir",     kiosk,
                               "-whisper-cli",   tolvex::testing::PeerPath("whisper_cli.py"),
                               "-final-model",   model,
                               "-whisper-model", "stand-in-base",
                               "-draft-url",     runtime.Url(),
                               "-draft-model",   "stand-in-medgemma",
                               "-llm-token",     "e2e-token"});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForLine("msg=\"ingest listening\"", 30s)) << server->Stdout();
  ASSERT_TRUE(WaitForPort(sse));
  ASSERT_EQ(HttpGet(sse, "/kiosk/").body, "<h1>kiosk</h1>");
  ASSERT_EQ(HttpGet(sse, "/api/sessions").status, 200);
  const Usage idle = ReadUsage(server->pid());

  // The flood, the honest client and the honest device, all at once.
  PeakSampler sampler(server->pid());
  HonestPoller poller(sse, "/api/sessions", R"({"sessions":)", kPollBound);
  Flood flood(ingest, sse);
  const auto floodStart = Clock::now();
  flood.Start();
  const std::string id = RecordInRealTime(*server, ingest, pcm);
  std::this_thread::sleep_until(floodStart + kMinFlood);
  flood.Stop();
  const auto floodTook = std::chrono::duration_cast<milliseconds>(Clock::now() - floodStart);
  poller.Stop();
  sampler.Stop();
  const Usage peak = sampler.peak();
  ASSERT_FALSE(id.empty()) << server->Stdout().substr(0, 20000);

  // The visit: recorded byte for byte, then transcribed and drafted.
  const std::string db = data + "/tolvex.db";
  EXPECT_EQ(ReadFile(data + "/sessions/" + id + "/audio.pcm"), pcm);
  const std::string status = WaitSettled(db, id, kJobWait, 20ms);
  EXPECT_TRUE(Settled(status));
  EXPECT_EQ(status, "ready");
  EXPECT_EQ(One(db, "SELECT count(*) FROM sessions"), "1") << "the flood started a recording";

  // The honest client.
  EXPECT_EQ(poller.failures(), 0) << poller.firstFailure();

  // Nothing from outside the kiosk directory and no oversized request accepted, during the
  // flood or after it.
  EXPECT_EQ(flood.Faults(), std::vector<std::string>{});
  std::vector<std::string> faults;
  std::mutex faultsMu;
  for (const auto& target : kTraversals) {
    EXPECT_TRUE(TryTraversal(sse, target, faults, faultsMu)) << target << " not answered";
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  for (const auto& request : OversizedRequests()) {
    EXPECT_NE(HttpRaw(sse, request, kSettleWait).status / 100, 2) << request.substr(0, 80);
  }

  // Threads, descriptors and memory come back once the flood has ended.
  Usage after;
  const auto settleStart = Clock::now();
  bool settled = WaitFor(
      [&] {
        after = ReadUsage(server->pid());
        return after.threads <= idle.threads + kThreadSlack && after.fds <= idle.fds + kFdSlack &&
               (!kCompareMemory || after.rss_kib <= idle.rss_kib + kRssSlackKiB);
      },
      kSettleWait);
  const auto settleTook = std::chrono::duration_cast<milliseconds>(Clock::now() - settleStart);

  std::printf(
      "flood of %.1f s; the server's figures:\n"
      "                              threads  descriptors   VmRSS (MiB)\n"
      "  idle, before the flood     %s\n"
      "  peak, during the flood     %s\n"
      "  after the flood (+%.1f s)  %s\n"
      "%s\n"
      "honest client: %d polls, %d not answered 200 within %lld ms, slowest %lld ms\n",
      floodTook.count() / 1000.0, Figures(idle).c_str(), Figures(peak).c_str(),
      settleTook.count() / 1000.0, Figures(after).c_str(), flood.Summary().c_str(), poller.polls(),
      poller.failures(), static_cast<long long>(kPollBound.count()),
      static_cast<long long>(poller.slowest().count()));
  std::fflush(stdout);

  EXPECT_TRUE(settled) << "idle " << Figures(idle) << ", after " << Figures(after);
  EXPECT_LE(after.threads, idle.threads + kThreadSlack);
  EXPECT_LE(after.fds, idle.fds + kFdSlack);
  if (kCompareMemory) {
    EXPECT_LE(after.rss_kib, idle.rss_kib + kRssSlackKiB);
  }

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(30s), 0);
}

// Event-stream clients of the HTTP port, each on a connection of its own that it never
// closes until the object goes; what each has received is read without waiting.
class StreamClients {
 public:
  explicit StreamClients(int sse) : sse_(sse) {}
  ~StreamClients() { CloseAll(); }

  // Opens a connection and asks for target on it.
  void Open(const std::string& target) {
    Socket s(sse_);
    s.Send("GET " + target + " HTTP/1.1\r\nHost: streams\r\n\r\n");
    clients_.push_back({std::move(s), target, ""});
  }
  void CloseAll() { clients_.clear(); }

  // Reads what has arrived on every connection.
  void Pump() {
    for (auto& c : clients_) c.sock.ReadAvailable(c.got);
  }
  // How many connections f holds for, given each one's target and what it has received.
  int Count(const std::function<bool(const std::string& target, const std::string& got)>& f) {
    int n = 0;
    for (const auto& c : clients_) n += f(c.target, c.got);
    return n;
  }
  // The first answer that began with this status line, for the test's messages.
  std::string First(std::string_view status_line) const {
    for (const auto& c : clients_) {
      if (c.got.starts_with(status_line)) return c.got;
    }
    return "";
  }
  size_t size() const { return clients_.size(); }

 private:
  struct Client {
    Socket sock;
    std::string target, got;
  };
  const int sse_;
  std::vector<Client> clients_;
};

bool Refused(const std::string&, const std::string& got) {
  return got.starts_with("HTTP/1.1 503 ");
}
bool Streaming(const std::string&, const std::string& got) {
  return got.starts_with("HTTP/1.1 200 ") &&
         got.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
}

// Event streams hold no place among the HTTP server's handlers: with hundreds of live streams
// that have nothing to say yet, the API still answers at once; streams have a bound of their
// own ("/events" and live streams together), beyond which a stream request is answered 503
// while the open ones go on; and once the clients leave, the server's threads and descriptors
// come back to near their idle values.
TEST(FloodE2E, QuietStreamsHoldNoHandlerAndStreamsBeyondTheirBoundAre503) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread in about 10 ms and keeps about 1 MiB for each: 1,300
  // streams would measure its runtime and crowd out the tests that run beside this one. The
  // HTTP server's own test checks the same admission of streams, with a bound of 4, there.
  GTEST_SKIP() << "a thread per stream: too heavy under ThreadSanitizer";
#endif
  constexpr int kQuietLive = 300;     // live streams of visits that never speak
  constexpr int kEachKind = 650;      // then "/events" and live streams, 1,300 in all
  constexpr int kStreamBound = 1024;  // the server's bound on open streams
  constexpr int kHandlerBound = 256;  // the server's bound on other handlers at once
  rlimit rl{};                        // 1,300 connections and the server's own
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, rlim_t(2 * kEachKind + 100)) << "too few descriptors for the streams";

  TempDir dir;
  const int sse = FreePort();
  auto server = Tolvex::Start(
      {"-data", dir.Sub("data"), "-sse", Loopback(sse), "-ingest", Loopback(FreePort())});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForLine("msg=\"ingest listening\"", 30s)) << server->Stdout();
  ASSERT_TRUE(WaitForPort(sse));
  ASSERT_EQ(HttpGet(sse, "/api/health").status, 200);
  const Usage idle = ReadUsage(server->pid());

  PeakSampler sampler(server->pid());
  HonestPoller poller(sse, "/api/health", R"({")", kStreamsApiBound);
  StreamClients streams(sse);

  // Quiet live streams: the server sends nothing on them for 15 s.
  for (int i = 0; i < kQuietLive; i++) streams.Open(fmt::format("/sessions/quiet-{}/live", i));
  // A thread per stream; the worker that answered the request before the idle figures may
  // have ended since, and is not waited for.
  constexpr int kIdleWorkers = 4;
  ASSERT_TRUE(WaitFor(
      [&] { return ReadUsage(server->pid()).threads >= idle.threads + kQuietLive - kIdleWorkers; },
      kSettleWait))
      << "the live streams did not start: " << Figures(idle) << " idle, "
      << Figures(ReadUsage(server->pid())) << " now";
  std::this_thread::sleep_for(2s);  // the API is asked meanwhile
  const milliseconds slowestQuiet = poller.slowest();
  const Usage quiet = ReadUsage(server->pid());
  EXPECT_EQ(poller.failures(), 0);

  // Beyond the bound: "/events" and live streams, 1,300 stream requests in all.
  for (int i = kQuietLive; i < kEachKind; i++) {
    streams.Open(fmt::format("/sessions/more-{}/live", i));
  }
  for (int i = 0; i < kEachKind; i++)
    streams.Open(i % 2 ? "/events" : "/events?client=" + std::to_string(i));
  const int beyond = 2 * kEachKind - kStreamBound;
  // Every "/events" client has its answer: the first snapshot or the refusal.
  auto eventsAnswered = [&] {
    streams.Pump();
    return streams.Count([](const std::string& target, const std::string& got) {
      return target.starts_with("/events") &&
             (Refused(target, got) || got.find("\r\ndata: {") != std::string::npos);
    }) == kEachKind &&
           streams.Count(Refused) == beyond;
  };
  EXPECT_TRUE(WaitFor(eventsAnswered, kSettleWait))
      << streams.Count(Refused) << " refused, " << streams.Count(Streaming) << " streaming";
  EXPECT_EQ(streams.Count(Refused), beyond);
  std::string refusal = streams.First("HTTP/1.1 503 ");
  EXPECT_NE(refusal.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
      << refusal;
  EXPECT_TRUE(refusal.ends_with("\r\n\r\ntoo many open event streams\n")) << refusal;
  EXPECT_TRUE(server->WaitForLine("msg=\"event stream limit reached\"", 10s));
  const Usage full = ReadUsage(server->pid());
  std::this_thread::sleep_for(1s);

  // The open streams go on: each gets its keep-alive comment 15 s after it connected.
  auto pinged = [](const std::string& target, const std::string& got) {
    return got.find("\r\n: ping\n\n\r\n") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        streams.Pump();
        return streams.Count(pinged) == kStreamBound;
      },
      kSettleWait))
      << streams.Count(pinged) << " of " << kStreamBound << " open streams pinged";
  EXPECT_EQ(streams.Count(Refused), beyond);
  poller.Stop();
  sampler.Stop();
  const Usage peak = sampler.peak();
  EXPECT_EQ(poller.failures(), 0) << poller.firstFailure();
  // A thread per open stream, and the handlers that answered the refusals.
  EXPECT_LE(peak.threads, idle.threads + kStreamBound + kHandlerBound);

  // The clients leave.
  streams.CloseAll();
  Usage after;
  const auto leaveStart = Clock::now();
  bool settled = WaitFor(
      [&] {
        after = ReadUsage(server->pid());
        return after.threads <= idle.threads + kThreadSlack && after.fds <= idle.fds + kFdSlack;
      },
      kSettleWait);
  const auto leaveTook = std::chrono::duration_cast<milliseconds>(Clock::now() - leaveStart);
  std::printf(
      "event streams; the server's figures:\n"
      "                                         threads  descriptors   VmRSS (MiB)\n"
      "  idle                                  %s\n"
      "  %4d quiet live streams               %s\n"
      "  %4d stream requests, %4d refused    %s\n"
      "  peak                                  %s\n"
      "  after the clients left (+%.1f s)      %s\n"
      "API (/api/health): %d polls, %d not answered within %lld ms, slowest %lld ms "
      "(%lld ms with the quiet streams alone)\n",
      Figures(idle).c_str(), kQuietLive, Figures(quiet).c_str(), 2 * kEachKind, beyond,
      Figures(full).c_str(), Figures(peak).c_str(), leaveTook.count() / 1000.0,
      Figures(after).c_str(), poller.polls(), poller.failures(),
      static_cast<long long>(kStreamsApiBound.count()),
      static_cast<long long>(poller.slowest().count()),
      static_cast<long long>(slowestQuiet.count()));
  std::fflush(stdout);
  EXPECT_TRUE(settled) << "idle " << Figures(idle) << ", after " << Figures(after);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(30s), 0);
}

}  // namespace
}  // namespace tolvex::e2e
