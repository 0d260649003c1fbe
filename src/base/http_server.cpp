// The HTTP server's event loop: it accepts connections, reads their requests, hands each whole
// request to the worker pool, and sends what an answer's client did not take at once.
#include "base/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/http_answer.h"
#include "base/http_pool.h"
#include "base/http_reader.h"
#include "base/http_text.h"

namespace tolvex::base {

namespace {

using Clock = std::chrono::steady_clock;
using http::Answer;
using http::RequestReader;
using http::SendSome;

constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 8u << 20;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kStreamWarnEvery = std::chrono::seconds(10);

// "ip:port" of a socket address, an IPv6 address in brackets.
std::string AddrText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  }
  return ":0";
}

}  // namespace

// One thread runs an event loop (Serve) that accepts connections and reads requests; it hands
// each complete request to the worker pool and takes the connection back when the answer has
// gone. A connection therefore holds a thread only while its handler runs.
class HttpServer::Impl {
 public:
  Impl(HttpHandler handler, Options options)
      : handler_(std::move(handler)),
        options_(options),
        pool_(options.max_threads, options.max_streams, options.worker_idle) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  }

  ~Impl() {
    Close();
    {
      std::unique_lock lock(mu_);
      serve_cv_.wait(lock, [&] { return !serving_; });
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
    }
    pool_.Shutdown();
    ::close(ep_);
    ::close(wake_);
  }

  Status Listen(std::string_view addr) {
    if (closed_) return Fail(Code::kClosed, "http: Server closed");
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Failf(Code::kInvalidArgument, "listen tcp {}: missing port in address", addr);
    }
    std::string host(addr.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) host = "0.0.0.0";
    std::string port_text(addr.substr(colon + 1));
    int port = -1;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      return Failf(Code::kInvalidArgument, "listen tcp {}: invalid port", addr);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
      return Failf(Code::kIO, "listen tcp {}: {}", addr, gai_strerror(rc));
    }
    int fd = -1, err = 0;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the port silently.
      int yes = 1, no = 0;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      // A full backlog would make a burst of clients (a browser opening its streams) retry
      // after a second.
      if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(found);
    if (fd < 0) return Failf(Code::kIO, "listen tcp {}: {}", addr, ErrnoText(err));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    std::lock_guard lock(mu_);
    if (closed_ || listen_fd_ >= 0) {
      ::close(fd);
      return closed_ ? Fail(Code::kClosed, "http: Server closed")
                     : Fail(Code::kInvalidArgument, "http: already listening");
    }
    listen_fd_ = fd;
    return {};
  }

  int Port() const { return port_; }

  Status Serve() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Code::kClosed, "http: Server closed");
      if (listen_fd_ < 0) return Fail(Code::kInvalidArgument, "http: Serve before Listen");
      if (serving_) return Fail(Code::kInvalidArgument, "http: already serving");
      serving_ = true;
    }
    Status result = Loop();
    if (!result) Close();  // accepting failed: nothing more is served
    // Every connection is cut; handlers see their contexts stopped and their writes fail.
    for (const auto& [fd, c] : conns_) ::shutdown(fd, SHUT_RDWR);
    pool_.Shutdown();
    for (const auto& [fd, c] : conns_) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
    }
    conns_.clear();
    connections_ = 0;
    answer_bytes_ = 0;
    file_answers_ = 0;
    graveyard_.clear();
    timers_.clear();
    {
      std::lock_guard lock(ret_mu_);
      returned_.clear();
    }
    {
      std::lock_guard lock(mu_);
      epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      ::close(listen_fd_);
      listen_fd_ = -1;
      serving_ = false;
    }
    serve_cv_.notify_all();
    if (result) return Fail(Code::kClosed, "http: Server closed");
    return result;
  }

  Stats stats() const {
    return {connections_.load(std::memory_order_relaxed),
            answer_bytes_.load(std::memory_order_relaxed),
            file_answers_.load(std::memory_order_relaxed)};
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    root_.Cancel();
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    Wake();
  }

 private:
  // A client connection; owned and touched by the loop only, except that the worker that
  // answers one of its requests writes to its socket.
  struct Conn {
    Conn(int fd, std::string remote, size_t max_head, size_t max_body)
        : fd(fd), remote(std::move(remote)), reader(max_head, max_body) {}
    enum class Phase {
      kIdle,     // kept alive, waiting for the next request
      kReading,  // a request has begun to arrive
      kWorking,  // a worker handles the request
      kWriting,  // the rest of an answer that the socket did not take at once is sent
      kLinger,   // the answer has gone: what the client still sends is read and dropped
    };
    const int fd;
    const std::string remote;  // "ip:port"
    Phase phase = Phase::kReading;
    std::string in;  // received and not yet parsed
    RequestReader reader;
    bool continue_sent = false;
    Clock::time_point deadline = Clock::time_point::max();
    std::optional<Context> ctx;  // of the request a worker handles
    std::string out;             // the rest of an answer
    size_t out_pos = 0;
    std::unique_ptr<http::FileBody> file;  // the rest of a file answer, after out
    bool close_after_out = false;
    size_t counted_bytes = 0;  // of out and file, in the server's figures
    size_t drained = 0;        // while lingering
    bool gone = false;         // closed; freed after the current turn of the loop
  };

  // The loop: until Close, or an error (returned) when accepting fails.
  Status Loop() {
    epoll_event listen_ev{};
    listen_ev.events = EPOLLIN;
    listen_ev.data.ptr = &listen_fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &listen_ev);
    std::array<epoll_event, 128> evs;
    while (!closed_) {
      int n = epoll_wait(ep_, evs.data(), int(evs.size()), Timeout());
      if (n < 0 && errno != EINTR) return Failf(Code::kIO, "http: wait: {}", ErrnoText(errno));
      now_ = Clock::now();
      for (int i = 0; i < n; i++) {
        void* p = evs[i].data.ptr;
        if (p == &wake_) {
          uint64_t count;
          (void)!read(wake_, &count, sizeof count);
        } else if (p == &listen_fd_) {
          if (Status st = Accept(); !st) return st;
        } else if (auto* c = static_cast<Conn*>(p); !c->gone) {
          OnEvent(c, evs[i].events);
        }
      }
      TakeReturned();
      Expire();
      warn_due_ = WarnRefusedStreams();
      if (accept_paused_ && now_ >= accept_resume_) {
        accept_paused_ = false;
        epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &listen_ev);
      }
      graveyard_.clear();
    }
    return {};
  }

  // Milliseconds until the loop has something to do without an event, or -1.
  int Timeout() const {
    auto next = Clock::time_point::max();
    if (!timers_.empty()) next = timers_.begin()->first;
    if (accept_paused_) next = std::min(next, accept_resume_);
    next = std::min(next, warn_due_);
    if (next == Clock::time_point::max()) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int(std::clamp<int64_t>(ms, 0, 1 << 30));
  }

  Status Accept() {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd =
          accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: the waiting connections stay queued until some
          // close (a deadline frees one soon).
          accept_paused_ = true;
          accept_resume_ = now_ + kAcceptPause;
          epoll_event ev{};
          ev.data.ptr = &listen_fd_;
          epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &ev);
          return {};
        }
        if (closed_) return {};
        return Failf(Code::kIO, "http: accept failed: {}", ErrnoText(err));
      }
      // Answers and stream pieces leave at once instead of waiting for the client's
      // delayed acknowledgement of the previous write.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>(fd, AddrText(ss), options_.max_header_bytes,
                                      options_.max_body_bytes);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      SetDeadline(c.get(), options_.request_timeout);
      conns_.emplace(fd, std::move(c));
      connections_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void OnEvent(Conn* c, uint32_t events) {
    switch (c->phase) {
      case Conn::Phase::kWorking:
        // The client hung up while its request is handled.
        if (c->ctx) c->ctx->Cancel();
        return;
      case Conn::Phase::kWriting: {
        ssize_t n = SendSome(c->fd, std::string_view(c->out).substr(c->out_pos));
        if (n >= 0) {
          c->out_pos += size_t(n);
          if (c->out_pos == c->out.size() && c->file != nullptr) {
            ssize_t m = c->file->SendSome(c->fd);
            n = m < 0 ? m : n + m;
          }
        }
        if (n < 0) return Drop(c);
        bool done = c->out_pos == c->out.size() && (c->file == nullptr || c->file->left() == 0);
        if (!done) {
          // The write stall is counted from the last progress.
          if (n > 0) SetDeadline(c, options_.write_stall);
          return Account(c);
        }
        ReleaseAnswer(c);
        return AnswerSent(c, c->close_after_out);
      }
      case Conn::Phase::kLinger:
        for (;;) {
          ssize_t n = recv(c->fd, buf_.data(), buf_.size(), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          if (n <= 0 || (c->drained += size_t(n)) > kLingerBytes) return Drop(c);
        }
      case Conn::Phase::kIdle:
      case Conn::Phase::kReading:
        for (;;) {
          ssize_t n = recv(c->fd, buf_.data(), buf_.size(), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          if (n <= 0) return Drop(c);  // gone before a whole request
          if (c->phase == Conn::Phase::kIdle) {
            c->phase = Conn::Phase::kReading;
            SetDeadline(c, options_.request_timeout);
          }
          c->in.append(buf_.data(), size_t(n));
          if (Advance(c) || size_t(n) < buf_.size()) return;
        }
    }
  }

  // Parses what the connection has received. True when it has left the reading phase (its
  // request went to a worker, or it was refused).
  bool Advance(Conn* c) {
    switch (c->reader.Parse(c->in)) {
      case RequestReader::State::kMore:
        if (c->reader.expects_continue() && !c->continue_sent) {
          c->continue_sent = true;
          if (!SendNow(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
            Drop(c);
            return true;
          }
        }
        return false;
      case RequestReader::State::kFailed:
        Refuse(c, c->reader.status(), c->reader.text());
        return true;
      case RequestReader::State::kDone:
        Dispatch(c);
        return true;
    }
    return false;
  }

  // Hands the connection's complete request to a worker.
  void Dispatch(Conn* c) {
    RequestReader& r = c->reader;
    HttpServerRequest req;
    req.method = std::move(r.method);
    req.target = std::move(r.target);
    req.version = std::move(r.version);
    std::string_view target = req.target;
    size_t q = target.find('?');
    req.path = http::PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req.query = ParseQuery(target.substr(q + 1));
    req.remote_addr = c->remote;
    req.headers = std::move(r.headers);
    req.body = std::move(r.body);
    req.ctx = root_.WithCancel();
    bool close = r.close(), keep_alive_1_0 = r.keep_alive_1_0();
    r.Reset();
    c->continue_sent = false;
    c->ctx = req.ctx;
    c->phase = Conn::Phase::kWorking;
    SetDeadline(c, std::chrono::milliseconds(0));
    // While the handler runs, the loop only watches for the client hanging up.
    Arm(c, EPOLLRDHUP | EPOLLONESHOT);
    pool_.Submit([this, c, fd = c->fd, close, keep_alive_1_0, req = std::move(req)]() mutable {
      Handle(c, fd, req, close, keep_alive_1_0);
    });
  }

  // Runs on a worker: the handler, then the answer; then gives the connection back.
  void Handle(Conn* c, int fd, HttpServerRequest& req, bool close, bool keep_alive_1_0) {
    Answer answer(fd, req, options_.write_stall, [this] { return StartStream(); });
    HttpResponseWriter w(&answer, req.method == "HEAD");
    try {
      handler_(req, w);
    } catch (const std::exception& e) {
      HandlerFailed(req, w, answer, e.what());
    } catch (...) {
      HandlerFailed(req, w, answer, "unknown exception");
    }
    req.ctx.Cancel();
    if (close) answer.set_close();
    http::Rest rest;
    if (w.streaming()) {
      w.Flush();
      answer.EndStream();
    } else {
      rest = answer.SendWhole(w, req.method == "HEAD", keep_alive_1_0);
    }
    {
      std::lock_guard lock(ret_mu_);
      returned_.push_back({c, answer.close(), std::move(rest)});
    }
    Wake();
  }

  // Admits the calling handler's answer as a stream, or counts one refused for the warning.
  bool StartStream() {
    if (pool_.Detach()) return true;
    streams_refused_.fetch_add(1, std::memory_order_relaxed);
    Wake();  // the loop warns now, or when the interval since the last warning has passed
    return false;
  }

  // Warns of the streams refused since the last warning, at most every kStreamWarnEvery;
  // returns when the next warning may be due (max when none is pending).
  Clock::time_point WarnRefusedStreams() {
    if (streams_refused_.load(std::memory_order_relaxed) == 0) return Clock::time_point::max();
    if (stream_warned_ && now_ < *stream_warned_ + kStreamWarnEvery) {
      return *stream_warned_ + kStreamWarnEvery;
    }
    size_t refused = streams_refused_.exchange(0, std::memory_order_relaxed);
    if (options_.log != nullptr) {
      options_.log->Warn("event stream limit reached",
                         {{"limit", options_.max_streams}, {"refused", refused}});
    }
    stream_warned_ = now_;
    return Clock::time_point::max();
  }

  void HandlerFailed(const HttpServerRequest& req, HttpResponseWriter& w, Answer& answer,
                     std::string_view what) {
    if (options_.log != nullptr) {
      options_.log->Error("http handler failed",
                          {{"method", req.method}, {"path", req.path}, {"err", what}});
    }
    if (w.streaming()) {
      answer.set_close();
      return;
    }
    w.Reset();
    HttpError(w, 500, "internal server error");
  }

  // Connections back from the workers: the rest of an answer to send, or the answer has gone.
  void TakeReturned() {
    std::vector<Returned> back;
    {
      std::lock_guard lock(ret_mu_);
      back.swap(returned_);
    }
    for (Returned& r : back) {
      Conn* c = r.conn;
      c->ctx.reset();
      if (r.rest.empty()) {
        AnswerSent(c, r.close);
        continue;
      }
      c->out = std::move(r.rest.bytes);
      c->out_pos = 0;
      c->file = std::move(r.rest.file);
      if (c->file != nullptr) file_answers_.fetch_add(1, std::memory_order_relaxed);
      c->close_after_out = r.close;
      Account(c);
      c->phase = Conn::Phase::kWriting;
      SetDeadline(c, options_.write_stall);
      Arm(c, EPOLLOUT);
    }
  }

  // Keeps the connection for its next request, or closes it.
  void AnswerSent(Conn* c, bool close) {
    if (close) return Linger(c);
    c->phase = Conn::Phase::kIdle;
    SetDeadline(c, options_.idle_timeout);
    Arm(c, EPOLLIN);
    if (!c->in.empty()) {  // the next request came with the last one
      c->phase = Conn::Phase::kReading;
      SetDeadline(c, options_.request_timeout);
      Advance(c);
    }
  }

  // Closes the connections whose time is up: a request not received whole in time, a
  // kept-alive connection idle for too long, an answer the client took no byte of for the
  // write stall, the end of lingering.
  void Expire() {
    while (!timers_.empty() && timers_.begin()->first <= now_) Drop(timers_.begin()->second);
  }

  // Answers a request that cannot be served, then closes the connection.
  void Refuse(Conn* c, int status, std::string_view text) {
    std::string out = http::StatusAndHeaders(status, {}, false) + "Connection: close\r\n";
    if (!text.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += fmt::format("Content-Length: {}\r\n\r\n{}", text.size(), text);
    if (!SendNow(c, out)) return Drop(c);
    Linger(c);
  }

  // Closes the connection for sending and reads what the client still sends, briefly, so that
  // closing it with unread input does not reset the connection before the client has read the
  // answer.
  void Linger(Conn* c) {
    ::shutdown(c->fd, SHUT_WR);
    c->phase = Conn::Phase::kLinger;
    c->in.clear();
    c->in.shrink_to_fit();
    c->reader.Reset();
    SetDeadline(c, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    Arm(c, EPOLLIN);
  }

  // Sends a short answer from the loop; false when it did not go whole at once.
  bool SendNow(Conn* c, std::string_view data) {
    return SendSome(c->fd, data) == ssize_t(data.size());
  }

  void Drop(Conn* c) {
    ReleaseAnswer(c);
    SetDeadline(c, std::chrono::milliseconds(0));
    c->gone = true;
    auto it = conns_.find(c->fd);
    graveyard_.push_back(std::move(it->second));
    conns_.erase(it);
    connections_.fetch_sub(1, std::memory_order_relaxed);
    // A child process being started shares the socket until it runs its program; closing
    // alone would then neither end the connection nor take it out of the loop's set, whose
    // events would name a freed connection.
    ::shutdown(c->fd, SHUT_RDWR);
    epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
  }

  // Counts the memory the connection holds of an answer in the server's figures (stats()).
  void Account(Conn* c) {
    size_t bytes = c->out.capacity() + (c->file != nullptr ? c->file->held() : 0);
    answer_bytes_.fetch_add(bytes - c->counted_bytes, std::memory_order_relaxed);
    c->counted_bytes = bytes;
  }

  // Frees what is left of the connection's answer, and takes it out of the figures.
  void ReleaseAnswer(Conn* c) {
    c->out.clear();
    c->out.shrink_to_fit();
    c->out_pos = 0;
    if (c->file != nullptr) file_answers_.fetch_sub(1, std::memory_order_relaxed);
    c->file.reset();
    answer_bytes_.fetch_sub(c->counted_bytes, std::memory_order_relaxed);
    c->counted_bytes = 0;
  }

  void Arm(Conn* c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
  }

  // Sets the connection's deadline d from now; zero or less: none.
  void SetDeadline(Conn* c, std::chrono::milliseconds d) {
    if (c->deadline != Clock::time_point::max()) timers_.erase({c->deadline, c});
    c->deadline = d.count() > 0 ? now_ + d : Clock::time_point::max();
    if (c->deadline != Clock::time_point::max()) timers_.emplace(c->deadline, c);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  HttpHandler handler_;
  const Options options_;
  Context root_ = Context::Background().WithCancel();
  http::WorkerPool pool_;
  int ep_ = -1;
  int wake_ = -1;
  std::atomic<int> port_ = 0;

  std::mutex mu_;  // guards listen_fd_ against Close, and serving_
  std::condition_variable serve_cv_;
  int listen_fd_ = -1;
  bool serving_ = false;
  std::atomic<bool> closed_ = false;

  // A connection given back by a worker.
  struct Returned {
    Conn* conn;
    bool close;        // after the answer
    http::Rest rest;   // of the answer, still to send
  };
  std::mutex ret_mu_;
  std::vector<Returned> returned_;

  // Streams refused since the last warning of the stream limit: counted by the workers,
  // reported by the loop, which alone keeps the time of its last warning.
  std::atomic<size_t> streams_refused_ = 0;
  std::optional<Clock::time_point> stream_warned_;

  // The figures of stats(): written by the loop only.
  std::atomic<size_t> connections_ = 0, answer_bytes_ = 0, file_answers_ = 0;

  // The loop's own.
  Clock::time_point now_ = Clock::now();
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;  // by descriptor
  std::vector<std::unique_ptr<Conn>> graveyard_;
  std::set<std::pair<Clock::time_point, Conn*>> timers_;
  std::array<char, 65536> buf_;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  Clock::time_point warn_due_ = Clock::time_point::max();  // of the next stream warning
};

HttpServer::HttpServer(HttpHandler handler) : HttpServer(std::move(handler), Options{}) {}
HttpServer::HttpServer(HttpHandler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}
HttpServer::~HttpServer() = default;

Status HttpServer::Listen(std::string_view addr) { return impl_->Listen(addr); }
int HttpServer::Port() const { return impl_->Port(); }
Status HttpServer::Serve() { return impl_->Serve(); }
Status HttpServer::ListenAndServe(std::string_view addr) {
  TOLVEX_TRY(Listen(addr));
  return Serve();
}
void HttpServer::Close() { impl_->Close(); }
HttpServer::Stats HttpServer::stats() const { return impl_->stats(); }

}  // namespace tolvex::base
