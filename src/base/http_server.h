// The HTTP server of the process: HTTP/1.1 on an event loop and a pool of handler threads.
//
// A handler is a function of the request and a response writer:
//
//   void Health(const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
//     w.SetHeader("Content-Type", "application/json");
//     w.Write("{\"ok\":true}\n");   // status 200 unless WriteHeader said otherwise
//   }
//
// Routing (Router): a pattern ending in "/" serves its whole subtree, any other pattern only
// its exact path; the longest matching pattern wins. A request for a subtree's root without
// the final "/" (and with no exact pattern of its own) is redirected there with 301; every
// other path is answered 404 "404 page not found".
//
// Ordinary answers are held until the handler returns and then sent with a Content-Length. A
// file's content (WriteFile) is never held whole: it is read from the file into a small buffer
// as the client takes it. Every answer carries the current Date unless its handler set one.
//
// HTTP/1.1 rules the server keeps before a handler is called: a request names its host in
// exactly one valid Host field (an HTTP/1.0 request may name none), else it is answered 400
// and its connection closed; an absolute "http" or "https" target ("http://host/path?query")
// is served by its path and query, and any other target that is not a path is answered 400,
// except "*" and the target of a CONNECT; "close" in any Connection field ends the connection
// after the answer, as does a chunked body from an HTTP/1.0 client.
//
// Streaming answers (server-sent events and the like): set the headers, call StartStream
// before waiting for anything, then Write and Flush for every event. The status line and the
// headers leave with the first Flush (so a stream that has nothing to say yet has sent
// nothing), everything after it goes out chunked at each Flush, and the stream ends when the
// handler returns. req.ctx stops when the client goes away or the server is closed; a stream
// handler waits on it and returns:
//
//   void Stream(const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
//     w.SetHeader("Content-Type", "text/event-stream");
//     w.SetHeader("Cache-Control", "no-cache");
//     w.SetHeader("Connection", "keep-alive");
//     if (!w.StartStream()) return;                 // answered 503: too many streams
//     Queue& q = Subscribe();                       // the caller's own queue, cv and mutex
//     for (;;) {
//       std::unique_lock lock(q.mu);
//       bool ready = req.ctx.WaitFor(q.cv, lock, std::chrono::seconds(15),
//                                    [&] { return !q.items.empty(); });
//       if (req.ctx.Cancelled()) break;             // client gone or server closed
//       std::string msg = ready ? "data: " + q.Pop() + "\n\n" : ": ping\n\n";
//       lock.unlock();
//       w.Write(msg);
//       w.Flush();                                  // failures need no handling: ctx stops
//     }
//     Unsubscribe(q);
//   }
//
// A write that makes no progress for Options::write_stall (60 s) fails: the connection is
// ended and the request's ctx stops, as when the client goes away, so a client that stops
// reading never holds a stream's thread for long. What the socket does not take at once of
// an ordinary answer is sent by the event loop under the same limit, holding no thread.
//
// Connections and threads: the thread that calls Serve accepts connections and reads their
// requests on an event loop; a whole request goes to a worker thread, which runs the handler
// and writes the answer. So a connection holds no thread while its request arrives or while it
// is kept alive between requests. A client has Options::request_timeout (10 s) from its
// connect (on a kept-alive connection: from the first byte of its next request) to send the
// whole head and body, one deadline however slowly the bytes come, else the connection is
// closed; a kept-alive connection that sends nothing for Options::idle_timeout (5 s) is
// closed. Once an answer streams, only the write stall limit applies to its connection.
//
// At most Options::max_threads handlers run at once; further requests wait for one of them.
// A stream (StartStream, or else its first Flush) takes its thread out of that count for the
// rest of the stream, so streams never starve the other requests and never wait for them,
// however long they stay quiet. Streams have a bound of their own, Options::max_streams open
// at once; a stream beyond it is answered 503 with a plain-text reason (logged as a WARN at
// most every 10 s) while the open ones go on. A worker left with nothing to do for
// Options::worker_idle ends, so the threads return to their idle number after a burst. A
// writer belongs to the thread of its request. Request bodies larger than the server's cap
// (1 MiB) are answered 413. A handler that throws is answered 500 with a plain text (or, when
// it was streaming, its connection is closed); nothing of the exception reaches the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tolvex::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

namespace http {
class FileBody;  // http_answer.h
}  // namespace http

struct HttpServerRequest {
  std::string method;       // "GET", "POST", ... as sent
  std::string path;         // the percent-decoded path, without the query
  std::string target;       // the request target as sent (path and query); an absolute
                            // target ("http://host/path?query") is given as its path and query
  std::string version;      // "HTTP/1.1" or "HTTP/1.0"
  std::string remote_addr;  // "ip:port" of the client
  HttpHeaders headers;      // by name; the values of one name in the order received
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
  std::string body;  // the whole body (at most the server's cap)
  // Stopped when the client disconnects or the server is closed.
  Context ctx = Context::Background();

  // The first value of a header (names compared without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The raw query after "?" (empty without one).
  std::string_view RawQuery() const;
};

// t as an HTTP date in its fixed form, "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds, UTC).
std::string HttpDate(std::chrono::system_clock::time_point t);
// An HTTP date in the fixed form or in either of the two older forms that clients still send
// ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"); nothing when s is none of
// them.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

// The key-value pairs of a query (what follows "?") or of an application/x-www-form-urlencoded
// body, percent-decoded with "+" as a space, in the order sent; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The answer to one request. The server makes one per request; a writer made with a null sink
// only collects the answer (status, headers, body), which lets tests call handlers directly.
class HttpResponseWriter {
 public:
  class Sink;  // the connection the writer sends on (http_answer.h)
  explicit HttpResponseWriter(Sink* sink, bool head = false);
  ~HttpResponseWriter();
  HttpResponseWriter(const HttpResponseWriter&) = delete;
  HttpResponseWriter& operator=(const HttpResponseWriter&) = delete;

  // Answer headers; names are compared without regard to case. Changes made after the
  // status line was sent (by the first Flush) have no effect.
  void SetHeader(std::string_view name, std::string value);  // replaces every value of name
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string Header(std::string_view name) const;
  const HttpHeaders& headers() const { return headers_; }

  // Makes the answer a stream, before anything is sent: from here on the handler's thread
  // does not count against the server's bound on handlers. False when the server already has
  // as many open streams as it allows: the answer is then 503 with a plain-text reason (the
  // headers set so far stay, but for the content type), nothing more can be written, and the
  // handler returns. The first Flush calls it when the handler did not. True at once for a
  // writer without a sink.
  bool StartStream();

  // Sets the status code. Only the first call counts; without one, the first Write, Flush or
  // the end of the handler sets 200.
  void WriteHeader(int status);
  // Appends body bytes (held until the handler returns, or until the next Flush). Returns
  // false once the connection has failed (the client is gone or the server closed).
  bool Write(std::string_view data);
  // Makes the first size bytes of the open regular file fd the body of an ordinary answer, in
  // place of anything written: the server sends them from the file as the client takes them, so
  // the answer holds no copy of the file however large it is and however slowly it is read. The
  // writer owns fd from now on, also when it returns false (the answer already streams, or,
  // without a sink, the file could not be read). A writer without a sink reads the file into
  // body().
  bool WriteFile(int fd, uint64_t size);
  // Sends the status, the headers (first time) and what was written since the last Flush, and
  // makes the answer a stream that ends when the handler returns. Returns false once the
  // connection has failed.
  bool Flush();

  int status() const { return status_; }  // 0 until set
  // Whether the head of a stream has been sent (by a Flush).
  bool streaming() const { return streaming_; }
  // What Write collected and no Flush has sent.
  const std::string& body() const { return body_; }
  // The file body given to WriteFile, for the server to send; null when there is none.
  std::unique_ptr<http::FileBody> TakeFile();

  // Forgets the status, headers and held body of an answer that has not begun to stream.
  void Reset();

 private:
  Sink* sink_;
  bool head_;
  int status_ = 0;
  bool stream_ = false;     // admitted as a stream
  bool streaming_ = false;  // the head has been sent
  bool failed_ = false;
  HttpHeaders headers_;
  std::string body_;
  std::unique_ptr<http::FileBody> file_;
};

using HttpHandler = std::function<void(const HttpServerRequest&, HttpResponseWriter&)>;

// Plain-text answer: drops any Content-Length, sets "Content-Type" "text/plain; charset=utf-8"
// and "X-Content-Type-Options" "nosniff", writes the status, then message and a line feed.
void HttpError(HttpResponseWriter& w, int status, std::string_view message);
// "404 page not found" as a plain-text answer.
void HttpNotFound(HttpResponseWriter& w);
// Sends status (301, 302, ...) with "Location" location and no body.
void HttpRedirect(HttpResponseWriter& w, std::string_view location, int status);

class Router {
 public:
  // Registers handler for pattern (which must begin with "/"). Registering a pattern again
  // replaces its handler. Register everything before the server starts.
  void Handle(std::string pattern, HttpHandler handler);
  void ServeHTTP(const HttpServerRequest& req, HttpResponseWriter& w) const;
  // A handler that serves through this router, which must outlive it.
  HttpHandler Handler() const;

 private:
  std::map<std::string, HttpHandler, std::less<>> exact_;
  std::map<std::string, HttpHandler, std::less<>> subtree_;  // patterns ending in "/"
};

class HttpServer {
 public:
  struct Options {
    size_t max_body_bytes = 1 << 20;    // larger request bodies are answered 413
    size_t max_header_bytes = 1 << 20;  // a longer request head is answered 431
    size_t max_threads = 256;           // handlers that run at once, streams not counted
    size_t max_streams = 1024;          // streams open at once; beyond them: 503
    // The time a client has to send a whole request, head and body (see above); zero or
    // less: no limit.
    std::chrono::milliseconds request_timeout{10000};
    // A kept-alive connection with no new request for this long is closed; zero or less:
    // never.
    std::chrono::milliseconds idle_timeout{5000};
    // A worker thread with nothing to do for this long ends.
    std::chrono::milliseconds worker_idle{5000};
    // A write to a client that accepts no byte for this long fails; zero or less: no limit.
    std::chrono::milliseconds write_stall{60000};
    Logger* log = nullptr;  // handler exceptions and the stream limit are logged here
  };

  explicit HttpServer(HttpHandler handler);
  HttpServer(HttpHandler handler, Options options);
  // Closes the server and waits for Serve to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" (an empty host means every IPv4 interface; port 0 picks
  // a free port). The error reads "listen tcp <addr>: <reason>".
  Status Listen(std::string_view addr);
  // The bound port after a successful Listen, else 0.
  int Port() const;
  // Serves connections on the calling thread until Close, then waits for the handlers still
  // running. Returns the error kClosed ("http: Server closed") after Close, another error
  // when accepting failed.
  Status Serve();
  // Listen, then Serve.
  Status ListenAndServe(std::string_view addr);
  // Closes the listener and every open connection at once (streams are cut, nothing is
  // drained) and stops every request's context. Safe from any thread and idempotent.
  void Close();

  // What the server holds for its clients at this moment; safe from any thread.
  struct Stats {
    size_t connections = 0;   // open connections
    size_t answer_bytes = 0;  // bytes of answers kept in memory until their clients take them
    size_t file_answers = 0;  // answers being sent from their files (no bytes of them kept)
  };
  Stats stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::base
