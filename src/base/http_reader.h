// Reads one HTTP/1.x request out of the bytes a connection has received, as they arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace tolvex::base::http {

// The head, then a body framed by Content-Length or chunked. Parse consumes what it has read
// from the front of the buffer, so neither the buffer nor the work grows with a slow client.
class RequestReader {
 public:
  enum class State { kMore, kDone, kFailed };

  RequestReader(size_t max_head, size_t max_body) : max_head_(max_head), max_body_(max_body) {}

  // Goes on from where the last call stopped. kDone: the request is whole (what follows it
  // stays in `in`); kFailed: status() and text() say why.
  State Parse(std::string& in);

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

  // target as handlers see it: an absolute "http" or "https" target is made its origin form.
  std::string method, target, version;
  HttpHeaders headers;
  std::string body;

 private:
  enum class Phase { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  State ParseSome(std::string& in);
  // The next line of the body (without its ending), or nothing: more_ says whether it may
  // still come or is longer than max.
  std::optional<std::string_view> Line(const std::string& in, size_t max);
  // "METHOD target HTTP/1.x", single spaces, the target in a form the server serves.
  bool RequestLine(std::string_view line);
  // "Name: value"; a line folded onto the one before, and a value holding a carriage return or
  // a NUL, are refused.
  bool Header(std::string_view line);
  // Decides how the body is framed and what the connection does after the answer.
  State EndHead();

  State Fail(int status, std::string_view text);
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

}  // namespace tolvex::base::http
