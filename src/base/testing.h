// Test support shared by the tests of every package (test binaries only): a temporary
// directory, a trusted outside tool run to its end, and a stand-in server program.
#pragma once

#ifndef TOLVEX_TESTING
#error "base/testing.h is test support: only test targets, which link tolvex_testing, include it"
#endif

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_server.h"
#include "base/process.h"

namespace tolvex::base::testing {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name (nothing is created).
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Runs an outside tool (a reader or verifier the tests trust) to completion, without a shell;
// returns its exit status (-1 when it did not exit) and its output, with standard error
// merged in unless merge_stderr is false.
inline std::pair<int, std::string> RunTool(const std::string& path, std::vector<std::string> args,
                                           bool merge_stderr = true) {
  ProcessResult r =
      RunProcess(Context::Background(), Command{.path = path,
                                                .args = std::move(args),
                                                .combine_output = merge_stderr,
                                                .timeout = std::chrono::seconds(120)});
  return {r.exit_code, r.out};
}

// A stand-in server program (tests/peers) for the lifetime of the object. The program binds a
// free loopback port and says so first thing on standard output, as
// "listening on 127.0.0.1:PORT"; its standard error is the test's. It is stopped with SIGTERM
// to its process group on destruction, and killed when the thread that made the object ends.
class StandInServer {
 public:
  // argv[0] is the program's path; extra_env entries ("KEY=value") are added to the
  // inherited environment, replacing inherited entries of the same key.
  explicit StandInServer(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    std::string program = argv.empty() ? "" : argv[0];
    auto child = Child::Spawn({.argv = std::move(argv),
                               .env = std::move(extra_env),
                               .out = Child::Output::kPipe,
                               .err = Child::Output::kInherit});
    if (!child) {
      first_line_ = "cannot start " + program + ": " + child.error().message();
      return;
    }
    child_ = std::move(*child);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first_line_.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{child_.out_fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(child_.out_fd(), buf, sizeof buf);
      if (n <= 0) break;
      first_line_.append(buf, size_t(n));
    }
    child_.CloseOut();
    first_line_ = first_line_.substr(0, first_line_.find('\n'));
    constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
    if (first_line_.starts_with(kPrefix)) port_ = std::atoi(first_line_.c_str() + kPrefix.size());
  }
  ~StandInServer() {
    child_.SignalGroup(SIGTERM);
    child_.Wait();
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // The port, or 0 when the program did not start or said something else first.
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the program said first (or why it did not start), for failure messages.
  const std::string& first_line() const { return first_line_; }

 private:
  Child child_;
  int port_ = 0;
  std::string first_line_;
};

// The threads of this process (its entries in /proc/self/task).
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Polls pred every `poll` (a millisecond by default) until it holds (true) or the time-out
// passes (false). A predicate that costs the process under test much (reading a long log,
// counting a thousand threads) is better polled less often.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

// True when no process pid runs: there is none, or it has ended and waits to be reaped.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t close = stat.rfind(')');  // the command in parentheses may hold anything
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

// A raw client connection to 127.0.0.1, so tests see the exact bytes. A receive buffer size
// (rcvbuf > 0) set before connecting makes a client that does not read stall its server soon.
class RawConn {
 public:
  explicit RawConn(int port, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
  // Reads until the received text holds want (true), the peer closes or the time-out passes.
  bool ReadUntil(std::string_view want,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got_.find(want) == std::string::npos) {
      if (!ReadSome(deadline)) return got_.find(want) != std::string::npos;
    }
    return true;
  }
  // Reads until the peer closes (true) or the time-out passes.
  bool ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadSome(deadline)) {
    }
    return eof_;
  }
  // True when nothing arrives within d.
  bool Quiet(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, int(d.count())) == 0;
  }
  const std::string& got() const { return got_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, size_t(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

// An HTTP server on 127.0.0.1 with a free port, serving on a thread of its own until the
// object goes or Stop is called.
class Served {
 public:
  explicit Served(HttpHandler h, HttpServer::Options o = {}) : server_(std::move(h), o) {
    auto st = server_.Listen("127.0.0.1:0");
    if (st) serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Served() {
    server_.Close();
    if (serve_.valid()) serve_.wait();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  // 0 when the server could not listen.
  int port() const { return server_.Port(); }
  HttpServer& server() { return server_; }
  Status Stop() {
    server_.Close();
    return serve_.get();
  }

 private:
  HttpServer server_;
  std::future<Status> serve_;
};

}  // namespace tolvex::base::testing
