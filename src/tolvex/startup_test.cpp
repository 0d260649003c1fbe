/*
 * Tests the start-up helpers and the static file handler. The environment and consent tests build
 * a config::Env map and check the parsed duration or model. The StaticFilesTest fixture builds a
 * temporary kiosk tree with nested directories, symbolic links that point in and out of it, a
 * sibling directory and a FIFO. Most of its tests call the StaticFiles handler directly through
 * Get, with a writer that has no connection behind it. The wire test instead serves the handler
 * through a real server and raw sockets, to check streaming, conditional requests and the server's
 * per-answer byte accounting.
 */
#include "tolvex/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/http_answer.h"
#include "base/testing.h"
#include "tolvex/static_files.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case either sets the variable or, for nullopt, leaves it unset. Anything that is not a
// positive decimal integer must give 1800, the default passed in. That includes zero, a negative
// number, inner or outer blanks, hex, a double sign and a twenty-digit value too large for
// int64_t.
TEST(StartupTest, EnvDurationMS) {
  struct Case {
    std::optional<std::string> value;
    int64_t want_ms;
  } cases[] = {
      {"2500", 2500}, {"+7", 7},
      {"1", 1},       {std::nullopt, 1800},
      {"", 1800},     {"0", 1800},
      {"-5", 1800},   {"abc", 1800},
      {"1.5", 1800},  {" 25", 1800},
      {"25 ", 1800},  {"0x10", 1800},
      {"+-5", 1800},  {"99999999999999999999", 1800},
  };
  for (const auto& c : cases) {
    config::Env env;
    if (c.value) env["TOLVEX_CONSENT_TIMEOUT_MS"] = *c.value;
    // The streamed value names the failing case in the test output, with "<unset>" standing for
    // the nullopt case.
    EXPECT_EQ(envDurationMS(env, "TOLVEX_CONSENT_TIMEOUT_MS", 1800), milliseconds(c.want_ms))
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(StartupTest, ConsentModelFallsBackToTheDraftModelFlag) {
  // Only the draft model flag is given and the environment is empty, so the consent model must
  // come from that flag and the time-out from its 1800 ms default.
  auto cfg = config::Load({"-draft-model", "B"}, {});
  ASSERT_TRUE(cfg);
  ConsentSettings s = ConsentSettingsFrom(*cfg, {});
  EXPECT_EQ(s.model, "B");
  EXPECT_EQ(s.timeout, milliseconds(1800));
  s = ConsentSettingsFrom(*cfg,
                          {{"TOLVEX_CONSENT_MODEL", "C"}, {"TOLVEX_CONSENT_TIMEOUT_MS", "2500"}});
  EXPECT_EQ(s.model, "C");
  EXPECT_EQ(s.timeout, milliseconds(2500));
  // An empty TOLVEX_CONSENT_MODEL counts as unset, so the draft model flag still supplies the
  // model.
  EXPECT_EQ(ConsentSettingsFrom(*cfg, {{"TOLVEX_CONSENT_MODEL", ""}}).model, "B");
}

// Each test gets a fresh temporary directory: base_ is its top, and root_ is the kiosk directory
// that is served under "/kiosk/".
class StaticFilesTest : public ::testing::Test {
 protected:
  // secret.txt and kiosk-other sit beside the root, so traversal attempts have real files to
  // reach. kiosk-other shares the root's string prefix, which makes it a test that a plain
  // starts_with check would fail.
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ + "/kiosk";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/noindex");
    Write(root_ + "/index.html", "<h1>kiosk</h1>");
    Write(root_ + "/app.js", "console.log(1)");
    Write(root_ + "/sub/index.html", "sub index");
    Write(root_ + "/sub/data.json", "{}");
    Write(base_ + "/secret.txt", "outside");
    fs::create_directories(base_ + "/kiosk-other");
    Write(base_ + "/kiosk-other/x.txt", "sibling");
    // link-out.txt leads outside the root, link-in.js leads to a file inside it, and dir-out leads
    // to the directory above the root. Containment must therefore be judged on resolved paths, not
    // on the names as requested.
    fs::create_symlink(base_ + "/secret.txt", root_ + "/link-out.txt");
    fs::create_symlink(root_ + "/app.js", root_ + "/link-in.js");
    fs::create_symlink(base_, root_ + "/dir-out");
    // A FIFO would block a plain open and is not a regular file, so it must be answered 404
    // promptly.
    mkfifo((root_ + "/pipe").c_str(), 0600);
  }
  static void Write(const std::string& p, std::string_view s) { std::ofstream(p) << s; }

  // Builds a fresh request on each call, taking the path as the target up to the first '?', as the
  // server would have split it. A new handler and a new writer, which has no connection, are built
  // each time, and the answer is inspected through the writer.
  base::HttpResponseWriter& Get(std::string target, std::string method = "GET",
                                base::HttpHeaders headers = {}) {
    req_ = {};
    req_.method = std::move(method);
    req_.headers = std::move(headers);
    req_.target = target;
    req_.path = target.substr(0, target.find('?'));
    // w_ is replaced on every call, so a reference returned by an earlier Get must not be used
    // after the next one.
    w_ = std::make_unique<base::HttpResponseWriter>(nullptr);
    StaticFiles(root_, "/kiosk/")(req_, *w_);
    return *w_;
  }

  base::testing::TempDir tmp_;
  std::string base_, root_;
  base::HttpServerRequest req_;
  std::unique_ptr<base::HttpResponseWriter> w_;
};

// Covers index files, the slash redirect with its query kept, a directory without an index (404,
// never a listing), and every escape route from the fixture. The NUL case is built with an
// explicit length of 18, so the byte stays inside the string.
TEST_F(StaticFilesTest, ServesFilesInsideTheRootOnly) {
  struct Case {
    std::string path;  // as decoded by the server
    int status;
    std::string body;
    std::string type_or_location;
  } cases[] = {
      {"/kiosk/", 200, "<h1>kiosk</h1>", "text/html; charset=utf-8"},
      {"/kiosk/index.html", 200, "<h1>kiosk</h1>", "text/html; charset=utf-8"},
      {"/kiosk/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/kiosk/sub/", 200, "sub index", "text/html; charset=utf-8"},
      {"/kiosk/sub", 301, "", "/kiosk/sub/"},
      {"/kiosk/sub?x=1", 301, "", "/kiosk/sub/?x=1"},
      {"/kiosk/sub/data.json", 200, "{}", "application/json"},
      {"/kiosk/link-in.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/kiosk/noindex/", 404, "404 page not found\n", ""},
      {"/kiosk/missing.txt", 404, "404 page not found\n", ""},
      {"/kiosk/../secret.txt", 404, "404 page not found\n", ""},
      {"/kiosk/sub/../../secret.txt", 404, "404 page not found\n", ""},
      {"/kiosk/..", 404, "404 page not found\n", ""},
      {"/kiosk/../kiosk-other/x.txt", 404, "404 page not found\n", ""},
      {"/kiosk/link-out.txt", 404, "404 page not found\n", ""},
      {"/kiosk/dir-out/secret.txt", 404, "404 page not found\n", ""},
      {"/kiosk/dir-out/", 404, "404 page not found\n", ""},
      {std::string("/kiosk/app.js\0.txt", 18), 404, "404 page not found\n", ""},
      {"/kiosk/pipe", 404, "404 page not found\n", ""},
      {"/kiosk//app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto& w = Get(c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // Only answers with status 301 and 200 have a header to compare; the fourth field is empty for
    // the 404 cases.
    if (c.status == 301) {
      EXPECT_EQ(w.Header("Location"), c.type_or_location);
    } else if (c.status == 200) {
      EXPECT_EQ(w.Header("Content-Type"), c.type_or_location);
    }
  }
}

// The cases cover an exact match, a later date, the asctime date form, a date one second early, an
// unreadable date, If-None-Match overriding the date, and POST. The last four are answered in
// full.
TEST_F(StaticFilesTest, LastModifiedAndIfModifiedSince) {
  // Modified half a second into 1994-11-06 08:49:37 UTC: the client's dates have whole seconds.
  timespec times[2] = {{784111777, 0}, {784111777, 500000000}};
  // times[0] is the access time and times[1] the modification time, which carries the half second.
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/app.js").c_str(), times, 0), 0);
  const std::string stamp = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string method;
    base::HttpHeaders headers;
    int status;
  } cases[] = {
      {"GET", {}, 200},
      {"GET", {{"If-Modified-Since", stamp}}, 304},
      {"HEAD", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:38 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"GET", {{"If-Modified-Since", stamp}, {"If-None-Match", "\"v1\""}}, 200},
      {"POST", {{"If-Modified-Since", stamp}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    auto& w = Get("/kiosk/app.js", c.method, c.headers);
    EXPECT_EQ(w.status(), c.status);
    // Last-Modified must appear on 304 answers as well, because the handler sets it before
    // deciding on 304.
    EXPECT_EQ(w.Header("Last-Modified"), stamp);
    EXPECT_EQ(w.body(), c.status == 200 ? "console.log(1)" : "");
  }
}

// The kiosk files over the wire: from the file as each client takes them.
TEST_F(StaticFilesTest, FilesAreSentFromTheFileAsClientsTakeThem) {
  using base::testing::RawConn;
  // 16 << 20 is 16 MiB, far larger than one file buffer, so holding the file whole would show in
  // answer_bytes.
  constexpr size_t kSize = 16 << 20;
  std::string content(kSize, '\0');
  // Gives each byte a value that depends on its position, so a dropped or shifted chunk would fail
  // the comparison at the end of the test.
  for (size_t i = 0; i < kSize; i++) content[i] = char((i * 2654435761u) >> 13);
  Write(root_ + "/big.bin", content);
  base::Router router;
  router.Handle("/kiosk/", StaticFiles(root_, "/kiosk/"));
  base::testing::Served s(router.Handler());
  ASSERT_NE(s.port(), 0);
  auto figures = [&] { return s.server().stats(); };
  const std::string get = "GET /kiosk/big.bin HTTP/1.1\r\nHost: t\r\n";

  // HEAD: the length and the time, no body; a client whose copy is current: 304, no body.
  RawConn head(s.port());
  head.Send("HEAD /kiosk/big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head.ReadToEnd());
  EXPECT_THAT(head.got(), HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head.got(), HasSubstr("\r\nContent-Length: 16777216\r\n"));
  EXPECT_TRUE(head.got().ends_with("\r\n\r\n")) << head.got();
  size_t at = head.got().find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of "Last-Modified: "; the value runs from there to the next carriage return.
  std::string modified = head.got().substr(at + 15, head.got().find('\r', at) - at - 15);
  RawConn current(s.port());
  current.Send(get + "If-Modified-Since: " + modified + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(current.ReadToEnd());
  EXPECT_TRUE(current.got().starts_with("HTTP/1.1 304 Not Modified\r\n")) << current.got();
  EXPECT_THAT(current.got(), Not(HasSubstr("Content-Length")));
  EXPECT_TRUE(current.got().ends_with("\r\n\r\n"));

  // Clients that ask for the file and do not read: each answer holds at most its buffer.
  constexpr size_t kClients = 20;
  std::vector<std::unique_ptr<RawConn>> clients;
  for (size_t i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<RawConn>(s.port(), 4096));
    ASSERT_TRUE(clients.back()->Send(get + "Connection: close\r\n\r\n"));
  }
  // The wait ends only once all 20 answers are under way as file answers, before any client has
  // read a byte.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return figures().file_answers == kClients; }, std::chrono::seconds(60)));
  // Each stalled answer may hold at most one file buffer plus 1024 bytes for its header. The bound
  // is 20 × (kFileBuffer + 1024), far below 20 × 16 MiB.
  EXPECT_LE(figures().answer_bytes, kClients * (base::http::kFileBuffer + 1024));

  // One of them reads: the whole file, byte for byte.
  ASSERT_TRUE(clients[0]->ReadToEnd(std::chrono::seconds(60)));
  const std::string& got = clients[0]->got();
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_THAT(got.substr(0, body + 2), HasSubstr("\r\nContent-Length: 16777216\r\n"));
  // The body starts 4 bytes after the start of the blank line, and must equal the generated
  // content byte for byte.
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, content) == 0);

  // A file cut short while it is sent ends its answer's connection early.
  ASSERT_EQ(truncate((root_ + "/big.bin").c_str(), 1 << 20), 0);
  // clients[1] had announced 16 MiB, but its file now has only 1 MiB. Its connection must end
  // short of kSize bytes rather than hang or send padding.
  ASSERT_TRUE(clients[1]->ReadToEnd(std::chrono::seconds(60)));
  EXPECT_LT(clients[1]->got().size(), kSize);

  // The others leave: nothing of their answers is held any longer.
  clients.clear();
  // Once every client is closed, the server must drop each connection, file answer and buffered
  // byte, bringing all three figures back to zero.
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto f = figures();
    return f.connections == 0 && f.file_answers == 0 && f.answer_bytes == 0;
  }));
}

// Extensions match regardless of case. A dot in a directory name, as in "a.d", is not an
// extension.
TEST(StartupTest, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("/a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/a/font.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("/a.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tolvex
