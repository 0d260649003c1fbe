#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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

}  // namespace

Result<Child> Child::Spawn(const Options& opts) {
  if (opts.argv.empty()) return Fail(Code::kInvalidArgument, "start: no program");
  const std::string& path = opts.argv[0];
  // The write ends stay with this function; the child gets them through dup2 only.
  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_p[0], &out_p[1], &err_p[0], &err_p[1]}) CloseFd(*fd);
  };
  if ((opts.out == Output::kPipe && pipe2(out_p, O_CLOEXEC) != 0) ||
      (opts.err == Output::kPipe && pipe2(err_p, O_CLOEXEC) != 0)) {
    int err = errno;
    close_all();
    return std::unexpected(ErrnoError("pipe", "", err));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.out == Output::kPipe) posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  if (opts.err == Output::kPipe) {
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  } else if (opts.err == Output::kToStdout) {
    if (opts.out == Output::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, out_p[1], 2);
    } else {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_s = opts.argv;
  std::vector<std::string> env_s = ChildEnv(opts);
  std::vector<char*> argv = CStrings(argv_s), envp = CStrings(env_s);

  pid_t pid = -1;
  int rc = path.find('/') == std::string::npos
               ? posix_spawnp(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(out_p[1]);
  CloseFd(err_p[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(ErrnoError("start", path, rc));
  }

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
    if (r == pid_) return reaped_ = true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void Child::Wait() {
  if (reaped_ || pid_ <= 0) return;
  while (waitpid(pid_, &wait_status_, 0) < 0) {
    if (errno != EINTR) return;
  }
  reaped_ = true;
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
