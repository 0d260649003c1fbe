// Test helpers for the speech stand-ins in this directory: coded speech, the stand-ins' paths,
// their failure-mode variables, and a whisper-server stand-in on a free loopback port.
// Header-only; needs TOLVEX_SOURCE_DIR (set for every test target) and tolvex_base.
#pragma once

#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

namespace tolvex::testing {

inline std::string PeerPath(const std::string& name) {
  return std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/" + name;
}

// PCM (16 kHz, 16-bit mono) of text in the stand-ins' coded speech (see speechcode.py); extra
// holds more options of its encoder (e.g. "--char-ms", "15").
inline std::string CodedSpeech(const std::string& text, int voice = 0, int lead_ms = 0,
                               int tail_ms = 0, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"encode",
                                   "--voice",
                                   std::to_string(voice),
                                   "--lead-ms",
                                   std::to_string(lead_ms),
                                   "--tail-ms",
                                   std::to_string(tail_ms)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(text);
  base::ProcessResult r =
      base::RunProcess(base::Context::Background(),
                       {.path = PeerPath("speechcode.py"), .args = args, .max_output = 256u << 20});
  if (!r.status) throw std::runtime_error("speechcode.py: " + r.status.error().message() + r.err);
  return r.out;
}

// Sets an environment variable for the life of this object (child processes inherit it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whisper-server stand-in on 127.0.0.1 and a free port; stopped on destruction.
class WhisperServerPeer {
 public:
  // env: extra "KEY=value" entries for the server (e.g. "WHISPER_SERVER_STUB_FILE=...").
  explicit WhisperServerPeer(std::vector<std::string> env = {})
      : server_({PeerPath("whisper_server.py"), "--port", "0"}, std::move(env)) {
    if (server_.port() == 0) {
      throw std::runtime_error("whisper_server.py said: " + server_.first_line());
    }
  }
  WhisperServerPeer(const WhisperServerPeer&) = delete;
  WhisperServerPeer& operator=(const WhisperServerPeer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const { return server_.url(); }

  // Queues one answer for each coming request, in order (see whisper_server.py): a mode
  // text such as "nosegments" or "hang" ("" for the plain answer), or {"json": document}.
  void Script(const base::Json& entries) const { Control("/_control/script", base::Dump(entries)); }
  // Empties the queue.
  void Reset() const { Control("/_control/reset", ""); }

 private:
  void Control(const std::string& path, const std::string& body) const {
    base::HttpRequest req{.method = "POST", .url = url() + path, .body = body};
    auto resp = base::HttpClient(std::chrono::seconds(10)).Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) {
      throw std::runtime_error("whisper_server.py " + path + ": " +
                               (resp ? resp->body : resp.error().message()));
    }
  }

  base::testing::StandInServer server_;
};

}  // namespace tolvex::testing
