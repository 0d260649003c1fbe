/*
 * Exercises HttpClient against a local httplib server bound to a free loopback port, and against a
 * raw socket that records the exact request bytes or sends a hand-made reply. The fixture's tests
 * share the server started in SetUp and stopped in TearDown. CaptureOneRequest runs the client's
 * code on the test thread while its own thread accepts one connection, so each raw test sees both
 * sides of one exchange.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tolvex::base {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  // Routes are registered before the listening thread starts, so no handler is added while
  // requests are served.
  void SetUp() override {
    // last_ is written on the server thread before the answer is sent, so the test can read it
    // once Do has returned.
    srv_.Post("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      last_ = r;
      w.set_content(r.body, "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& w) {
      w.status = 302;
      w.set_header("Location", "/elsewhere");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& w) {
      // Waits up to 100 × 10ms = 1s, and ends early once stop_ is set, so TearDown does not wait
      // out the second after a client has given up.
      for (int i = 0; i < 100 && !stop_; i++) std::this_thread::sleep_for(10ms);
      w.set_content("late", "text/plain");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& w) {
      // 5000 bytes, above the 1000-byte cap that RedirectNotFollowedAndBodyCapped sets.
      w.set_content(std::string(5000, 'x'), "text/plain");
    });
    // The kernel picks the port; Url builds addresses from it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // The socket is bound and listening, so connections queue until the accept loop runs.
  }
  void TearDown() override {
    // Set before stop() so a /slow handler still looping ends and thread_.join() returns promptly.
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string Url(const char* path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  httplib::Request last_;
};

TEST_F(HttpClientTest, PostsBodyAndHeaders) {
  HttpClient client(5s);
  HttpRequest req{.method = "POST", .url = Url("/echo"),
                  .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                  .body = R"({"a":1})"};
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"a":1})");
  EXPECT_EQ(resp->Header("content-type"), "text/plain");
  EXPECT_EQ(last_.get_header_value("Authorization"), "Bearer t");
  EXPECT_FALSE(last_.has_header("Accept"));
  EXPECT_FALSE(last_.has_header("Expect"));
}

// A zero length and "Connection: close" let the client finish reading at once, without waiting for
// more bytes.
constexpr char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Accepts one connection, keeps the raw request bytes and answers with `reply`.
std::string CaptureOneRequest(const std::function<void(int port)>& send,
                              std::string_view reply = kOK) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string raw;
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    // Unknown until the head and Content-Length have arrived; then it is the end of the head plus
    // 4 plus the length, e.g. a head ending at offset 100 with "Content-Length: 7" gives 111. A
    // closed or failed read also ends the loop.
    size_t want = std::string::npos;
    while (raw.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, size_t(n));
      auto end = raw.find("\r\n\r\n");
      auto cl = raw.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos)
        want = end + 4 + std::stoul(raw.substr(cl + 16));
    }
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  // The accept thread is already waiting, and join() after send returns makes raw whole before it
  // is returned.
  send(ntohs(a.sin_port));
  server.join();
  close(fd);
  return raw;
}

TEST(HttpClientMultipart, PartsInOrderWithFileName) {
  HttpClient client(std::chrono::seconds(5));
  std::string raw = CaptureOneRequest([&](int port) {
    HttpRequest req{.method = "POST", .url = fmt::format("http://127.0.0.1:{}/inference", port)};
    req.multipart = {
        {"file", std::string("RIFF\0\x01", 6), "window.wav", "application/octet-stream"},
        {"temperature", "0.0"},
        {"response_format", "verbose_json"}};
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
  });
  EXPECT_NE(raw.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Accept:"), std::string::npos);
  auto f = raw.find("name=\"file\"; filename=\"window.wav\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" + std::string("RIFF\0\x01", 6));
  auto t = raw.find("name=\"temperature\"\r\n\r\n0.0\r\n");
  auto r = raw.find("name=\"response_format\"\r\n\r\nverbose_json\r\n");
  ASSERT_NE(f, std::string::npos) << raw;
  // The parts must appear in the order they were given.
  EXPECT_TRUE(f < t && t < r && r != std::string::npos) << raw;
}

TEST(HttpClientPartial, BodyCutAfterHeadersIsAnAnswer) {
  HttpClient client(std::chrono::seconds(5));
  CaptureOneRequest(
      [&](int port) {
        auto resp = client.Do(Context::Background(),
                              HttpRequest{.method = "POST",
                                          .url = fmt::format("http://127.0.0.1:{}/x", port),
                                          .body = "{}"});
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 201);
        EXPECT_FALSE(resp->complete);
        EXPECT_EQ(resp->body, "{\"id\":");
      },
      "HTTP/1.1 201 Created\r\nContent-Length: 100\r\nLocation: /x/1\r\n\r\n{\"id\":");
}

TEST_F(HttpClientTest, FailuresAreClassified) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::string url;
    Code want;
  } cases[] = {
      {"client time-out", 50ms, Url("/slow"), Code::kDeadlineExceeded},
      {"refused", 1s, "http://127.0.0.1:1/x", Code::kPeer},
      {"not http", 1s, "ftp://127.0.0.1/x", Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    HttpClient client(c.timeout);
    auto resp = client.Do(Context::Background(), HttpRequest{.url = c.url});
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().code(), c.want) << c.name << ": " << resp.error().message();
  }
}

TEST_F(HttpClientTest, ContextDeadlineAndCancel) {
  HttpClient client;
  // This client has no time-out of its own, so only the context's 50ms deadline can end the
  // request.
  auto late = client.Do(Context::Background().WithTimeout(50ms), HttpRequest{.url = Url("/slow")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::kDeadlineExceeded);

  Context ctx = Context::Background().WithCancel();
  // Cancelled before Do is called, so the request is refused with kCancelled.
  ctx.Cancel();
  auto cancelled = client.Do(ctx, HttpRequest{.url = Url("/slow")});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), Code::kCancelled);
}

TEST_F(HttpClientTest, RedirectNotFollowedAndBodyCapped) {
  HttpClient client(5s);
  auto resp = client.Do(Context::Background(), HttpRequest{.url = Url("/redirect")});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/elsewhere");

  // The cap of 1000 is below /big's 5000 bytes, so the answer fails as kPeer.
  client.set_max_body(1000);
  auto big = client.Do(Context::Background(), HttpRequest{.url = Url("/big")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), Code::kPeer);
}

TEST(FormEncode, SortedKeysAndQueryEscaping) {
  // The keys are given out of order and come back sorted by the map; "/" becomes %2F, the space
  // "+", and ".", "-", "_", "~" stay as they are.
  EXPECT_EQ(FormEncode({{"scope", "system/DocumentReference.write a"},
                        {"grant_type", "client_credentials"},
                        {"client_assertion", "x.y-z_~"}}),
            "client_assertion=x.y-z_~&grant_type=client_credentials&"
            "scope=system%2FDocumentReference.write+a");
}

}  // namespace
}  // namespace tolvex::base
