// Load on the local JSON API of the built tolvex binary: 32 clients at once, each on its own
// keep-alive connection, ask for the session list, one session's detail and the history list
// of a store filled with 100,000 finished visits. Reports requests per second and latency
// percentiles per request kind.
//
// TOLVEX_BENCH_SESSIONS    visits in the store (default 100000)
// TOLVEX_BENCH_CLIENTS     clients at once (default 32)
// TOLVEX_BENCH_SECONDS     measured seconds per request kind (default 10)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "visits.h"

namespace {

using Clock = std::chrono::steady_clock;

using tolvex::bench::EnvInt;
using tolvex::bench::FreePort;

// Turns off Nagle's algorithm, so each small request goes out at once instead of waiting on the
// previous answer's ACK, which would inflate latency.
int Connect(int port) {
  int fd = tolvex::bench::Connect(port);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One client: a keep-alive connection that is opened again whenever the server closes it.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { Drop(); }

  // One GET; false when no whole 200 answer arrived.
  bool Get(const std::string& request) {
    // Two attempts at most. A send or read failure on a reused connection gets one retry on a
    // fresh connection. A failed connect returns false at once.
    for (int attempt = 0; attempt < 2; attempt++) {
      if (fd_ < 0) {
        fd_ = Connect(port_);
        if (fd_ < 0) return false;
        // Counts every connection this client opens, reported as "conns". More than one per client
        // means the server closed connections during the run.
        connections++;
      }
      bool closed = false;
      int status = 0;
      if (Send(request) && Receive(status, closed)) {
        // The server ends the connection after an answer marked "connection: close", so it is
        // dropped now rather than found dead on the next send.
        if (closed) Drop();
        return status == 200;
      }
      Drop();  // the server closed an idle connection: once more on a fresh one
    }
    return false;
  }

  int connections = 0;

 private:
  // Clearing buf_ keeps bytes left from an old connection from being parsed as the next answer.
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool Send(const std::string& data) {
    // A partial send counts as a failure, like an error.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  bool Fill() {
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // Zero means the server closed the connection and a negative value an error; both end this
    // read.
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  // Reads one answer with a Content-Length body.
  bool Receive(int& status, bool& closed) {
    // The head is lowercased so header matching ignores case. The status starts at offset 9: in
    // "http/1.1 200 ok" that is 200. The 17 skips "\r\ncontent-length:", and strtoul skips the
    // space before the digits. With no such header the body is taken as empty.
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buf_.substr(0, head_end);
    for (char& c : head) c = char(tolower(static_cast<unsigned char>(c)));
    status = atoi(head.c_str() + 9);
    size_t cl = head.find("\r\ncontent-length:");
    size_t length = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 17, nullptr, 10);
    closed = head.find("\r\nconnection: close") != std::string::npos;
    // Waits for head, the 4-byte blank line and the body. For example, head_end 100 and length 42
    // need 146 bytes. The erase keeps any surplus for the next answer.
    while (buf_.size() < head_end + 4 + length) {
      if (!Fill()) return false;
    }
    buf_.erase(0, head_end + 4 + length);
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

struct Figures {
  double rps = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
  long errors = 0;
  int connections = 0;
};

// Each client thread loops on Get until stop. Results go into per-thread vectors, so no locking is
// needed. They are read only after every thread is joined.
Figures Load(int port, const std::string& path, int clients, double seconds) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const size_t n = size_t(clients);
  std::vector<std::vector<double>> latencies(n);
  std::vector<long> errors(n);
  std::vector<int> connections(n);
  std::atomic<bool> measuring = false, stop = false;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      Client client(port);
      while (!stop) {
        auto t0 = Clock::now();
        bool ok = client.Get(request);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Requests timed during the one-second warm-up, or finishing after measuring turns false,
        // are dropped. Failed requests still add their latency.
        if (!measuring) continue;
        if (!ok) errors[size_t(c)]++;
        latencies[size_t(c)].push_back(ms);
      }
      connections[size_t(c)] = client.connections;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  measuring = true;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  // elapsed covers only the measuring window, so rps is the number of recorded requests divided by
  // that time.
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();

  std::vector<double> all;
  Figures f;
  for (int c = 0; c < clients; c++) {
    all.insert(all.end(), latencies[size_t(c)].begin(), latencies[size_t(c)].end());
    f.errors += errors[size_t(c)];
    f.connections += connections[size_t(c)];
  }
  std::sort(all.begin(), all.end());
  // A percentile is the sample at index p·n. With 1000 samples, p99 is index 990. The min keeps
  // the index in range.
  auto pct = [&](double p) {
    return all.empty() ? 0 : all[std::min(all.size() - 1, size_t(p * double(all.size())))];
  };
  f.rps = double(all.size()) / elapsed;
  f.p50 = pct(0.50);
  f.p90 = pct(0.90);
  f.p99 = pct(0.99);
  f.max = all.empty() ? 0 : all.back();
  return f;
}

}  // namespace

int main() {
  int sessions = EnvInt("TOLVEX_BENCH_SESSIONS", 100000);
  int clients = EnvInt("TOLVEX_BENCH_CLIENTS", 32);
  int seconds = EnvInt("TOLVEX_BENCH_SECONDS", 10);

  // mkdtemp replaces the XXXXXX in tmpl's buffer in place.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-api-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  auto t0 = Clock::now();
  // The store is filled in the data directory before the server is started on it.
  if (!tolvex::bench::FillVisits(data + "/tolvex.db", {.sessions = sessions})) {
    return 1;
  }
  double fill = std::chrono::duration<double>(Clock::now() - t0).count();

  // Load targets this port, the one given to -sse. The -ingest address gets a separate free port
  // that this file does not use.
  int port = FreePort();
  std::string log = dir + "/tolvex.log";
  std::vector<std::string> args = {TOLVEX_BINARY,
                                   "-data",
                                   data,
                                   "-sse",
                                   fmt::format("127.0.0.1:{}", port),
                                   "-ingest",
                                   fmt::format("127.0.0.1:{}", FreePort())};
  tolvex::bench::Server server(args[0], {args.begin() + 1, args.end()}, log, port);
  if (!server.up()) {
    fprintf(stderr, "tolvex did not listen; see %s\n", log.c_str());
    return 1;
  }

  fmt::print("{} visits (store filled in {:.1f} s), {} clients, {} s each\n", sessions, fill,
             clients, seconds);
  fmt::print("{:<28} {:>9} {:>9} {:>9} {:>9} {:>9} {:>7} {:>6}\n", "request", "req/s", "p50 ms",
             "p90 ms", "p99 ms", "max ms", "errors", "conns");
  struct Kind {
    std::string name, path;
  };
  const std::vector<Kind> kinds = {
      {"session list (50)", "/api/sessions"},
      {"one session's detail", "/api/sessions/" + tolvex::bench::VisitID(sessions / 2)},
      {"history list (10)", "/history"},
  };
  for (const auto& k : kinds) {
    Figures f = Load(port, k.path, clients, seconds);
    fmt::print("{:<28} {:>9.0f} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>7} {:>6}\n", k.name, f.rps,
               f.p50, f.p90, f.p99, f.max, f.errors, f.connections);
    // Flushing makes each row appear as soon as its kind finishes, even when output is piped.
    std::fflush(stdout);
  }

  server.Stop();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
