#include "ingest/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "audio/session_files.h"
#include "audio/wal.h"
#include "base/file.h"
#include "base/utf8.h"
#include "ingest/consent.h"
#include "ingest/frame.h"
#include "store/store.h"

namespace tolvex::ingest {

using base::ErrnoError;
using base::Status;

namespace {

using namespace std::chrono_literals;

// TCP keep-alive on device connections, so that a device that vanished without closing is
// noticed and its recording finalized.
constexpr int kKeepAliveIdleSec = 15;
constexpr int kKeepAliveIntervalSec = 15;
// A device that stops reading cannot hold a sender for longer than this.
constexpr auto kSendTimeout = 10s;
// A failing accept waits before the next try, doubling from the first to the last value.
constexpr auto kAcceptBackoffMin = 5ms;
constexpr auto kAcceptBackoffMax = 1s;

// Threads of closed connections that may still be ending when a new connection's thread
// starts, beyond the limit, and how long the new one waits for them (bounded, in case one is
// held up).
constexpr size_t kMaxClosing = 16;
constexpr auto kClosingWait = 100ms;

// A connection's thread has a small stack, so that a thousand silent devices cost little. Its
// deepest paths (the store's SQLite calls at the start and end of a recording, fsyncs, a
// control message nested as deep as the JSON parser allows, a log line quoting a payload, the
// kiosk's hooks) peak at about 13 KiB (22 KiB in a debug build with the sanitizers); the test
// ConnectionStackHighWaterMark measures it. Under the sanitizers, whose reports run on the
// failing thread, the stack is larger.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kConnStackSize = 4 << 20;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnStackSize = 1 << 20;
#else
constexpr size_t kConnStackSize = 128 << 10;
#endif

// Starts fn on a detached thread with a stack of stackSize bytes; an errno value when it could
// not be started.
int StartDetached(std::function<void()> fn, size_t stackSize) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return err;
  int err = pthread_attr_setstacksize(&attr, stackSize);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  if (err == 0) {
    err = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
          (*run)();
          return nullptr;
        },
        arg);
  }
  if (err != 0) delete arg;
  pthread_attr_destroy(&attr);
  return err;
}

// The sooner of two poll time-outs, where -1 waits for ever.
int SoonerWait(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

std::string_view AsText(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The remote address as "ip:port", an IPv6 address in square brackets.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    std::string port = std::to_string(ntohs(a->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + port;
    }
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    char ifname[IF_NAMESIZE];
    if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, ifname)) {
      host += "%" + std::string(ifname);
    }
    return "[" + host + "]:" + port;
  }
  return "unknown";
}

// Keep-alive and the send time-out. On a local socket (a socket pair) the TCP options do not
// apply: their calls fail and change nothing.
void ConfigureDeviceSocket(int fd) {
  int on = 1, idle = kKeepAliveIdleSec, intvl = kKeepAliveIntervalSec;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

base::Result<Listener> Listener::Listen(const std::string& addr) {
  auto fail = [&](const base::Error& e) { return std::unexpected(e.Wrap("listen tcp " + addr)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return fail(base::Error(base::Code::kInvalidArgument, "missing port in address"));
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // No host: every interface, IPv6 and IPv4 on one socket where the host has IPv6.
  const char* node = host.empty() ? "::" : host.c_str();
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) rc = ::getaddrinfo("0.0.0.0", port.c_str(), &hints, &res);
  if (rc != 0) {
    return fail(base::Error(base::Code::kInvalidArgument, std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd =
      ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) return fail(ErrnoError("socket", "", errno));
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (res->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ErrnoError("bind", "", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ErrnoError("listen", "", err));
  }
  return Listener(fd, addr);
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Handler

// One device connection. Everything but the write side and `stopping` belongs to the
// connection's own thread.
struct Handler::Conn {
  int fd = -1;
  std::string device;
  // Set by Serve's shutdown step: the loop ends and an open recording is only closed.
  std::atomic<bool> stopping{false};

  // The connection limit's view: the handler's activity count when the connection was accepted
  // and at its last frame (0 before the first), whether a recording is open or opening
  // (guarded by connsMu_), and whether the connection was closed to make room.
  uint64_t accepted = 0;
  std::atomic<uint64_t> lastFrame{0};
  bool recording = false;
  std::atomic<bool> evicted{false};

  // The recording: both set by a successful start and cleared together.
  std::optional<audio::WAL> wal;
  std::string session;

  std::shared_ptr<consentAttempt> attempt;
  ControlSender send;
  // Consent checks of this connection running now, and whether a warm-up is running.
  std::shared_ptr<std::atomic<int>> consentChecks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> consentWarming = std::make_shared<std::atomic<bool>>(false);

  // Every frame sent on this connection is written whole under this lock. Once the connection
  // is closed, writeClosed keeps late senders (consent tasks) off a reused descriptor.
  std::mutex writeMu;
  bool writeClosed = false;
};

Handler::Handler(Options options, Hooks hooks)
    : opts_(std::move(options)),
      hooks_(std::move(hooks)),
      log_(opts_.Log),
      files_(opts_.Files ? *opts_.Files : *base::OSFiles()),
      clock_(opts_.Clock ? opts_.Clock : [] { return std::chrono::steady_clock::now(); }) {}

Handler::~Handler() {
  endConnections();
  waitForTasks();
}

bool Handler::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  auto done = [this] {
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  };
  try {
    std::thread([this, fn = std::move(fn), done] {
      try {
        fn();
      } catch (const std::exception& e) {
        log_->Error("consent task", {{"err", e.what()}});
      }
      done();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    log_->Error("consent task", {{"err", std::string("start: ") + e.what()}});
    done();
    return false;
  }
}

void Handler::waitForTasks() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

bool Handler::askConsentEnabled() const { return hooks_.AskConsent ? hooks_.AskConsent() : true; }

base::Json Handler::settingsPayload() const {
  return base::Json{{"type", "settings"}, {"ask_consent", askConsentEnabled()}};
}

void Handler::notifyConsent(const std::string& state, const std::string& text) {
  if (hooks_.OnConsent) hooks_.OnConsent(state, text);
}

Status Handler::Serve(const base::Context& ctx, const std::string& addr) {
  auto l = Listener::Listen(addr);
  if (!l) return std::unexpected(l.error());
  return Serve(ctx, std::move(*l));
}

Status Handler::Serve(const base::Context& ctx, Listener listener) {
  log_->Info("ingest listening", {{"addr", listener.addr()}});
  // Woken by the stop, and by a connection whose frame warnings begin a count to report.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(ErrnoError("eventfd", "", errno));
  wake_ = wake;
  {
    std::stop_callback onStop(ctx.Token(), [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    std::chrono::milliseconds backoff{0};
    while (!ctx.Cancelled()) {
      pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      int timeout = SoonerWait(limitWarningWaitMs(), frameWarningWaitMs());
      if (auto dl = ctx.Deadline()) {
        timeout = SoonerWait(timeout, PollTimeoutMs(*dl - base::Context::Clock::now()));
      }
      int ready = ::poll(fds, 2, timeout);
      if (ready > 0 && fds[1].revents != 0) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake, &n, sizeof n);
      }
      warnAtLimit();
      reportFrameWarnings();
      // EINTR, a deadline, a warning due or a wake-up: checked above
      if (ready <= 0 || fds[0].revents == 0) continue;
      if (ctx.Cancelled()) break;
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
        if (ctx.Cancelled()) break;
        log_->Error("accept", {{"err", ErrnoError("accept", "", err)}});
        backoff = backoff.count() == 0
                      ? std::chrono::milliseconds(kAcceptBackoffMin)
                      : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
        ctx.SleepFor(backoff);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      ServeConnection(ctx, fd);
    }
  }
  { Listener closing = std::move(listener); }
  endConnections();
  // Consent tasks run under ctx, which is cancelled: they end within moments.
  waitForTasks();
  // No connection is left to wake the loop.
  wake_ = -1;
  ::close(wake);
  return {};
}

void Handler::ServeConnection(const base::Context& ctx, int fd) {
  startConn(ctx, fd);
  warnAtLimit();
}

void Handler::startConn(const base::Context& ctx, int fd) {
  {
    std::unique_lock lock(connsMu_);
    if (open_ >= opts_.MaxConnections) {
      if (!makeRoomLocked()) {
        limitRefused_++;
        ::close(fd);
        return;
      }
      limitClosed_++;
    }
    open_++;
    // The threads of closed connections end at once; while many are still ending, the next
    // one waits for them, so that a flood cannot outrun them.
    connsCv_.wait_for(lock, kClosingWait,
                      [&] { return conns_.size() < opts_.MaxConnections + kMaxClosing; });
  }
  ConfigureDeviceSocket(fd);
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->device = PeerAddress(fd);
  std::weak_ptr<Conn> weak = c;
  c->send = [this, weak](const base::Json& msg) {
    if (auto conn = weak.lock()) sendControl(*conn, msg);
  };
  {
    std::lock_guard lock(connsMu_);
    c->accepted = ++activity_;
    conns_[c.get()] = c;
  }
  auto run = [this, ctx, c] {
    try {
      handleConn(ctx, c);
    } catch (...) {
      // handleConn logs its own failures; nothing may escape a connection's thread.
    }
    {
      std::lock_guard lock(c->writeMu);
      c->writeClosed = true;
    }
    {
      std::lock_guard lock(connsMu_);
      conns_.erase(c.get());
      if (!c->evicted) open_--;
      ::close(c->fd);
      connsCv_.notify_all();
    }
  };
  if (int err = StartDetached(run, kConnStackSize); err != 0) {
    log_->Error("accept", {{"err", ErrnoError("start connection", "", err)}});
    std::lock_guard lock(connsMu_);
    conns_.erase(c.get());
    open_--;
    ::close(fd);
  }
}

bool Handler::makeRoomLocked() {
  // Silent connections go first, the oldest first; then the one idle longest. A connection whose
  // first bytes wait unread in its socket has spoken: a device is not closed in the moment
  // between connecting and its thread reading its start frame.
  std::vector<Conn*> silent;
  Conn* idle = nullptr;
  for (const auto& [ptr, c] : conns_) {
    if (c->evicted || c->recording) continue;
    uint64_t last = c->lastFrame.load(std::memory_order_relaxed);
    if (last == 0) {
      silent.push_back(ptr);
    } else if (!idle || last < idle->lastFrame.load(std::memory_order_relaxed)) {
      idle = ptr;
    }
  }
  std::sort(silent.begin(), silent.end(),
            [](const Conn* a, const Conn* b) { return a->accepted < b->accepted; });
  auto waiting = [](const Conn* c) {
    int n = 0;
    return ::ioctl(c->fd, FIONREAD, &n) == 0 && n > 0;
  };
  auto quiet = std::find_if_not(silent.begin(), silent.end(), waiting);
  Conn* victim = idle;
  if (quiet != silent.end()) {
    victim = *quiet;
  } else if (!idle && !silent.empty()) {
    victim = silent[0];  // every silent one has bytes waiting, and none has spoken
  }
  if (!victim) return false;
  victim->evicted = true;
  ::shutdown(victim->fd, SHUT_RDWR);
  open_--;
  return true;
}

bool Handler::holdForRecording(Conn& c) {
  std::lock_guard lock(connsMu_);
  if (c.evicted) return false;
  c.recording = true;
  return true;
}

void Handler::releaseRecordingHold(Conn& c) {
  std::lock_guard lock(connsMu_);
  c.recording = false;
}

void Handler::warnAtLimit() {
  if (limitClosed_ == 0 && limitRefused_ == 0) return;
  auto now = clock_();
  if (limitWarnedAt_ && now - *limitWarnedAt_ < kLimitWarningInterval) return;
  log_->Warn(
      "device connection limit reached",
      {{"limit", opts_.MaxConnections}, {"closed", limitClosed_}, {"refused", limitRefused_}});
  limitClosed_ = limitRefused_ = 0;
  limitWarnedAt_ = now;
}

int Handler::limitWarningWaitMs() const {
  if ((limitClosed_ == 0 && limitRefused_ == 0) || !limitWarnedAt_) return -1;
  return PollTimeoutMs(*limitWarnedAt_ + kLimitWarningInterval - clock_());
}

bool Handler::admitWarning(FrameWarning& w) {
  auto v = w.lines.Take(clock_());
  if (v.report > 0) log_->Warn(w.msg, {{"suppressed", v.report}});
  if (int fd = wake_; v.counting && fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  return v.write;
}

void Handler::reportFrameWarnings() {
  for (FrameWarning* w : {&badControl_, &unknownFrame_}) {
    if (int64_t n = w->lines.TakeReport(clock_()); n > 0) {
      log_->Warn(w->msg, {{"suppressed", n}});
    }
  }
}

int Handler::frameWarningWaitMs() const {
  int wait = -1;
  for (const FrameWarning* w : {&badControl_, &unknownFrame_}) {
    if (auto due = w->lines.Due()) wait = SoonerWait(wait, PollTimeoutMs(*due - clock_()));
  }
  return wait;
}

void Handler::endConnections() {
  std::unique_lock lock(connsMu_);
  for (auto& [ptr, c] : conns_) {
    c->stopping = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
  connsCv_.wait(lock, [&] { return conns_.empty(); });
}

void Handler::handleConn(const base::Context& ctx, const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  log_->Info("device connected", {{"device", c.device}});
  try {
    Reader reader(c.fd);
    for (;;) {
      auto f = reader.Read(syncWaitMs(c));
      if (c.stopping || c.evicted) break;
      if (f) c.lastFrame.store(++activity_, std::memory_order_relaxed);
      if (!f && IsTimeout(f.error())) {
        // No audio came in time: the recording's unsynced bytes are synced once they fall due.
        if (auto s = c.wal->SyncIfDue(); !s) {
          log_->Error("wal sync", {{"session", c.session}, {"err", s.error()}});
          break;
        }
        continue;
      }
      if (!f) {
        if (!IsEOF(f.error()) && !ctx.Cancelled()) {
          log_->Warn("device read", {{"device", c.device}, {"err", f.error()}});
        }
        break;
      }
      if (!handleFrame(ctx, c, f->type, f->payload)) break;
    }
  } catch (const std::exception& e) {
    log_->Error("device connection", {{"device", c.device}, {"err", e.what()}});
  }
  try {
    finalizeOnDisconnect(c);
  } catch (const std::exception& e) {
    log_->Error("device connection", {{"device", c.device}, {"err", e.what()}});
  }
}

int Handler::syncWaitMs(const Conn& c) const {
  if (!c.wal) return -1;
  auto due = c.wal->SyncDue();
  if (!due) return -1;
  return PollTimeoutMs(*due - clock_());
}

bool Handler::handleFrame(const base::Context& ctx, Conn& c, uint8_t type,
                          std::span<const uint8_t> payload) {
  switch (type) {
    case FrameAudio:
      if (c.wal) {
        if (auto s = c.wal->Write(payload); !s) {
          log_->Error("wal write", {{"session", c.session}, {"err", s.error()}});
          return false;
        }
      } else if (c.attempt) {
        handleConsentAudio(ctx, c.attempt, payload, c.send, c.consentChecks);
      }
      return true;
    case FrameStart:
      if (c.wal) return true;
      // Held before the recording opens, so that the connection is not closed to make room
      // meanwhile; a connection closed for that already ends here.
      return holdForRecording(c) && startRecording(ctx, c);
    case FrameStop:
      if (c.wal) {
        endRecording(ctx, c, End::kStop);
        releaseRecordingHold(c);
      }
      return true;
    case FrameControl:
      handleControl(ctx, c, payload);
      return true;
    default:
      if (admitWarning(unknownFrame_)) log_->Warn(unknownFrame_.msg, {{"type", int(type)}});
      return true;
  }
}

bool Handler::startRecording(const base::Context& ctx, Conn& c) {
  std::vector<uint8_t> sample;
  if (c.attempt) {
    // Closed first, then read: a check that granted consent just before keeps its sample, and
    // one that decides later finds the attempt closed and sends nothing.
    c.attempt->finish();
    sample = c.attempt->patientSamplePCM();
    c.attempt.reset();
    notifyConsent("idle", "");
  }
  std::string id = store::NewID();
  audio::SessionFiles files((std::filesystem::path(opts_.SessionsDir) / id).string());
  // The new directory's entry is fsynced with it, so a recording never outlives its directory.
  base::Status made = files_.MkdirAll(files.Dir(), 0750);
  if (made) made = files_.SyncDir(base::ParentDir(files.Dir()));
  if (!made) {
    log_->Error("mkdir session", {{"err", made.error()}});
    return false;
  }
  savePatientConsentSample(files.Dir(), sample);
  std::string path = files.Recording();
  auto wal = audio::OpenWAL(path, opts_.FsyncBytes, opts_.FsyncMS, files_, clock_);
  if (!wal) {
    log_->Error("open wal", {{"err", wal.error()}});
    return false;
  }
  if (auto s = opts_.St->CreateSession(ctx, id, c.device, path); !s) {
    if (auto closed = wal->Close(); !closed) {
      log_->Error("wal close", {{"path", path}, {"err", closed.error()}});
    }
    log_->Error("create session", {{"err", s.error()}});
    return false;
  }
  c.wal = std::move(*wal);
  c.session = id;
  if (hooks_.Live.Start) hooks_.Live.Start(ctx, id, path);
  if (hooks_.OnRecording) hooks_.OnRecording(+1);
  log_->Info("recording started", {{"session", id}, {"device", c.device}});
  return true;
}

// The one end of a recording. A stop frame and the end of the connection both close the file,
// stop the live loop, report one recording less and finalize the session under ctx (at the end
// of a connection the caller passes a context of its own, so that it completes after shutdown
// began). At shutdown the file is only closed: the session stays "recording" for start-up
// recovery.
void Handler::endRecording(const base::Context& ctx, Conn& c, End how) {
  int64_t bytes = c.wal->Bytes();
  base::Status closed = c.wal->Close();
  if (!closed) log_->Error("wal close", {{"session", c.session}, {"err", closed.error()}});
  c.wal.reset();
  std::string session = std::exchange(c.session, {});
  if (how == End::kShutdown) {
    if (closed) {
      log_->Info("recording closed at shutdown", {{"session", session}, {"bytes", bytes}});
    }
    return;
  }
  if (hooks_.Live.Stop) hooks_.Live.Stop(session);
  if (hooks_.OnRecording) hooks_.OnRecording(-1);
  bool stopped = how == End::kStop;
  auto s = opts_.St->FinalizeAndEnqueue(ctx, session, bytes);
  if (!s) {
    log_->Error(stopped ? "finalize" : "finalize on disconnect",
                {{"session", session}, {"err", s.error()}});
  } else {
    log_->Info(stopped ? "recording stopped" : "finalized on disconnect",
               {{"session", session}, {"bytes", bytes}});
  }
}

void Handler::finalizeOnDisconnect(Conn& c) {
  if (c.wal) {
    endRecording(base::Context::Background(), c, c.stopping ? End::kShutdown : End::kDisconnect);
  }
  if (c.attempt && c.attempt->finish()) notifyConsent("idle", "");
  c.attempt.reset();
}

void Handler::handleControl(const base::Context& ctx, Conn& c, std::span<const uint8_t> payload) {
  std::string_view text = AsText(payload);
  std::string type;
  std::optional<base::Error> bad;
  auto j = base::Parse(text);
  if (!j) {
    bad = j.error();
  } else if (!j->is_object() && !j->is_null()) {
    bad = base::Error(
        base::Code::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into a control message", j->type_name()));
  } else if (j->is_object()) {
    auto it = j->find("type");
    if (it != j->end() && it->is_string()) {
      type = it->get<std::string>();
    } else if (it != j->end() && !it->is_null()) {
      bad = base::Error(
          base::Code::kInvalidArgument,
          fmt::format("json: cannot unmarshal {} into the control field type", it->type_name()));
    }
  }
  if (bad) {
    // Quoted in part: the payload may be 64 KiB, and the parser's error quotes what it read.
    if (admitWarning(badControl_)) {
      log_->Warn(badControl_.msg,
                 {{"device", c.device},
                  {"payload", base::CutRepaired(text, kQuotedControlBytes, "...")},
                  {"err", base::CutRepaired(bad->message(), kQuotedControlBytes, "...")}});
    }
    return;
  }

  if (type == "settings_get") {
    sendControl(c, settingsPayload());
  } else if (type == "consent_begin") {
    if (askConsentEnabled()) {
      // An attempt still open is finished first, so its checks send no further outcomes.
      if (c.attempt) c.attempt->finish();
      c.attempt = newConsentAttempt();
      notifyConsent("asking", "");
      warmConsentClassifier(ctx, c.consentWarming);
      sendControl(c, base::Json{{"type", "consent_ready"},
                                {"ask_consent", true},
                                {"prompt", std::string(consentPrompt)}});
    } else {
      sendControl(c, base::Json{{"type", "consent_skipped"}, {"ask_consent", false}});
    }
  } else if (type == "consent_cancel") {
    if (c.attempt) {
      c.attempt->finish();
      c.attempt.reset();
    }
    notifyConsent("idle", "");
    sendControl(c, base::Json{{"type", "consent_cancelled"}});
  } else {
    if (hooks_.OnControl) hooks_.OnControl(c.device, std::string(text));
    sendControl(c, settingsPayload());
  }
}

void Handler::sendControl(Conn& c, const base::Json& msg) {
  std::vector<uint8_t> frame = EncodeFrame(FrameControl, base::Dump(msg));
  std::lock_guard lock(c.writeMu);
  if (c.writeClosed) return;
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(c.fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_->Debug("control write",
                  {{"device", c.device}, {"err", ErrnoError("write", "", n < 0 ? errno : EIO)}});
      // Part of a frame went out: the device's stream is out of step and cannot recover.
      if (off > 0) ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    off += size_t(n);
  }
}

void Handler::savePatientConsentSample(const std::string& directory, std::span<const uint8_t> pcm) {
  if (pcm.empty()) return;
  std::string path = audio::SessionFiles(directory).ConsentSample();
  if (auto s = base::WriteFileSynced(files_, path, pcm, 0640); !s) {
    log_->Warn("save patient consent sample", {{"path", path}, {"err", s.error()}});
    return;
  }
  log_->Info("patient consent sample saved", {{"path", path}, {"bytes", pcm.size()}});
}

}  // namespace tolvex::ingest
