#include "base/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
using testing::Served;
using testing::ThreadCount;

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

using testing::Eventually;

void Say(std::string text, const HttpServerRequest&, HttpResponseWriter& w) { w.Write(text); }

TEST(HttpDateTest, FormatsTheFixedFormAndReadsAllThreeForms) {
  using std::chrono::system_clock;
  const auto t = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(t + milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");

  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Wed, 16 Dec 2026 23:59:60 GMT", system_clock::from_time_t(1797465600)},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nvm 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHttpDate(c.text), c.want) << c.text;
  }
}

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

// A request that finds no thread to be had (memory or process limits) waits for one instead
// of ending the process.
TEST(HttpServerTest, RequestWaitsWhenNoThreadCanBeStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> release = false;
        Router r;
        r.Handle("/ok", [](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
        r.Handle("/hold", [&](const HttpServerRequest&, HttpResponseWriter& w) {
          while (!release) std::this_thread::sleep_for(milliseconds(1));
          w.Write("held");
        });
        Served s(r.Handler());
        // The first request holds the server's only worker.
        RawConn held(s.port());
        held.Send("GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        std::this_thread::sleep_for(milliseconds(100));
        // From here on no thread can be started: its stack cannot be mapped.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 48);
        pthread_setattr_default_np(&huge);
        RawConn waiting(s.port());
        waiting.Send("GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        std::this_thread::sleep_for(milliseconds(200));  // the server meets the limit
        if (!waiting.Quiet(milliseconds(1))) std::_Exit(2);
        pthread_attr_t normal;
        pthread_attr_init(&normal);
        pthread_setattr_default_np(&normal);
        release = true;  // frees the worker, which then serves the waiting request
        waiting.ReadToEnd();
        held.ReadToEnd();
        std::_Exit(Parse(waiting.got()).status == 200 && Parse(held.got()).body == "held" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  HttpServer::Options o;
  o.max_header_bytes = 16 << 10;
  Served s([](const HttpServerRequest& req, HttpResponseWriter& w) { w.Write(req.Header("X")); },
           o);
  const std::string end = "Host: t\r\nConnection: close\r\n\r\n";
  std::string many_headers;
  for (int i = 0; i < 40; i++)
    many_headers += "X-" + std::to_string(i) + ": " + std::string(500, 'h') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"separator in the method", "GE(T /x HTTP/1.1\r\n" + end, 400, ""},
      {"non-ASCII method", "G\xc3\x89T /x HTTP/1.1\r\n" + end, 400, ""},
      {"other version", "GET /x HTTP/2.0\r\n" + end, 400, ""},
      {"version without a minor", "GET /x HTTP/1.\r\n" + end, 400, ""},
      {"no version", "GET /x\r\n" + end, 400, ""},
      {"two spaces", "GET  /x HTTP/1.1\r\n" + end, 400, ""},
      {"header without colon", "GET /x HTTP/1.1\r\nX\r\n" + end, 400, ""},
      {"folded header", "GET /x HTTP/1.1\r\nX: a\r\n b\r\n" + end, 400, ""},
      {"carriage return in a value", "GET /x HTTP/1.1\r\nX: a\rb\r\n" + end, 400, ""},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + end, 414, ""},
      {"header line too long", "GET /x HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n" + end,
       431, ""},
      {"head over the cap", "GET /x HTTP/1.1\r\n" + many_headers + end, 431, ""},
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n" + end + "ab",
       400, "bad request body\n"},
      {"unknown coding", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" + end, 400,
       "bad request body\n"},
      {"line feeds alone", "GET /x HTTP/1.1\nX: lf\nHost: t\nConnection: close\n\n", 200, "lf"},
      {"blanks around a value", "GET /x HTTP/1.1\r\nX: \t v \t\r\n" + end, 200, "v"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request);
    EXPECT_TRUE(conn.ReadToEnd()) << c.name << ": the connection stayed open";
    Answer a = Parse(conn.got());
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_THAT(a.head, HasSubstr("Connection: close\r\n")) << c.name;
  }
}

// Method names are compared exactly by the handlers, so every token is a method, known or
// not, and reaches the handler as it was sent.
TEST(HttpServerTest, EveryTokenIsAMethodAndReachesTheHandlerAsSent) {
  Served s([](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.Write(req.method + " " + req.version);
  });
  struct Case {
    std::string line, body;
  } cases[] = {
      {"get /x HTTP/1.1", "get HTTP/1.1"},
      {"Get /x HTTP/1.1", "Get HTTP/1.1"},
      {"PROPFIND /x HTTP/1.1", "PROPFIND HTTP/1.1"},
      {"PURGE /x HTTP/1.0", "PURGE HTTP/1.0"},
      {"M-SEARCH /x HTTP/1.1", "M-SEARCH HTTP/1.1"},
      {"!#$%&'*+-.^_`|~09az /x HTTP/1.1", "!#$%&'*+-.^_`|~09az HTTP/1.1"},
      {"GET /x HTTP/1.2", "GET HTTP/1.2"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.line + "\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(conn.ReadToEnd()) << c.line;
    Answer a = Parse(conn.got());
    EXPECT_EQ(a.status, 200) << c.line;
    EXPECT_EQ(a.body, c.body) << c.line;
  }
}

TEST(HttpServerTest, KeepAliveAcrossVersionsAndContinueBeforeTheBody) {
  Served s(
      [](const HttpServerRequest& req, HttpResponseWriter& w) { w.Write("<" + req.body + ">"); });
  {
    // A client that waits for "100 Continue" before it sends its body.
    RawConn c(s.port());
    c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    c.Send("hello");
    ASSERT_TRUE(c.ReadUntil("<hello>"));
  }
  {
    // HTTP/1.0 is kept alive only when it asks to be.
    RawConn c(s.port());
    c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.ReadToEnd());
    Answer first = Parse(c.got());
    EXPECT_THAT(first.head, HasSubstr("Connection: keep-alive\r\n"));
    size_t second = c.got().find("HTTP/1.1 200", 10);
    ASSERT_NE(second, std::string::npos);
    EXPECT_THAT(Parse(c.got().substr(second)).head, HasSubstr("Connection: close\r\n"));
  }
  {
    // A handler's "Connection: close" ends the connection after its answer.
    Served closing([](const HttpServerRequest&, HttpResponseWriter& w) {
      w.SetHeader("Connection", "close");
      w.Write("bye");
    });
    RawConn c(closing.port());
    c.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\nGET /y HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(c.ReadToEnd());
    EXPECT_EQ(Parse(c.got()).body, "bye");
  }
}

// Raises the soft limit of open descriptors to at least n; false when the hard limit is lower.
bool AllowDescriptors(rlim_t n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// How often event has arrived on the stream connections so far, all of them together.
size_t Delivered(std::vector<std::unique_ptr<RawConn>>& streams, std::string_view event) {
  size_t n = 0;
  for (auto& c : streams) {
    c->ReadUntil("never sent", milliseconds(5));
    for (size_t at = 0; (at = c->got().find(event, at)) != std::string::npos; at++) n++;
  }
  return n;
}

Router OkAndEvents(Stream& st) {
  Router r;
  r.Handle("/ok", [](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
  r.Handle("/events", [&st](const HttpServerRequest& req, HttpResponseWriter& w) {
    if (!w.Flush()) return;  // the stream starts at once, unless there are too many
    st.Serve(req, w);
  });
  return r;
}

// What the server decides before a handler is called: the forms of the target, the Host field,
// the options of every Connection line, and a chunked body from an HTTP/1.0 client. A second
// request follows each on its connection and is answered only when the connection was kept.
TEST(HttpServerTest, TargetFormsHostAndConnectionOptions) {
  Served s([](const HttpServerRequest& req, HttpResponseWriter& w) {
    std::string query;
    for (const auto& [k, v] : req.query) query += k + "=" + v + ";";
    w.Write(req.target + "|" + req.path + "|" + query + "|" + req.body);
  });
  const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  auto get = [](std::string target, std::string headers, std::string version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\n" + headers + "\r\n";
  };
  const std::string bad_host = "bad Host header\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // of the first answer
    bool closes;       // the connection after the first answer
  } cases[] = {
      {"absolute form with a query",
       get("http://127.0.0.1:9445/api/health?x=1", "Host: 127.0.0.1:9445\r\n"), 200,
       "/api/health?x=1|/api/health|x=1;|", false},
      {"https in upper case", get("HTTPS://Example.COM:8443/a%20b?q=%41", "Host: other\r\n"), 200,
       "/a%20b?q=%41|/a b|q=A;|", false},
      {"empty path", get("Http://h", "Host: h\r\n"), 200, "/|/||", false},
      {"empty path and a query", get("http://h?a=b", "Host: h\r\n"), 200, "/?a=b|/|a=b;|", false},
      {"IP literal", get("http://[::1]:9445/x", "Host: [::1]:9445\r\n"), 200, "/x|/x||", false},
      {"other scheme", get("ftp://x/", "Host: x\r\n"), 400, "", true},
      {"one slash", get("http:/x", "Host: x\r\n"), 400, "", true},
      {"no host in the target", get("http:///x", "Host: x\r\n"), 400, "", true},
      {"user in the target", get("http://u@h/x", "Host: h\r\n"), 400, "", true},
      {"authority form", get("h:80", "Host: h\r\n"), 400, "", true},
      {"authority form of CONNECT", "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\n", 200,
       "h:80|h:80||", false},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, "*|*||", false},
      {"no Host", get("/x", ""), 400, "missing Host header\n", true},
      {"no Host in HTTP/1.0", get("/x", "Connection: keep-alive\r\n", "HTTP/1.0"), 200, "/x|/x||",
       false},
      {"Host twice", get("/x", "Host: h\r\nhost: h\r\n"), 400, bad_host, true},
      {"Host twice in HTTP/1.0", get("/x", "Host: h\r\nHost: g\r\n", "HTTP/1.0"), 400, bad_host,
       true},
      {"space in Host", get("/x", "Host: a b\r\n"), 400, bad_host, true},
      {"slash in Host", get("/x", "Host: a/b\r\n"), 400, bad_host, true},
      {"letter in the port", get("/x", "Host: h:8o\r\n"), 400, bad_host, true},
      {"bad escape in Host", get("/x", "Host: a%4\r\n"), 400, bad_host, true},
      {"unclosed IP literal", get("/x", "Host: [::1\r\n"), 400, bad_host, true},
      {"not an IPv6 address", get("/x", "Host: [::g]:80\r\n"), 400, bad_host, true},
      {"bad Host in HTTP/1.0", get("/x", "Host: a b\r\n", "HTTP/1.0"), 400, bad_host, true},
      {"empty Host", get("/x", "Host:\r\n"), 200, "/x|/x||", false},
      {"every character a name may hold", get("/x", "Host: a%4F-._~!$&'()*+,;=9:\r\n"), 200,
       "/x|/x||", false},
      {"IPv6 Host", get("/x", "Host: [::ffff:127.0.0.1]:8080\r\n"), 200, "/x|/x||", false},
      {"keep-alive, then close on a second line",
       get("/x", "Host: h\r\nConnection: keep-alive\r\nConnection: close\r\n"), 200, "/x|/x||",
       true},
      {"close in a list, in upper case", get("/x", "Host: h\r\nConnection: foo, CLOSE\r\n"), 200,
       "/x|/x||", true},
      {"HTTP/1.0 keep-alive on a second line",
       get("/x", "Connection: x\r\nConnection: keep-alive\r\n", "HTTP/1.0"), 200, "/x|/x||", false},
      {"HTTP/1.0 chunked body",
       "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, "/x|/x||abc", true},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request + next);
    EXPECT_TRUE(conn.ReadToEnd()) << c.name << ": the connection stayed open";
    size_t second = conn.got().find("HTTP/1.1 ", 1);
    Answer a = Parse(conn.got().substr(0, second));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.head.find("Connection: close\r\n") != std::string::npos, c.closes) << c.name;
    bool next_answered =
        second != std::string::npos && Parse(conn.got().substr(second)).body == "/next|/next||";
    EXPECT_EQ(next_answered, !c.closes) << c.name;
  }
}

// Every answer carries the current date in the fixed form, once: whole answers, a HEAD answer,
// the error answers of a handler and of the server itself, a stream's head; a date the
// handler set is kept.
TEST(HttpServerTest, EveryAnswerCarriesItsDate) {
  Stream st;
  Router r = OkAndEvents(st);
  const std::string old = "Sun, 06 Nov 1994 08:49:37 GMT";
  r.Handle("/dated", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    w.SetHeader("Date", old);
    w.Write("old");
  });
  r.Handle("/boom",
           [](const HttpServerRequest&, HttpResponseWriter&) { throw std::runtime_error("boom"); });
  HttpServer::Options o;
  o.max_streams = 1;
  Served s(r.Handler(), o);
  const std::string end = " HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string date;  // "" for the current one
  } cases[] = {
      {"whole answer", "GET /ok" + end, 200, ""},
      {"HEAD", "HEAD /ok" + end, 200, ""},
      {"not found", "GET /missing" + end, 404, ""},
      {"handler failed", "GET /boom" + end, 500, ""},
      {"refused: no Host", "GET /ok HTTP/1.1\r\n\r\n", 400, ""},
      {"refused: body too large", "POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n",
       413, ""},
      {"stream head", "GET /events" + end, 200, ""},
      {"beyond the stream bound", "GET /events" + end, 503, ""},
      {"the handler's own", "GET /dated" + end, 200, old},
  };
  std::vector<std::unique_ptr<RawConn>> open;  // the stream stays open for the next case
  for (const auto& c : cases) {
    open.push_back(std::make_unique<RawConn>(s.port()));
    RawConn& conn = *open.back();
    auto before = std::chrono::system_clock::now();
    conn.Send(c.request);
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << c.name;
    auto after = std::chrono::system_clock::now();
    Answer a = Parse(conn.got());
    EXPECT_EQ(a.status, c.status) << c.name;
    size_t at = a.head.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": no date in\n" << a.head;
    EXPECT_EQ(a.head.find("\r\nDate: ", at + 1), std::string::npos) << c.name << ": two dates";
    at += 8;
    std::string date = a.head.substr(at, a.head.find('\r', at) - at);
    if (!c.date.empty()) {
      EXPECT_EQ(date, c.date) << c.name;
      continue;
    }
    std::optional<std::chrono::system_clock::time_point> t = ParseHttpDate(date);
    ASSERT_TRUE(t) << c.name << ": " << date;
    EXPECT_EQ(HttpDate(*t), date) << c.name << ": not the fixed form";
    EXPECT_GE(*t, before - seconds(1)) << c.name << ": " << date;
    EXPECT_LE(*t, after) << c.name << ": " << date;
  }
}

// Clients that send a request head one byte at a time, never finishing it, are cut at the
// request deadline although they never fall silent for long, and a client with a whole request
// is answered meanwhile.
TEST(HttpServerTest, SlowClientsAreCutAtTheRequestDeadlineWhileOthersAreServed) {
  Stream st;
  Router r = OkAndEvents(st);
  HttpServer::Options o;
  o.request_timeout = seconds(3);
  Served s(r.Handler(), o);
  constexpr int kSlow = 300;
  auto start = std::chrono::steady_clock::now();
  const std::string head = "GET /ok HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; i++) slow.push_back(std::make_unique<RawConn>(s.port()));
  std::atomic<int> cut = 0;
  std::atomic<bool> stop = false;
  std::vector<size_t> sent(kSlow);
  std::thread feeder([&] {  // a byte to every slow client each 100 ms
    std::vector<bool> gone(kSlow);
    while (!stop && cut < kSlow) {
      for (int i = 0; i < kSlow; i++) {
        if (gone[i]) continue;
        char b[64];
        ssize_t n = recv(slow[i]->fd(), b, sizeof b, MSG_DONTWAIT);
        bool closed = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
        if (closed || send(slow[i]->fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          gone[i] = true;
          cut++;
          continue;
        }
        sent[i]++;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  Answer a = Get(s.port(), "/ok");
  int cut_when_answered = cut;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(cut_when_answered, 0) << "slow clients were cut before the deadline";
  EXPECT_TRUE(Eventually([&] { return cut == kSlow; }, seconds(15)))
      << cut << " of " << kSlow << " cut";
  stop = true;
  feeder.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, seconds(3));  // they were cut by the deadline, not at once
  EXPECT_GT(*std::min_element(sent.begin(), sent.end()), 10u);
}

// 1,000 connections that send nothing hold no thread each, and a client is answered among
// them.
TEST(HttpServerTest, IdleConnectionsHoldNoThreads) {
  if (!AllowDescriptors(2300)) GTEST_SKIP() << "fewer than 2300 descriptors allowed";
  Stream st;
  Router r = OkAndEvents(st);
  Served s(r.Handler());
  ASSERT_EQ(Get(s.port(), "/ok").status, 200);  // the server is up and has had a request
  int before = ThreadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 1000; i++) {
    idle.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Connections are accepted in order: once this one is answered, the idle ones are open.
  Answer a = Get(s.port(), "/ok");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
  EXPECT_LE(ThreadCount(), before + 2);
  for (auto& c : idle) EXPECT_TRUE(c->Quiet(milliseconds(0)));
}

// The request deadline and the keep-alive limit bound only what the client sends: a handler
// that takes longer, and a stream that has started, are not cut by them.
TEST(HttpServerTest, DeadlinesBoundOnlyWhatTheClientSends) {
  Stream st;
  Router r = OkAndEvents(st);
  r.Handle("/long", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    req.ctx.SleepFor(milliseconds(800));
    w.Write("long");
  });
  HttpServer::Options o;
  o.request_timeout = milliseconds(300);
  o.idle_timeout = milliseconds(300);
  Served s(r.Handler(), o);

  RawConn kept(s.port());
  kept.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(kept.ReadUntil("ok"));
  kept.Send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n");  // kept alive, a second request
  ASSERT_TRUE(kept.ReadUntil("long"));
  EXPECT_TRUE(kept.ReadToEnd(seconds(5))) << "an idle kept-alive connection stayed open";
  EXPECT_TRUE(kept.got().ends_with("long"));

  RawConn stream(s.port());
  stream.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(800));
  st.Push("late");
  EXPECT_TRUE(stream.ReadUntil("data: late\n\n"));
}

// Ordinary handlers run on at most max_threads workers; streams leave that count and so are
// neither held up by busy workers nor hold up other requests.
TEST(HttpServerTest, HandlersAreBoundedAndStreamsLeaveTheBound) {
  Stream st;
  Router r = OkAndEvents(st);
  std::atomic<int> holding = 0;
  std::atomic<bool> release = false;
  r.Handle("/hold", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    holding++;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    holding--;
    w.Write("held");
  });
  HttpServer::Options o;
  o.max_threads = 2;
  Served s(r.Handler(), o);

  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 10; i++) {
    streams.push_back(std::make_unique<RawConn>(s.port()));
    streams.back()->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return st.running == 10; }));
  EXPECT_EQ(Get(s.port(), "/ok").body, "ok");

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return holding == 2; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(holding, 2);
  // The streams go on while every worker is busy.
  for (int i = 0; i < 10; i++) st.Push("still");
  EXPECT_TRUE(Eventually([&] { return Delivered(streams, "data: still\n\n") == 10; }));
  release = true;
  for (auto& c : held) {
    ASSERT_TRUE(c->ReadToEnd());
    EXPECT_EQ(Parse(c->got()).body, "held");
  }
}

// A stream leaves the bound on handlers as soon as it starts, before it has anything to send,
// so quiet streams never hold the other requests up; streams have a bound of their own, beyond
// which a stream request is answered 503 while the open ones go on.
TEST(HttpServerTest, QuietStreamsHoldNoHandlerAndHaveABoundOfTheirOwn) {
  Stream st;
  Router r = OkAndEvents(st);  // "/events" starts by flushing its head
  std::atomic<int> refused = 0;
  r.Handle("/quiet", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Access-Control-Allow-Origin", "*");
    if (!w.StartStream()) {
      refused++;
      EXPECT_FALSE(w.Write("more"));
      return;
    }
    st.Serve(req, w);  // sends nothing until something is pushed
  });
  std::mutex log_mu;
  std::vector<std::string> warnings;
  Logger log([&](std::string_view l) {
    std::lock_guard lock(log_mu);
    if (l.find("level=WARN") != std::string_view::npos) warnings.emplace_back(l);
  });
  HttpServer::Options o;
  o.max_threads = 2;
  o.max_streams = 4;
  o.log = &log;
  Served s(r.Handler(), o);

  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 4; i++) {
    streams.push_back(std::make_unique<RawConn>(s.port()));
    streams.back()->Send("GET /quiet HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return st.running == 4; }));
  for (int i = 0; i < 3; i++) EXPECT_EQ(Get(s.port(), "/ok").body, "ok");

  // Beyond the bound, by either way of starting a stream.
  for (std::string path : {"/quiet", "/events"}) {
    Answer a = Get(s.port(), path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, "too many open event streams\n") << path;
    EXPECT_THAT(a.head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n")) << path;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(st.running, 4);
  // The handler's own headers stay on the refusal.
  EXPECT_THAT(Get(s.port(), "/quiet").head, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  auto warned = [&](size_t n) {
    return Eventually(
        [&] {
          std::lock_guard lock(log_mu);
          return warnings.size() >= n;
        },
        seconds(15));
  };
  ASSERT_TRUE(warned(1));
  {
    std::lock_guard lock(log_mu);
    EXPECT_THAT(warnings[0], HasSubstr("msg=\"event stream limit reached\" limit=4 refused=1"));
  }

  // The open streams go on.
  for (int i = 0; i < 4; i++) st.Push("still");
  EXPECT_TRUE(Eventually([&] { return Delivered(streams, "data: still\n\n") == 4; }));

  // Streams whose clients leave end, and make room for new ones.
  streams.clear();
  ASSERT_TRUE(Eventually([&] { return st.ended == 4; }));
  RawConn again(s.port());
  again.Send("GET /quiet HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return st.running == 5; }));
  EXPECT_EQ(refused, 2);

  // The refusals after the first warning are reported together, 10 s after it.
  ASSERT_TRUE(warned(2));
  std::lock_guard lock(log_mu);
  EXPECT_THAT(warnings[1], HasSubstr("msg=\"event stream limit reached\" limit=4 refused=2"));
  EXPECT_EQ(warnings.size(), 2u);
}

// A client that does not read a large answer holds no worker: the rest of its answer waits in
// the event loop, for the write stall at most.
TEST(HttpServerTest, AnAnswerNotReadHoldsNoWorker) {
  const std::string big(8 << 20, 'b');
  Router r;
  r.Handle("/big", [&](const HttpServerRequest&, HttpResponseWriter& w) { w.Write(big); });
  r.Handle("/ok", [](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
  HttpServer::Options o;
  o.max_threads = 1;
  o.write_stall = milliseconds(500);
  Served s(r.Handler(), o);
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 3; i++) {
    stalled.push_back(std::make_unique<RawConn>(s.port(), /*rcvbuf=*/4096));
    stalled.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  Answer a = Get(s.port(), "/ok");
  EXPECT_EQ(a.body, "ok");
  std::this_thread::sleep_for(seconds(2));  // well past the write stall
  for (auto& c : stalled) {
    EXPECT_TRUE(c->ReadToEnd()) << "the stalled answer was not ended";
    EXPECT_LT(Parse(c->got()).body.size(), big.size());
  }
}

// A burst of requests starts many workers; once it is over they end, and the thread count of
// the process is back where it was.
TEST(HttpServerTest, ThreadsReturnToIdleAfterAFlood) {
  Stream st;
  Router r = OkAndEvents(st);
  std::atomic<bool> release = false;
  std::atomic<int> holding = 0;
  r.Handle("/hold", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    holding++;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    w.Write("held");
  });
  HttpServer::Options o;
  o.worker_idle = milliseconds(200);
  // A sanitizer's runtime starts a thread of its own at the first thread a process creates;
  // it belongs in the count before the flood.
  std::thread([] {}).join();
  const int before = ThreadCount();
  Served s(r.Handler(), o);
  const int idle = before + 2;  // the thread that serves and the one that starts workers
  ASSERT_EQ(Get(s.port(), "/ok").status, 200);

  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 100; i++) {
    clients.push_back(std::make_unique<RawConn>(s.port()));
    clients.back()->Send("GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  for (int i = 0; i < 5; i++) {
    clients.push_back(std::make_unique<RawConn>(s.port()));
    clients.back()->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return holding == 100 && st.running == 5; }));
  EXPECT_GE(ThreadCount(), idle + 105);
  release = true;
  clients.clear();  // the stream clients leave too
  EXPECT_TRUE(Eventually([&] { return st.ended == 5 && ThreadCount() <= idle; }))
      << ThreadCount() << " threads, " << idle << " before the flood";
}

// A child process shares every socket until it runs its program. A connection the server
// closes meanwhile stays open in the child; the server must not hear of it again.
TEST(HttpServerTest, ConnectionClosedWhileAChildSharesItIsForgotten) {
  Served s([](const HttpServerRequest&, HttpResponseWriter& w) { w.Write("ok"); });
  RawConn c(s.port());
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("ok"));  // kept alive, back with the event loop
  pid_t child = fork();
  if (child == 0) {
    close(c.fd());
    alarm(10);  // ends the child should this process not
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  shutdown(c.fd(), SHUT_WR);  // the server reads the end and closes its side
  EXPECT_TRUE(c.ReadToEnd());
  std::this_thread::sleep_for(milliseconds(200));  // the socket stays readable in the child
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Get(s.port(), "/ok").body, "ok");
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
