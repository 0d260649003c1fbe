// Hostile HTTP clients against the HTTP server, in process, with its default settings: slow
// clients that send one byte of a request head every 2 s, idle clients that connect and send
// nothing (both reconnect whenever the server closes them), and a burst of complete requests
// to a handler that takes a while. During each attack a probe asks for a small answer twice a
// second on a fresh connection; reported are the probes answered, their latency, the peak
// thread count of the process (the attacker's and the probe's threads included) and its
// threads and resident memory once the attack has gone.
//
// Then event streams: quiet streams that wait 15 s before they send anything (as a visit's live
// captions do before the first caption), and a flood of stream requests beyond the server's
// bound on open streams, half of which send at once (as the kiosk's stream does).
//
// TOLVEX_BENCH_SLOW      slow clients (default 300)
// TOLVEX_BENCH_IDLE      idle clients (default 1000)
// TOLVEX_BENCH_BURST     requests in the burst (default 500)
// TOLVEX_BENCH_QUIET     quiet streams (default 300)
// TOLVEX_BENCH_STREAMS   stream requests of the flood beyond the bound (default 1300)
// TOLVEX_BENCH_SECONDS   seconds each attack lasts (default 15)
// TOLVEX_BENCH_SETTLE    seconds waited after an attack before the threads are counted
//                        (default 8)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/testing.h"
#include "server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tolvex::base::testing::ThreadCount;
using tolvex::bench::EnvInt;

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return atol(line.c_str() + 6);
  }
  return 0;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection; the latency in ms, or -1 when no whole answer came
// within the limit.
double Probe(int port, milliseconds limit) {
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string req = "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<milliseconds>(start + limit - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  close(fd);
  if (!got.starts_with("HTTP/1.1 200") || !got.ends_with("ok")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Sample {
  std::vector<double> latencies;  // answered probes
  int probes = 0;
  int peak_threads = 0;
};

// Probes twice a second until stop, counting threads as it goes.
Sample ProbeUntil(int port, const std::atomic<bool>& stop) {
  Sample s;
  while (!stop) {
    auto next = Clock::now() + milliseconds(500);
    s.peak_threads = std::max(s.peak_threads, ThreadCount());
    double ms = Probe(port, milliseconds(3000));
    s.probes++;
    if (ms >= 0) s.latencies.push_back(ms);
    s.peak_threads = std::max(s.peak_threads, ThreadCount());
    std::this_thread::sleep_until(next);
  }
  return s;
}

// Attackers: count connections, each sending one byte of an endless head every `every`
// (never, when every is zero), all from this one thread; closed ones reconnect.
int Attack(int port, int count, milliseconds every, const std::atomic<bool>& stop) {
  const std::string head = "GET /ok HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  struct Client {
    int fd = -1;
    size_t sent = 0;
    Clock::time_point next;
  };
  std::vector<Client> clients(static_cast<size_t>(count));
  int cuts = 0;
  auto start = Clock::now();
  for (size_t i = 0; i < clients.size(); i++) {
    clients[i].fd = Connect(port);
    // Spread the bytes over the interval, as independent clients would.
    clients[i].next = start + (every.count() > 0 ? every * long(i) / count : milliseconds(0));
  }
  while (!stop) {
    auto now = Clock::now();
    for (auto& c : clients) {
      if (c.fd >= 0) {
        char b[256];
        ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(c.fd);
          c.fd = -1;
          cuts++;
        }
      }
      if (c.fd < 0) {
        c.fd = Connect(port);
        c.sent = 0;
        continue;
      }
      if (every.count() > 0 && now >= c.next) {
        char byte = c.sent < head.size() ? head[c.sent] : 'a';
        if (send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) c.sent++;
        c.next += every;
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (auto& c : clients) {
    if (c.fd >= 0) close(c.fd);
  }
  return cuts;
}

// count complete requests for "/slow" sent at once, each on its own connection; returns the
// number answered.
int Burst(int port, int count) {
  std::vector<int> fds;
  const std::string req = "GET /slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < count; i++) {
    int fd = Connect(port);
    if (fd < 0) continue;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  int answered = 0;
  auto until = Clock::now() + seconds(60);
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size());
  size_t open = fds.size();
  while (open > 0 && Clock::now() < until) {
    std::vector<pollfd> ps;
    std::vector<size_t> idx;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!done[i]) {
        ps.push_back({fds[i], POLLIN, 0});
        idx.push_back(i);
      }
    }
    if (poll(ps.data(), ps.size(), 1000) <= 0) continue;
    for (size_t k = 0; k < ps.size(); k++) {
      if (ps[k].revents == 0) continue;
      size_t i = idx[k];
      char buf[4096];
      ssize_t n = recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) {
        got[i].append(buf, size_t(n));
        continue;
      }
      done[i] = true;
      open--;
      if (got[i].starts_with("HTTP/1.1 200")) answered++;
    }
  }
  for (int fd : fds) close(fd);
  return answered;
}

// Stream clients: count connections asking for the given targets in turn, held open and
// read until stop; returns the number answered 503.
int Streams(int port, int count, const std::vector<std::string>& targets,
            const std::atomic<bool>& stop) {
  std::vector<int> fds;
  std::vector<std::string> got;
  for (int i = 0; i < count; i++) {
    int fd = Connect(port);
    if (fd < 0) continue;
    const std::string req =
        "GET " + targets[size_t(i) % targets.size()] + " HTTP/1.1\r\nHost: t\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  got.resize(fds.size());
  while (!stop) {
    for (size_t i = 0; i < fds.size(); i++) {
      char buf[4096];
      for (ssize_t n; (n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        if (got[i].size() < 64) got[i].append(buf, size_t(n));
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  int refused = 0;
  for (size_t i = 0; i < fds.size(); i++) {
    refused += got[i].starts_with("HTTP/1.1 503");
    close(fds[i]);
  }
  return refused;
}

void Report(const char* name, const Sample& s, int after_threads, long after_rss, int idle_threads,
            std::string extra) {
  std::vector<double> l = s.latencies;
  std::sort(l.begin(), l.end());
  std::string lat = l.empty()
                        ? "none answered"
                        : fmt::format("median {:.1f} ms, max {:.1f} ms", l[l.size() / 2], l.back());
  fmt::print(
      "{:<34} probes answered {:>3}/{:<3} ({}); threads idle {}, peak {}, after {}; "
      "RSS after {} MiB{}\n",
      name, l.size(), s.probes, lat, idle_threads, s.peak_threads, after_threads, after_rss / 1024,
      extra);
  std::fflush(stdout);
}

}  // namespace

int main() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const int slow = EnvInt("TOLVEX_BENCH_SLOW", 300);
  const int idle = EnvInt("TOLVEX_BENCH_IDLE", 1000);
  const int burst = EnvInt("TOLVEX_BENCH_BURST", 500);
  const int quiet = EnvInt("TOLVEX_BENCH_QUIET", 300);
  const int streams = EnvInt("TOLVEX_BENCH_STREAMS", 1300);
  const seconds length(EnvInt("TOLVEX_BENCH_SECONDS", 15));
  const seconds settle(EnvInt("TOLVEX_BENCH_SETTLE", 8));

  using namespace tolvex::base;
  Router r;
  r.Handle("/ok", [](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
  r.Handle("/slow", [](const HttpServerRequest&, HttpResponseWriter& w) {
    std::this_thread::sleep_for(milliseconds(200));
    w.Write("slow");
  });
  // A stream: nothing for 15 s but a keep-alive comment, unless it starts with an event.
  auto stream = [](bool first_event) {
    return [first_event](const HttpServerRequest& req, HttpResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      if (!w.StartStream()) return;
      if (first_event) {
        w.Write("data: {}\n\n");
        w.Flush();
      }
      while (req.ctx.SleepFor(seconds(15))) {
        w.Write(": ping\n\n");
        w.Flush();
      }
    };
  };
  r.Handle("/live", stream(false));
  r.Handle("/events", stream(true));
  HttpServer server(r.Handler());
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  const int port = server.Port();
  Probe(port, seconds(3));
  std::this_thread::sleep_for(settle);
  const int idle_threads = ThreadCount();  // this thread and the server's

  {
    std::atomic<bool> stop = false;
    auto probes = std::async(std::launch::async, [&] { return ProbeUntil(port, stop); });
    std::this_thread::sleep_for(seconds(3));
    stop = true;
    Report("no attack", probes.get(), ThreadCount(), RssKiB(), idle_threads, "");
  }
  // Clients (a function of the stop flag that returns what the report adds about them) run
  // for the attack's length after a start of `warmup`, while the probe asks; then the report,
  // once the server has had time to settle.
  auto attack = [&](const std::string& name, milliseconds warmup,
                    std::function<std::string(const std::atomic<bool>&)> clients) {
    std::atomic<bool> stop = false;
    auto attackers = std::async(std::launch::async, [&] { return clients(stop); });
    std::this_thread::sleep_for(warmup);
    std::atomic<bool> stop_probes = false;
    auto probes = std::async(std::launch::async, [&] { return ProbeUntil(port, stop_probes); });
    std::this_thread::sleep_for(length);
    stop_probes = true;
    Sample s = probes.get();
    stop = true;
    std::string extra = attackers.get();
    std::this_thread::sleep_for(settle);
    Report(name.c_str(), s, ThreadCount(), RssKiB(), idle_threads, extra);
  };
  auto heads = [&](int count, milliseconds every) {
    return [=](const std::atomic<bool>& stop) {
      return fmt::format("; attackers cut by the server {}", Attack(port, count, every, stop));
    };
  };
  attack(fmt::format("{} clients, a byte every 2 s", slow), milliseconds(500),
         heads(slow, milliseconds(2000)));
  attack(fmt::format("{} idle connections", idle), milliseconds(500), heads(idle, milliseconds(0)));
  {
    std::atomic<bool> stop = false;
    std::atomic<int> peak = 0;
    std::thread counter([&] {
      while (!stop) {
        peak = std::max(peak.load(), ThreadCount());
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    auto probes = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(100));
      return Probe(port, seconds(3));
    });
    int answered = Burst(port, burst);
    double probe = probes.get();
    stop = true;
    counter.join();
    std::this_thread::sleep_for(settle);
    Sample s;
    s.probes = 1;
    if (probe >= 0) s.latencies.push_back(probe);
    s.peak_threads = peak;
    Report(fmt::format("burst of {} requests (200 ms each)", burst).c_str(), s, ThreadCount(),
           RssKiB(), idle_threads, fmt::format("; burst answered {}/{}", answered, burst));
  }
  auto streams_of = [&](int count, std::vector<std::string> targets) {
    return [=](const std::atomic<bool>& stop) {
      return fmt::format("; refused 503 {}/{}", Streams(port, count, targets, stop), count);
    };
  };
  attack(fmt::format("{} quiet streams", quiet), milliseconds(1000), streams_of(quiet, {"/live"}));
  attack(fmt::format("{} stream requests", streams), milliseconds(1000),
         streams_of(streams, {"/live", "/events"}));
  server.Close();
  served.wait();
  return 0;
}
