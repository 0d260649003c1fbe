#include "base/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tolvex::base {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// ---- request ----

std::string HttpServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpServerRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string HttpServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

bool HttpServerRequest::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return true;
  }
  return false;
}

std::string_view HttpServerRequest::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// ---- response writer ----

// The connection under a writer: sends the head and the pieces of a streamed answer.
class HttpResponseWriter::Sink {
 public:
  virtual ~Sink() = default;
  virtual bool SendHead(int status, const HttpHeaders& headers, bool head) = 0;
  virtual bool SendPiece(std::string_view data) = 0;
};

void HttpResponseWriter::SetHeader(std::string_view name, std::string value) {
  DelHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void HttpResponseWriter::AddHeader(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void HttpResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string HttpResponseWriter::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void HttpResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool HttpResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  if (failed_) return false;
  body_.append(data);
  return true;
}

bool HttpResponseWriter::Flush() {
  WriteHeader(200);
  if (failed_) return false;
  if (sink_ == nullptr) return true;
  if (!streaming_) {
    streaming_ = true;
    if (!sink_->SendHead(status_, headers_, head_)) failed_ = true;
  }
  if (!failed_ && !body_.empty() && !head_ && !sink_->SendPiece(body_)) failed_ = true;
  body_.clear();
  return !failed_;
}

void HttpResponseWriter::Reset() {
  if (streaming_) return;
  status_ = 0;
  headers_.clear();
  body_.clear();
}

void HttpError(HttpResponseWriter& w, int status, std::string_view message) {
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void HttpNotFound(HttpResponseWriter& w) { HttpError(w, 404, "404 page not found"); }

void HttpRedirect(HttpResponseWriter& w, std::string_view location, int status) {
  w.SetHeader("Location", std::string(location));
  w.WriteHeader(status);
}

// ---- router ----

void Router::Handle(std::string pattern, HttpHandler handler) {
  auto& table = pattern.ends_with('/') ? subtree_ : exact_;
  table[std::move(pattern)] = std::move(handler);
}

void Router::ServeHTTP(const HttpServerRequest& req, HttpResponseWriter& w) const {
  const std::string& path = req.path;
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(req, w);
    return;
  }
  if (!path.ends_with('/') && subtree_.contains(path + "/")) {
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    std::string location = std::string(raw.empty() ? std::string_view(path) : raw) + "/";
    if (!req.RawQuery().empty()) location += "?" + std::string(req.RawQuery());
    HttpRedirect(w, location, 301);
    return;
  }
  const HttpHandler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : subtree_) {
    if (pattern.size() > best_len && path.starts_with(pattern)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best != nullptr) {
    (*best)(req, w);
    return;
  }
  HttpNotFound(w);
}

HttpHandler Router::Handler() const {
  return [this](const HttpServerRequest& req, HttpResponseWriter& w) { ServeHTTP(req, w); };
}

// ---- server ----

namespace {

// Runs every connection on a thread of its own: an idle thread when there is one, a new one
// otherwise (up to max), so long-lived streams never hold up other requests.
class ElasticQueue : public httplib::TaskQueue {
 public:
  explicit ElasticQueue(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // No thread to be had now (memory or process limits). The exception would end the
        // accept loop and the process; instead the connection waits for a busy thread to come
        // free or for the next connection's attempt to start one.
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      idle_--;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;  // only touched under mu_, joined at shutdown
  size_t idle_ = 0;
  bool shutdown_ = false;
};

// Cancels the context of a request whose client hangs up while its handler runs.
class HangupWatch {
 public:
  HangupWatch() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }

  ~HangupWatch() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(ep_);
    close(wake_);
  }

  uint64_t Add(int fd, const Context& ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, ctx);
    return id;
  }

  void Remove(uint64_t id, int fd) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    watched_.erase(id);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void Loop() {
    epoll_event evs[32];
    for (;;) {
      int n = epoll_wait(ep_, evs, 32, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; i++) {
        if (evs[i].data.u64 == 0) return;
        std::lock_guard lock(mu_);
        auto it = watched_.find(evs[i].data.u64);
        if (it == watched_.end()) continue;
        it->second.Cancel();
        watched_.erase(it);
      }
    }
  }

  int ep_ = -1, wake_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, Context> watched_;
  uint64_t next_ = 1;
  std::thread thread_;
};

// One client connection: the byte stream httplib parses requests from, and the sink that
// streamed answers are written to.
class Conn : public httplib::Stream, public HttpResponseWriter::Sink {
 public:
  Conn(int fd, size_t max_head, std::chrono::milliseconds write_stall)
      : fd_(fd), max_head_(max_head), write_stall_(write_stall) {
    Describe(getpeername, remote_ip_, remote_port_);
    Describe(getsockname, local_ip_, local_port_);
  }

  int fd() const { return fd_; }
  std::string RemoteAddr() const {
    return remote_ip_.find(':') != std::string::npos
               ? fmt::format("[{}]:{}", remote_ip_, remote_port_)
               : fmt::format("{}:{}", remote_ip_, remote_port_);
  }

  // Called before each request: its head is counted against the cap, writes go out.
  void BeginRequest() {
    in_head_ = true;
    head_bytes_ = 0;
    discard_ = false;
    chunked_ = false;
  }
  void EndHead() { in_head_ = false; }

  // The connection is not used for another request; linger lets the client read an answer
  // that was sent while it was still sending a body.
  bool close_after = false;
  bool linger = false;
  std::string version;  // of the current request
  // The context of the request being handled; stopped when a write fails.
  const Context* request_ctx = nullptr;

  // httplib::Stream
  bool is_readable() const override { return true; }
  bool is_writable() const override { return !failed_; }
  ssize_t read(char* ptr, size_t size) override {
    if (beg_ == end_) {
      ssize_t n;
      do {
        n = recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      beg_ = 0;
      end_ = size_t(n);
    }
    size_t k = std::min(size, end_ - beg_);
    if (in_head_) {
      head_bytes_ += k;
      if (head_bytes_ > max_head_) {
        close_after = true;
        return -1;
      }
    }
    std::memcpy(ptr, buf_ + beg_, k);
    beg_ += k;
    return ssize_t(k);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (discard_) return ssize_t(size);
    return SendAll(std::string_view(ptr, size)) ? ssize_t(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  // Reads exactly n bytes into out.
  bool ReadFull(std::string& out, size_t n) {
    size_t have = out.size();
    out.resize(have + n);
    while (n > 0) {
      ssize_t k = read(out.data() + have, n);
      if (k <= 0) return false;
      have += size_t(k);
      n -= size_t(k);
    }
    return true;
  }
  // Reads one line ending in "\n" (the ending and a "\r" before it are dropped).
  bool ReadLine(std::string& line, size_t max) {
    line.clear();
    char c;
    while (line.size() <= max) {
      if (read(&c, 1) != 1) return false;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
    }
    return false;
  }

  // HttpResponseWriter::Sink
  bool SendHead(int status, const HttpHeaders& headers, bool head) override {
    bool has_body = status >= 200 && status != 204 && status != 304;
    chunked_ = !head && has_body && version == "HTTP/1.1";
    bool closing = !head && has_body && !chunked_;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          (closing && EqualFold(k, "Connection")) || HasCRLF(k) || HasCRLF(v)) {
        continue;
      }
      out += k + ": " + v + "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closing) {
      out += "Connection: close\r\n";
      close_after = true;
    }
    out += "\r\n";
    return SendAll(out);
  }
  bool SendPiece(std::string_view data) override {
    if (!chunked_) return SendAll(data);
    return SendAll(fmt::format("{:x}\r\n", data.size())) && SendAll(data) && SendAll("\r\n");
  }
  // Ends a streamed answer; what httplib then writes for the request is dropped.
  void EndStream() {
    if (chunked_ && !SendAll("0\r\n\r\n")) close_after = true;
    if (failed_) close_after = true;
    discard_ = true;
  }

 private:
  // Sends all of data. Fails when the socket fails or accepts no byte for write_stall_; then
  // the connection is done and the request's context stops, as if the client had left.
  bool SendAll(std::string_view data) {
    if (failed_) return false;
    auto progress = std::chrono::steady_clock::now();
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(size_t(n));
        progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int wait_ms = -1;
        if (write_stall_.count() > 0) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(
              progress + write_stall_ - std::chrono::steady_clock::now());
          if (left.count() <= 0) return Failed();
          wait_ms = int(std::min<int64_t>(left.count(), 1 << 30));
        }
        // Wakes when there is room, when the peer fails, or when Close shuts the socket.
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, wait_ms);
        continue;
      }
      return Failed();
    }
    return true;
  }
  bool Failed() {
    failed_ = true;
    if (request_ctx != nullptr) request_ctx->Cancel();
    return false;
  }

  template <typename F>
  void Describe(F get, std::string& ip, int& port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (get(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const size_t max_head_;
  const std::chrono::milliseconds write_stall_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
  char buf_[8192];
  size_t beg_ = 0, end_ = 0;
  bool in_head_ = false;
  size_t head_bytes_ = 0;
  bool discard_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

thread_local Conn* tl_conn = nullptr;

// Reads and drops what a client still sends after the answer, briefly, so that closing the
// socket with unread input does not reset the connection before the client read the answer.
void Linger(int fd) {
  shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[16384];
  size_t drained = 0;
  while (drained < (8u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += size_t(n);
  }
}

}  // namespace

class HttpServer::Impl {
 public:
  // httplib's server with our connection loop in place of its own.
  class Transport : public httplib::Server {
   public:
    explicit Transport(Impl* owner) : owner_(owner) {}
    bool Process(Conn& conn, bool& connection_closed,
                 const std::function<void(httplib::Request&)>& setup) {
      return process_request(conn, false, connection_closed, setup);
    }
    int ListenFd() const { return svr_sock_; }
    void CloseListener() {
      socket_t s = svr_sock_.exchange(INVALID_SOCKET);
      if (s != INVALID_SOCKET) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
      }
    }

   private:
    bool process_and_close_socket(socket_t sock) override {
      owner_->ServeConnection(sock);
      return true;
    }
    Impl* owner_;
  };

  Impl(HttpHandler handler, Options options)
      : handler_(std::move(handler)), options_(options), transport_(this) {
    transport_.new_task_queue = [max = options_.max_threads] { return new ElasticQueue(max); };
    transport_.set_read_timeout(0, 0);
    transport_.set_write_timeout(0, 0);
    // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let a second server
    // bind the same port silently.
    transport_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A client that announces a body over the cap is refused before it sends it.
    transport_.set_expect_100_continue_handler(
        [max = options_.max_body_bytes](const httplib::Request& req, httplib::Response& res) {
          if (req.get_header_value<uint64_t>("Content-Length") <= max) return 100;
          tl_conn->close_after = true;
          res.status = 413;
          res.set_content("request body too large\n", "text/plain; charset=utf-8");
          return 413;
        });
    // Our handlers catch their own exceptions; this covers the frame around them.
    transport_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("internal server error\n", "text/plain; charset=utf-8");
        });
    transport_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return OnRequest(req, res);
    });
  }

  ~Impl() {
    Close();
    std::unique_lock lock(mu_);
    serve_cv_.wait(lock, [&] { return !serving_; });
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
    std::string_view port_text = addr.substr(colon + 1);
    int port = -1;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      return Failf(Code::kInvalidArgument, "listen tcp {}: invalid port", addr);
    }
    errno = 0;
    if (!transport_.bind_to_port(host, port)) {
      int err = errno;
      return Failf(Code::kIO, "listen tcp {}: {}", addr,
                   err != 0 ? ErrnoText(err) : std::string("cannot listen"));
    }
    // httplib listens with a backlog of 5; a burst of clients (a browser opening its streams)
    // would see dropped connection attempts and retry after a second.
    ::listen(transport_.ListenFd(), SOMAXCONN);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(transport_.ListenFd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    return {};
  }

  int Port() const { return port_; }

  Status Serve() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Code::kClosed, "http: Server closed");
      if (port_ == 0) return Fail(Code::kInvalidArgument, "http: Serve before Listen");
      serving_ = true;
    }
    bool ok = transport_.listen_after_bind();
    {
      std::lock_guard lock(mu_);
      serving_ = false;
    }
    serve_cv_.notify_all();
    if (!ok && !closed_) return Fail(Code::kIO, "http: accept failed");
    return Fail(Code::kClosed, "http: Server closed");
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    root_.Cancel();
    transport_.CloseListener();
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void ServeConnection(int fd) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        ::close(fd);
        return;
      }
      conns_.insert(fd);
    }
    // An answer leaves in two writes (head, then body); without this the body waits for
    // the client's delayed acknowledgement of the head (about 40 ms).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn conn(fd, options_.max_header_bytes, options_.write_stall);
    tl_conn = &conn;
    auto setup = [&conn](httplib::Request& req) {
      conn.EndHead();
      conn.version = req.version;
      // Answers are sent as written: no compression, no byte ranges.
      req.headers.erase("Accept-Encoding");
      req.ranges.clear();
    };
    for (;;) {
      conn.BeginRequest();
      bool connection_closed = false;
      bool ok = transport_.Process(conn, connection_closed, setup);
      if (!ok || connection_closed || conn.close_after || closed_) break;
    }
    tl_conn = nullptr;
    if (conn.linger && !closed_) Linger(fd);
    std::lock_guard lock(mu_);
    conns_.erase(fd);
    ::close(fd);
  }

  // Reads the request body into out. On failure sets the answer's status (400 or 413).
  bool ReadBody(Conn& conn, const httplib::Request& req, std::string& out, int& status) {
    const size_t cap = options_.max_body_bytes;
    std::string te = req.get_header_value("Transfer-Encoding");
    if (!te.empty()) {
      if (!EqualFold(te, "chunked")) {
        status = 400;
        return false;
      }
      std::string line;
      for (;;) {
        if (!conn.ReadLine(line, 4096)) {
          status = 400;
          return false;
        }
        std::string_view hex = std::string_view(line).substr(0, line.find(';'));
        while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
        if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) {
          status = 400;
          return false;
        }
        if (n == 0) break;
        if (n > cap - out.size()) {
          status = 413;
          return false;
        }
        if (!conn.ReadFull(out, size_t(n)) || !conn.ReadLine(line, 16) || !line.empty()) {
          status = 400;
          return false;
        }
      }
      do {  // trailer fields, up to the empty line
        if (!conn.ReadLine(line, 8192)) {
          status = 400;
          return false;
        }
      } while (!line.empty());
      return true;
    }
    if (!req.has_header("Content-Length")) return true;
    std::string cl = req.get_header_value("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (cl.empty() || ec != std::errc() || end != cl.data() + cl.size()) {
      status = 400;
      return false;
    }
    if (n > cap) {
      status = 413;
      return false;
    }
    if (!conn.ReadFull(out, size_t(n))) {
      status = 400;
      return false;
    }
    return true;
  }

  httplib::Server::HandlerResponse OnRequest(const httplib::Request& hreq,
                                             httplib::Response& hres) {
    Conn& conn = *tl_conn;
    HttpServerRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    req.version = hreq.version;
    req.remote_addr = conn.RemoteAddr();
    for (const auto& [k, v] : hreq.headers) {
      // httplib adds these four for its own handlers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    if (auto raw = req.RawQuery(); !raw.empty()) {
      size_t pos = 0;
      while (pos <= raw.size()) {
        size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view pair = raw.substr(pos, amp - pos);
        if (!pair.empty()) {
          size_t eq = pair.find('=');
          std::string k(pair.substr(0, eq));
          std::string v(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
          req.query.emplace_back(httplib::detail::decode_url(k, true),
                                 httplib::detail::decode_url(v, true));
        }
        pos = amp + 1;
      }
    }

    int fail_status = 0;
    if (!ReadBody(conn, hreq, req.body, fail_status)) {
      conn.close_after = true;
      conn.linger = true;
      hres.status = fail_status;
      hres.set_header("Connection", "close");
      hres.set_content(fail_status == 413 ? "request body too large\n" : "bad request body\n",
                       "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }

    req.ctx = root_.WithCancel();
    uint64_t watch = hangups_.Add(conn.fd(), req.ctx);
    conn.request_ctx = &req.ctx;
    HttpResponseWriter w(&conn, req.method == "HEAD");
    try {
      handler_(req, w);
    } catch (const std::exception& e) {
      HandlerFailed(req, w, e.what());
    } catch (...) {
      HandlerFailed(req, w, "unknown exception");
    }
    hangups_.Remove(watch, conn.fd());
    conn.request_ctx = nullptr;
    req.ctx.Cancel();

    if (w.streaming()) {
      w.Flush();
      conn.EndStream();
      return httplib::Server::HandlerResponse::Handled;
    }
    hres.status = w.status() != 0 ? w.status() : 200;
    for (const auto& [k, v] : w.headers()) {
      if (!EqualFold(k, "Content-Length")) hres.set_header(k, v);
    }
    hres.body = w.body();
    return httplib::Server::HandlerResponse::Handled;
  }

  void HandlerFailed(const HttpServerRequest& req, HttpResponseWriter& w, std::string_view what) {
    if (options_.log != nullptr) {
      options_.log->Error("http handler failed",
                          {{"method", req.method}, {"path", req.path}, {"err", what}});
    }
    if (w.streaming()) {
      tl_conn->close_after = true;
      return;
    }
    w.Reset();
    HttpError(w, 500, "internal server error");
  }

  HttpHandler handler_;
  Options options_;
  Context root_ = Context::Background().WithCancel();
  HangupWatch hangups_;
  Transport transport_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable serve_cv_;
  bool serving_ = false;
  std::atomic<bool> closed_ = false;
  std::unordered_set<int> conns_;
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

}  // namespace tolvex::base
