// The local JSON API of the built tolvex binary, used as a clinician's interface would use it:
// a visit recorded by the device simulator is followed with curl until it is ready, listed,
// opened, edited, approved and sent for export, and the assistant answers through the
// language-model stand-in. Then what the wire adds (body cap, HEAD, encoded paths), and a
// real browser calling the API from a page of another origin, so that the CORS answers are
// judged the way a browser judges them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "ehr/keys.h"
#include "harness.h"
#include "llm/testing.h"
#include "peers/fake_ehr.h"
#include "peers/speech_peers.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr milliseconds kJobWait = 90s;

// One exchange made with curl, as a person at a terminal would.
struct CurlAnswer {
  int status = 0;
  std::string head;  // the status line and headers as received
  std::string body;

  bool HasHeader(std::string_view line) const {
    return head.find(std::string(line) + "\r\n") != std::string::npos;
  }
  base::Json JSON() const {
    auto j = base::Parse(body);
    EXPECT_TRUE(j) << body;
    return j ? *j : base::Json();
  }
};

class Curl {
 public:
  explicit Curl(std::string base) : base_(std::move(base)) {}

  // A whole exchange; with max_seconds, what arrived within that time (for a stream). A path
  // that does not begin with "/" ("http://...") is sent as the request target as it stands.
  CurlAnswer Do(const std::string& method, const std::string& path,
                const std::optional<std::string>& json = std::nullopt, int max_seconds = 0) {
    std::vector<std::string> args = {"-sS", "--path-as-is",   "-X", method,
                                     "-D",  dir_.Sub("head"), "-o", dir_.Sub("body"),
                                     "-w",  "%{http_code}"};
    if (max_seconds > 0) args.insert(args.end(), {"--max-time", std::to_string(max_seconds)});
    if (json) {
      WriteFile(dir_.Sub("send"), *json);
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                               "@" + dir_.Sub("send")});
    }
    if (!path.starts_with('/')) args.insert(args.end(), {"--request-target", path});
    args.push_back(base_ + (path.starts_with('/') ? path : "/"));
    fs::remove(dir_.Sub("body"));
    auto [code, out] = base::testing::RunTool("/usr/bin/curl", args, /*merge_stderr=*/false);
    // curl's own code for a transfer cut at --max-time.
    constexpr int kCurlTimedOut = 28;
    EXPECT_EQ(code, max_seconds > 0 ? kCurlTimedOut : 0) << "curl " << method << " " << path;
    return {std::atoi(out.c_str()), ReadFile(dir_.Sub("head")), ReadFile(dir_.Sub("body"))};
  }
  CurlAnswer Get(const std::string& path) { return Do("GET", path); }
  CurlAnswer Post(const std::string& path, const std::string& json) {
    return Do("POST", path, json);
  }

 private:
  std::string base_;
  TempDir dir_;
};

class ApiE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    fs::create_directories(dir_.Sub("data"));
    WriteFile(dir_.Sub("model.bin"), "model");
  }

  // Starts tolvex on fresh loopback ports with the speech and language-model stand-ins and
  // an Epic configuration pointing at the EHR stand-in; exports are dry runs unless a request
  // says otherwise.
  void Start(const std::vector<std::string>& extra = {}) {
    sse_ = FreePort();
    ingest_ = FreePort();
    std::vector<std::string> args = {"-data",
                                     dir_.Sub("data"),
                                     "-sse",
                                     Loopback(sse_),
                                     "-ingest",
                                     Loopback(ingest_),
                                     "-whisper-cli",
                                     tolvex::testing::PeerPath("whisper_cli.py"),
                                     "-final-model",
                                     dir_.Sub("model.bin"),
                                     "-whisper-model",
                                     "stand-in-base",
                                     "-draft-url",
                                     runtime_.Url(),
                                     "-draft-model",
                                     "stand-in-medgemma",
                                     "-chat-model",
                                     "stand-in-chat",
                                     "-llm-token",
                                     "e2e-token",
                                     "-epic-client-id",
                                     "tolvex-e2e",
                                     "-epic-token-url",
                                     ehr_.TokenURL(peers::FakeEHR::kEpic),
                                     "-epic-fhir-base",
                                     ehr_.FHIRBase(peers::FakeEHR::kEpic),
                                     "-epic-patient",
                                     "Patient/e2e",
                                     "-epic-encounter",
                                     "Encounter/e2e"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    ASSERT_TRUE(WaitForPort(sse_)) << server_->Stdout();
    curl_.emplace("http://" + Loopback(sse_));
  }

  // One visit from the device simulator; returns its session id.
  std::string Visit() {
    std::string pcm = dir_.Sub("visit.pcm");
    WriteFile(pcm,
              tolvex::testing::CodedSpeech("I have had a dry cough for three days.", 0, 300, 700) +
                  tolvex::testing::CodedSpeech("Any fever at night?", 1, 0, 700) +
                  tolvex::testing::CodedSpeech("No fever.", 0));
    return RecordVisit(*server_, TOLVEX_DEVSIM, ingest_, pcm);
  }

  llm::testing::StandInRuntime runtime_;
  peers::FakeEHR ehr_;
  int sse_ = 0, ingest_ = 0;
  std::optional<Curl> curl_;
};

const std::string kTranscript =
    "I have had a dry cough for three days. Any fever at night? No fever.";

TEST_F(ApiE2E, VisitFromRecordingToExportAndChat) {
  Start();

  // The health report of this configuration.
  base::Json health = curl_->Get("/api/health").JSON();
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["version"], "tolvex-desktop/v0.1.3-6-ga8ffdc9");
  EXPECT_EQ(health["whisper_cli_present"], true);
  EXPECT_EQ(health["final_model_present"], true);
  EXPECT_EQ(health["ehr_dry_run_default"], true);
  EXPECT_EQ(health["sse_addr"], Loopback(sse_));
  EXPECT_EQ(health.size(), 20u);

  // A visit is recorded and followed until it is ready.
  std::string id = Visit();
  ASSERT_FALSE(id.empty());
  std::string status;
  auto until = std::chrono::steady_clock::now() + kJobWait;
  base::Json detail;
  while (std::chrono::steady_clock::now() < until) {
    CurlAnswer a = curl_->Get("/api/sessions/" + id);
    ASSERT_EQ(a.status, 200) << a.body;
    detail = a.JSON();
    status = detail["status"];
    if (status == "ready" || status == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, "ready") << server_->Stdout();

  // Listed, newest first, with the note's title.
  CurlAnswer list = curl_->Get("/api/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.HasHeader("Access-Control-Allow-Origin: *"));
  base::Json first = list.JSON()["sessions"][0];
  EXPECT_EQ(first["id"], id);
  EXPECT_EQ(first["title"], "Patient with cough");
  EXPECT_EQ(first["excerpt"], kTranscript);
  EXPECT_EQ(first["has_note"], true);
  EXPECT_EQ(first["note_status"], "draft");

  // Opened: transcript, draft note and no exports yet.
  EXPECT_EQ(detail["transcript"]["text"], kTranscript);
  EXPECT_EQ(detail["transcript"]["model"], "stand-in-base");
  EXPECT_EQ(detail["note"]["status"], "draft");
  EXPECT_EQ(detail["note"]["model"], "stand-in-medgemma");
  EXPECT_THAT(detail["note"]["draft_text"].get<std::string>(),
              StartsWith("TITLE\nPatient with cough\n"));
  EXPECT_EQ(detail["note"]["sections"]["soap"]["plan"], "Fluids, rest, return if worse.");
  EXPECT_EQ(detail["exports"], base::Json::array());

  // Edited: new text and sections, stored exactly as sent.
  const std::string sections =
      R"({"title": "Dry cough", "soap": {"plan": "Fluids, rest; recheck in 1 week."}})";
  CurlAnswer edited = curl_->Post(
      "/api/sessions/" + id + "/note/approve",
      R"({"status":"edited","reviewer":"Dr. Rao","draft_text":"Dry cough, no fever.","sections":)" +
          sections + "}");
  ASSERT_EQ(edited.status, 200) << edited.body;
  base::Json note = edited.JSON()["note"];
  EXPECT_EQ(note["status"], "edited");
  EXPECT_EQ(note["reviewed_by"], "Dr. Rao");
  EXPECT_EQ(note["draft_text"], "Dry cough, no fever.");
  EXPECT_EQ(edited.JSON()["title"], "Dry cough");
  EXPECT_EQ(Query(Db(), "SELECT sections_json FROM notes"), (Rows{{sections}}));

  // Not exportable before approval.
  CurlAnswer early = curl_->Post("/api/sessions/" + id + "/note/export", R"({"vendor":"epic"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "note must be approved before export (status=edited)\n");

  // Approved.
  CurlAnswer approved =
      curl_->Post("/api/sessions/" + id + "/note/approve", R"({"reviewer":"Dr. Rao"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.JSON()["note"]["status"], "approved");
  EXPECT_EQ(approved.JSON()["note"]["draft_text"], "Dry cough, no fever.");
  EXPECT_EQ(Query(Db(), "SELECT from_status, to_status FROM status_events WHERE session_id='" + id +
                            "' AND to_status LIKE 'note:%' ORDER BY id"),
            (Rows{{"note:draft", "note:edited"}, {"note:edited", "note:approved"}}));

  // The export request: queued for the exporter's default patient and encounter, sent by the
  // export worker (this request overrides the dry-run default), and followed in the export list
  // and the session detail.
  CurlAnswer ship =
      curl_->Post("/api/sessions/" + id + "/note/export", R"({"vendor":" Epic ","dry_run":false})");
  ASSERT_EQ(ship.status, 202) << ship.body;
  int64_t export_id = ship.JSON()["export_id"];
  EXPECT_EQ(ship.body,
            fmt::format(R"({{"dry_run":false,"encounter_ref":"Encounter/e2e","export_id":{},)"
                        R"("patient_ref":"Patient/e2e","status":"pending","vendor":"epic"}})"
                        "\n",
                        export_id));
  base::Json row;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    base::Json exports = curl_->Get("/api/exports").JSON()["exports"];
    ASSERT_EQ(exports.size(), 1u);
    row = exports[0];
    if (row["status"] == "done") break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(row["id"], export_id);
  EXPECT_EQ(row["status"], "done") << row.dump();
  EXPECT_EQ(row["dry_run"], false);
  EXPECT_EQ(row["patient_ref"], "Patient/e2e");
  EXPECT_EQ(row["encounter_ref"], "Encounter/e2e");
  EXPECT_EQ(row["remote_id"], "1");
  EXPECT_EQ(row["location"],
            ehr_.FHIRBase(peers::FakeEHR::kEpic) + "/DocumentReference/1/_history/1");
  base::Json again = curl_->Get("/api/sessions/" + id).JSON();
  ASSERT_EQ(again["exports"].size(), 1u);
  EXPECT_EQ(again["exports"][0]["id"], export_id);
  EXPECT_EQ(again["exports"][0]["status"], "done");
  // The EHR received the approved note once.
  auto writes = ehr_.FHIRWrites(peers::FakeEHR::kEpic);
  ASSERT_EQ(writes.size(), 1u);
  base::Json doc = base::Json::parse(writes[0].body);
  EXPECT_EQ(doc["resourceType"], "DocumentReference");
  EXPECT_EQ(doc["subject"]["reference"], "Patient/e2e");

  // The history shows the visit; with the note approved it carries no draft.
  base::Json item = curl_->Get("/history").JSON()["items"][0];
  EXPECT_EQ(item["id"], id);
  EXPECT_EQ(item["title"], kTranscript.substr(0, 63) + "...");
  EXPECT_FALSE(item.contains("note"));

  // The assistant answers through the language-model stand-in.
  runtime_.Reset();
  CurlAnswer chat = curl_->Post(
      "/api/chat", R"({"messages":[{"role":"user","content":"Summarize the visit."}]})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.JSON()["message"],
            (base::Json{{"role", "assistant"},
                        {"content", "I'm ready. Send the transcript, note, or patient context."}}));
  EXPECT_TRUE(chat.JSON()["elapsed_ms"].is_number_integer());
  auto reqs = runtime_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer e2e-token");
  base::Json sent = *base::Parse(reqs[0].body);
  EXPECT_EQ(sent["model"], "stand-in-chat");
  EXPECT_THAT(sent["messages"][0]["content"].get<std::string>(),
              StartsWith("You are a local medical assistant for a clinician.\n\nCurrent date: "));
  EXPECT_EQ(sent["messages"][1]["content"], "Summarize the visit.");

  // Settings round trip.
  EXPECT_EQ(curl_->Post("/api/settings", R"({"key":"theme","value":"dark"})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(curl_->Get("/api/settings").body, "{\"settings\":{\"theme\":\"dark\"}}\n");

  // The key set and key id of the signing key the server made.
  auto key = ehr::LoadOrCreateKey(dir_.Sub("data") + "/keys/ehr-backend.key");
  ASSERT_TRUE(key);
  CurlAnswer jwks = curl_->Get("/api/jwks");
  EXPECT_EQ(jwks.body, *ehr::JWKS(key->key, key->kid));
  base::Json context = curl_->Get("/api/ehr/context").JSON();
  EXPECT_EQ(context["jwks_kid"], key->kid);
  EXPECT_EQ(context["dry_run_default"], true);

  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
}

// What reaches the API over the wire: the body cap, HEAD, encoded and doubled slashes, bodies
// that are null or repeat a key, a chunked body, a preflight from curl.
TEST_F(ApiE2E, RequestsOverTheWire) {
  Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
    bool cors;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/settings",
       R"({"key":"big","value":")" + std::string((1 << 20) + 1, 'x') + R"("})", 413,
       "request body too large\n", false},
      {"HEAD", "/api/health", "", 405, "", true},
      {"HEAD", "/api/sessions/nope", "", 404, "", true},
      {"GET", "/api/sessions/%2E%2E", "", 404, "session not found\n", true},
      {"GET", "/api/sessions/a%2Fnote%2Fapprove", "", 404, "not found\n", true},
      {"GET", "/api//sessions", "", 404, "404 page not found\n", false},
      {"GET", "//api/sessions", "", 404, "404 page not found\n", false},
      {"GET", "/api/sessions?limit=%2D1", "", 200, "{\"sessions\":[]}\n", true},
      {"GET", "/api/sessions/", "", 404, "404 page not found\n", true},
      {"POST", "/api/sessions/x/note/approve", "{\"status\":\"\xff\"}", 400,
       "invalid body: body is not valid UTF-8\n", true},
      {"POST", "/api/settings", "null", 400, "key required\n", true},
      {"POST", "/api/settings", R"({"key":"k","key":null,"value":"v","Key":null})", 200,
       "{\"ok\":true}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60));
    HttpResponse r = HttpDo(sse_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.Header("access-control-allow-origin"), c.cors ? "*" : "");
  }
  // Only the repeated key's earlier value was stored; the body over the cap stored nothing.
  EXPECT_EQ(Query(Db(), "SELECT key, value FROM app_settings"), (Rows{{"k", "v"}}));

  // A chunked body is read like any other.
  HttpResponse chunked =
      HttpRaw(sse_,
              "POST /api/settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
              "b\r\n{\"key\":\"a\",\r\n"
              "c\r\n\"value\":\"b\"}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(Query(Db(), "SELECT key, value FROM app_settings ORDER BY rowid"),
            (Rows{{"k", "v"}, {"a", "b"}}));

  // The preflight a browser sends before a JSON POST.
  CurlAnswer pre = curl_->Do("OPTIONS", "/api/chat");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Origin: *"));
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Methods: GET, POST, OPTIONS"));
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Headers: Content-Type"));
  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
}

// Method names are compared exactly and case-sensitively, so every token is a method that
// reaches its route: the routes that serve some methods answer the others 405 (with CORS),
// the session router 404, and the routes that serve any method serve these too. Only a
// request line that is not HTTP/1.x is refused with 400. A target in absolute form is served
// by its path, and every answer, a stream's head too, carries its date.
TEST_F(ApiE2E, EveryMethodReachesItsRoute) {
  TempDir kiosk;
  WriteFile(kiosk.Sub("index.html"), "<h1>kiosk</h1>");
  Start({"-kiosk-dir", kiosk.path()});
  const std::string notAllowed = "method not allowed\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // the whole body, or its beginning when it ends in "..."
    bool cors;  // "Access-Control-Allow-Origin: *" on the answer
  };
  const std::vector<Case> cases = {
      {"get", "/api/health", 405, notAllowed, true},
      {"Get", "/api/sessions", 405, notAllowed, true},
      {"PROPFIND", "/api/exports", 405, notAllowed, true},
      {"PURGE", "/api/settings", 405, notAllowed, true},
      {"post", "/api/chat", 405, notAllowed, true},
      {"options", "/api/chat", 405, notAllowed, true},  // only "OPTIONS" is a preflight
      {"PATCH", "/api/ehr/context", 200, "{\"dry_run_default\":true,...", true},
      {"BREW", "/api/jwks", 200, "{\n  \"keys\": [...", true},
      {"get", "/api/sessions/x", 404, "not found\n", true},
      {"PURGE", "/api/sessions/x/note/approve", 404, "not found\n", true},
      {"get", "/api/notes", 404, "404 page not found\n", false},
      {"PROPFIND", "/history", 200, "{\"items\":[]}\n", true},
      {"get", "/status", 200, "{\"devices\":...", true},
      {"PURGE", "/kiosk/index.html", 200, "<h1>kiosk</h1>", false},
      {"MKCOL", "/kiosk", 301, "", false},
      {"G(T", "/api/health", 400, "", false},
      {"GET", "http://" + Loopback(sse_) + "/api/health", 200, "{\"artifact_store_safe\":...",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    CurlAnswer a = curl_->Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.body.ends_with("...")) {
      EXPECT_THAT(a.body, StartsWith(c.body.substr(0, c.body.size() - 3)));
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.HasHeader("Access-Control-Allow-Origin: *"), c.cors);
    EXPECT_THAT(a.head, HasSubstr("\r\nDate: "));
  }
  // The kiosk's event stream answers any method with the snapshot at once.
  CurlAnswer events = curl_->Do("get", "/events", std::nullopt, 2);
  EXPECT_EQ(events.status, 200);
  EXPECT_TRUE(events.HasHeader("Content-Type: text/event-stream"));
  size_t date = events.head.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos) << events.head;
  date += 8;
  EXPECT_TRUE(base::ParseHttpDate(events.head.substr(date, events.head.find('\r', date) - date)))
      << events.head;
  EXPECT_THAT(events.body, StartsWith("data: {\"devices\":"));
  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
}

// The kiosk mirror's files as curl sees them: HEAD gives the length and the time without the
// body, and a copy that is still current (curl -z) is answered 304 without the file.
TEST_F(ApiE2E, KioskFilesHeadAndIfModifiedSince) {
  TempDir kiosk;
  const std::string page(100000, 'k');
  WriteFile(kiosk.Sub("page.html"), page);
  Start({"-kiosk-dir", kiosk.path()});
  const std::string url = "http://" + Loopback(sse_) + "/kiosk/page.html";
  auto curl = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "-D", "-", "-w", "\ncode=%{http_code}"});
    auto [code, out] = base::testing::RunTool("/usr/bin/curl", args, /*merge_stderr=*/false);
    EXPECT_EQ(code, 0);
    return out;
  };
  std::string head = curl({"-I", url});
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 100000\r\n"));
  size_t at = head.find("\r\nLast-Modified: ");
  ASSERT_NE(at, std::string::npos) << head;
  std::string modified = head.substr(at + 17, head.find('\r', at + 2) - at - 17);
  EXPECT_TRUE(base::ParseHttpDate(modified)) << modified;
  EXPECT_TRUE(head.ends_with("\r\n\r\n\ncode=200")) << head;  // no body

  std::string current = curl({"-z", modified, url});
  EXPECT_THAT(current, StartsWith("HTTP/1.1 304 Not Modified\r\n"));
  EXPECT_TRUE(current.ends_with("\r\n\r\n\ncode=304")) << current;
  std::string older = curl({"-z", "Sun, 06 Nov 1994 08:49:37 GMT", url});
  EXPECT_THAT(older, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(older.ends_with(page + "\ncode=200"));
}

// The text of the element with the given id in a dumped DOM ("" when absent).
std::string ElementText(const std::string& dom, const std::string& id) {
  std::string open = "id=\"" + id + "\">";
  size_t at = dom.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return dom.substr(at, dom.find('<', at) - at);
}

// Headless Chromium loads a page from another origin whose script calls the API with fetch.
// What the script could read, and what the browser blocked, is written into the page.
TEST_F(ApiE2E, BrowserOnAnotherOrigin) {
  Start();
  TempDir site;
  std::string page = R"(<!doctype html>
<html><head><title>pending</title></head><body><ul id="out"></ul>
<script>
const api = "http://127.0.0.1:SSE_PORT";
function put(name, value) {
  const li = document.createElement("li");
  li.id = name;
  li.textContent = value;
  document.getElementById("out").appendChild(li);
}
async function check(name, f) {
  try { put(name, await f()); } catch (e) { put(name, "blocked " + e.name); }
}
const json = (method, body) =>
    ({method, headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
(async () => {
  await check("health", async () => {
    const r = await fetch(api + "/api/health");
    return r.status + " ok=" + (await r.json()).ok;
  });
  await check("save_setting", async () => {
    const r = await fetch(api + "/api/settings", json("POST", {key: "theme", value: "dark"}));
    return r.status + " " + (await r.text()).trim();
  });
  await check("read_setting", async () => {
    const r = await fetch(api + "/api/settings");
    return r.status + " theme=" + (await r.json()).settings.theme;
  });
  await check("missing_session", async () => {
    const r = await fetch(api + "/api/sessions/nope");
    return r.status + " " + (await r.text()).trim();
  });
  await check("bad_body", async () => {
    const r = await fetch(api + "/api/settings", json("POST", ["not", "an", "object"]));
    return r.status + " " + (await r.text()).trim();
  });
  await check("chat_refused", async () => {
    const r = await fetch(api + "/api/chat", json("POST", {messages: []}));
    return r.status + " " + (await r.text()).trim();
  });
  await check("history", async () => {
    const r = await fetch(api + "/history");
    return r.status + " items=" + (await r.json()).items.length;
  });
  await check("unrouted", async () => (await fetch(api + "/api/notes")).status);
  await check("put_settings", async () =>
      (await fetch(api + "/api/settings", json("PUT", {key: "put", value: "x"}))).status);
  await check("history_json_post", async () =>
      (await fetch(api + "/history", json("POST", {}))).status);
  document.title = "done";
})();
</script></body></html>
)";
  page.replace(page.find("SSE_PORT"), 8, std::to_string(sse_));
  WriteFile(site.Sub("page.html"), page);
  int web = FreePort();
  auto server =
      Process::Start("/usr/bin/python3", {"-m", "http.server", std::to_string(web), "--bind",
                                          "127.0.0.1", "--directory", site.path()});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitForPort(web));

  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(fs::exists(chromium)) << "chromium is installed by scripts/install-deps";
  TempDir profile;
  std::vector<std::string> args = ChromiumArgs(profile.path());
  args.insert(args.end(), {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                           "--virtual-time-budget=30000", "--dump-dom",
                           "http://127.0.0.1:" + std::to_string(web) + "/page.html"});
  auto [code, dom] = base::testing::RunTool(chromium, args, /*merge_stderr=*/false);
  ASSERT_EQ(code, 0);
  ASSERT_THAT(dom, HasSubstr("<title>done</title>")) << dom;

  struct Want {
    std::string id, text;
  };
  const std::vector<Want> wants = {
      {"health", "200 ok=true"},
      // A JSON POST is preflighted; the preflight allows it and the answer is readable.
      {"save_setting", "200 {\"ok\":true}"},
      {"read_setting", "200 theme=dark"},
      // Failures carry the CORS headers too, so the page can read them.
      {"missing_session", "404 session not found"},
      {"bad_body", "400 invalid body: body must be a JSON object, got array"},
      {"chat_refused", "502 chat: message required"},
      {"history", "200 items=0"},
      // The router's own 404 has no CORS headers: the browser keeps it from the page.
      {"unrouted", "blocked TypeError"},
      // The preflight does not allow PUT.
      {"put_settings", "blocked TypeError"},
      // "/history" answers a preflight like a GET, without the allow headers.
      {"history_json_post", "blocked TypeError"},
  };
  for (const auto& w : wants) EXPECT_EQ(ElementText(dom, w.id), w.text) << w.id;
  EXPECT_EQ(Query(Db(), "SELECT key, value FROM app_settings"), (Rows{{"theme", "dark"}}));
}

}  // namespace
}  // namespace tolvex::e2e
