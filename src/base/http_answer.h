// How an answer leaves on its connection: the sink under a response writer, and the pieces of
// HTTP/1.1 framing that the server and the writer share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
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

// How much of a file a file answer reads ahead of its client: the most it holds in memory.
inline constexpr size_t kFileBuffer = 64 * 1024;

// The body of a file answer: the first size bytes of an open file, read into a buffer of at
// most kFileBuffer bytes as the socket takes them. Owns the descriptor.
class FileBody {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  uint64_t size() const { return size_; }
  // Bytes not yet sent.
  uint64_t left() const { return size_ - sent_; }
  // The memory the buffer holds now.
  size_t held() const { return buf_.capacity(); }
  // Sends what the socket takes now, refilling the buffer from the file as it drains: the
  // number of bytes the socket took, or -1 when the connection failed or the file could not be
  // read to its size (the answer's length was promised, so the connection cannot go on). The
  // buffer is released once everything was sent.
  ssize_t SendSome(int sock);
  // The whole body, read from the file.
  Result<std::string> ReadAll();

 private:
  // Reads the next piece of the file into the buffer; false when the file fails or ends early.
  bool Fill();

  const int fd_;
  const uint64_t size_;
  uint64_t read_ = 0;  // of the file, into the buffer
  uint64_t sent_ = 0;
  std::string buf_;
  size_t pos_ = 0;  // of the buffer, sent
};

// What is left of an ordinary answer once the socket took what it could at once: the rest of
// the bytes, then the rest of a file body. The event loop sends it.
struct Rest {
  std::string bytes;
  std::unique_ptr<FileBody> file;
  bool empty() const { return bytes.empty() && (file == nullptr || file->left() == 0); }
};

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
  // body, or the writer's file, with its length) and returns the rest, which the event loop
  // sends.
  Rest SendWhole(HttpResponseWriter& w, bool head, bool keep_alive_1_0);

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
