// How an answer leaves on its connection: the sink under a response writer, and the pieces of
// HTTP/1.1 framing that the server and the writer share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_server.h"

namespace tolvex::base {

// The connection under a writer: sends the head and the pieces of a streamed answer.
class HttpResponseWriter::Sink {
 public:
  virtual ~Sink() = default;
  // Admits the answer as a stream; false when the server allows no further stream.
  virtual bool StartStream() = 0;
  virtual bool SendHead(int status, const HttpHeaders& headers, bool head) = 0;
  virtual bool SendPiece(std::string_view data) = 0;
};

namespace http {

// Sends what the socket takes of d without waiting: the number of bytes it took before it was
// full (all of d when it had room), or -1 when the connection failed.
ssize_t SendSome(int fd, std::string_view d);

// Whether an answer with this status carries a body.
bool HasBody(int status);

// The status line and the handler's headers, without those the server writes itself (the
// framing headers, and Connection when drop_connection) and any that holds a line break, and
// the current Date unless the handler gave one. typed, when given, tells whether a
// Content-Type was among them.
std::string StatusAndHeaders(int status, const HttpHeaders& headers, bool drop_connection,
                             bool* typed = nullptr);

// The answer to one request, written by the worker that runs its handler: ordinary answers in
// one piece after the handler, streamed answers as the handler flushes.
class Answer : public HttpResponseWriter::Sink {
 public:
  // start_stream admits the answer as a stream (see HttpResponseWriter::Sink).
  Answer(int fd, const HttpServerRequest& req, std::chrono::milliseconds write_stall,
         std::function<bool()> start_stream);

  // HttpResponseWriter::Sink
  bool StartStream() override { return start_stream_(); }
  bool SendHead(int status, const HttpHeaders& headers, bool head) override;
  bool SendPiece(std::string_view data) override;

  // Ends a streamed answer.
  void EndStream();

  // Sends what the socket takes at once of an ordinary answer (the status, the headers and the
  // body with its length) and returns the rest, which the event loop sends.
  std::string SendWhole(const HttpResponseWriter& w, bool head, bool keep_alive_1_0);

  // The connection is not to be used for another request.
  bool close() const { return close_ || failed_; }
  void set_close() { close_ = true; }

 private:
  // Sends all of data. Fails when the socket fails or accepts no byte for write_stall_; then
  // the connection is done and the request's context stops, as if the client had left.
  bool SendAll(std::string_view data);
  bool Failed();

  const int fd_;
  const bool http_1_0_;
  const std::chrono::milliseconds write_stall_;
  const Context ctx_;
  const std::function<bool()> start_stream_;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
};

}  // namespace http
}  // namespace tolvex::base
