// Test support shared by the tests of every package (test binaries only): a temporary
// directory, a trusted outside tool run to its end, and a stand-in server program.
#pragma once

#ifndef TOLVEX_TESTING
#error "base/testing.h is test support: only test targets, which link tolvex_testing, include it"
#endif

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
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
  ProcessResult r = RunProcess(Context::Background(),
                               Command{.path = path,
                                       .args = std::move(args),
                                       .combine_output = merge_stderr,
                                       .timeout = std::chrono::seconds(120)});
  return {r.exit_code, r.out};
}

// A stand-in server program (tests/peers) for the lifetime of the object. The program binds a
// free loopback port and says so first thing on standard output, as
// "listening on 127.0.0.1:PORT"; its standard error is the test's. It is stopped with SIGTERM
// to its process group on destruction.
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

}  // namespace tolvex::base::testing
