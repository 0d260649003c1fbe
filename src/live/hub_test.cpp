#include "live/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "base/testing.h"
#include "live/testing.h"

namespace tolvex::live {

namespace {

using base::testing::Eventually;
using base::testing::RawConn;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n";

// What a client received, without the Date line the server writes into every head (a failure
// when there is none).
std::string Undated(std::string got) {
  size_t at = got.find("\r\nDate: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no Date in " << got;
    return got;
  }
  got.erase(at + 2, got.find("\r\n", at + 2) - at);
  return got;
}

// One chunk of a chunked answer.
std::string Chunk(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The hub mounted on "/sessions/" of a server on a free loopback port, its pings on a fake
// clock.
class Served {
 public:
  explicit Served(base::HttpServer::Options o = {}) : hub(clock), server(router.Handler(), o) {
    router.Handle("/sessions/", [this](const base::HttpServerRequest& req,
                                       base::HttpResponseWriter& w) { hub.ServeHTTP(req, w); });
    router.Handle("/api/other", [](const base::HttpServerRequest&, base::HttpResponseWriter& w) {
      w.Write("other");
    });
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    serve = std::async(std::launch::async, [this] { return server.Serve(); });
  }
  ~Served() {
    server.Close();
    if (serve.valid()) serve.wait();
  }
  int port() const { return server.Port(); }
  // A client of path that the hub has subscribed.
  std::unique_ptr<RawConn> Follow(const std::string& id, const std::string& path, int rcvbuf = 0) {
    size_t before = hub.Subscribers(id);
    auto c = std::make_unique<RawConn>(port(), rcvbuf);
    c->Send(Get(path));
    EXPECT_TRUE(Eventually([&] { return hub.Subscribers(id) == before + 1; })) << path;
    return c;
  }

  testing::FakeClock clock;
  Hub hub;
  base::Router router;
  base::HttpServer server;
  std::future<base::Status> serve;
};

TEST(SessionIDFromPathTest, Paths) {
  struct Case {
    std::string path, id;
  } cases[] = {
      {"/sessions/abc", "abc"},   {"/sessions/abc/live", "abc"},   {"/sessions/", ""},
      {"/sessions/abc/", ""},     {"/sessions//live", ""},         {"/sessions/abc/live/more", ""},
      {"/sessions/live", "live"}, {"/sessions/abc/live/live", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionIDFromPath(c.path), c.id) << c.path;
}

TEST(HubTest, AnswersForOtherPaths) {
  Served s;
  struct Case {
    std::string path;
    std::string answer;  // the start of the raw answer
  } cases[] = {
      {"/sessions/", "HTTP/1.1 404 Not Found\r\n"},
      {"/sessions/abc/", "HTTP/1.1 404 Not Found\r\n"},
      {"/sessions//live", "HTTP/1.1 404 Not Found\r\n"},
      {"/sessions/abc/live/more", "HTTP/1.1 404 Not Found\r\n"},
      {"/sessions", "HTTP/1.1 301 Moved Permanently\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(conn.ReadToEnd()) << c.path;
    EXPECT_TRUE(conn.got().starts_with(c.answer)) << c.path << ":\n" << conn.got();
    if (c.answer.find("301") != std::string::npos) {
      EXPECT_THAT(conn.got(), HasSubstr("\r\nLocation: /sessions/\r\n"));
    }
    if (c.answer.find("404") != std::string::npos) {
      EXPECT_TRUE(conn.got().ends_with("\r\n\r\n404 page not found\n")) << conn.got();
      EXPECT_THAT(conn.got(), ::testing::Not(HasSubstr("Access-Control")));
    }
  }
  EXPECT_EQ(s.hub.Subscribers(""), 0u);
}

// Nothing at connect; then the exact head and one "data:" line per event, a line feed inside
// a text escaped in the JSON.
TEST(HubTest, HeadAndFramingByteForByte) {
  Served s;
  auto live = s.Follow("abc", "/sessions/abc/live");
  auto plain = s.Follow("abc", "/sessions/abc");
  EXPECT_TRUE(live->Quiet(milliseconds(100)));
  const std::string event = R"({"text":"Hello there.\nHow are you?","window_end_ms":15625})";
  s.hub.Publish("abc", event);
  s.hub.Publish("abc", "{}");
  const std::string want = kHead + Chunk("data: " + event + "\n\n") + Chunk("data: {}\n\n");
  for (auto* c : {live.get(), plain.get()}) {
    ASSERT_TRUE(c->ReadUntil("data: {}\n\n\r\n"));
    EXPECT_EQ(Undated(c->got()), want);
  }
}

// ": ping" every 15 s counted from the connect; events in between do not move it.
TEST(HubTest, PingEvery15SecondsFromConnect) {
  Served s;
  auto c = s.Follow("abc", "/sessions/abc");
  s.clock.Advance(milliseconds(14999));
  EXPECT_TRUE(c->Quiet(milliseconds(100)));
  s.clock.Advance(milliseconds(1));
  ASSERT_TRUE(c->ReadUntil(": ping\n\n\r\n"));
  EXPECT_EQ(Undated(c->got()), kHead + Chunk(": ping\n\n"));

  s.clock.Advance(seconds(5));  // 20 s after the connect
  s.hub.Publish("abc", "{\"n\":1}");
  ASSERT_TRUE(c->ReadUntil(Chunk("data: {\"n\":1}\n\n")));
  s.clock.Advance(milliseconds(9999));
  EXPECT_TRUE(c->Quiet(milliseconds(100)));
  s.clock.Advance(milliseconds(1));  // 30 s
  ASSERT_TRUE(c->ReadUntil(": ping\n\n\r\n" + Chunk("data: {\"n\":1}\n\n") + Chunk(": ping\n\n")));
  // A clock that jumps far ahead gives one ping, not one for every period missed.
  s.clock.Advance(seconds(95));
  ASSERT_TRUE(
      c->ReadUntil(Chunk("data: {\"n\":1}\n\n") + Chunk(": ping\n\n") + Chunk(": ping\n\n")));
  EXPECT_TRUE(c->Quiet(milliseconds(100)));
}

TEST(HubTest, TwoClientsAndALateJoiner) {
  Served s;
  auto a = s.Follow("abc", "/sessions/abc/live");
  auto b = s.Follow("abc", "/sessions/abc");
  auto other = s.Follow("xyz", "/sessions/xyz/live");
  s.hub.Publish("abc", "{\"n\":1}");
  ASSERT_TRUE(a->ReadUntil("{\"n\":1}"));
  ASSERT_TRUE(b->ReadUntil("{\"n\":1}"));
  auto late = s.Follow("abc", "/sessions/abc/live");
  s.hub.Publish("abc", "{\"n\":2}");
  for (auto* c : {a.get(), b.get(), late.get()}) {
    ASSERT_TRUE(c->ReadUntil(Chunk("data: {\"n\":2}\n\n")));
  }
  EXPECT_EQ(Undated(late->got()), kHead + Chunk("data: {\"n\":2}\n\n"));
  EXPECT_TRUE(other->Quiet(milliseconds(100)));
  EXPECT_EQ(s.hub.Subscribers("abc"), 3u);
}

// A full queue drops for its own client only; messages that are delivered keep their order.
TEST(HubTest, QueueOfEightDropsForThatClientOnly) {
  testing::FakeClock clock;
  Hub hub(clock);
  auto slow = HubTestPeer::Subscribe(hub, "abc");
  auto quick = HubTestPeer::Subscribe(hub, "abc");
  std::vector<std::string> got;
  for (int i = 1; i <= 9; i++) {
    hub.Publish("abc", std::to_string(i));
    for (auto& m : HubTestPeer::Drain(quick)) got.push_back(m);
  }
  EXPECT_THAT(HubTestPeer::Drain(slow), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  EXPECT_THAT(got, ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9"));
  hub.Publish("abc", "10");
  EXPECT_THAT(HubTestPeer::Drain(slow), ElementsAre("10"));
  EXPECT_THAT(HubTestPeer::Drain(quick), ElementsAre("10"));

  HubTestPeer::Unsubscribe(hub, "abc", slow);
  HubTestPeer::Unsubscribe(hub, "abc", quick);
  EXPECT_EQ(hub.Subscribers("abc"), 0u);
  hub.Publish("abc", "11");  // nobody: nothing kept
  EXPECT_TRUE(HubTestPeer::Drain(quick).empty());
}

// A client that connects and never reads: publishing never waits for it, the other client gets
// every event, and once its writes have stalled for the write stall its stream ends.
TEST(HubTest, ClientThatNeverReads) {
  base::HttpServer::Options o;
  o.write_stall = milliseconds(300);
  Served s(o);
  auto stalled = s.Follow("abc", "/sessions/abc", /*rcvbuf=*/4096);
  auto reader = s.Follow("abc", "/sessions/abc/live");
  const std::string big(60000, 'w');
  for (int i = 0; i < 100; i++) {
    std::string event = fmt::format(R"({{"n":{},"text":"{}"}})", i, big);
    s.hub.Publish("abc", event);
    ASSERT_TRUE(reader->ReadUntil(fmt::format(R"({{"n":{},)", i))) << i;
  }
  ASSERT_TRUE(Eventually([&] { return s.hub.Subscribers("abc") == 1; }));
  s.hub.Publish("abc", "{\"after\":true}");
  EXPECT_TRUE(reader->ReadUntil("{\"after\":true}"));
  // Other requests are answered all along.
  RawConn api(s.port());
  api.Send("GET /api/other HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(api.ReadToEnd());
  EXPECT_TRUE(api.got().ends_with("other"));
}

// A client that goes away before anything was written to it is let go at once.
TEST(HubTest, ClientThatLeavesWithoutAnyWrite) {
  Served s;
  auto stays = s.Follow("abc", "/sessions/abc");
  auto leaves = s.Follow("abc", "/sessions/abc/live");
  leaves->Close();
  ASSERT_TRUE(Eventually([&] { return s.hub.Subscribers("abc") == 1; }));
  stays->Close();
  ASSERT_TRUE(Eventually([&] { return s.hub.Subscribers("abc") == 0; }));
  s.hub.Publish("abc", "{}");
}

TEST(HubTest, ShutdownCutsEveryStream) {
  Served s;
  std::vector<std::unique_ptr<RawConn>> clients;
  clients.push_back(s.Follow("abc", "/sessions/abc"));
  clients.push_back(s.Follow("abc", "/sessions/abc/live"));
  clients.push_back(s.Follow("xyz", "/sessions/xyz"));
  s.hub.Publish("abc", "{}");
  ASSERT_TRUE(clients[0]->ReadUntil("data: {}"));
  s.server.Close();
  auto served = s.serve.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().code(), base::Code::kClosed);
  for (auto& c : clients) EXPECT_TRUE(c->ReadToEnd(seconds(5)));
  EXPECT_EQ(s.hub.Subscribers("abc"), 0u);
  EXPECT_EQ(s.hub.Subscribers("xyz"), 0u);
}

}  // namespace
}  // namespace tolvex::live
