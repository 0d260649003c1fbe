#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/log.h"

extern char** environ;

namespace tolvex::base {

namespace {

using Clock = std::chrono::steady_clock;

// After the program itself has ended, how long output from helpers it left behind (holding
// its pipes) is still read before they are killed.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(250);

// Keeps the first and the last half of the bound once a stream outgrows it.
class Capture {
 public:
  explicit Capture(size_t limit) : limit_(limit) {}

  void Append(const char* p, size_t n) {
    if (!truncated_ && buf_.size() + n <= limit_) {
      buf_.append(p, n);
      return;
    }
    if (!truncated_) {
      truncated_ = true;
      size_t head = limit_ / 2;
      if (buf_.size() < head) {
        size_t take = std::min(n, head - buf_.size());
        buf_.append(p, take);
        p += take;
        n -= take;
      }
      tail_ = buf_.substr(head);
      buf_.resize(head);
    }
    tail_.append(p, n);
    size_t keep = limit_ - limit_ / 2;
    if (tail_.size() > 2 * keep + 65536) tail_.erase(0, tail_.size() - keep);
  }

  std::string Take(bool* truncated) {
    *truncated = truncated_;
    if (!truncated_) return std::move(buf_);
    size_t keep = limit_ - limit_ / 2;
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    return buf_ + tail_;
  }

 private:
  size_t limit_;
  bool truncated_ = false;
  std::string buf_, tail_;
};

std::vector<std::string> ChildEnv(const Child::Options& opts) {
  auto key = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = std::any_of(opts.env.begin(), opts.env.end(),
                                [&](const std::string& x) { return key(x) == key(kv); });
    bool unset = std::any_of(opts.unset_env_prefixes.begin(), opts.unset_env_prefixes.end(),
                             [&](const std::string& p) { return key(kv).starts_with(p); });
    if (!replaced && !unset) env.emplace_back(kv);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { CloseFd(fd); }
};

std::string SignalText(int sig) {
  const char* d = strsignal(sig);
  std::string s = d ? d : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return "signal: " + s;
}

// Reads what is available on fd into cap; returns false at end of file or on an error.
bool Drain(int fd, Capture& cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      cap.Append(buf, size_t(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The children whose handles still exist, for KillChildren. A child stays listed after it was
// reaped, until its handle goes away: helpers it left may still be in its process group.
struct Registry {
  struct Entry {
    pid_t pid;
    bool reaped;
  };
  std::mutex mu;
  std::vector<Entry> children;
  bool stopping = false;  // KillChildren was called: no child starts any more
};

// Never destroyed: children are listed until the process ends.
Registry& Children() {
  static Registry* r = new Registry;
  return *r;
}

void KillChild(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (!reaped) ::kill(pid, SIGKILL);  // in case it left its group
}

// Lists a child that was just started; false (and the child is killed) when shutdown began
// meanwhile.
bool List(pid_t pid) {
  Registry& r = Children();
  std::lock_guard lock(r.mu);
  r.children.push_back({pid, false});
  if (r.stopping) KillChild(pid, false);
  return !r.stopping;
}

void MarkReaped(pid_t pid) {
  Registry& r = Children();
  std::lock_guard lock(r.mu);
  for (auto& e : r.children) {
    if (e.pid == pid && !e.reaped) {
      e.reaped = true;
      return;
    }
  }
}

void Unlist(pid_t pid) {
  Registry& r = Children();
  std::lock_guard lock(r.mu);
  // A reaped pid may come back for a new child while an old handle still holds it; both
  // entries then stand for the same process group, so either goes.
  auto it = std::find_if(r.children.begin(), r.children.end(),
                         [pid](const Registry::Entry& e) { return e.pid == pid && e.reaped; });
  if (it == r.children.end()) {
    it = std::find_if(r.children.begin(), r.children.end(),
                      [pid](const Registry::Entry& e) { return e.pid == pid; });
  }
  if (it != r.children.end()) r.children.erase(it);
}

bool Stopping() {
  Registry& r = Children();
  std::lock_guard lock(r.mu);
  return r.stopping;
}

// The paths to try for the program: itself when it holds a "/", else each directory of PATH
// (an empty entry: the working directory).
std::vector<std::string> Candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = getenv("PATH");
  std::string_view dirs = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Everything the child needs between vfork and exec, prepared before the vfork: the child
// shares the memory of the server, so it allocates nothing and changes nothing.
struct ChildPlan {
  pid_t parent;
  char* const* candidates;  // the paths to try, then nullptr
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: keep the working directory
  int out_fd;       // the descriptor for standard output, or -1 to keep the server's
  int err_fd;       // the same for standard error
  int status_fd;    // where an errno is written when the program cannot be started
};

// The functions below run in the child, on the stack and in the memory of the thread that
// called vfork, which waits meanwhile. They make system calls directly (the C library's
// wrappers and a sanitizer's interceptors of them may touch state of the server's threads) and
// are built without sanitizer instrumentation, which would write to that thread's records.
#define TOLVEX_IN_CHILD __attribute__((no_sanitize("address", "thread")))

// Returns -1 with errno set on failure.
TOLVEX_IN_CHILD long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(nr, a, b, c, d);
}

// Makes `from` the descriptor `to`, without the close-on-exec flag.
TOLVEX_IN_CHILD bool MoveFd(int from, int to) {
  if (from == to) return Sys(SYS_fcntl, to, F_SETFD, 0) == 0;
  return Sys(SYS_dup3, from, to, 0) == to;
}

// Tells the parent why the program could not be started, and ends the child.
[[noreturn]] TOLVEX_IN_CHILD void ChildFail(int status_fd, int err) {
  while (Sys(SYS_write, status_fd, long(&err), sizeof err) < 0 && errno == EINTR) {
  }
  Sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child between vfork and exec; never returns.
[[noreturn]] TOLVEX_IN_CHILD void StartInChild(const ChildPlan& p) {
  // Killed when the thread that started it ends, with the process or not (kill -9 included).
  // Should the parent have died before this call, nobody would send the signal: then it ends.
  if (Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(p.status_fd, errno);
  if (Sys(SYS_getppid) != p.parent) ChildFail(p.status_fd, ESRCH);
  if (Sys(SYS_setpgid, 0, 0) != 0) ChildFail(p.status_fd, errno);

  // Default dispositions (an all-zero action is SIG_DFL without flags), then the default
  // (empty) mask. Every signal stays blocked until then (the parent blocked them all before
  // the vfork), so no handler of the server runs here.
  alignas(8) static constexpr char kDefaultAction[64] = {};
  constexpr long kSigsetBytes = 8;  // the kernel's signal set
  for (int sig = 1; sig <= 64; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP)
      Sys(SYS_rt_sigaction, sig, long(kDefaultAction), 0, kSigsetBytes);
  }

  int null_fd = int(Sys(SYS_openat, AT_FDCWD, long("/dev/null"), O_RDONLY | O_CLOEXEC));
  if (null_fd < 0 || !MoveFd(null_fd, 0)) ChildFail(p.status_fd, errno);
  if (p.out_fd >= 0 && !MoveFd(p.out_fd, 1)) ChildFail(p.status_fd, errno);
  if (p.err_fd >= 0 && !MoveFd(p.err_fd, 2)) ChildFail(p.status_fd, errno);
  if (p.dir && Sys(SYS_chdir, long(p.dir)) != 0) ChildFail(p.status_fd, errno);
  // Every other descriptor is closed at exec (the status pipe too, which tells the parent
  // that the program runs). Kernels before 5.11 lack the flag: then one by one.
  if (Sys(SYS_close_range, 3, long(~0u), CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    long max_fd = 1 << 20;
    if (Sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, long(&lim)) == 0 && lim.rlim_cur < rlim_t(max_fd))
      max_fd = long(lim.rlim_cur);
    for (long fd = 3; fd < max_fd; fd++) Sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  const uint64_t no_signals = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, long(&no_signals), 0, kSigsetBytes);

  // The search of PATH goes on past a directory without the program (or one it may not be
  // run from, which is the error when nothing else is found) and stops at any other error.
  bool denied = false;
  int err = ENOENT;
  for (char* const* c = p.candidates; *c; ++c) {
    Sys(SYS_execve, long(*c), long(p.argv), long(p.envp));
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      ChildFail(p.status_fd, err);
    }
  }
  ChildFail(p.status_fd, denied ? EACCES : err);
}

#if defined(__SANITIZE_THREAD__)
#define TOLVEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVEX_TSAN 1
#endif
#endif

// ThreadSanitizer turns vfork into a whole fork, which stalls a process with many threads; the
// C library's own entry point is not intercepted, and the child runs nothing instrumented.
#ifdef TOLVEX_TSAN
extern "C" pid_t __vfork() __attribute__((returns_twice));
#endif

}  // namespace

Result<Child> Child::Spawn(const Options& opts) {
  if (opts.argv.empty()) return Fail(Code::kInvalidArgument, "start: no program");
  const std::string& path = opts.argv[0];
  auto refused = [&] { return Failf(Code::kCancelled, "start {}: shutting down", path); };
  if (Stopping()) return refused();

  // The read ends go to the handle; the write ends stay with this function and reach the child
  // through dup2 only. The status pipe tells whether the program runs (end of file at its exec)
  // or why it could not be started (an errno).
  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, status_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_p[0], &out_p[1], &err_p[0], &err_p[1], &status_p[0], &status_p[1]})
      CloseFd(*fd);
  };
  if ((opts.out == Output::kPipe && pipe2(out_p, O_CLOEXEC) != 0) ||
      (opts.err == Output::kPipe && pipe2(err_p, O_CLOEXEC) != 0) ||
      pipe2(status_p, O_CLOEXEC) != 0) {
    int err = errno;
    close_all();
    return std::unexpected(ErrnoError("pipe", "", err));
  }

  std::vector<std::string> candidates_s = Candidates(path);
  std::vector<std::string> argv_s = opts.argv;
  std::vector<std::string> env_s = ChildEnv(opts);
  std::vector<char*> candidates = CStrings(candidates_s), argv = CStrings(argv_s),
                     envp = CStrings(env_s);
  ChildPlan plan{.parent = ::getpid(),
                 .candidates = candidates.data(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
                 .out_fd = opts.out == Output::kPipe ? out_p[1] : -1,
                 .err_fd = -1,
                 .status_fd = status_p[1]};
  if (opts.err == Output::kPipe) {
    plan.err_fd = err_p[1];
  } else if (opts.err == Output::kToStdout) {
    plan.err_fd = opts.out == Output::kPipe ? out_p[1] : 1;
  }

  // Every signal is blocked in this thread across the vfork, so that the child runs no
  // handler of the server before it has reset them. The thread waits until the child has
  // called exec or ended.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef TOLVEX_TSAN
  pid_t pid = __vfork();
#else
  pid_t pid = ::vfork();
#endif
  if (pid == 0) StartInChild(plan);
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseFd(out_p[1]);
  CloseFd(err_p[1]);
  CloseFd(status_p[1]);
  if (pid < 0) {
    close_all();
    return std::unexpected(ErrnoError("start", path, fork_err));
  }

  bool listed = List(pid);
  int start_err = 0;
  for (;;) {
    ssize_t n = ::read(status_p[0], &start_err, sizeof start_err);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof start_err)) start_err = 0;  // end of file: the program runs
    break;
  }
  if (start_err != 0 || !listed) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Unlist(pid);
    close_all();
    if (start_err != 0) return std::unexpected(ErrnoError("start", path, start_err));
    return refused();
  }
  CloseFd(status_p[0]);

  Child c;
  c.pid_ = pid;
  c.out_fd_ = out_p[0];
  c.err_fd_ = err_p[0];
  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  c.exit_fd_ = int(syscall(SYS_pidfd_open, pid, 0));
  return c;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(exit_fd_);
  if (pid_ > 0 && !reaped_) {
    SignalGroup(SIGKILL);
    Signal(SIGKILL);  // in case it left its group
    Wait();
  }
  if (pid_ > 0) Unlist(pid_);
  pid_ = -1;
}

void Child::CloseOut() { CloseFd(out_fd_); }
void Child::CloseErr() { CloseFd(err_fd_); }
int Child::TakeOut() { return std::exchange(out_fd_, -1); }
int Child::TakeErr() { return std::exchange(err_fd_, -1); }

void Child::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Child::SignalGroup(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

bool Child::TryWait() {
  if (reaped_ || pid_ <= 0) return reaped_;
  for (;;) {
    pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
    if (r == pid_) {
      MarkReaped(pid_);
      return reaped_ = true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void Child::Wait() {
  if (reaped_ || pid_ <= 0) return;
  while (waitpid(pid_, &wait_status_, 0) < 0) {
    if (errno != EINTR) return;
  }
  MarkReaped(pid_);
  reaped_ = true;
}

void KillChildren() {
  Registry& r = Children();
  std::lock_guard lock(r.mu);
  r.stopping = true;
  for (const auto& e : r.children) KillChild(e.pid, e.reaped);
}

int Child::exit_code() const {
  return reaped_ && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

int Child::term_signal() const {
  return reaped_ && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
}

ProcessResult RunProcess(const Context& ctx, const Command& cmd) {
  ProcessResult res;
  if (auto st = ctx.Check(); !st) {
    res.status = st;
    return res;
  }

  Child::Options opts{.env = cmd.env,
                      .dir = cmd.dir,
                      .out = Child::Output::kPipe,
                      .err = cmd.combine_output ? Child::Output::kToStdout : Child::Output::kPipe};
  opts.argv.reserve(cmd.args.size() + 1);
  opts.argv.push_back(cmd.path);
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  // Started and waited for on this thread, which the child's parent-death signal follows.
  auto spawned = Child::Spawn(opts);
  if (!spawned) {
    res.status = std::unexpected(spawned.error());
    return res;
  }
  Child& child = *spawned;

  // Wake-ups: the child's end (its exit descriptor), cancellation (an eventfd written by a
  // stop callback).
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_fd = wake.fd;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake_fd >= 0) {
    on_stop.emplace(ctx.Token(), std::function<void()>([wake_fd] {
                      uint64_t one = 1;
                      (void)!::write(wake_fd, &one, sizeof one);
                    }));
  }

  Capture out_cap(cmd.max_output), err_cap(cmd.max_output);
  const auto start = Clock::now();
  std::optional<Clock::time_point> own_deadline;
  if (cmd.timeout.count() > 0) own_deadline = start + cmd.timeout;
  enum class Stop { kNone, kContext, kTimeout } stop = Stop::kNone;
  std::optional<Clock::time_point> kill_at, drain_until;
  bool killed = false, exited = false;

  for (;;) {
    if (exited && child.out_fd() < 0 && child.err_fd() < 0) break;
    auto now = Clock::now();
    if (!exited && stop == Stop::kNone) {
      if (ctx.Cancelled())
        stop = Stop::kContext;
      else if (own_deadline && now >= *own_deadline)
        stop = Stop::kTimeout;
      if (stop != Stop::kNone) {
        child.SignalGroup(SIGTERM);
        kill_at = now + cmd.kill_grace;
      }
    }
    if (kill_at && !killed && now >= *kill_at) {
      child.SignalGroup(SIGKILL);
      killed = true;
    }
    if (drain_until && now >= *drain_until) {
      child.SignalGroup(SIGKILL);  // helpers that outlived the program and still hold its pipes
      break;
    }

    std::optional<Clock::time_point> next;
    auto earliest = [&](std::optional<Clock::time_point> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!exited && stop == Stop::kNone) {
      earliest(ctx.Deadline());
      earliest(own_deadline);
    }
    if (!killed) earliest(kill_at);
    earliest(drain_until);
    int timeout_ms = -1;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout_ms = int(std::clamp<int64_t>(left, 0, 60000));
    }
    // Without a pidfd the child's end, without an eventfd a cancellation, is noticed by polling.
    if (!exited && child.exit_fd() < 0 && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
    if (stop == Stop::kNone && wake_fd < 0 && (timeout_ms < 0 || timeout_ms > 50)) timeout_ms = 50;

    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_wake = -1;
    if (child.out_fd() >= 0) i_out = n, fds[n++] = {child.out_fd(), POLLIN, 0};
    if (child.err_fd() >= 0) i_err = n, fds[n++] = {child.err_fd(), POLLIN, 0};
    if (!exited && child.exit_fd() >= 0) fds[n++] = {child.exit_fd(), POLLIN, 0};
    if (wake_fd >= 0 && stop == Stop::kNone) i_wake = n, fds[n++] = {wake_fd, POLLIN, 0};
    int pr = ::poll(fds, nfds_t(n), timeout_ms);
    if (pr < 0 && errno != EINTR) {
      // Cannot wait any more: stop the group and collect it.
      child.SignalGroup(SIGKILL);
      child.Wait();
      exited = true;
      break;
    }
    if (pr > 0) {
      if (i_out >= 0 && fds[i_out].revents && !Drain(child.out_fd(), out_cap)) child.CloseOut();
      if (i_err >= 0 && fds[i_err].revents && !Drain(child.err_fd(), err_cap)) child.CloseErr();
      if (i_wake >= 0 && fds[i_wake].revents) {
        uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
      }
    }
    if (!exited && child.TryWait()) {
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
  }

  res.out = out_cap.Take(&res.out_truncated);
  res.err = err_cap.Take(&res.err_truncated);
  res.exit_code = child.exit_code();
  res.signal = child.term_signal();
  // A child killed on the way out of the process (KillChildren) can end before this loop has
  // seen the cancellation that came first: a cancelled context explains a killed child.
  if (stop == Stop::kNone && res.signal != 0 && ctx.Cancelled()) stop = Stop::kContext;

  if (stop == Stop::kContext) {
    Error e = ctx.Err();
    res.status = std::unexpected(
        e.code() == Code::kUnknown ? Error(Code::kCancelled, "context canceled") : e);
  } else if (stop == Stop::kTimeout) {
    res.status =
        Failf(Code::kDeadlineExceeded, "timed out after {}",
              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(cmd.timeout)));
  } else if (res.signal != 0) {
    res.status = Fail(Code::kPeer, SignalText(res.signal));
  } else if (res.exit_code != 0) {
    res.status = Failf(Code::kPeer, "exit status {}", res.exit_code);
  }
  return res;
}

}  // namespace tolvex::base
