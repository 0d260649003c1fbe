// The live captions' cost.
//
// BM_LiveTick: one recording's live loop, tick after tick, against the whisper-server stand-in
//   (another process, so its work is not counted). Before each tick 3 s of coded speech are
//   appended to the recording, as a device does between two ticks at the default cadence; the
//   tick then reads the trailing 10 s window, posts it as a WAV, decodes the answer, runs the
//   segmenter, updates the live row and publishes the event. Counters:
//     cpu_ms_per_tick      this process's CPU time (user + system) per tick
//     cpu_ms_per_audio_s   the same per second of audio (a tick covers 3 s of new audio)
//     cpu_pct              per recording, in percent of one core at the default cadence
//     wall_ms_per_tick     the whole tick, the stand-in's answer included
//     events               the ticks whose captions changed and were published
// BM_HubFanout/clients:N: one stream with N clients connected over 127.0.0.1 through the HTTP
//   server; each iteration publishes one live event of a 20-minute visit (about 14 KB) and waits
//   until every client has received it. Counters:
//     us_per_event         wall time from the publication until the last client has it
//     cpu_us_per_event     this process's CPU time per event: the streams' writes and, as an
//                          upper bound, the clients' reads too
//
// The files go under $TOLVEX_BENCH_DIR, else the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/http_server.h"
#include "base/log.h"
#include "base/testing.h"
#include "live/live.h"
#include "live/testing.h"
#include "peers/speech_peers.h"
#include "server.h"
#include "store/store.h"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A minute of coded speech: sentences with short pauses, as a visit sounds.
std::string MinuteOfSpeech() {
  const char* sentences[] = {"Good morning, how are you feeling today?",
                             "I have had a dry cough for three days.",
                             "Any fever at night?",
                             "No fever, but I sleep badly.",
                             "Let me listen to your chest.",
                             "Take a deep breath for me.",
                             "Your lungs sound clear.",
                             "Drink plenty and rest."};
  std::string pcm;
  for (int i = 0; pcm.size() < 60u * live::kBytesPerSecond; i++) {
    pcm += tolvex::testing::CodedSpeech(sentences[i % 8], i % 2, 0, 600);
  }
  pcm.resize(60u * live::kBytesPerSecond);
  return pcm;
}

void BM_LiveTick(benchmark::State& state) {
  bench::TempDir benchDir("live_bench");
  const std::string& dir = benchDir.path();
  tolvex::testing::WhisperServerPeer whisper;
  auto st = *store::Open(dir + "/tolvex.db");
  std::string pcmPath = dir + "/audio.pcm";
  std::ofstream(pcmPath, std::ios::binary).flush();
  (void)st->CreateSession(base::Context::Background(), "bench", "127.0.0.1:1", pcmPath);
  base::Logger log([](std::string_view) {});
  live::testing::ManualTicks ticks;
  auto hub = std::make_shared<live::Hub>();
  live::Manager m(
      {.client = std::make_shared<transcribe::Client>(transcribe::Client{
           .BaseURL = whisper.url(), .HTTP = base::HttpClient(std::chrono::seconds(6))}),
       .store = st,
       .hub = hub,
       .model = "bench",
       .log = &log,
       .newTicker = ticks.Factory()});
  auto events = live::HubTestPeer::Subscribe(*hub, "bench");
  size_t published = 0;
  m.Start(base::Context::Background(), "bench", pcmPath);
  const std::string speech = MinuteOfSpeech();
  const size_t perTick = 3 * live::kBytesPerSecond;
  size_t at = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    std::ofstream(pcmPath, std::ios::binary | std::ios::app)
        << speech.substr(at % speech.size(), perTick);
    at += perTick;
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    if (!ticks.Tick()) state.SkipWithError("the live loop did not tick");
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
    published += live::HubTestPeer::Drain(events).size();
  }
  m.Stop("bench");
  ticks.WaitEnded();
  double n = double(state.iterations());
  state.counters["cpu_ms_per_tick"] = 1000 * cpu / n;
  state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / n / 3;
  state.counters["cpu_pct"] = 100 * cpu / n / 3;
  state.counters["wall_ms_per_tick"] = 1000 * wall / n;
  state.counters["events"] = double(published);
}
BENCHMARK(BM_LiveTick)->Iterations(100)->Unit(benchmark::kMillisecond);

// The clients of the stream, each counting the bytes it receives.
class Readers {
 public:
  Readers(int port, const std::string& path, int n) : received_(size_t(n)) {
    for (int i = 0; i < n; i++) {
      conns_.push_back(std::make_unique<base::testing::RawConn>(port));
      conns_.back()->Send("GET " + path + " HTTP/1.1\r\nHost: b\r\n\r\n");
      threads_.emplace_back([this, i, fd = conns_.back()->fd()] {
        char buf[65536];
        for (;;) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          std::lock_guard lock(mu_);
          received_[size_t(i)] += size_t(n);
          cv_.notify_all();
        }
      });
    }
  }
  ~Readers() {
    for (auto& t : threads_) t.join();
  }
  // Waits until client i has received at least bytes in all.
  void WaitFor(int i, size_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_[size_t(i)] >= bytes; });
  }
  size_t Received(int i) {
    std::lock_guard lock(mu_);
    return received_[size_t(i)];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> received_;
  std::vector<std::unique_ptr<base::testing::RawConn>> conns_;
  std::vector<std::thread> threads_;
};

void BM_HubFanout(benchmark::State& state) {
  const int clients = int(state.range(0));
  live::Hub hub;
  base::Router router;
  router.Handle("/sessions/", [&](const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    hub.ServeHTTP(req, w);
  });
  base::HttpServer server(router.Handler());
  (void)server.Listen("127.0.0.1:0");
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });

  // The event of a visit 20 minutes in: 40 bubbles of about 120 characters.
  std::vector<bubbles::Bubble> shown;
  for (int i = 0; i < 40; i++) {
    shown.push_back({"live-" + std::to_string(i + 1), "doctor",
                     std::string(110, 'a' + i % 26) + " and more.", i * 30000, i * 30000 + 9000,
                     i == 39 ? "open" : "sealed"});
  }
  const std::string event = live::livePayload(bubbles::Text(shown), 1200000, shown);

  Readers readers(server.Port(), "/sessions/bench/live", clients);
  while (hub.Subscribers("bench") < size_t(clients)) std::this_thread::yield();
  // The first event brings the stream's head along.
  hub.Publish("bench", event);
  std::vector<size_t> expect(static_cast<size_t>(clients));
  for (int i = 0; i < clients; i++) {
    readers.WaitFor(i, event.size());
    expect[size_t(i)] = readers.Received(i);
  }
  // "data: " + event + "\n\n", framed as one chunk.
  const size_t perEvent = event.size() + 8 + fmt::format("{:x}\r\n\r\n", event.size() + 8).size();

  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    hub.Publish("bench", event);
    for (int i = 0; i < clients; i++) {
      expect[size_t(i)] += perEvent;
      readers.WaitFor(i, expect[size_t(i)]);
    }
    double w = std::chrono::duration<double>(Clock::now() - t0).count();
    wall += w;
    cpu += CpuSeconds() - c0;
    state.SetIterationTime(w);
  }
  double n = double(state.iterations());
  state.counters["us_per_event"] = 1e6 * wall / n;
  state.counters["cpu_us_per_event"] = 1e6 * cpu / n;
  state.counters["event_bytes"] = double(event.size());
  server.Close();
  serve.wait();
}
BENCHMARK(BM_HubFanout)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
