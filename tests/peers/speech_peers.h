// Test helpers for the speech stand-ins in this directory: coded speech, the stand-ins' paths,
// their failure-mode variables, and a whisper-server stand-in on a free loopback port.
// Header-only; needs TOLVEX_SOURCE_DIR (set for every test target) and tolvex_base.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace tolvex::testing {

inline std::string PeerPath(const std::string& name) {
  return std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/" + name;
}

// PCM (16 kHz, 16-bit mono) of text in the stand-ins' coded speech (see speechcode.py).
inline std::string CodedSpeech(const std::string& text, int voice = 0, int lead_ms = 0,
                               int tail_ms = 0) {
  base::ProcessResult r = base::RunProcess(
      base::Context::Background(),
      {.path = PeerPath("speechcode.py"),
       .args = {"encode", "--voice", std::to_string(voice), "--lead-ms", std::to_string(lead_ms),
                "--tail-ms", std::to_string(tail_ms), text},
       .max_output = 256u << 20});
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
  explicit WhisperServerPeer(std::vector<std::string> env = {}) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::string path = PeerPath("whisper_server.py");
    std::vector<std::string> args = {path, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
      close(p[0]);
      throw std::runtime_error("cannot start whisper_server.py");
    }
    // First line: "listening on 127.0.0.1:PORT".
    std::string line;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
    close(p[0]);
    auto colon = line.rfind(':');
    if (!line.starts_with("listening on ") || colon == std::string::npos) {
      Stop();
      throw std::runtime_error("whisper_server.py said: " + line);
    }
    url_ = "http://" + line.substr(13);
  }
  ~WhisperServerPeer() { Stop(); }
  WhisperServerPeer(const WhisperServerPeer&) = delete;
  WhisperServerPeer& operator=(const WhisperServerPeer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tolvex::testing
