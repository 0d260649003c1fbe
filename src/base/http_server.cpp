#include "base/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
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
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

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
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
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

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 8192;           // longest request line or header line
constexpr size_t kMaxChunkSizeLine = 4096;  // longest chunk-size line of a chunked body
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 8u << 20;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kStarvedRetry = std::chrono::milliseconds(100);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token (compared without regard to case).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualFold(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" that starts no valid escape is kept as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      out.emplace_back(PercentDecode(pair.substr(0, eq), true), PercentDecode(v, true));
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

// The methods a request may name.
bool KnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// Reads one request out of the bytes a connection has received, as they arrive: the head,
// then a body framed by Content-Length or chunked. Parse consumes what it has read from the
// front of the buffer, so neither the buffer nor the work grows with a slow client.
class RequestReader {
 public:
  enum class State { kMore, kDone, kFailed };

  RequestReader(size_t max_head, size_t max_body) : max_head_(max_head), max_body_(max_body) {}

  // Goes on from where the last call stopped. kDone: the request is whole (what follows it
  // stays in `in`); kFailed: status() and text() say why.
  State Parse(std::string& in) {
    State st = ParseSome(in);
    if (phase_ != Phase::kHead || st == State::kDone) {
      in.erase(0, pos_);
      pos_ = 0;
      scan_ = 0;
    }
    return st;
  }

  // Forgets the request, for the next one on the connection.
  void Reset() { *this = RequestReader(max_head_, max_body_); }

  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue() const { return expects_continue_; }
  // The connection ends after this request's answer.
  bool close() const { return close_; }
  // The client asked an HTTP/1.0 connection to be kept alive.
  bool keep_alive_1_0() const { return keep_alive_1_0_; }
  int status() const { return status_; }
  std::string_view text() const { return text_; }

  std::string method, target, version;
  HttpHeaders headers;
  std::string body;

 private:
  enum class Phase { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  State ParseSome(std::string& in) {
    while (phase_ == Phase::kHead) {
      size_t nl = in.find('\n', scan_);
      if (nl == std::string::npos) {
        scan_ = in.size();
        if (in.size() - pos_ > kMaxLine) return Fail(method.empty() ? 414 : 431, "");
        if (in.size() > max_head_) return Fail(431, "");
        return State::kMore;
      }
      if (nl - pos_ > kMaxLine) return Fail(method.empty() ? 414 : 431, "");
      if (nl + 1 > max_head_) return Fail(431, "");
      std::string_view line(in.data() + pos_, nl - pos_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos_ = scan_ = nl + 1;
      if (method.empty()) {
        if (line.empty()) continue;  // a stray line ending before the request
        if (!RequestLine(line)) return Fail(400, "");
      } else if (line.empty()) {
        if (State st = EndHead(); st != State::kMore) return st;
      } else if (!Header(line)) {
        return Fail(400, "");
      }
    }
    for (;;) {
      switch (phase_) {
        case Phase::kHead:
          return State::kMore;  // not reached
        case Phase::kDone:
          return State::kDone;
        case Phase::kLength:
          if (in.size() - pos_ < need_) return State::kMore;
          body.assign(in, pos_, need_);
          pos_ += need_;
          phase_ = Phase::kDone;
          break;
        case Phase::kChunkSize: {
          std::optional<std::string_view> line = Line(in, kMaxChunkSizeLine);
          if (!line) return more_ ? State::kMore : BadBody();
          std::string_view hex = TrimBlanks(line->substr(0, line->find(';')));
          uint64_t n = 0;
          auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
          if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return BadBody();
          if (n == 0) {
            phase_ = Phase::kTrailer;
          } else if (n > max_body_ - body.size()) {
            return TooLarge();
          } else {
            need_ = size_t(n);
            phase_ = Phase::kChunkData;
          }
          break;
        }
        case Phase::kChunkData: {
          size_t k = std::min(need_, in.size() - pos_);
          body.append(in, pos_, k);
          pos_ += k;
          need_ -= k;
          if (need_ > 0) return State::kMore;
          phase_ = Phase::kChunkEnd;
          break;
        }
        case Phase::kChunkEnd: {
          std::optional<std::string_view> line = Line(in, 16);
          if (!line) return more_ ? State::kMore : BadBody();
          if (!line->empty()) return BadBody();
          phase_ = Phase::kChunkSize;
          break;
        }
        case Phase::kTrailer: {  // trailer fields are read and dropped, up to the empty line
          std::optional<std::string_view> line = Line(in, kMaxLine);
          if (!line) return more_ ? State::kMore : BadBody();
          if (line->empty()) phase_ = Phase::kDone;
          break;
        }
      }
    }
  }

  // The next line of the body (without its ending), or nothing: more_ says whether it may
  // still come or is longer than max.
  std::optional<std::string_view> Line(const std::string& in, size_t max) {
    size_t nl = in.find('\n', pos_);
    if (nl == std::string::npos || nl - pos_ > max + 1) {
      more_ = nl == std::string::npos && in.size() - pos_ <= max + 1;
      return std::nullopt;
    }
    std::string_view line(in.data() + pos_, nl - pos_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos_ = nl + 1;
    return line;
  }

  // "METHOD target HTTP/1.x", single spaces.
  bool RequestLine(std::string_view line) {
    size_t a = line.find(' ');
    if (a == std::string_view::npos) return false;
    size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) {
      return false;
    }
    std::string_view m = line.substr(0, a), t = line.substr(a + 1, b - a - 1),
                     v = line.substr(b + 1);
    if (!KnownMethod(m) || t.empty() || (v != "HTTP/1.1" && v != "HTTP/1.0")) return false;
    for (unsigned char c : t) {
      if (c <= ' ' || c == 0x7f) return false;
    }
    method = m;
    target = t;
    version = v;
    return true;
  }

  // "Name: value"; a line folded onto the one before, and a value holding a carriage return or
  // a NUL, are refused.
  bool Header(std::string_view line) {
    if (IsBlank(line.front())) return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (c <= ' ' || c == 0x7f) return false;
    }
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return false;
    headers.emplace_back(std::string(name), std::string(value));
    return true;
  }

  // Decides how the body is framed and what the connection does after the answer.
  State EndHead() {
    std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
      return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    std::vector<std::string_view> te, cl;
    std::string_view connection;
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "Transfer-Encoding")) te.push_back(v);
      if (EqualFold(k, "Content-Length")) cl.push_back(v);
      if (EqualFold(k, "Connection") && connection.empty()) connection = v;
      if (EqualFold(k, "Expect") && EqualFold(v, "100-continue")) expects_continue_ = true;
    }
    if (version == "HTTP/1.0") {
      keep_alive_1_0_ = HasToken(connection, "keep-alive");
      close_ = !keep_alive_1_0_;
      expects_continue_ = false;
    }
    if (HasToken(connection, "close")) {
      close_ = true;
      keep_alive_1_0_ = false;
    }
    if (!te.empty()) {
      if (te.size() > 1 || !EqualFold(te[0], "chunked")) return BadBody();
      // With both, the length is not to be trusted, nor what follows the body.
      if (!cl.empty()) close_ = true;
      phase_ = Phase::kChunkSize;
      return State::kMore;
    }
    if (cl.empty()) {
      phase_ = Phase::kDone;
      expects_continue_ = false;
      return State::kDone;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl[0].data(), cl[0].data() + cl[0].size(), n);
    if (cl[0].empty() || ec != std::errc() || end != cl[0].data() + cl[0].size()) return BadBody();
    for (std::string_view other : cl) {
      if (other != cl[0]) return BadBody();
    }
    if (n > max_body_) return TooLarge();
    need_ = size_t(n);
    phase_ = Phase::kLength;
    if (n == 0) expects_continue_ = false;
    return State::kMore;
  }

  State Fail(int status, std::string_view text) {
    status_ = status;
    text_ = text;
    return State::kFailed;
  }
  State BadBody() { return Fail(400, "bad request body\n"); }
  State TooLarge() { return Fail(413, "request body too large\n"); }

  size_t max_head_, max_body_;
  Phase phase_ = Phase::kHead;
  size_t pos_ = 0;   // start of what is still to be parsed
  size_t scan_ = 0;  // how far the head was searched for a line ending
  size_t need_ = 0;  // body bytes still to come (length or chunk)
  bool more_ = false;
  bool expects_continue_ = false;
  bool close_ = false;
  bool keep_alive_1_0_ = false;
  int status_ = 0;
  std::string_view text_;
};

// The threads that run handlers. A complete request is handed to an idle worker, or to a new
// one while fewer than max run ordinary requests; beyond that requests wait their turn. A
// worker whose request turns into a stream (Detach) leaves that count for the stream's
// lifetime, so streams never starve the other requests and are never held up by them. A
// worker that has had nothing to do for the idle time ends.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool(size_t max, std::chrono::milliseconds idle)
      : max_(std::max<size_t>(max, 1)), idle_time_(idle) {}
  ~WorkerPool() { Shutdown(); }

  // Queues job. False when it waits because a thread for it could not be started (memory or
  // process limits); Kick tries again.
  bool Submit(Job job) {
    std::list<std::thread> done;
    bool started;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return true;
      jobs_.push_back(std::move(job));
      started = StartLocked();
      done.swap(done_);
    }
    cv_.notify_one();
    for (auto& t : done) t.join();
    return started;
  }

  bool Kick() {
    std::lock_guard lock(mu_);
    return StartLocked();
  }

  // Called by a job on its own worker when it will run for long (a stream).
  void Detach() {
    if (tl_pool_ != this || tl_detached_) return;
    tl_detached_ = true;
    std::lock_guard lock(mu_);
    counted_--;
    streams_++;
    StartLocked();
  }

  // Drops the jobs that wait and waits for those that run.
  void Shutdown() {
    std::deque<Job> dropped;
    std::list<std::thread> done;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      cv_.notify_all();
      exited_.wait(lock, [&] { return counted_ + streams_ == 0; });
      done.swap(done_);
    }
    for (auto& t : done) t.join();
  }

 private:
  // Starts workers for the jobs no idle or starting worker will take; false when a thread
  // could not be started.
  bool StartLocked() {
    while (!stopping_ && jobs_.size() > idle_ + starting_ && counted_ < max_) {
      auto it = threads_.emplace(threads_.end());
      try {
        *it = std::thread([this, it] { Work(it); });
      } catch (const std::system_error&) {
        threads_.erase(it);
        return false;
      }
      counted_++;
      starting_++;
    }
    return true;
  }

  void Work(std::list<std::thread>::iterator self) {
    tl_pool_ = this;
    std::unique_lock lock(mu_);
    starting_--;
    bool counted = true;
    for (;;) {
      if (jobs_.empty() && !stopping_) {
        idle_++;
        bool woken = cv_.wait_for(lock, idle_time_, [&] { return !jobs_.empty() || stopping_; });
        idle_--;
        if (!woken) break;
      }
      if (stopping_) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      tl_detached_ = false;
      job();
      job = nullptr;
      lock.lock();
      if (tl_detached_) {
        streams_--;
        if (stopping_ || counted_ >= max_) {
          counted = false;
          break;
        }
        counted_++;
      }
    }
    if (counted) counted_--;
    std::list<std::thread> done;
    done.swap(done_);
    done_.splice(done_.end(), threads_, self);  // joined by the next one to look
    exited_.notify_all();
    lock.unlock();
    for (auto& t : done) t.join();
  }

  static thread_local WorkerPool* tl_pool_;
  static thread_local bool tl_detached_;

  const size_t max_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;      // work or stop for idle workers
  std::condition_variable exited_;  // a worker ended
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;  // running workers
  std::list<std::thread> done_;     // ended workers, to be joined
  size_t counted_ = 0;              // workers that count against max_ (idle ones included)
  size_t streams_ = 0;              // detached workers
  size_t idle_ = 0;
  size_t starting_ = 0;
  bool stopping_ = false;
};

thread_local WorkerPool* WorkerPool::tl_pool_ = nullptr;
thread_local bool WorkerPool::tl_detached_ = false;

// Sends what the socket takes of d without waiting: the number of bytes it took before it was
// full (all of d when it had room), or -1 when the connection failed.
ssize_t SendSome(int fd, std::string_view d) {
  size_t sent = 0;
  while (sent < d.size()) {
    ssize_t n = send(fd, d.data() + sent, d.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return ssize_t(sent);
}

// Whether an answer with this status carries a body.
bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and the handler's headers, without those the server writes itself (the
// framing headers, and Connection when drop_connection) and any that holds a line break.
// typed, when given, tells whether a Content-Type was among them.
std::string StatusAndHeaders(int status, const HttpHeaders& headers, bool drop_connection,
                             bool* typed = nullptr) {
  if (typed != nullptr) *typed = false;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        (drop_connection && EqualFold(k, "Connection")) || HasCRLF(k) || HasCRLF(v)) {
      continue;
    }
    if (typed != nullptr && EqualFold(k, "Content-Type")) *typed = true;
    out += k + ": " + v + "\r\n";
  }
  return out;
}

// The answer to one request, written by the worker that runs its handler: ordinary answers in
// one piece after the handler, streamed answers as the handler flushes.
class Answer : public HttpResponseWriter::Sink {
 public:
  Answer(int fd, const HttpServerRequest& req, std::chrono::milliseconds write_stall,
         std::function<void()> on_stream)
      : fd_(fd),
        http_1_0_(req.version == "HTTP/1.0"),
        write_stall_(write_stall),
        ctx_(req.ctx),
        on_stream_(std::move(on_stream)) {}

  // HttpResponseWriter::Sink
  bool SendHead(int status, const HttpHeaders& headers, bool head) override {
    on_stream_();
    bool has_body = HasBody(status);
    chunked_ = !head && has_body && !http_1_0_;
    bool closing = !head && has_body && !chunked_;
    std::string out = StatusAndHeaders(status, headers, closing);
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closing) {
      out += "Connection: close\r\n";
      close_ = true;
    }
    out += "\r\n";
    return SendAll(out);
  }
  bool SendPiece(std::string_view data) override {
    if (!chunked_) return SendAll(data);
    return SendAll(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
  }

  // Ends a streamed answer.
  void EndStream() {
    if (chunked_ && !SendAll("0\r\n\r\n")) close_ = true;
  }

  // Sends what the socket takes at once of an ordinary answer (the status, the headers and the
  // body with its length) and returns the rest, which the event loop sends.
  std::string SendWhole(const HttpResponseWriter& w, bool head, bool keep_alive_1_0) {
    int status = w.status() != 0 ? w.status() : 200;
    if (HasToken(w.Header("Connection"), "close")) close_ = true;
    bool has_body = HasBody(status);
    bool typed;
    std::string out = StatusAndHeaders(status, w.headers(), true, &typed);
    if (close_) {
      out += "Connection: close\r\n";
    } else if (keep_alive_1_0) {
      out += "Connection: keep-alive\r\n";
    }
    if (has_body) {
      if (!typed && !w.body().empty()) out += "Content-Type: text/plain\r\n";
      out += fmt::format("Content-Length: {}\r\n", w.body().size());
    }
    out += "\r\n";
    if (has_body && !head) out += w.body();
    ssize_t sent = SendSome(fd_, out);
    if (sent < 0) {
      failed_ = true;
      return "";
    }
    return out.substr(size_t(sent));
  }

  // The connection is not to be used for another request.
  bool close() const { return close_ || failed_; }
  void set_close() { close_ = true; }

 private:
  // Sends all of data. Fails when the socket fails or accepts no byte for write_stall_; then
  // the connection is done and the request's context stops, as if the client had left.
  bool SendAll(std::string_view data) {
    if (failed_) return false;
    auto progress = Clock::now();
    for (;;) {
      ssize_t n = SendSome(fd_, data);
      if (n < 0) return Failed();
      if (n > 0) {
        data.remove_prefix(size_t(n));
        progress = Clock::now();
      }
      if (data.empty()) return true;
      int wait_ms = -1;
      if (write_stall_.count() > 0) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(progress + write_stall_ - Clock::now());
        if (left.count() <= 0) return Failed();
        wait_ms = int(std::min<int64_t>(left.count(), 1 << 30));
      }
      // Wakes when there is room, when the peer fails, or when Close shuts the socket.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, wait_ms);
    }
  }
  bool Failed() {
    failed_ = true;
    ctx_.Cancel();
    return false;
  }

  const int fd_;
  const bool http_1_0_;
  const std::chrono::milliseconds write_stall_;
  const Context ctx_;
  const std::function<void()> on_stream_;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
};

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
        pool_(options.max_threads, options.worker_idle) {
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
    bool close_after_out = false;
    size_t drained = 0;  // while lingering
    bool gone = false;   // closed; freed after the current turn of the loop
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
      if (accept_paused_ && now_ >= accept_resume_) {
        accept_paused_ = false;
        epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &listen_ev);
      }
      if (pool_starved_) pool_starved_ = !pool_.Kick();
      graveyard_.clear();
    }
    return {};
  }

  // Milliseconds until the loop has something to do without an event, or -1.
  int Timeout() const {
    auto next = Clock::time_point::max();
    if (!timers_.empty()) next = timers_.begin()->first;
    if (accept_paused_) next = std::min(next, accept_resume_);
    if (pool_starved_) next = std::min(next, Clock::now() + kStarvedRetry);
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
        if (n < 0) return Drop(c);
        c->out_pos += size_t(n);
        if (c->out_pos < c->out.size()) {
          // The write stall is counted from the last progress.
          if (n > 0) SetDeadline(c, options_.write_stall);
          return;
        }
        c->out.clear();
        c->out.shrink_to_fit();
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
    req.path = PercentDecode(target.substr(0, q), false);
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
    bool started =
        pool_.Submit([this, c, fd = c->fd, close, keep_alive_1_0, req = std::move(req)]() mutable {
          Handle(c, fd, req, close, keep_alive_1_0);
        });
    if (!started) pool_starved_ = true;
  }

  // Runs on a worker: the handler, then the answer; then gives the connection back.
  void Handle(Conn* c, int fd, HttpServerRequest& req, bool close, bool keep_alive_1_0) {
    Answer answer(fd, req, options_.write_stall, [this] { pool_.Detach(); });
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
    std::string rest;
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
      c->out = std::move(r.rest);
      c->out_pos = 0;
      c->close_after_out = r.close;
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
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status, Reason(status));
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
    SetDeadline(c, std::chrono::milliseconds(0));
    c->gone = true;
    auto it = conns_.find(c->fd);
    graveyard_.push_back(std::move(it->second));
    conns_.erase(it);
    // A child process being started shares the socket until it runs its program; closing
    // alone would then neither end the connection nor take it out of the loop's set, whose
    // events would name a freed connection.
    ::shutdown(c->fd, SHUT_RDWR);
    epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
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
  WorkerPool pool_;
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
    std::string rest;  // of the answer, still to send
  };
  std::mutex ret_mu_;
  std::vector<Returned> returned_;

  // The loop's own.
  Clock::time_point now_ = Clock::now();
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;  // by descriptor
  std::vector<std::unique_ptr<Conn>> graveyard_;
  std::set<std::pair<Clock::time_point, Conn*>> timers_;
  std::array<char, 65536> buf_;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  bool pool_starved_ = false;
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
