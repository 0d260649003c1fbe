// Test support (tests only): runs tests/peers/chat_runtime.py, the stand-in chat-completions
// runtime, on a free loopback port for the lifetime of one object, scripts its answers and
// reads back the requests it recorded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"

#ifndef TOLVEX_SOURCE_DIR
#error "standin_runtime_testing.h is for test binaries, which define TOLVEX_SOURCE_DIR"
#endif

extern char** environ;

namespace tolvex::draft::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // the exact bytes

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return "";
  }
};

class StandInRuntime {
 public:
  StandInRuntime() { Start(); }
  ~StandInRuntime() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  StandInRuntime(const StandInRuntime&) = delete;
  StandInRuntime& operator=(const StandInRuntime&) = delete;

  bool ok() const { return port_ > 0; }
  // "http://127.0.0.1:PORT"
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Queues answers (objects or preset names; see tests/peers/README.md), and optionally
  // replaces the default answer.
  void Script(const base::Json& answers) { Control("script", base::Json{{"answers", answers}}); }
  void SetDefault(const base::Json& answer) {
    Control("script", base::Json{{"answers", base::Json::array()}, {"default", answer}});
  }

  // Forgets the queued answers, the default and the recorded requests.
  void Reset() { Control("reset", base::Json::object()); }

  std::vector<RecordedRequest> Requests() const {
    std::vector<RecordedRequest> out;
    base::HttpClient http(std::chrono::seconds(10));
    auto resp = http.Do(base::Context::Background(),
                        {.method = "GET", .url = Url() + "/_control/requests"});
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << "stand-in runtime: cannot read requests";
      return out;
    }
    auto doc = base::Parse(resp->body);
    if (!doc || !doc->is_array()) {
      ADD_FAILURE() << "stand-in runtime: bad request list";
      return out;
    }
    for (const auto& r : *doc) {
      RecordedRequest rec{r.value("method", ""), r.value("path", ""), {}, Unhex(r.value("body_hex", ""))};
      for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }

 private:
  void Control(std::string_view what, const base::Json& body) {
    base::HttpClient http(std::chrono::seconds(10));
    auto resp = http.Do(base::Context::Background(),
                        {.method = "POST",
                         .url = Url() + "/_control/" + std::string(what),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = base::Dump(body)});
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << "stand-in runtime: control " << what << " failed: "
                    << (resp ? resp->body : resp.error().message());
    }
  }

  static std::string Unhex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += char(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    return out;
  }

  void Start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::string script = std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/chat_runtime.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      ADD_FAILURE() << "cannot start " << script;
      return;
    }
    // The first line names the port.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(fds[0]);
    constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
    if (line.starts_with(kPrefix)) port_ = std::atoi(line.c_str() + kPrefix.size());
    if (port_ <= 0) ADD_FAILURE() << "stand-in runtime did not start: " << line;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tolvex::draft::testing
