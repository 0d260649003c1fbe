#include "base/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/testing.h"

namespace tolvex::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::RawConn;

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

Answer Parse(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

Answer Exchange(int port, const std::string& request) {
  RawConn c(port);
  c.Send(request);
  c.ReadToEnd();
  return Parse(c.got());
}

Answer Get(int port, const std::string& target) {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class Served {
 public:
  explicit Served(HttpHandler h, HttpServer::Options o = {}) : server_(std::move(h), o) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().message();
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Served() {
    server_.Close();
    if (serve_.valid()) serve_.wait();
  }
  int port() const { return server_.Port(); }
  HttpServer& server() { return server_; }
  Status Stop() {
    server_.Close();
    return serve_.get();
  }

 private:
  HttpServer server_;
  std::future<Status> serve_;
};

using testing::Eventually;

void Say(std::string text, const HttpServerRequest&, HttpResponseWriter& w) { w.Write(text); }

TEST(RouterTest, PatternsLongestMatchRedirectAndNotFound) {
  Router r;
  for (std::string p : {"/a", "/a/", "/a/b/", "/api/sessions", "/api/sessions/", "/kiosk/"}) {
    r.Handle(p, [p](const HttpServerRequest& req, HttpResponseWriter& w) { Say(p, req, w); });
  }
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"/a", 200, "/a", ""},
      {"/a/", 200, "/a/", ""},
      {"/a/x/y", 200, "/a/", ""},
      {"/a/b/c", 200, "/a/b/", ""},
      {"/a/b", 301, "", "/a/b/"},
      {"/kiosk", 301, "", "/kiosk/"},
      {"/kiosk?x=1&y", 301, "", "/kiosk/?x=1&y"},
      {"/kiosk/app.js", 200, "/kiosk/", ""},
      {"/api/sessions", 200, "/api/sessions", ""},
      {"/api/sessions/abc/note", 200, "/api/sessions/", ""},
      {"/api/notes", 404, "404 page not found\n", ""},
      {"/", 404, "404 page not found\n", ""},
      {"/ab", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    HttpServerRequest req;
    req.method = "GET";
    req.target = c.target;
    req.path = c.target.substr(0, c.target.find('?'));
    HttpResponseWriter w(nullptr);
    r.ServeHTTP(req, w);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_EQ(w.Header("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(HttpServerTest, AnswersOverTheWireWithKeepAliveAndHead) {
  Router r;
  r.Handle("/hello", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.Write("{\"q\":\"" + req.Query("q") + "\",\"peer\":\"" + req.remote_addr.substr(0, 10) +
            "\"}");
  });
  Served s(r.Handler());

  Answer a = Get(s.port(), "/hello?q=a%20b");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"q":"a b","peer":"127.0.0.1:"})");
  EXPECT_THAT(a.head, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(a.head, HasSubstr("Content-Length: 31\r\n"));

  Answer nf = Get(s.port(), "/missing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  // Two requests sent at once on one connection are both answered, in order.
  RawConn c(s.port());
  c.Send(
      "GET /hello?q=1 HTTP/1.1\r\nHost: t\r\n\r\nHEAD /hello?q=2 HTTP/1.1\r\nHost: t\r\n"
      "Connection: close\r\n\r\n");
  ASSERT_TRUE(c.ReadToEnd());
  EXPECT_THAT(c.got(), HasSubstr(R"({"q":"1",)"));
  size_t second = c.got().find("HTTP/1.1 200", 10);
  ASSERT_NE(second, std::string::npos);
  Answer head = Parse(c.got().substr(second));
  EXPECT_THAT(head.head, HasSubstr("Content-Length: 29\r\n"));
  EXPECT_EQ(head.body, "");
}

TEST(HttpServerTest, RequestBodiesAreCappedAt1MiB) {
  Served s([](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.Write(std::to_string(req.body.size()));
  });
  constexpr size_t kCap = 1 << 20;
  auto post = [](std::string extra_headers, const std::string& body) {
    return "POST /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  };
  auto chunked = [](size_t total) {
    std::string out;
    for (size_t left = total; left > 0;) {
      size_t n = std::min<size_t>(left, 100000);
      out += fmt::format("{:x}\r\n", n) + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"at the cap", post("Content-Length: 1048576\r\n", std::string(kCap, 'x')), 200, "1048576"},
      {"one byte over", post("Content-Length: 1048577\r\n", std::string(kCap + 1, 'x')), 413,
       "request body too large\n"},
      {"chunked under", post("Transfer-Encoding: chunked\r\n", chunked(300000)), 200, "300000"},
      {"chunked over", post("Transfer-Encoding: chunked\r\n", chunked(kCap + 1)), 413,
       "request body too large\n"},
      {"over with expect", post("Content-Length: 5000000\r\nExpect: 100-continue\r\n", ""), 413,
       "request body too large\n"},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), 400,
       "bad request body\n"},
      {"bad length", post("Content-Length: 12x\r\n", ""), 400, "bad request body\n"},
      {"no body", post("", ""), 200, "0"},
  };
  for (const auto& c : cases) {
    Answer a = Exchange(s.port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

TEST(HttpServerTest, ExceptionIsAnswered500AndLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  HttpServer::Options o;
  o.log = &log;
  Served s(
      [](const HttpServerRequest&, HttpResponseWriter& w) {
        w.SetHeader("X-Partial", "yes");
        w.Write("half");
        throw std::runtime_error("secret detail\r\nX-Injected: 1");
      },
      o);
  Answer a = Get(s.port(), "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "internal server error\n");
  EXPECT_THAT(a.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  EXPECT_THAT(a.head, Not(HasSubstr("X-Partial")));
  EXPECT_THAT(a.head + a.body, Not(HasSubstr("secret")));
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("msg=\"http handler failed\" method=GET path=/boom"));
}

// A stream handler as the header describes it: waits on its queue and on req.ctx.
struct Stream {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> queue;
  std::atomic<int> running = 0;
  std::atomic<int> ended = 0;

  void Push(std::string s) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(s));
    cv.notify_all();
  }
  void Serve(const HttpServerRequest& req, HttpResponseWriter& w) {
    running++;
    w.SetHeader("Content-Type", "text/event-stream");
    for (;;) {
      std::unique_lock lock(mu);
      req.ctx.WaitFor(cv, lock, seconds(60), [&] { return !queue.empty(); });
      if (req.ctx.Cancelled()) break;
      std::string msg = "data: " + queue.front() + "\n\n";
      queue.erase(queue.begin());
      lock.unlock();
      w.Write(msg);
      w.Flush();
    }
    ended++;
  }
};

TEST(HttpServerTest, StreamSendsNothingBeforeItsFirstFlushThenChunks) {
  Stream st;
  Served s([&](const HttpServerRequest& req, HttpResponseWriter& w) { st.Serve(req, w); });
  RawConn c(s.port());
  c.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return st.running == 1; }));
  EXPECT_TRUE(c.Quiet(milliseconds(50)));
  st.Push("{\"n\":1}");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("data: {\"n\":1}\n\n\r\n"));
  EXPECT_THAT(c.got(), HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(c.got(), HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(c.got(), HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(c.got(), Not(HasSubstr("Content-Length")));
  st.Push("{\"n\":2}");
  EXPECT_TRUE(c.ReadUntil("data: {\"n\":2}\n\n"));
}

TEST(HttpServerTest, ClientHangupStopsTheRequestContext) {
  Stream st;
  Served s([&](const HttpServerRequest& req, HttpResponseWriter& w) { st.Serve(req, w); });
  {
    RawConn c(s.port());
    c.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return st.running == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return st.ended == 1; }));
}

TEST(HttpServerTest, CloseCutsOpenStreamsAndServeReturnsClosed) {
  Stream st;
  Served s([&](const HttpServerRequest& req, HttpResponseWriter& w) { st.Serve(req, w); });
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<RawConn>(s.port()));
    clients.back()->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return st.running == 3; }));
  st.Push("x");
  Status served = s.Stop();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().code(), Code::kClosed);
  EXPECT_EQ(served.error().message(), "http: Server closed");
  EXPECT_EQ(st.ended, 3);
  for (auto& c : clients) EXPECT_TRUE(c->ReadToEnd(seconds(5)));
  RawConn late(s.port());
  EXPECT_FALSE(late.connected());
}

// A client that stops reading: once a write has made no progress for the write stall, the
// stream ends as if the client had left, while a client that reads is served on.
TEST(HttpServerTest, StreamToAClientThatStopsReadingEndsAfterTheWriteStall) {
  std::atomic<int> ended = 0;
  std::atomic<bool> cancelled = false;
  HttpServer::Options o;
  o.write_stall = milliseconds(300);
  Served s(
      [&](const HttpServerRequest& req, HttpResponseWriter& w) {
        w.SetHeader("Content-Type", "text/event-stream");
        const std::string piece(64 << 10, 'x');
        bool slow = req.path == "/slow";
        while (!req.ctx.Cancelled()) {
          w.Write(piece);
          w.Flush();
          if (!slow) req.ctx.SleepFor(milliseconds(5));
        }
        cancelled = req.ctx.Cancelled();
        ended++;
      },
      o);
  RawConn stalled(s.port(), /*rcvbuf=*/4096);
  stalled.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  RawConn reader(s.port());
  reader.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_TRUE(cancelled);
  // The reading client is served on after the other stream ended.
  reader.ReadUntil("never sent", milliseconds(100));
  size_t before = reader.got().size();
  reader.ReadUntil("never sent", milliseconds(100));
  EXPECT_GT(reader.got().size(), before);
  EXPECT_EQ(ended, 1);
}

TEST(HttpServerTest, ManyLongStreamsDoNotStarveOtherRequests) {
  Stream st;
  Router r;
  r.Handle("/events",
           [&](const HttpServerRequest& req, HttpResponseWriter& w) { st.Serve(req, w); });
  r.Handle("/ok", [](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
  Served s(r.Handler());
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 40; i++) {
    streams.push_back(std::make_unique<RawConn>(s.port()));
    streams.back()->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return st.running == 40; }));
  Answer a = Get(s.port(), "/ok");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
}

// A connection that finds no thread to be had (memory or process limits) waits for a busy one
// instead of ending the process.
TEST(HttpServerTest, ConnectionWaitsWhenNoThreadCanBeStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Router r;
        r.Handle("/ok", [](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
        Served s(r.Handler());
        // The first connection stays open, holding the server's only thread.
        RawConn held(s.port());
        held.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
        if (!held.ReadUntil("ok")) std::_Exit(2);
        // From here on no thread can be started: its stack cannot be mapped.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 48);
        pthread_setattr_default_np(&huge);
        RawConn waiting(s.port());
        waiting.Send("GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        std::this_thread::sleep_for(milliseconds(100));  // the accept loop meets the limit
        pthread_attr_t normal;
        pthread_attr_init(&normal);
        pthread_setattr_default_np(&normal);
        held.Close();  // frees the thread, which then serves the waiting connection
        waiting.ReadToEnd();
        std::_Exit(Parse(waiting.got()).status == 200 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpServerTest, ListenErrors) {
  Served first([](const HttpServerRequest&, HttpResponseWriter&) {});
  HttpServer second([](const HttpServerRequest&, HttpResponseWriter&) {});
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  Status busy = second.Listen(addr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp " + addr + ": Address already in use");

  struct Case {
    std::string addr, message;
  } cases[] = {
      {"localhost", "listen tcp localhost: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port"},
  };
  for (const auto& c : cases) {
    HttpServer s([](const HttpServerRequest&, HttpResponseWriter&) {});
    Status st = s.Listen(c.addr);
    ASSERT_FALSE(st) << c.addr;
    EXPECT_EQ(st.error().message(), c.message);
  }

  HttpServer closed([](const HttpServerRequest&, HttpResponseWriter&) {});
  closed.Close();
  EXPECT_EQ(closed.ListenAndServe("127.0.0.1:0").error().code(), Code::kClosed);
}

}  // namespace
}  // namespace tolvex::base
