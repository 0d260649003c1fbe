// EHR export through the built tolvex binary: approved notes queued in the export outbox (through
// the store, on the server's own database file) reach the EHR stand-in, which plays Epic and
// Canvas Medical; a failing EHR makes the row go through its retries to "failed"; and a server
// killed while an export waits for its answer resends it after the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/json.h"
#include "ehr/exporters_testing.h"
#include "ehr/keys.h"
#include "harness.h"
#include "peers/fake_ehr.h"
#include "store/store.h"

namespace tolvex::e2e {
namespace {

using namespace std::chrono_literals;
using peers::FakeEHR;

// The export worker polls every 2 s; a generous bound for a loaded machine.
constexpr milliseconds kExportWait = 30s;
const std::string kSecret = "e2e s3cret+/=&\xC3\xA9";

class ExportE2E : public ServerTest {
 protected:
  void SetUp() override {
    ehr_.SetClient(FakeEHR::kCanvas, "canvas-e2e", kSecret);
    ehr_.SetClient(FakeEHR::kEpic, "epic-e2e");
  }

  // Starts tolvex with both vendors pointed at the stand-in and exports for real by default.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartServer({"-data",
                                         dir_.Sub("data"),
                                         "-sse",
                                         Loopback(FreePort()),
                                         "-ingest",
                                         Loopback(FreePort()),
                                         "-ehr-dry-run=false",
                                         "-epic-client-id",
                                         "epic-e2e",
                                         "-epic-token-url",
                                         ehr_.TokenURL(FakeEHR::kEpic),
                                         "-epic-fhir-base",
                                         ehr_.FHIRBase(FakeEHR::kEpic) + "/",
                                         "-canvas-client-id",
                                         "canvas-e2e",
                                         "-canvas-token-url",
                                         ehr_.TokenURL(FakeEHR::kCanvas),
                                         "-canvas-fhir-base",
                                         ehr_.FHIRBase(FakeEHR::kCanvas),
                                         "-canvas-practitioner",
                                         "pr-1"},
                                        {{"TOLVEX_CANVAS_CLIENT_SECRET", kSecret}}));
    if (!st_) {
      auto st = store::Open(Db());
      ASSERT_TRUE(st) << st.error().message();
      st_ = *st;
    }
  }

  // A session with an approved note; returns the note id.
  std::string ApprovedNote(const std::string& session) {
    auto ctx = base::Context::Background();
    EXPECT_TRUE(st_->CreateSession(ctx, session, "127.0.0.1:9", "/nowhere/audio.pcm"));
    EXPECT_TRUE(st_->SaveNote(ctx, session, "stand-in", "Dry cough for three days.",
                              R"({"title":"Cough"})"));
    auto note = st_->GetLatestNote(ctx, session);
    EXPECT_TRUE(note);
    EXPECT_TRUE(st_->UpdateNoteStatus(ctx, note->ID, "approved", "dr-e2e", "", ""));
    return note->ID;
  }
  int64_t Enqueue(const std::string& session, const std::string& vendor, bool dry = false) {
    auto id = st_->EnqueueExport(base::Context::Background(), session, ApprovedNote(session),
                                 vendor, "P-" + session, "", dry);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  Rows Row(int64_t id, const std::string& columns) {
    return Query(Db(), "SELECT " + columns + " FROM ehr_exports WHERE id=" + std::to_string(id));
  }
  // Waits until the row's status and attempts are as given.
  bool WaitRow(int64_t id, const std::string& status, int attempts,
               milliseconds timeout = kExportWait) {
    return WaitFor(
        [&] {
          return Row(id, "status, attempts") == Rows{{status, std::to_string(attempts)}};
        },
        timeout, 20ms);
  }
  // Moves a pending row's next attempt to now, as if its back-off had passed.
  void DueNow(int64_t id) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Db().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    std::string sql =
        "UPDATE ehr_exports SET next_attempt_at=datetime('now') WHERE id=" + std::to_string(id) +
        " AND status='pending'";
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(h), 1);
    sqlite3_close(h);
  }
  // The log line of the export event for the session and attempt, from "level=" on.
  std::optional<std::string> Logged(const std::string& text) {
    auto line = server_->WaitForLine(text, 5s);
    if (!line) return std::nullopt;
    return line->substr(line->find("level="));
  }

  FakeEHR ehr_;
  std::shared_ptr<store::Store> st_;
};

TEST_F(ExportE2E, ApprovedNotesReachBothVendors) {
  Start();
  auto vendor = [&](const std::string& v) {
    auto line = server_->FindLine("msg=\"ehr vendor\" vendor=" + v);
    return line ? line->substr(line->find("level=")) : "";
  };
  EXPECT_EQ(vendor("canvas"),
            "level=INFO msg=\"ehr vendor\" vendor=canvas configured=true auth=client_credentials "
            "dry_run_default=false");
  EXPECT_EQ(vendor("epic"),
            "level=INFO msg=\"ehr vendor\" vendor=epic configured=true auth=backend_jwt "
            "dry_run_default=false");

  int64_t epic = Enqueue("s-epic", "epic");
  int64_t canvas = Enqueue("s-canvas", "canvas");
  int64_t dry = Enqueue("s-dry", "epic", /*dry=*/true);
  ASSERT_TRUE(WaitRow(epic, "done", 1)) << server_->Stdout();
  ASSERT_TRUE(WaitRow(canvas, "done", 1)) << server_->Stdout();
  ASSERT_TRUE(WaitRow(dry, "done", 1)) << server_->Stdout();

  // What each vendor received is what the row records, with the answer's id and location.
  for (auto [id, v, base] :
       {std::tuple{epic, FakeEHR::kEpic, ehr_.FHIRBase(FakeEHR::kEpic)},
        std::tuple{canvas, FakeEHR::kCanvas, ehr_.FHIRBase(FakeEHR::kCanvas)}}) {
    auto writes = ehr_.FHIRWrites(v);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Row(id, "remote_id, location, response_json, error"),
              (Rows{{"1", base + "/DocumentReference/1/_history/1",
                     R"({"resourceType":"DocumentReference","id":"1"})", "NULL"}}));
    EXPECT_EQ(Row(id, "request_json"), (Rows{{writes[0].body}}));
    auto doc = base::Parse(writes[0].body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["description"], "Cough");
  }
  EXPECT_EQ(ehr_.FHIRWrites(FakeEHR::kEpic)[0].path, "/epic/api/FHIR/R4/DocumentReference");
  EXPECT_EQ(*Logged("msg=\"export sent\" vendor=epic session=s-epic"),
            "level=INFO msg=\"export sent\" vendor=epic session=s-epic dry_run=false remote_id=1 "
            "status=201");
  // The dry run sent nothing and stored empty texts.
  EXPECT_EQ(Row(dry, "remote_id, location, response_json"), (Rows{{"", "", ""}}));
  EXPECT_EQ(*Logged("session=s-dry"),
            "level=INFO msg=\"export sent\" vendor=epic session=s-dry dry_run=true "
            "remote_id=\"\" status=0");

  // Epic's client assertion verifies with the outside JOSE libraries against the key set of
  // the server's signing key.
  auto key = ehr::LoadOrCreateKey(dir_.Sub("data") + "/keys/ehr-backend.key");
  ASSERT_TRUE(key);
  auto tokens = ehr_.TokenRequests(FakeEHR::kEpic);
  ASSERT_EQ(tokens.size(), 1u);
  auto [status, out] = ehr::testing::VerifyJWT(
      *ehr::JWKS(key->key, key->kid), tokens[0].Form().at(0).second, ehr_.TokenURL(FakeEHR::kEpic));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ((*base::Parse(out))["claims"]["iss"], "epic-e2e");

  // The Canvas secret went to its token endpoint only.
  auto canvasTokens = ehr_.TokenRequests(FakeEHR::kCanvas);
  ASSERT_EQ(canvasTokens.size(), 1u);
  EXPECT_EQ(canvasTokens[0].Form().at(1).second, kSecret);
  EXPECT_EQ(server_->Stdout().find("s3cret"), std::string::npos);
  EXPECT_EQ(Query(Db(),
                  "SELECT COUNT(*) FROM ehr_exports WHERE instr(COALESCE(request_json,'') "
                  "|| COALESCE(error,''), 's3cret') > 0"),
            (Rows{{"0"}}));
}

// The EHR fails: a retryable answer is tried again after its back-off (the first retry is
// waited out for real, the longer ones are moved forward in the row) and the row fails after
// the fourth attempt; an answer that is not retryable fails the row at once.
TEST_F(ExportE2E, FailingEHRRetriesThenFails) {
  for (int i = 0; i < 4; i++) ehr_.QueueFHIR(FakeEHR::kEpic, {.status = 503, .body = "busy"});
  ehr_.QueueFHIR(FakeEHR::kCanvas, {.status = 422, .body = "unprocessable"});
  Start();
  int64_t epic = Enqueue("s-busy", "epic");
  int64_t canvas = Enqueue("s-bad", "canvas");

  ASSERT_TRUE(WaitRow(canvas, "failed", 1)) << server_->Stdout();
  EXPECT_EQ(Row(canvas, "error, response_json"),
            (Rows{{"fhir write rejected: HTTP 422: unprocessable", "unprocessable"}}));
  EXPECT_EQ(*Logged("session=s-bad"),
            "level=WARN msg=\"export failed\" vendor=canvas session=s-bad attempt=4 "
            "retryable=false err=\"fhir write rejected: HTTP 422: unprocessable\"");

  const int backoff[] = {10, 40, 90};
  for (int attempt = 1; attempt <= 4; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::string status = attempt < 4 ? "pending" : "failed";
    ASSERT_TRUE(WaitRow(epic, status, attempt, attempt == 2 ? 30s : kExportWait))
        << server_->Stdout();
    EXPECT_EQ(Row(epic, "error, response_json"),
              (Rows{{"fhir write rejected: HTTP 503: busy", "busy"}}));
    EXPECT_EQ(*Logged("session=s-busy attempt=" + std::to_string(attempt)),
              "level=WARN msg=\"export failed\" vendor=epic session=s-busy attempt=" +
                  std::to_string(attempt) +
                  " retryable=true err=\"fhir write rejected: HTTP 503: busy\"");
    EXPECT_EQ(ehr_.FHIRWrites(FakeEHR::kEpic).size(), size_t(attempt));
    if (attempt == 4) break;
    EXPECT_EQ(Row(epic,
                  "CAST(strftime('%s', next_attempt_at) - strftime('%s', updated_at) AS "
                  "TEXT)"),
              (Rows{{std::to_string(backoff[attempt - 1])}}));
    if (attempt >= 2) DueNow(epic);  // the 40 s and 90 s back-offs are not waited out
  }
  EXPECT_FALSE(server_->FindLine("export sent"));
  // One token served all four attempts.
  EXPECT_EQ(ehr_.TokenRequests(FakeEHR::kEpic).size(), 1u);
}

// The server ends while the EHR holds its answer back: kill -9, or SIGTERM, which does not wait
// for the export. The row stays "running"; the next start puts it back and sends it again.
TEST_F(ExportE2E, InterruptedExportIsSentAfterRestart) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"kill -9", SIGKILL}, {"SIGTERM", SIGTERM}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ehr_.FHIRWrites(FakeEHR::kEpic).size();
    ehr_.QueueFHIR(FakeEHR::kEpic, {.status = 201, .body = R"({"id":"late"})", .delay = 120s});
    Start();
    std::string session = "s-cut-" + std::to_string(++n);
    int64_t id = Enqueue(session, "epic");
    WaitFor([&] { return ehr_.FHIRWrites(FakeEHR::kEpic).size() != before; }, kExportWait, 20ms);
    ASSERT_EQ(ehr_.FHIRWrites(FakeEHR::kEpic).size(), before + 1);
    EXPECT_EQ(Row(id, "status, attempts"), (Rows{{"running", "1"}}));

    server_->Signal(c.signal);
    auto exit = server_->WaitExit(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, c.signal == SIGKILL ? 128 + SIGKILL : 0);
    EXPECT_EQ(Row(id, "status, attempts, remote_id"), (Rows{{"running", "1", "NULL"}}));

    Start();
    ASSERT_TRUE(WaitRow(id, "done", 2)) << server_->Stdout();
    std::string remote = std::to_string(before + 2);
    EXPECT_EQ(Row(id, "remote_id, error"), (Rows{{remote, "NULL"}}));
    EXPECT_EQ(ehr_.FHIRWrites(FakeEHR::kEpic).size(), before + 2);  // at least once
    EXPECT_FALSE(server_->FindLine("startup recovery")) << server_->Stdout();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(), 0);
  }
}

}  // namespace
}  // namespace tolvex::e2e
