// What idle device connections cost the built tolvex binary: threads and resident memory of the
// server process with thousands of connections open on its device port, and whether a device
// that wants to record still gets in.
//
//   devconn_bench [path to a tolvex binary]     (default: the binary of this build tree)
//
// Two rounds, each on a fresh server: 3,000 connections that send nothing, then 1,100
// connections that each send one control message and read its reply. For each round: the
// server's threads and resident memory before, at the peak (sampled every 2 ms) and once the
// round has settled, whether a device then records a short visit, and the threads after every
// connection closed.
//
// TOLVEX_BENCH_SILENT   silent connections (default 3000)
// TOLVEX_BENCH_SPOKEN   connections that send one control message (default 1100)
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ingest/frame.h"
#include "server.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvex;

using tolvex::bench::EnvInt;
using tolvex::bench::FreePort;

// A connection whose reads give up after 5 s.
int Connect(int port) {
  int fd = tolvex::bench::Connect(port);
  timeval tv{5, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::vector<uint8_t> Control(std::string_view json) {
  return ingest::EncodeFrame(ingest::FrameControl, json);
}

// Reads one whole frame; false when the connection ended or nothing came in 5 s.
bool ReadFrame(int fd) { return bool(ingest::Reader(fd).Read()); }

struct Usage {
  long threads = 0;
  long rssKiB = 0;
};

Usage Measure(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = atol(line.c_str() + 6);
  }
  return u;
}

// A device records one second of audio and reads the reply to a control message sent after
// its stop.
bool Records(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  std::vector<uint8_t> frames = ingest::EncodeFrame(ingest::FrameStart, "");
  for (auto f :
       {ingest::EncodeFrame(ingest::FrameAudio, std::string(32000, '\x11')),
        ingest::EncodeFrame(ingest::FrameStop, ""), Control(R"({"type":"settings_get"})")}) {
    frames.insert(frames.end(), f.begin(), f.end());
  }
  bool ok = SendAll(fd, frames) && ReadFrame(fd);
  close(fd);
  return ok;
}

void Round(const std::string& binary, const std::string& dir, const char* name, int conns,
           bool speak) {
  int port = FreePort();
  std::filesystem::create_directories(dir + "/data");
  tolvex::bench::Server server(
      binary,
      {"-data", dir + "/data", "-sse", "127.0.0.1:" + std::to_string(FreePort()), "-ingest",
       "127.0.0.1:" + std::to_string(port)},
      dir + "/tolvex.log", port);
  if (!server.up()) {
    fprintf(stderr, "tolvex did not listen; see %s/tolvex.log\n", dir.c_str());
    return;
  }
  std::this_thread::sleep_for(200ms);  // the thread of the connection that found it up ends
  Usage before = Measure(server.pid());
  std::atomic<bool> sampling{true};
  std::atomic<long> peakThreads{0}, peakRss{0};
  std::thread sampler([&] {
    while (sampling) {
      Usage u = Measure(server.pid());
      peakThreads = std::max(peakThreads.load(), u.threads);
      peakRss = std::max(peakRss.load(), u.rssKiB);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  std::vector<int> fds;
  int failed = 0, answered = 0;
  for (int i = 0; i < conns; i++) {
    int fd = Connect(port);
    if (fd < 0) {
      failed++;
      continue;
    }
    fds.push_back(fd);
    if (speak && SendAll(fd, Control(R"({"type":"settings_get"})")) && ReadFrame(fd)) {
      answered++;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  Usage settled = Measure(server.pid());
  bool recorded = Records(port);
  sampling = false;
  sampler.join();
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(1s);
  Usage after = Measure(server.pid());
  printf("%-34s %6d conns in %.2f s (%d failed%s)\n", name, conns, secs, failed,
         speak ? (", " + std::to_string(answered) + " answered").c_str() : "");
  printf("  threads  before %5ld  peak %5ld  settled %5ld  after closing %5ld\n", before.threads,
         peakThreads.load(), settled.threads, after.threads);
  printf("  RSS MB   before %5.1f  peak %5.1f  settled %5.1f  after closing %5.1f\n",
         before.rssKiB / 1024.0, peakRss.load() / 1024.0, settled.rssKiB / 1024.0,
         after.rssKiB / 1024.0);
  printf("  a device then records a visit: %s\n", recorded ? "yes" : "NO");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : TOLVEX_BINARY;
  // Room for every connection on this side, and the same for the server, which inherits it.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tolvex-devconn-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  printf("%s, descriptor limit %lu\n", binary.c_str(), (unsigned long)lim.rlim_cur);
  Round(binary, dir + "/silent", "silent connections", EnvInt("TOLVEX_BENCH_SILENT", 3000), false);
  Round(binary, dir + "/spoken", "one control message each", EnvInt("TOLVEX_BENCH_SPOKEN", 1100),
        true);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
