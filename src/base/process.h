// Child processes: a handle on one started child (Child), and a run of a program to its end
// with captured output, a deadline and cancellation (RunProcess).
//
//   base::Command cmd{.path = "/usr/bin/whisper-cli", .args = {"-m", model, ...}};
//   base::ProcessResult r = base::RunProcess(ctx, cmd);
//   if (!r.status) return Fail(..., r.status.error().message(), r.out);
//
// Every child is started with vfork and exec, never through a shell: the arguments reach it
// as given. It gets the default signal mask and default signal dispositions (the server blocks
// SIGINT/SIGTERM and ignores SIGPIPE), standard input from /dev/null, no other descriptor of
// the server, and a process group of its own. RunProcess stops the whole group when the context
// is cancelled, its deadline passes or the command's own time-out passes: SIGTERM and, after a
// short grace, SIGKILL, so helpers it started die with it.
//
// No child outlives the server. The kernel sends a child SIGKILL when the thread that started
// it ends, which includes the end of the process however it comes (kill -9 too); helpers the
// child started in turn are not covered by that. On the way out, KillChildren sends SIGKILL to
// the process group of every child still known, helpers included, and no child starts after
// it. A program that is set-user-ID or has file capabilities (sudo) loses the parent-death
// signal at its exec; KillChildren still reaches it while it may be signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvex::base {

// One started child process: its pid, the read ends of the pipes it writes to, and the means
// to signal and reap it. Move-only. A child that has not been reaped when its handle goes away
// is killed with its whole group (SIGKILL) and reaped, so no handle leaves a process behind.
// One thread at a time uses a handle; a descriptor that was taken may be read by another.
class Child {
 public:
  // Where one of the child's output streams goes.
  enum class Output {
    kPipe,      // a pipe whose read end the handle holds
    kInherit,   // the server's own stream
    kToStdout,  // standard error only: into standard output's pipe or stream
  };

  struct Options {
    // The program and its arguments; argv[0] is the program's path. A path without "/" is
    // looked up in PATH.
    std::vector<std::string> argv;
    // "KEY=value" entries added after the inherited environment. An entry replaces an
    // inherited one of the same key, so the child sees the value given here.
    std::vector<std::string> env;
    // Inherited variables whose names begin with one of these are not passed on.
    std::vector<std::string> unset_env_prefixes;
    // Working directory of the child; empty keeps the server's.
    std::string dir;
    Output out = Output::kPipe;
    Output err = Output::kPipe;
  };

  // Starts the program. Errors: "pipe: <errno text>" (kIO), "start PATH: <errno text>"
  // (kNotFound when the program does not exist, else kIO) and, once KillChildren was called,
  // "start PATH: shutting down" (kCancelled).
  //
  // The child is killed when the calling thread ends, so the handle is used and waited for on
  // the thread that started the child, or on one that outlives it (RunProcess does so).
  static Result<Child> Spawn(const Options& opts);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The read end of the standard output / standard error pipe, or -1 when that stream is not
  // piped, was closed or was taken. The handle closes what it still holds when it goes away.
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }
  void CloseOut();
  void CloseErr();
  // Hands the read end over to the caller, who closes it.
  int TakeOut();
  int TakeErr();

  // A descriptor that becomes readable once the child has ended (a pidfd), or -1 when the
  // kernel offers none; then only TryWait notices the end. Owned by the handle.
  int exit_fd() const { return exit_fd_; }

  // Sends sig to the child; nothing once it has been reaped.
  void Signal(int sig) const;
  // Sends sig to the child's process group, which outlives a reaped child as long as helpers
  // it started are still in it.
  void SignalGroup(int sig) const;

  // Reaps the child when it has ended; true once it has been reaped. Never blocks.
  bool TryWait();
  // Blocks until the child has ended and reaps it.
  void Wait();

  bool reaped() const { return reaped_; }
  // Once reaped: the exit status when it exited, else -1; the signal that ended it, else 0.
  int exit_code() const;
  int term_signal() const;

 private:
  void Release();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int exit_fd_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
};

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

// Sends SIGKILL to the process group of every child whose handle still exists (its helpers
// included, also when the child itself has already been reaped), and to the child itself in
// case it left its group; from then on Spawn refuses to start anything, and a child being
// started at the moment of the call is killed at once. Called on the way out of the process;
// safe from any thread, and more than once.
void KillChildren();

}  // namespace tolvex::base
