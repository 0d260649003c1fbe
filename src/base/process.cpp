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

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  auto key = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return key(x) == key(kv); });
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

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

ProcessResult RunProcess(const Context& ctx, const Command& cmd) {
  ProcessResult res;
  if (auto st = ctx.Check(); !st) {
    res.status = st;
    return res;
  }

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    res.status = std::unexpected(ErrnoError("pipe", "", errno));
    return res;
  }
  Fd out_r(p[0]), out_w(p[1]), err_r, err_w;
  if (!cmd.combine_output) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      res.status = std::unexpected(ErrnoError("pipe", "", errno));
      return res;
    }
    err_r.fd = p[0];
    err_w.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.combine_output ? out_w.fd : err_w.fd, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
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

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.path);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = ChildEnv(cmd.env);
  std::vector<char*> argv = CStrings(argv_s), envp = CStrings(env_s);

  pid_t pid = -1;
  int rc = cmd.path.find('/') == std::string::npos
               ? posix_spawnp(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    res.status = std::unexpected(ErrnoError("start", cmd.path, rc));
    return res;
  }

  // Wake-ups: the child's end (pidfd), cancellation (eventfd written by a stop callback).
  // (glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.)
  Fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.fd >= 0) {
    int wfd = wake.fd;
    on_stop.emplace(ctx.Token(), std::function<void()>([wfd] {
                      uint64_t one = 1;
                      (void)!::write(wfd, &one, sizeof one);
                    }));
  }

  Capture out_cap(cmd.max_output), err_cap(cmd.max_output);
  const auto start = Clock::now();
  std::optional<Clock::time_point> own_deadline;
  if (cmd.timeout.count() > 0) own_deadline = start + cmd.timeout;
  enum class Stop { kNone, kContext, kTimeout } stop = Stop::kNone;
  std::optional<Clock::time_point> kill_at, drain_until;
  bool killed = false, exited = false;
  int wstatus = 0;

  auto reap = [&] {
    for (;;) {
      pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  };

  for (;;) {
    if (exited && out_r.fd < 0 && err_r.fd < 0) break;
    auto now = Clock::now();
    if (!exited && stop == Stop::kNone) {
      if (ctx.Cancelled())
        stop = Stop::kContext;
      else if (own_deadline && now >= *own_deadline)
        stop = Stop::kTimeout;
      if (stop != Stop::kNone) {
        ::kill(-pid, SIGTERM);
        kill_at = now + cmd.kill_grace;
      }
    }
    if (kill_at && !killed && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (drain_until && now >= *drain_until) {
      ::kill(-pid, SIGKILL);  // helpers that outlived the program and still hold its pipes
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
    if (!exited && pidfd.fd < 0 && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
    if (stop == Stop::kNone && wake.fd < 0 && (timeout_ms < 0 || timeout_ms > 50)) timeout_ms = 50;

    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_wake = -1;
    if (out_r.fd >= 0) i_out = n, fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) i_err = n, fds[n++] = {err_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
    if (wake.fd >= 0 && stop == Stop::kNone) i_wake = n, fds[n++] = {wake.fd, POLLIN, 0};
    int pr = ::poll(fds, nfds_t(n), timeout_ms);
    if (pr < 0 && errno != EINTR) {
      // Cannot wait any more: stop the group and collect it.
      ::kill(-pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      break;
    }
    if (pr > 0) {
      if (i_out >= 0 && fds[i_out].revents && !Drain(out_r.fd, out_cap)) out_r.Close();
      if (i_err >= 0 && fds[i_err].revents && !Drain(err_r.fd, err_cap)) err_r.Close();
      if (i_wake >= 0 && fds[i_wake].revents) {
        uint64_t v;
        (void)!::read(wake.fd, &v, sizeof v);
      }
    }
    if (!exited && reap()) {
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
  }

  res.out = out_cap.Take(&res.out_truncated);
  res.err = err_cap.Take(&res.err_truncated);
  if (WIFEXITED(wstatus)) res.exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) res.signal = WTERMSIG(wstatus);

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
