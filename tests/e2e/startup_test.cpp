// The tolvex binary started, probed and stopped as an operator would.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ehr/keys.h"
#include "harness.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Index of the first line holding text, or -1.
int LineIndex(const std::vector<std::string>& lines, std::string_view text) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(text) != std::string::npos) return int(i);
  }
  return -1;
}

TEST(StartupE2E, PrintEHRKeyOnAnEmptyDataDirectory) {
  TempDir dir;
  std::string data = dir.Sub("data");
  auto p = Tolvex::Start({"-data", data, "-print-ehr-key"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->WaitExit(), 0) << p->Stderr();

  std::string key_path = data + "/keys/ehr-backend.key";
  EXPECT_EQ(Mode(data + "/keys"), 0700u);
  EXPECT_EQ(Mode(key_path), 0600u);
  EXPECT_THAT(ReadFile(key_path), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_FALSE(fs::exists(data + "/sessions"));
  EXPECT_FALSE(p->FindLine("tolvex starting"));

  auto key = ehr::LoadOrCreateKey(key_path);
  ASSERT_TRUE(key);
  std::string want = "Epic Backend Services key id (kid): " + key->kid + "\n\n" +
                     "== JWKS (serve at a public URL, or register as the app's JWKS) ==\n" +
                     *ehr::JWKS(key->key, key->kid) + "\n\n" +
                     "== Public key, base64 X.509 (paste into Epic > Build Apps > your app) ==\n" +
                     *ehr::PublicKeyBase64DER(key->key) + "\n\n" + "== Public key, PEM ==\n" +
                     *ehr::PublicKeyPEM(key->key) + "\n" +
                     "Also served live at GET /api/jwks once tolvex is running.\n";
  EXPECT_EQ(p->Stdout(), want);

  // A second run reads the same key back.
  auto again = Tolvex::Start({"-print-ehr-key"}, {{"TOLVEX_DATA", data}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->WaitExit(), 0);
  EXPECT_EQ(again->Stdout(), want);
}

TEST(StartupE2E, StartServesKioskFilesAndStopsOnSigterm) {
  TempDir dir;
  std::string data = dir.Sub("data"), kiosk = dir.Sub("kiosk");
  fs::create_directories(kiosk);
  WriteFile(kiosk + "/index.html", "<h1>kiosk</h1>");
  WriteFile(kiosk + "/app.js", "start()");
  WriteFile(dir.Sub("secret.txt"), "outside");
  fs::create_symlink(dir.Sub("secret.txt"), kiosk + "/link-out.txt");
  int sse = FreePort();
  std::string ingest = Loopback(FreePort());

  auto p =
      Tolvex::Start({"-data", data, "-sse", Loopback(sse), "-ingest", ingest, "-kiosk-dir", kiosk});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("sse listening")) << p->Stdout() << p->Stderr();
  ASSERT_TRUE(WaitForPort(sse));

  auto lines = p->Lines();
  int starting = LineIndex(lines, "msg=\"tolvex starting\"");
  int mirror = LineIndex(lines, "msg=\"kiosk mirror enabled\"");
  int listening = LineIndex(lines, "msg=\"sse listening\"");
  ASSERT_GE(starting, 0);
  EXPECT_LT(starting, mirror);
  EXPECT_LT(mirror, listening);
  auto f = ParseLogLine(lines[starting]);
  EXPECT_EQ(f["level"], "INFO");
  EXPECT_EQ(f["version"], "tolvex-desktop/v0.1.3-6-ga8ffdc9");
  EXPECT_EQ(f["data"], data);
  EXPECT_EQ(f["ingest"], ingest);
  EXPECT_THAT(f["time"], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-"
                                                 "9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})"));
  f = ParseLogLine(lines[mirror]);
  EXPECT_EQ(f["dir"], kiosk);
  EXPECT_EQ(f["path"], "/kiosk/");
  EXPECT_EQ(ParseLogLine(lines[listening])["addr"], Loopback(sse));
  EXPECT_EQ(Mode(data + "/sessions"), 0750u);

  HttpResponse r = HttpGet(sse, "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");

  r = HttpGet(sse, "/kiosk");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/kiosk/");
  r = HttpGet(sse, "/kiosk/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>kiosk</h1>");
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  r = HttpGet(sse, "/kiosk/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "start()");

  for (std::string target :
       {"/kiosk/../secret.txt", "/kiosk/%2e%2e/secret.txt", "/kiosk/%2E%2E%2Fsecret.txt",
        "/kiosk/..%2fsecret.txt", "/kiosk/%u002e%u002e/secret.txt", "/kiosk/link-out.txt",
        "/kiosk/app.js%00.html"}) {
    r = HttpGet(sse, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }

  p->Signal(SIGTERM);
  EXPECT_EQ(p->WaitExit(std::chrono::seconds(1)), 0);
  auto all = p->Lines();
  ASSERT_FALSE(all.empty());
  EXPECT_THAT(all.back(), HasSubstr("level=INFO msg=\"tolvex stopped\""));
}

TEST(StartupE2E, BusySsePortIsLoggedAndTheProcessRunsOn) {
  // The holder allows port sharing; tolvex must still refuse to share the port.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  TempDir dir;
  auto p = Tolvex::Start(
      {"-data", dir.Sub("data"), "-sse", Loopback(port), "-ingest", Loopback(FreePort())});
  ASSERT_TRUE(p);
  auto serve = p->WaitForLine("msg=\"sse serve\"");
  ASSERT_TRUE(serve) << p->Stdout();
  auto f = ParseLogLine(*serve);
  EXPECT_EQ(f["level"], "ERROR");
  EXPECT_EQ(f["err"], "listen tcp " + Loopback(port) + ": Address already in use");
  EXPECT_LT(LineIndex(p->Lines(), "sse listening"), LineIndex(p->Lines(), "sse serve"));
  EXPECT_TRUE(p->Running());

  p->Signal(SIGTERM);
  EXPECT_EQ(p->WaitExit(), 0);
  EXPECT_TRUE(p->FindLine("msg=\"tolvex stopped\""));
  close(holder);
}

TEST(StartupE2E, KioskDirThatIsAFileDisablesTheMirror) {
  TempDir dir;
  WriteFile(dir.Sub("not-a-dir"), "x");
  int sse = FreePort();
  auto p = Tolvex::Start({"-data", dir.Sub("data"), "-sse", Loopback(sse), "-ingest",
                          Loopback(FreePort()), "-kiosk-dir", dir.Sub("not-a-dir")});
  ASSERT_TRUE(p);
  auto warn = p->WaitForLine("kiosk mirror disabled");
  ASSERT_TRUE(warn);
  EXPECT_EQ(*warn, warn->substr(0, warn->find(" level=")) +
                       " level=WARN msg=\"kiosk mirror disabled; directory unavailable\" dir=" +
                       dir.Sub("not-a-dir") + " err=<nil>");
  ASSERT_TRUE(p->WaitForLine("sse listening"));
  ASSERT_TRUE(WaitForPort(sse));
  EXPECT_EQ(HttpGet(sse, "/kiosk").status, 404);
  EXPECT_EQ(HttpGet(sse, "/kiosk/").status, 404);
  p->Signal(SIGINT);
  EXPECT_EQ(p->WaitExit(), 0);
}

TEST(StartupE2E, BadCommandLineAndHelp) {
  auto bad = Tolvex::Start({"-nope"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->WaitExit(), 2);
  EXPECT_THAT(bad->Stderr(),
              StartsWith("flag provided but not defined: -nope\nUsage of tolvex:\n"));
  EXPECT_EQ(bad->Stdout(), "");

  auto help = Tolvex::Start({"-h"}, {{"TOLVEX_CANVAS_CLIENT_SECRET", "do-not-print"}});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->WaitExit(), 0);
  EXPECT_THAT(help->Stderr(), StartsWith("Usage of tolvex:\n"));
  EXPECT_THAT(help->Stderr(), ::testing::Not(HasSubstr("do-not-print")));
  EXPECT_EQ(help->Stdout(), "");
}

TEST(StartupE2E, FatalStartupSteps) {
  TempDir dir;
  // A key file that holds no key: "ehr key", status 1, nothing touched.
  std::string data = dir.Sub("data");
  fs::create_directories(data + "/keys");
  WriteFile(data + "/keys/ehr-backend.key", "not a key\n");
  auto p = Tolvex::Start({"-data", data, "-sse", Loopback(FreePort())});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitExit(), 1);
  auto lines = p->Lines();
  ASSERT_EQ(lines.size(), 1u) << p->Stdout();
  auto f = ParseLogLine(lines[0]);
  EXPECT_EQ(f["level"], "ERROR");
  EXPECT_EQ(f["msg"], "ehr key");
  EXPECT_EQ(f["err"], "ehr: parse key " + data + "/keys/ehr-backend.key: no PEM block");
  EXPECT_EQ(ReadFile(data + "/keys/ehr-backend.key"), "not a key\n");
  EXPECT_FALSE(fs::exists(data + "/sessions"));

  // "sessions" cannot be made: the failure follows "tolvex starting".
  std::string data2 = dir.Sub("data2");
  fs::create_directories(data2);
  WriteFile(data2 + "/sessions", "");
  p = Tolvex::Start({"-data", data2, "-sse", Loopback(FreePort())});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitExit(), 1);
  lines = p->Lines();
  ASSERT_EQ(lines.size(), 2u) << p->Stdout();
  EXPECT_THAT(lines[0], HasSubstr("msg=\"tolvex starting\""));
  f = ParseLogLine(lines[1]);
  EXPECT_EQ(f["msg"], "create data dir");
  EXPECT_EQ(f["err"], "mkdir " + data2 + "/sessions: Not a directory");
}

}  // namespace
}  // namespace tolvex::e2e
