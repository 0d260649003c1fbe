/*
 * Sends HTTP/1.1 answers on non-blocking sockets. SendSome is the primitive: it takes what the
 * socket accepts without waiting. FileBody streams a file through a bounded buffer read with pread
 * at its own offset. Answer frames answers two ways: SendWhole writes an ordinary answer with a
 * Content-Length, sends what fits and returns the Rest for the event loop; SendHead, SendPiece and
 * EndStream write a streamed answer, blocking in SendAll with poll until the socket takes data or
 * the write stall runs out. A failure marks the answer failed and cancels the request's context.
 */
#include "base/http_answer.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/http_text.h"

namespace tolvex::base::http {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

ssize_t SendSome(int fd, std::string_view d) {
  size_t sent = 0;
  while (sent < d.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps the
    // call from blocking even on a blocking socket.
    ssize_t n = send(fd, d.data() + sent, d.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket ends the call with what was taken so far, which may be 0.
      break;
    } else {
      return -1;
    }
  }
  return ssize_t(sent);
}

// 1xx, 204 and 304 answers carry no body.
bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

FileBody::~FileBody() { ::close(fd_); }

bool FileBody::Fill() {
  // The buffer holds at most kFileBuffer bytes of what is left to read: for a size of 100000, the
  // first fill reads 65536 bytes and the second 34464.
  buf_.resize(size_t(std::min<uint64_t>(kFileBuffer, size_ - read_)));
  pos_ = 0;
  for (;;) {
    ssize_t n = pread(fd_, buf_.data(), buf_.size(), off_t(read_));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before size bytes means the file ended early; it fails like an error.
    if (n <= 0) return false;
    buf_.resize(size_t(n));
    read_ += uint64_t(n);
    return true;
  }
}

ssize_t FileBody::SendSome(int sock) {
  uint64_t before = sent_;
  while (sent_ < size_) {
    // The buffer is refilled only once every byte of it was sent.
    if (pos_ == buf_.size() && !Fill()) return -1;
    ssize_t n = http::SendSome(sock, std::string_view(buf_).substr(pos_));
    if (n < 0) return -1;
    pos_ += size_t(n);
    sent_ += uint64_t(n);
    // Stops once the socket took less than the buffer held.
    if (pos_ < buf_.size()) break;  // the socket is full
  }
  // The buffer's memory is freed once the whole body has gone, so held() drops to 0.
  if (sent_ == size_) {
    buf_.clear();
    buf_.shrink_to_fit();
  }
  return ssize_t(sent_ - before);
}

Result<std::string> FileBody::ReadAll() {
  std::string all;
  while (read_ < size_) {
    if (!Fill()) return Fail(Code::kIO, "read file: ended before its size");
    all += buf_;
  }
  buf_.clear();
  buf_.shrink_to_fit();
  return all;
}

std::string StatusAndHeaders(int status, const HttpHeaders& headers, bool drop_connection,
                             bool* typed) {
  if (typed != nullptr) *typed = false;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  bool dated = false;
  for (const auto& [k, v] : headers) {
    // The server computes the framing headers itself; a name or value holding CR or LF is dropped
    // so it cannot start a line of its own.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        (drop_connection && EqualFold(k, "Connection")) || HasCRLF(k) || HasCRLF(v)) {
      continue;
    }
    if (typed != nullptr && EqualFold(k, "Content-Type")) *typed = true;
    dated = dated || EqualFold(k, "Date");
    out += k + ": " + v + "\r\n";
  }
  if (!dated) out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
  return out;
}

Answer::Answer(int fd, const HttpServerRequest& req, std::chrono::milliseconds write_stall,
               std::function<bool()> start_stream)
    : fd_(fd),
      http_1_0_(req.version == "HTTP/1.0"),
      write_stall_(write_stall),
      ctx_(req.ctx),
      start_stream_(std::move(start_stream)) {}

bool Answer::SendHead(int status, const HttpHeaders& headers, bool head) {
  bool has_body = HasBody(status);
  // Example: a GET answered 200 on HTTP/1.1 is chunked; on HTTP/1.0 it is not, so closing is set
  // and the body ends when the connection closes. A HEAD answer is neither chunked nor closing.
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

bool Answer::SendPiece(std::string_view data) {
  if (!chunked_) return SendAll(data);
  // Each chunk is its length in hex, then the data: 300 bytes go out as "12c", CRLF, the data,
  // CRLF.
  return SendAll(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
}

void Answer::EndStream() {
  // The zero-length chunk ends the stream; if it cannot be sent, the connection is not reused.
  if (chunked_ && !SendAll("0\r\n\r\n")) close_ = true;
}

Rest Answer::SendWhole(HttpResponseWriter& w, bool head, bool keep_alive_1_0) {
  // A status of 0 means the handler set none, so 200 is sent.
  int status = w.status() != 0 ? w.status() : 200;
  if (HasToken(w.Header("Connection"), "close")) close_ = true;
  bool has_body = HasBody(status);
  std::unique_ptr<FileBody> file = w.TakeFile();
  uint64_t length = file != nullptr ? file->size() : w.body().size();
  bool typed;
  Rest rest;
  std::string& out = rest.bytes;
  // The handler's Connection header is dropped; the lines below write it from close_ and
  // keep_alive_1_0.
  out = StatusAndHeaders(status, w.headers(), true, &typed);
  if (close_) {
    out += "Connection: close\r\n";
  } else if (keep_alive_1_0) {
    out += "Connection: keep-alive\r\n";
  }
  if (has_body) {
    // text/plain is added only for a non-empty body without a Content-Type; HEAD answers still get
    // the Content-Length that a GET would.
    if (!typed && length > 0) out += "Content-Type: text/plain\r\n";
    out += fmt::format("Content-Length: {}\r\n", length);
  }
  out += "\r\n";
  if (has_body && !head) {
    if (file != nullptr) {
      rest.file = std::move(file);
    } else {
      out += w.body();
    }
  }
  ssize_t sent = SendSome(fd_, out);
  if (sent >= 0) {
    // The rest is copied into a new string so the memory of the part already sent is released.
    out = out.substr(size_t(sent));  // the rest alone: the sent part's memory goes
    // The file starts only once every head byte was sent, so its bytes never go ahead of the
    // headers.
    if (out.empty() && rest.file != nullptr) sent = rest.file->SendSome(fd_);
  }
  if (sent < 0) {
    failed_ = true;
    return {};
  }
  if (rest.file != nullptr && rest.file->left() == 0) rest.file.reset();
  return rest;
}

bool Answer::SendAll(std::string_view data) {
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
      // The stall is counted from the last progress, not from the start: with a 5000 ms stall and
      // the last byte sent 3000 ms ago, poll waits at most 2000 ms. ceil makes a remainder of 0.4
      // ms a wait of 1 ms rather than 0.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(progress + write_stall_ - Clock::now());
      if (left.count() <= 0) return Failed();
      // Without a stall, -1 makes poll wait without end; the cap keeps the count within an int.
      wait_ms = int(std::min<int64_t>(left.count(), 1 << 30));
    }
    // Wakes when there is room, when the peer fails, or when Close shuts the socket.
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, wait_ms);
  }
}

bool Answer::Failed() {
  failed_ = true;
  // Cancelling the context stops the handler as if the client had left.
  ctx_.Cancel();
  return false;
}

}  // namespace tolvex::base::http
