// Device ingest throughput and cost.
//
// BM_Ingest/devices:N: N simulated devices record at full speed at once over 127.0.0.1, each
// in frames of 3200 bytes (100 ms of audio), with the default fsync policy (65536 bytes or
// 1000 ms). In the same run the same bytes are written by a plain loop (write, then fsync with
// the same policy) to files on the same disk, one thread per device. Counters:
//   ingest_MBps  audio bytes recorded per second, from the first start frame to the last
//                finalized session
//   plain_MBps   the same for the plain loop
//   ratio        ingest_MBps / plain_MBps
// BM_RealtimeDeviceCPU: one device sends 10 s of audio at its own pace from another process;
//   cpu_pct is the server process's CPU time (user + system) over the wall time, in percent of
//   one core.
//
// The files go under $TOLVEX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "ingest/frame.h"
#include "ingest/listener.h"
#include "server.h"
#include "store/store.h"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrame = 3200;
constexpr size_t kTotalBytes = 128u << 20;  // per measurement, split over the devices
constexpr int64_t kFsyncBytes = 65536;
constexpr int64_t kFsyncMS = 1000;

std::string Audio(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& ch : s) ch = char((x = x * 1664525u + 1013904223u) >> 24);
  return s;
}

bool SendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= size_t(k);
  }
  return true;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  return fd;
}

// One recording: start, the audio in frames (paced when realtime), stop, and a settings
// request whose reply means the stop, and so the finalisation, has been handled.
void Device(uint16_t port, const std::string& audio, bool realtime) {
  int fd = Connect(port);
  auto start = ingest::EncodeFrame(ingest::FrameStart, "");
  SendAll(fd, start.data(), start.size());
  auto t0 = Clock::now();
  std::vector<uint8_t> frame;
  for (size_t off = 0; off < audio.size(); off += kFrame) {
    if (realtime) std::this_thread::sleep_until(t0 + std::chrono::microseconds(off * 1000 / 32));
    frame = ingest::EncodeFrame(ingest::FrameAudio, std::string_view(audio).substr(off, kFrame));
    SendAll(fd, frame.data(), frame.size());
  }
  auto stop = ingest::EncodeFrame(ingest::FrameStop, "");
  auto ask = ingest::EncodeFrame(ingest::FrameControl, R"({"type":"settings_get"})");
  SendAll(fd, stop.data(), stop.size());
  SendAll(fd, ask.data(), ask.size());
  ingest::Reader r(fd);
  if (!r.Read()) abort();
  ::close(fd);
}

// The server: a store, a handler on 127.0.0.1 with a free port, a log that is thrown away.
class Server {
 public:
  Server() : log_([](std::string_view) {}) {
    auto st = store::Open("file:" + dir_.path() + "/tolvex.db");
    if (!st) abort();
    st_ = *st;
    h_ = std::make_unique<ingest::Handler>(ingest::Options{.St = st_,
                                                           .SessionsDir = dir_.path() + "/sessions",
                                                           .FsyncBytes = kFsyncBytes,
                                                           .FsyncMS = kFsyncMS,
                                                           .Log = &log_},
                                           ingest::Hooks{});
    auto l = ingest::Listener::Listen("127.0.0.1:0");
    if (!l) abort();
    port_ = l->port();
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)h_->Serve(ctx_, std::move(l)); });
  }
  ~Server() {
    ctx_.Cancel();
    thread_.join();
    (void)st_->Close();
  }
  uint16_t port() const { return port_; }

 private:
  bench::TempDir dir_{"ingest_bench"};
  base::Logger log_;
  std::shared_ptr<store::Store> st_;
  std::unique_ptr<ingest::Handler> h_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  uint16_t port_ = 0;
  std::thread thread_;
};

// The same bytes, chunks and fsync policy as a recording, without the network and the store.
void PlainWriter(const std::string& path, const std::string& audio) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) abort();
  int64_t unsynced = 0;
  auto lastSync = Clock::now();
  for (size_t off = 0; off < audio.size(); off += kFrame) {
    size_t n = std::min(kFrame, audio.size() - off);
    if (::write(fd, audio.data() + off, n) != ssize_t(n)) abort();
    unsynced += int64_t(n);
    if (unsynced >= kFsyncBytes || Clock::now() - lastSync >= std::chrono::milliseconds(kFsyncMS)) {
      ::fsync(fd);
      unsynced = 0;
      lastSync = Clock::now();
    }
  }
  ::fsync(fd);
  ::close(fd);
}

template <typename F>
double Seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Ingest(benchmark::State& state) {
  const int devices = int(state.range(0));
  const std::string audio = Audio(kTotalBytes / size_t(devices));
  const double mb = double(audio.size()) * devices / 1e6;
  double ingestSecs = 0, plainSecs = 0;
  for (auto _ : state) {
    double secs = 0;
    {
      Server server;
      secs = Seconds([&] {
        std::vector<std::thread> ts;
        for (int i = 0; i < devices; i++) {
          ts.emplace_back(Device, server.port(), std::cref(audio), false);
        }
        for (auto& t : ts) t.join();
      });
    }
    ingestSecs += secs;
    bench::TempDir plain("ingest_bench");
    plainSecs += Seconds([&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < devices; i++) {
        ts.emplace_back(PlainWriter, plain.path() + "/" + std::to_string(i) + ".pcm",
                        std::cref(audio));
      }
      for (auto& t : ts) t.join();
    });
    state.SetIterationTime(secs);
  }
  double n = double(state.iterations());
  state.counters["ingest_MBps"] = mb * n / ingestSecs;
  state.counters["plain_MBps"] = mb * n / plainSecs;
  state.counters["ratio"] = plainSecs / ingestSecs;
}
BENCHMARK(BM_Ingest)
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

void BM_RealtimeDeviceCPU(benchmark::State& state) {
  const std::string audio = Audio(32000 * 10);  // 10 s
  for (auto _ : state) {
    // The device runs in a child process, forked before the server starts its threads, so
    // that only the server's work is counted.
    int portPipe[2];
    if (pipe(portPipe) != 0) abort();
    pid_t child = fork();
    if (child == 0) {
      uint16_t port = 0;
      if (read(portPipe[0], &port, sizeof port) != sizeof port) _exit(1);
      Device(port, audio, true);
      _exit(0);
    }
    Server server;
    uint16_t port = server.port();
    double cpu0 = CPUSeconds();
    auto t0 = Clock::now();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) abort();
    int status = 0;
    waitpid(child, &status, 0);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CPUSeconds() - cpu0;
    close(portPipe[0]);
    close(portPipe[1]);
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100 * cpu / wall;
    state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / 10;
  }
}
BENCHMARK(BM_RealtimeDeviceCPU)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
