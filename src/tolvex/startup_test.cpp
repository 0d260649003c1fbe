#include "tolvex/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing.h"
#include "tolvex/static_files.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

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
    EXPECT_EQ(envDurationMS(env, "TOLVEX_CONSENT_TIMEOUT_MS", 1800), milliseconds(c.want_ms))
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(StartupTest, ConsentModelFallsBackToTheDraftModelFlag) {
  auto cfg = config::Load({"-draft-model", "B"}, {});
  ASSERT_TRUE(cfg);
  ConsentSettings s = ConsentSettingsFrom(*cfg, {});
  EXPECT_EQ(s.model, "B");
  EXPECT_EQ(s.timeout, milliseconds(1800));
  s = ConsentSettingsFrom(*cfg,
                          {{"TOLVEX_CONSENT_MODEL", "C"}, {"TOLVEX_CONSENT_TIMEOUT_MS", "2500"}});
  EXPECT_EQ(s.model, "C");
  EXPECT_EQ(s.timeout, milliseconds(2500));
  EXPECT_EQ(ConsentSettingsFrom(*cfg, {{"TOLVEX_CONSENT_MODEL", ""}}).model, "B");
}

class StaticFilesTest : public ::testing::Test {
 protected:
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
    fs::create_symlink(base_ + "/secret.txt", root_ + "/link-out.txt");
    fs::create_symlink(root_ + "/app.js", root_ + "/link-in.js");
    fs::create_symlink(base_, root_ + "/dir-out");
    mkfifo((root_ + "/pipe").c_str(), 0600);
  }
  static void Write(const std::string& p, std::string_view s) { std::ofstream(p) << s; }

  base::HttpResponseWriter& Get(std::string target) {
    req_ = {};
    req_.method = "GET";
    req_.target = target;
    req_.path = target.substr(0, target.find('?'));
    w_ = std::make_unique<base::HttpResponseWriter>(nullptr);
    StaticFiles(root_, "/kiosk/")(req_, *w_);
    return *w_;
  }

  base::testing::TempDir tmp_;
  std::string base_, root_;
  base::HttpServerRequest req_;
  std::unique_ptr<base::HttpResponseWriter> w_;
};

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
    if (c.status == 301) {
      EXPECT_EQ(w.Header("Location"), c.type_or_location);
    } else if (c.status == 200) {
      EXPECT_EQ(w.Header("Content-Type"), c.type_or_location);
    }
  }
}

TEST(StartupTest, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("/a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/a/font.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("/a.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tolvex
