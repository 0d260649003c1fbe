// Child processes: run a program to its end with captured output, a deadline and cancellation.
//
//   base::Command cmd{.path = "/usr/bin/whisper-cli", .args = {"-m", model, ...}};
//   base::ProcessResult r = base::RunProcess(ctx, cmd);
//   if (!r.status) return Fail(..., r.status.error().message(), r.out);
//
// The program is started with posix_spawn, never through a shell: the arguments reach it as
// given. It gets the default signal mask and default signal dispositions (the server blocks
// SIGINT/SIGTERM and ignores SIGPIPE), standard input from /dev/null, no other descriptor of the
// server, and a process group of its own. When the context is cancelled, its deadline passes or
// the command's own time-out passes, the whole group gets SIGTERM and, after a short grace,
// SIGKILL, so helpers it started die with it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvex::base {

struct Command {
  // The program. A path without "/" is looked up in PATH.
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "KEY=value" entries added after the inherited environment. An entry replaces an inherited
  // one of the same key, so the child sees the value given here.
  std::vector<std::string> env;
  // Working directory of the child; empty keeps the server's.
  std::string dir;
  // Standard error goes into the same buffer as standard output (ProcessResult::out).
  bool combine_output = false;
  // Bound on each captured stream. Beyond it the first and the last half of the bound are
  // kept and the stream is marked truncated; the child is never blocked on a full pipe.
  size_t max_output = 4u << 20;
  // The command's own time-out; zero or less means none (the context's deadline still holds).
  std::chrono::milliseconds timeout{0};
  // Time between SIGTERM and SIGKILL when the group is stopped.
  std::chrono::milliseconds kill_grace{200};
};

struct ProcessResult {
  // Ok when the program ran and exited with status 0. Otherwise the failure:
  //   "start PATH: <errno text>"   (kNotFound or kIO) the program could not be started;
  //   "exit status N"              (kPeer) it exited with a non-zero status;
  //   "signal: killed"             (kPeer) a signal ended it (text of the signal, lower case);
  //   "context canceled", "context deadline exceeded" (kCancelled, kDeadlineExceeded) the
  //     context stopped it; "timed out after 5s" (kDeadlineExceeded) the command's time-out.
  Status status;
  int exit_code = -1;  // the exit status when it exited, else -1
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // standard output (and standard error when combined)
  std::string err;     // standard error when not combined
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs cmd to its end. Blocks the calling thread; safe to call from many threads at once.
ProcessResult RunProcess(const Context& ctx, const Command& cmd);

}  // namespace tolvex::base
