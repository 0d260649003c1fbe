/*
 * Tests the export worker, which claims queued EHR export rows from the store and sends approved
 * notes to Canvas or Epic, here answered by a FakeEHR. The WorkerTest fixture builds a registry
 * over that FakeEHR on the store's movable clock. It creates notes and queue rows, and it reads
 * back row columns and captured log lines. This lets each case call drain directly and check
 * status, attempts, error, back-off and the recorded texts. ManualTicker lets Run be stepped one
 * tick at a time from the test thread. Two smaller tests cover title extraction from note sections
 * and PeriodicTicker's handling of cancellation.
 */
#include "ehr/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "ehr/canvas.h"
#include "ehr/epic.h"
#include "ehr/exporters_testing.h"
#include "store/testing.h"

namespace tolvex::ehr {
namespace {

using namespace std::chrono_literals;
using peers::FakeEHR;
using store::testing::kNull;
using store::testing::Rows;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Reply = FakeEHR::Reply;

// Ticks when the test says so. TickAndWait returns once the worker has taken the tick, drained
// and come back for the next one.
class ManualTicker final : public Ticker {
 public:
  // Sets waiting_ and notifies, so that TickAndWait and WaitUntilWaiting can see the worker
  // parked. It then waits up to an hour for a pending tick. It returns false on timeout or
  // cancellation and leaves pending_ set. On a tick it consumes pending_ and bumps taken_, so one
  // Tick releases one Wait.
  bool Wait(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    // The predicate is checked under mu_ before any sleep, so a Tick that arrived before this Wait
    // is not lost.
    bool ticked = ctx.WaitFor(cv_, lock, 1h, [&] { return pending_; });
    // Cleared before returning, so TickAndWait's predicate can only hold again once the worker has
    // drained and re-entered Wait.
    waiting_ = false;
    if (!ticked || ctx.Cancelled()) return false;
    pending_ = false;
    taken_++;
    return true;
  }
  void Tick() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  // Example: taken_ is 0 and the test ticks. The worker takes the tick (taken_ becomes 1, waiting_
  // false), drains, and calls Wait again (waiting_ true). Only then does this return, so row
  // checks afterwards need no polling.
  void TickAndWait() {
    std::unique_lock lock(mu_);
    int before = taken_;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ > before && waiting_; });
  }
  // True once the worker waits for a tick.
  void WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }

 private:
  std::mutex mu_;
  // One variable carries both directions, ticks to the worker and taken/waiting changes back to
  // the test, which is why every change uses notify_all.
  std::condition_variable_any cv_;
  bool pending_ = false, waiting_ = false;
  int taken_ = 0;
};

class WorkerTest : public store::testing::StoreFixture {
 protected:
  // The registry: Canvas Medical (as tweak leaves its settings) and Epic, both at ehr, on the
  // store's clock.
  std::shared_ptr<const Registry> Reg(const FakeEHR& ehr,
                                      std::function<void(CanvasConfig&)> tweak = nullptr) {
    // tweak edits the Canvas config before the exporter is built, so a case can blank a field and
    // make that vendor unconfigured.
    CanvasConfig canvas = testing::CanvasFor(ehr);
    if (tweak) tweak(canvas);
    // Both exporters read the fixture's now_, so Advance moves their clock along with the store's;
    // the lambda captures this, so the registry must not outlive the fixture.
    ExporterOptions opts{.Now = [this] { return now_; }};
    return std::make_shared<const Registry>(
        NewRegistry({std::make_shared<CanvasExporter>(canvas, opts),
                     std::make_shared<EpicExporter>(testing::EpicFor(ehr), opts)}));
  }
  std::unique_ptr<Worker> MakeWorker(std::shared_ptr<const Registry> reg,
                                     std::shared_ptr<Ticker> tick = nullptr) {
    // Tests that drive drain themselves pass no ticker.
    return std::make_unique<Worker>(st_, std::move(reg), log_, WorkerOptions{.Tick = tick});
  }

  // A session with a note in the given status; returns the note id.
  std::string Note(const std::string& session, const std::string& status = "approved",
                   const std::string& sections = R"({"title":"Cough"})") {
    NewSession(session);
    EXPECT_TRUE(st_->SaveNote(ctx_, session, "m", "Dry cough.", sections));
    auto note = st_->GetLatestNote(ctx_, session);
    EXPECT_TRUE(note);
    // A "draft" note is left as SaveNote stored it; any other status is set by reviewer "dr-a".
    if (status != "draft") {
      EXPECT_TRUE(st_->UpdateNoteStatus(ctx_, note->ID, status, "dr-a", "", ""));
    }
    return note->ID;
  }
  int64_t Enqueue(const std::string& session, const std::string& note, const std::string& vendor,
                  bool dry = false) {
    // Patient "P42" is what the request check later expects as "Patient/P42".
    auto id = st_->EnqueueExport(ctx_, session, note, vendor, "P42", "", dry);
    EXPECT_TRUE(id);
    return *id;
  }
  // The row's status, attempts, error, remote id, location and response, NULL as kNull.
  std::vector<std::string> Row(int64_t id) {
    Rows r = raw_->Query(
        "SELECT status, attempts, error, remote_id, location, response_json FROM ehr_exports "
        "WHERE id=?",
        {std::to_string(id)});
    // Column order matches the vectors compared in CancelledExportIsLeftForRecovery; an unknown id
    // yields an empty vector.
    return r.empty() ? std::vector<std::string>{} : r[0];
  }
  std::string Column(int64_t id, const std::string& column) {
    // The column name is spliced into the SQL text, so it must come from the test itself.
    return raw_->One("SELECT " + column + " FROM ehr_exports WHERE id=?", {std::to_string(id)});
  }
  // Log lines written since the last call, from "level=" on.
  std::vector<std::string> NewLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // seen_ advances past every line returned, so each line is handed out once and a call with
    // nothing to compare just discards the backlog.
    for (; seen_ < lines_.size(); seen_++) {
      std::string l = lines_[seen_];
      // Drops the prefix before "level=", so expected lines do not depend on timestamps.
      l = l.substr(l.find("level="));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  std::string AllLog() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
  // Appends under mu_ because the Run thread logs while the test thread reads lines_.
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
};

// Every row of the outcome table, attempt by attempt, on a real store whose clock the test
// moves: the row's status, attempt count, error and back-off, what was recorded, and the log.
TEST_F(WorkerTest, OutcomeTable) {
  // One drain of the row and what it must leave behind.
  struct Attempt {
    std::optional<Reply> token, fhir;  // scripted answers; the stand-in's defaults otherwise
    std::string status;                // the row afterwards
    std::string error;                 // the row's error afterwards
    int backoff = 0;                   // seconds until due again, for "pending"
    std::vector<std::string> log;      // lines of this attempt, from "level=" on
  };
  struct Case {
    std::string name;
    std::string vendor = "epic";
    std::string noteStatus = "approved";
    bool dryRun = false;
    bool missingNote = false;
    std::function<void(CanvasConfig&)> canvas;
    std::vector<Attempt> attempts;
    // The row at the end: sentID > 0 stands for the stand-in's answer to its write number
    // sentID (remote id, location and body); otherwise the texts given.
    int sentID = 0;
    std::string remoteID = kNull, location = kNull, response = kNull;
    bool request = false;  // request_json recorded
    size_t writes = 0, tokens = 0;
  };
  const std::string busy = "err=\"fhir write rejected: HTTP 503: busy\"";
  // The doubled braces make fmt emit a literal {S}, which subst later swaps for the case's
  // session. Example: failed(1, true, busy) ends with "attempt=1 retryable=true err=\"fhir write
  // rejected: HTTP 503: busy\"".
  auto failed = [](int attempt, bool retry, const std::string& err,
                   const std::string& vendor = "epic") {
    return fmt::format(
        "level=WARN msg=\"export failed\" vendor={} session={{S}} attempt={} retryable={} {}",
        vendor, attempt, retry, err);
  };
  auto sent = [](bool dry, const std::string& remote, int status) {
    return fmt::format(
        "level=INFO msg=\"export sent\" vendor=epic session={{S}} dry_run={} remote_id={} "
        "status={}",
        dry, remote, status);
  };
  const std::string practitioner =
      "canvas export: a reviewer Practitioner id is required (set TOLVEX_CANVAS_PRACTITIONER)";
  const std::string practitionerLog = "err=\"" + practitioner + "\"";
  // Attempt a of a row that keeps failing retryably: pending for the back-off after attempts 1
  // to 3, failed after the fourth.
  const int backoff[] = {10, 40, 90, 0};
  // Example: retried(2, kBusy, ...) expects "pending" with next_attempt_at 40 s ahead. retried(4,
  // ...) expects "failed", and its back-off of 0 is never read. An empty fhir queues nothing, so
  // the FakeEHR's default reply is used.
  auto retried = [&](int a, std::optional<Reply> fhir, const std::string& error,
                     const std::string& logErr, const std::string& vendor = "epic") {
    return Attempt{.fhir = std::move(fhir),
                   .status = a < 4 ? "pending" : "failed",
                   .error = error,
                   .backoff = backoff[a - 1],
                   .log = {failed(a, true, logErr, vendor)}};
  };
  // kBusy is the scripted reply, busyError the row's stored error, and busy that error as it
  // appears in the log.
  const Reply kBusy{.status = 503, .body = "busy"};
  const std::string busyError = "fhir write rejected: HTTP 503: busy";
  // The " Canvas" case keeps the vendor exactly as stored: two spaces in the error and a quoted
  // value in the log. The empty access_token case fails at the token step, so it costs a second
  // token request but only one write.
  std::vector<Case> cases = {
      {.name = "vendor not registered",
       .vendor = "athena",
       .attempts = {{.status = "failed",
                     .error = "vendor not configured: athena",
                     .log = {"level=WARN msg=\"export skipped; vendor not configured\" "
                             "vendor=athena session={S}"}}}},
      {.name = "vendor not configured, as stored",
       .vendor = " Canvas",
       .canvas = [](CanvasConfig& c) { c.ClientSecret = ""; },
       .attempts = {{.status = "failed",
                     .error = "vendor not configured:  Canvas",
                     .log = {"level=WARN msg=\"export skipped; vendor not configured\" "
                             "vendor=\" Canvas\" session={S}"}}}},
      {.name = "note missing",
       .missingNote = true,
       .attempts = {{.status = "failed", .error = "load note: not found"}}},
      {.name = "note not approved",
       .noteStatus = "edited",
       .attempts = {{.status = "failed", .error = "note not approved (status=edited)"}}},
      {.name = "sent",
       .attempts = {{.status = "done", .error = kNull, .log = {sent(false, "1", 201)}}},
       .sentID = 1,
       .request = true,
       .writes = 1,
       .tokens = 1},
      {.name = "dry run",
       .dryRun = true,
       .attempts = {{.status = "done", .error = kNull, .log = {sent(true, "\"\"", 0)}}},
       .remoteID = "",
       .location = "",
       .response = "",
       .request = true},
      {.name = "not retryable: FHIR 422 fails at once",
       .attempts = {{.fhir = Reply{.status = 422, .body = "bad doc"},
                     .status = "failed",
                     .error = "fhir write rejected: HTTP 422: bad doc",
                     .log = {failed(4, false, "err=\"fhir write rejected: HTTP 422: bad doc\"")}}},
       .response = "bad doc",
       .request = true,
       .writes = 1,
       .tokens = 1},
      {.name = "redirect fails at once, not followed",
       .attempts = {{.fhir = Reply{.status = 302, .headers = {{"Location", "/epic/api/FHIR/R4/x"}}},
                     .status = "failed",
                     .error = "fhir write rejected: HTTP 302: ",
                     .log = {failed(4, false, "err=\"fhir write rejected: HTTP 302: \"")}}},
       .request = true,
       .writes = 1,
       .tokens = 1},
      {.name = "retryable four times, then failed",
       .attempts = {retried(1, kBusy, busyError, busy), retried(2, kBusy, busyError, busy),
                    retried(3, kBusy, busyError, busy), retried(4, kBusy, busyError, busy)},
       .response = "busy",
       .request = true,
       .writes = 4,
       .tokens = 1},
      {.name = "retried, then sent",
       .attempts = {retried(1, kBusy, busyError, busy),
                    {.status = "done", .error = kNull, .log = {sent(false, "2", 201)}}},
       .sentID = 2,
       .request = true,
       .writes = 2,
       .tokens = 1},
      {.name = "401 is retried with a fresh token",
       .attempts = {retried(1, Reply{.status = 401, .body = "token revoked"},
                            "fhir write rejected: HTTP 401: token revoked",
                            "err=\"fhir write rejected: HTTP 401: token revoked\""),
                    {.status = "done", .error = kNull, .log = {sent(false, "2", 201)}}},
       .sentID = 2,
       .request = true,
       .writes = 2,
       .tokens = 2},
      {.name = "token endpoint failure is retried",
       .attempts = {{.token = Reply{.status = 200, .body = R"({"access_token":""})"},
                     .status = "pending",
                     .error = "epic token: empty access_token",
                     .backoff = 10,
                     .log = {failed(1, true, "err=\"epic token: empty access_token\"")}},
                    {.status = "done", .error = kNull, .log = {sent(false, "1", 201)}}},
       .sentID = 1,
       .request = true,
       .writes = 1,
       .tokens = 2},
      {.name = "Canvas without practitioner: four attempts, no network call",
       .vendor = "canvas",
       .canvas = [](CanvasConfig& c) { c.Practitioner = ""; },
       .attempts = {retried(1, {}, practitioner, practitionerLog, "canvas"),
                    retried(2, {}, practitioner, practitionerLog, "canvas"),
                    retried(3, {}, practitioner, practitionerLog, "canvas"),
                    retried(4, {}, practitioner, practitionerLog, "canvas")}},
  };

  // Numbers the sessions s1, s2, … so the cases' rows stay apart in the one store shared by the
  // whole loop.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEHR ehr;
    // A fresh FakeEHR and worker per case make the write and token counts at the end per case,
    // while the store keeps every case's rows for the final scan.
    auto worker = MakeWorker(Reg(ehr, c.canvas));
    std::string session = "s" + std::to_string(++n);
    int64_t id;
    if (c.missingNote) {
      // A row whose note is gone, written past the foreign key.
      NewSession(session);
      // Foreign keys are switched off only for this insert of a row naming a note that does not
      // exist. They are back on before the next case, and next_attempt_at is now, so the row is
      // due at once.
      raw_->Exec("PRAGMA foreign_keys=OFF");
      ASSERT_EQ(raw_->Exec("INSERT INTO ehr_exports(session_id, note_id, vendor, patient_ref, "
                           "next_attempt_at) VALUES(?, 'no-such-note', ?, 'P42', ?)",
                           {session, c.vendor, store::db::DatabaseTime(now_)}),
                SQLITE_OK);
      raw_->Exec("PRAGMA foreign_keys=ON");
      // The id of the insert just made on this connection.
      id = sqlite3_last_insert_rowid(raw_->handle());
    } else {
      id = Enqueue(session, Note(session, c.noteStatus), c.vendor, c.dryRun);
    }
    // Discards setup lines, so each attempt compares only what its own drain logged.
    NewLines();

    // Replaces every occurrence of {S} and {BASE}, searching again from the start after each
    // replacement.
    auto subst = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{S}", session},
                              {"{BASE}", ehr.FHIRBase(FakeEHR::kEpic)}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };
    for (size_t i = 0; i < c.attempts.size(); i++) {
      const Attempt& a = c.attempts[i];
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      // Example: after attempt 1 with a 10 s back-off, the clock moves 9 s and a drain must leave
      // attempts at 1 and the row pending. The final second then makes the row due exactly at its
      // next_attempt_at.
      if (i > 0) {
        // Not due before the back-off has passed.
        Advance(std::chrono::seconds(c.attempts[i - 1].backoff - 1));
        worker->drain(ctx_);
        EXPECT_EQ(Column(id, "attempts"), std::to_string(i));
        EXPECT_EQ(Column(id, "status"), "pending");
        Advance(1s);
      }
      // Scripted replies are queued just before the drain that consumes them.
      if (a.token) ehr.QueueToken(FakeEHR::kEpic, *a.token);
      if (a.fhir) ehr.QueueFHIR(FakeEHR::kEpic, *a.fhir);
      worker->drain(ctx_);
      EXPECT_EQ(Column(id, "status"), a.status);
      // The count of the claims: a row failed at once keeps it.
      EXPECT_EQ(Column(id, "attempts"), std::to_string(i + 1));
      EXPECT_EQ(Column(id, "error"), a.error);
      // now_ has already been advanced to the attempt's moment, so the due time is that moment
      // plus the back-off.
      if (a.status == "pending") {
        EXPECT_EQ(Column(id, "next_attempt_at"),
                  store::db::DatabaseTime(now_ + std::chrono::seconds(a.backoff)));
      }
      std::vector<std::string> want;
      for (const auto& l : a.log) want.push_back(subst(l));
      EXPECT_THAT(NewLines(), ElementsAreArray(want));
    }
    // The FakeEHR numbers its writes, so in "retried, then sent" the successful second write gets
    // id 2.
    if (c.sentID > 0) {
      std::string nth = std::to_string(c.sentID);
      c.remoteID = nth;
      c.location = "{BASE}/DocumentReference/" + nth + "/_history/1";
      c.response = R"({"resourceType":"DocumentReference","id":")" + nth + R"("})";
    }
    // Final: nothing more is claimed, even much later.
    Advance(1h);
    worker->drain(ctx_);
    EXPECT_EQ(Column(id, "attempts"), std::to_string(c.attempts.size()));
    EXPECT_EQ(Column(id, "remote_id"), subst(c.remoteID));
    EXPECT_EQ(Column(id, "location"), subst(c.location));
    EXPECT_EQ(Column(id, "response_json"), c.response);
    std::string request = Column(id, "request_json");
    // The document's description comes from the "Cough" title in Note's default sections.
    if (c.request) {
      auto doc = base::Parse(request);
      ASSERT_TRUE(doc) << request;
      EXPECT_EQ((*doc)["resourceType"], "DocumentReference");
      EXPECT_EQ((*doc)["description"], "Cough");  // the title from the sections
      EXPECT_EQ((*doc)["subject"]["reference"], "Patient/P42");
    } else {
      EXPECT_EQ(request, kNull);
    }
    // Summed over both vendors so one expectation covers Epic and Canvas cases; the Canvas case
    // without a practitioner expects zero of each.
    EXPECT_EQ(ehr.FHIRWrites(FakeEHR::kEpic).size() + ehr.FHIRWrites(FakeEHR::kCanvas).size(),
              c.writes);
    EXPECT_EQ(ehr.TokenRequests(FakeEHR::kEpic).size() + ehr.TokenRequests(FakeEHR::kCanvas).size(),
              c.tokens);
  }
  // The Canvas client secret is in no log line and no stored text.
  EXPECT_EQ(AllLog().find("s3cr"), std::string::npos);
  // COALESCE keeps one NULL column from turning the whole concatenation NULL and hiding the other
  // two.
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM ehr_exports WHERE instr(COALESCE(request_json,'') || "
                      "COALESCE(response_json,'') || COALESCE(error,''), 's3cr') > 0"),
            "0");
}

// Run: nothing is claimed before the first tick; exports due at one tick are all handled in
// it, one after the other; cancelling ends Run.
TEST_F(WorkerTest, RunDrainsEveryDueExportAtATick) {
  FakeEHR ehr;
  auto ticker = std::make_shared<ManualTicker>();
  auto worker = MakeWorker(Reg(ehr), ticker);
  int64_t a = Enqueue("s1", Note("s1"), "epic");
  int64_t b = Enqueue("s2", Note("s2"), "canvas");
  auto ctx = base::Context::Background().WithCancel();
  std::thread run([&] { worker->Run(ctx); });

  // Run has reached Wait without claiming anything, so both rows must still be pending.
  ticker->WaitUntilWaiting();
  EXPECT_EQ(Column(a, "status"), "pending");
  EXPECT_EQ(Column(b, "status"), "pending");
  ticker->TickAndWait();
  EXPECT_EQ(Column(a, "status"), "done");
  EXPECT_EQ(Column(b, "status"), "done");
  EXPECT_EQ(ehr.FHIRWrites(FakeEHR::kEpic).size(), 1u);
  EXPECT_EQ(ehr.FHIRWrites(FakeEHR::kCanvas).size(), 1u);
  // In claim order.
  auto all = ehr.Requests();
  EXPECT_EQ(all.front().path, "/epic/oauth2/token");
  EXPECT_EQ(all.back().path, "/canvas/fhir/DocumentReference");

  // Cancelling wakes Wait, which returns false and ends Run, so the join returns.
  ctx.Cancel();
  run.join();
}

// Shutdown during an export does not wait for the answer, and the row stays "running" until
// start-up recovery puts it back; then it is sent.
TEST_F(WorkerTest, CancelledExportIsLeftForRecovery) {
  FakeEHR ehr;
  // A 60 s delay keeps the write open long enough to cancel in the middle of it.
  ehr.QueueFHIR(FakeEHR::kEpic, {.status = 201, .body = R"({"id":"late"})", .delay = 60s});
  auto ticker = std::make_shared<ManualTicker>();
  auto worker = MakeWorker(Reg(ehr), ticker);
  int64_t id = Enqueue("s1", Note("s1"), "epic");
  auto ctx = base::Context::Background().WithCancel();
  std::thread run([&] { worker->Run(ctx); });
  // A plain Tick, because the worker will not return to Wait while this write is in flight.
  ticker->Tick();
  auto until = std::chrono::steady_clock::now() + 30s;
  // Polls for up to 30 s until the FakeEHR has received the write, meaning the row is claimed and
  // the request is out.
  while (ehr.FHIRWrites(FakeEHR::kEpic).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ehr.FHIRWrites(FakeEHR::kEpic).size(), 1u);
  ctx.Cancel();
  // Returning well before the 60 s delay shows the worker does not wait for the answer.
  run.join();  // well before the stand-in's answer
  EXPECT_EQ(Row(id), (std::vector<std::string>{"running", "1", kNull, kNull, kNull, kNull}));
  EXPECT_EQ(AllLog().find("export sent"), std::string::npos);

  // Recover turns the "running" row back to "pending"; the next drain is its second attempt and
  // the FakeEHR's second write.
  ASSERT_TRUE(st_->Recover(ctx_));
  EXPECT_EQ(Column(id, "status"), "pending");
  worker->drain(ctx_);
  EXPECT_EQ(Row(id), (std::vector<std::string>{
                         "done", "2", kNull, "2",
                         ehr.FHIRBase(FakeEHR::kEpic) + "/DocumentReference/2/_history/1",
                         R"({"resourceType":"DocumentReference","id":"2"})"}));
}

// Only a top-level string "title" in a JSON object yields a title. Empty input, a wrong key case,
// a nested title, non-string values, an array or invalid JSON all yield "". The literal is split
// after "\xA9" so that "b" is not read as another hex digit.
TEST(TitleFromSections, Cases) {
  struct Case {
    const char* sections;
    const char* want;
  } cases[] = {
      {"", ""},
      {R"({"title":"Knee pain"})", "Knee pain"},
      {R"({"title":""})", ""},
      {R"({"title":42})", ""},
      {R"({"title":null})", ""},
      {R"({"Title":"x"})", ""},
      {R"({"soap":{"title":"nested"}})", ""},
      {R"(["title"])", ""},
      {"not json", ""},
      {R"({"title":"a\u00e9b"})",
       "a\xC3\xA9"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(titleFromSections(c.sections), c.want) << c.sections;
}

// With a 1 ms period two Waits both tick. On a cancelled context Wait returns false, even for a
// ticker whose period is an hour.
TEST(PeriodicTicker, TicksAndStops) {
  PeriodicTicker ticker(1ms);
  auto ctx = base::Context::Background().WithCancel();
  EXPECT_TRUE(ticker.Wait(ctx));
  EXPECT_TRUE(ticker.Wait(ctx));
  ctx.Cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
  PeriodicTicker slow(1h);
  EXPECT_FALSE(slow.Wait(ctx));  // cancelled: no hour-long wait
}

}  // namespace
}  // namespace tolvex::ehr
