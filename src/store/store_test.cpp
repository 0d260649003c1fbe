// The schema, ids, the session lifecycle and the writers of transcripts, notes and artifacts.
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "store/testing.h"

namespace tolvex::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kNull;
using testing::Raw;
using testing::Rows;
using testing::StoreFixture;
using testing::TempDir;

class SchemaTest : public StoreFixture {};

struct Column {
  std::string name, type;
  bool notnull;
  std::string dflt;  // kNull when there is none
  int pk;
};

// The expected layout of one table. unique lists each UNIQUE constraint's columns in index order.
// refs pairs a column with the "table(column)" text built by the foreign-key query below.
// autoincrement says whether the table's CREATE text contains AUTOINCREMENT.
struct TableSpec {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> unique;           // column lists of UNIQUE constraints
  std::vector<std::pair<std::string, std::string>> refs;  // column -> referenced table(id)
  bool autoincrement;
};

// The default clause that the timestamp columns report. Columns filled by it hold SQLite's
// "YYYY-MM-DD HH:MM:SS" form, which the created_at check in the lifecycle tests expects.
const std::string kNow = "datetime('now')";

// The tables in creation order, which is sqlite_master's rowid order. A table added to the schema
// must be added here at the same place, or the name-list comparison fails. The vector is a
// function-local static, built once.
const std::vector<TableSpec>& Tables() {
  static const std::vector<TableSpec> t = {
      {"sessions",
       {{"id", "TEXT", false, kNull, 1},
        {"device_id", "TEXT", true, kNull, 0},
        {"status", "TEXT", true, kNull, 0},
        {"started_at", "TEXT", true, kNull, 0},
        {"ended_at", "TEXT", false, kNull, 0},
        {"error", "TEXT", false, kNull, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {},
       {},
       false},
      {"audio_files",
       {{"id", "TEXT", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"path", "TEXT", true, kNull, 0},
        {"format", "TEXT", true, "'pcm_s16le_16k_mono'", 0},
        {"byte_count", "INTEGER", true, "0", 0},
        {"last_fsync_offset", "INTEGER", true, "0", 0},
        {"sha256", "TEXT", false, kNull, 0},
        {"complete", "INTEGER", true, "0", 0}},
       {{"session_id"}},
       {{"session_id", "sessions(id)"}},
       false},
      {"transcripts",
       {{"id", "TEXT", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"kind", "TEXT", true, "'final'", 0},
        {"is_partial", "INTEGER", true, "0", 0},
        {"engine", "TEXT", true, "'whisper.cpp'", 0},
        {"model", "TEXT", true, kNull, 0},
        {"language", "TEXT", false, kNull, 0},
        {"text", "TEXT", true, kNull, 0},
        {"segments_json", "TEXT", false, kNull, 0},
        {"window_end_ms", "INTEGER", false, kNull, 0},
        {"created_at", "TEXT", true, kNow, 0}},
       {{"session_id", "kind"}},
       {{"session_id", "sessions(id)"}},
       false},
      {"notes",
       {{"id", "TEXT", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"model", "TEXT", true, kNull, 0},
        {"draft_text", "TEXT", true, kNull, 0},
        {"sections_json", "TEXT", false, kNull, 0},
        {"status", "TEXT", true, "'draft'", 0},
        {"reviewed_by", "TEXT", false, kNull, 0},
        {"reviewed_at", "TEXT", false, kNull, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {},
       {{"session_id", "sessions(id)"}},
       false},
      {"postprocess_artifacts",
       {{"id", "TEXT", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"key", "TEXT", true, kNull, 0},
        {"status", "TEXT", true, kNull, 0},
        {"model", "TEXT", false, kNull, 0},
        {"payload_json", "TEXT", false, kNull, 0},
        {"error", "TEXT", false, kNull, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {{"session_id", "key"}},
       {{"session_id", "sessions(id)"}},
       false},
      {"status_events",
       {{"id", "INTEGER", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"from_status", "TEXT", false, kNull, 0},
        {"to_status", "TEXT", true, kNull, 0},
        {"at", "TEXT", true, kNow, 0}},
       {},
       {{"session_id", "sessions(id)"}},
       true},
      {"jobs",
       {{"id", "INTEGER", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"kind", "TEXT", true, kNull, 0},
        {"status", "TEXT", true, "'queued'", 0},
        {"attempts", "INTEGER", true, "0", 0},
        {"last_error", "TEXT", false, kNull, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {},
       {{"session_id", "sessions(id)"}},
       true},
      {"ehr_exports",
       {{"id", "INTEGER", false, kNull, 1},
        {"session_id", "TEXT", true, kNull, 0},
        {"note_id", "TEXT", true, kNull, 0},
        {"vendor", "TEXT", true, kNull, 0},
        {"patient_ref", "TEXT", false, kNull, 0},
        {"encounter_ref", "TEXT", false, kNull, 0},
        {"status", "TEXT", true, "'pending'", 0},
        {"attempts", "INTEGER", true, "0", 0},
        {"next_attempt_at", "TEXT", true, kNow, 0},
        {"dry_run", "INTEGER", true, "0", 0},
        {"remote_id", "TEXT", false, kNull, 0},
        {"location", "TEXT", false, kNull, 0},
        {"request_json", "TEXT", false, kNull, 0},
        {"response_json", "TEXT", false, kNull, 0},
        {"error", "TEXT", false, kNull, 0},
        {"created_at", "TEXT", true, kNow, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {},
       {{"session_id", "sessions(id)"}, {"note_id", "notes(id)"}},
       true},
      {"app_settings",
       {{"key", "TEXT", false, kNull, 1},
        {"value", "TEXT", true, kNull, 0},
        {"updated_at", "TEXT", true, kNow, 0}},
       {},
       {},
       false},
  };
  return t;
}

TEST_F(SchemaTest, TablesMatchTheirLayout) {
  // sqlite_sequence is left out because SQLite creates it itself for the AUTOINCREMENT tables; it
  // is not part of the layout listed in Tables().
  Rows names = raw_->Query(
      "SELECT name FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence' "
      "ORDER BY rowid");
  std::vector<std::string> got, want;
  for (auto& r : names) got.push_back(r[0]);
  for (auto& t : Tables()) want.push_back(t.name);
  EXPECT_EQ(got, want);

  for (const auto& t : Tables()) {
    SCOPED_TRACE(t.name);
    Rows cols = raw_->Query(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {t.name});
    // ASSERT ends this table's checks when the counts differ, because the loop below indexes
    // t.columns by cols' positions and would otherwise read past the end.
    ASSERT_EQ(cols.size(), t.columns.size());
    for (size_t i = 0; i < cols.size(); i++) {
      const Column& c = t.columns[i];
      EXPECT_THAT(cols[i],
                  ElementsAre(c.name, c.type, c.notnull ? "1" : "0", c.dflt, std::to_string(c.pk)));
    }

    // UNIQUE constraints (not the primary key's own index).
    std::vector<std::vector<std::string>> unique;
    // origin 'u' keeps only indexes made by UNIQUE constraints. The primary key's index has origin
    // 'pk' and CREATE INDEX indexes have 'c', so neither reaches unique.
    for (auto& idx :
         raw_->Query("SELECT name FROM pragma_index_list(?) WHERE origin='u'", {t.name})) {
      std::vector<std::string> cols;
      for (auto& r : raw_->Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {idx[0]}))
        cols.push_back(r[0]);
      unique.push_back(cols);
    }
    EXPECT_EQ(unique, t.unique);

    std::vector<std::pair<std::string, std::string>> refs;
    // Descending id yields the references in the order refs lists them; for ehr_exports that is
    // session_id before note_id. Every reference must also report NO ACTION for update and delete,
    // so no row is cascaded or nulled.
    for (auto& r :
         raw_->Query("SELECT \"from\", \"table\" || '(' || \"to\" || ')', on_update, on_delete "
                     "FROM pragma_foreign_key_list(?) ORDER BY id DESC",
                     {t.name})) {
      refs.emplace_back(r[0], r[1]);
      EXPECT_EQ(r[2], "NO ACTION");
      EXPECT_EQ(r[3], "NO ACTION");
    }
    EXPECT_EQ(refs, t.refs);

    std::string sql = raw_->One("SELECT sql FROM sqlite_master WHERE name=?", {t.name});
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, t.autoincrement);
  }
}

// Reuses the schema fixture and adds a reader for the indexes the schema creates explicitly.
class IndexTest : public SchemaTest {
 protected:
  // Every index created by the schema (not those of keys and UNIQUE constraints), in order.
  std::vector<std::string> Indexes(Raw& raw) {
    std::vector<std::string> got;
    // Indexes that SQLite makes for keys and UNIQUE constraints have a NULL sql, so "sql IS NOT
    // NULL" keeps only CREATE INDEX ones. Each entry reads "name table(col,col)", e.g.
    // "idx_jobs_queued jobs(status,id)".
    for (auto& r : raw.Query("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND "
                             "sql IS NOT NULL ORDER BY rowid")) {
      std::string cols;
      for (auto& c : raw.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {r[0]}))
        cols += (cols.empty() ? "" : ",") + c[0];
      got.push_back(r[0] + " " + r[1] + "(" + cols + ")");
    }
    return got;
  }

  // Listed in rowid, that is creation, order. The last three are the ones
  // OlderFileGainsTheNewIndexes drops to imitate an older file.
  const std::vector<std::string> kAll = {
      "idx_jobs_queued jobs(status,id)",
      "idx_sessions_status sessions(status)",
      "idx_postprocess_artifacts_session postprocess_artifacts(session_id,key)",
      "idx_ehr_exports_pending ehr_exports(status,id)",
      "idx_ehr_exports_session ehr_exports(session_id)",
      "idx_sessions_started sessions(started_at,id)",
      "idx_notes_session notes(session_id)",
      "idx_jobs_session jobs(session_id,kind)",
  };
};

TEST_F(IndexTest, IndexesInOrder) { EXPECT_EQ(Indexes(*raw_), kAll); }

// A file written before the last three indexes existed gains them when it is opened, with its
// rows kept.
TEST_F(IndexTest, OlderFileGainsTheNewIndexes) {
  // s1 is written before the indexes are dropped, so the reopened store can show that existing
  // rows survive.
  NewSession("s1");
  // The store is closed first so that only raw_ touches the file, and reopening must go through
  // Open and its schema step again.
  ASSERT_TRUE(st_->Close().has_value());
  for (const char* name : {"idx_sessions_started", "idx_notes_session", "idx_jobs_session"}) {
    ASSERT_EQ(raw_->Exec(std::string("DROP INDEX ") + name), SQLITE_OK);
  }
  // Eight indexes minus the three dropped leaves five, which confirms the drops took effect before
  // the reopen.
  ASSERT_EQ(Indexes(*raw_).size(), 5u);

  // Opening again applies the schema, which must recreate the three missing indexes. Indexes then
  // reads the same file through raw_.
  auto again = Open(path_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Indexes(*raw_), kAll);
  EXPECT_EQ(*(*again)->AudioPath(ctx_, "s1"), "/data/sessions/s1/audio.pcm");
}

// Each CHECK list: every listed value is accepted, anything else refused; the header's named
// values are exactly the list.
TEST_F(SchemaTest, CheckListsAcceptExactlyTheirVocabulary) {
  // A session 's' and a note 'n' that the cases' inserts reference, so the references resolve and
  // only the CHECK decides whether a value is refused.
  ASSERT_EQ(raw_->Exec("INSERT INTO sessions(id, device_id, status, started_at) "
                       "VALUES('s', 'd', 'recording', 'x')"),
            SQLITE_OK);
  ASSERT_EQ(raw_->Exec("INSERT INTO notes(id, session_id, model, draft_text) "
                       "VALUES('n', 's', 'm', 't')"),
            SQLITE_OK);
  struct Case {
    std::string insert;  // ? is the checked value
    std::vector<std::string> allowed;
    std::vector<std::string_view> named;  // empty where the header names none
  };
  // hex(randomblob(8)) gives each insert a fresh text id, so accepted values never collide on the
  // primary key. The artifact key is random too because (session_id, key) is UNIQUE. The jobs and
  // exports rows take INTEGER ids of their own.
  const std::vector<Case> cases = {
      {"INSERT INTO sessions(id, device_id, status, started_at) VALUES(hex(randomblob(8)), 'd', ?, "
       "'x')",
       {"recording", "finalizing", "transcribing", "drafting", "ready", "failed"},
       {session_status::kRecording, session_status::kFinalizing, session_status::kTranscribing,
        session_status::kDrafting, session_status::kReady, session_status::kFailed}},
      {"INSERT INTO transcripts(id, session_id, kind, model, text) VALUES(hex(randomblob(8)), 's', "
       "?, 'm', 't')",
       {"live", "final"}},
      {"INSERT INTO notes(id, session_id, model, draft_text, status) VALUES(hex(randomblob(8)), "
       "'s', 'm', 't', ?)",
       {"draft", "edited", "approved", "discarded"},
       {note_status::kDraft, note_status::kEdited, note_status::kApproved,
        note_status::kDiscarded}},
      {"INSERT INTO postprocess_artifacts(id, session_id, key, status) VALUES(hex(randomblob(8)), "
       "'s', hex(randomblob(8)), ?)",
       {"running", "done", "failed"},
       {artifact_status::kRunning, artifact_status::kDone, artifact_status::kFailed}},
      {"INSERT INTO jobs(session_id, kind) VALUES('s', ?)",
       {"transcribe", "draft"},
       {job_kind::kTranscribe, job_kind::kDraft}},
      {"INSERT INTO jobs(session_id, kind, status) VALUES('s', 'draft', ?)",
       {"queued", "running", "done", "failed"},
       {job_status::kQueued, job_status::kRunning, job_status::kDone, job_status::kFailed}},
      {"INSERT INTO ehr_exports(session_id, note_id, vendor, status) VALUES('s', 'n', 'epic', ?)",
       {"pending", "running", "done", "failed"},
       {export_status::kPending, export_status::kRunning, export_status::kDone,
        export_status::kFailed}},
  };
  // Each case runs under its insert text as trace, so a failure names the table and column it came
  // from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    for (const auto& v : c.allowed) EXPECT_EQ(raw_->Exec(c.insert, {v}), SQLITE_OK) << v;
    // ElementsAreArray compares in order, so the header's constants must hold the same texts as
    // the CHECK list and in the same order. Transcript kinds have no header constants, so that
    // case skips this check.
    if (!c.named.empty()) {
      EXPECT_THAT(c.named, ::testing::ElementsAreArray(c.allowed));
    }
    // The empty, upper-case and trailing-blank forms must be refused too, so each list matches
    // exactly, with no case folding or trimming.
    for (std::string bad : {"bogus", "", "READY", "draft "}) {
      EXPECT_EQ(raw_->Exec(c.insert, {bad}), SQLITE_CONSTRAINT) << bad;
    }
  }
}

TEST_F(SchemaTest, ConnectionSettings) {
  sqlite3* h = StoreTestPeer::Handle(*st_);
  auto pragma = [h](const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
    std::string v;
    if (sqlite3_step(s) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
  };
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
}

TEST_F(SchemaTest, ReopenKeepsDataAndAcceptsPlainPath) {
  NewSession("s1");
  ASSERT_TRUE(st_->Close().has_value());
  // A second Close on a closed store still reports success.
  EXPECT_TRUE(st_->Close().has_value());  // closing twice is harmless
  // After Close, operations return a kClosed error instead of reaching a null connection.
  auto after = st_->AudioPath(ctx_, "s1");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::Code::kClosed));

  // path_ is passed without the "file:" prefix and query, the plain-path form of the data-source
  // name.
  auto again = Open(path_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto p = (*again)->AudioPath(ctx_, "s1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/data/sessions/s1/audio.pcm");
}

TEST(OpenTest, Failures) {
  TempDir dir;
  // The query part is ignored. This open fails only because the directory does not exist and the
  // file cannot be created, and the error still carries the "apply schema: " prefix.
  auto missing_dir = Open("file:" + dir.path() + "/no/such/dir/tolvex.db?_pragma=foreign_keys(1)");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_THAT(missing_dir.error().message(), ::testing::StartsWith("apply schema: "));

  // A file that is not a database.
  std::string junk = dir.path() + "/junk.db";
  // A file of plain text that SQLite cannot read as a database must also fail with the "apply
  // schema: " prefix, not be overwritten.
  FILE* f = fopen(junk.c_str(), "w");
  fputs("this is not a database, just some text that is long enough to look at", f);
  fclose(f);
  auto bad = Open(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("apply schema: "));

  // An empty name and a "file:" name with an empty path both fail; only the failure is checked,
  // not its text.
  EXPECT_FALSE(Open("").has_value());
  EXPECT_FALSE(Open("file:?_pragma=foreign_keys(1)").has_value());
}

TEST(NewIDTest, Format) {
  // The id form: a decimal time, a dash, then 20 lower-case hex digits from the 10 random bytes.
  std::regex form("^([0-9]+)-([0-9a-f]{20})$");
  std::set<std::string> seen, tails;
  int64_t last = 0;
  for (int i = 0; i < 200; i++) {
    std::string id = NewID();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    int64_t t = std::stoll(m[1]);
    // Across ids made one after another, the time part never decreases.
    EXPECT_GE(t, last);
    // A seconds or milliseconds count of any current time is far below 1.6e18, so passing this
    // bound shows the time part is counted in nanoseconds.
    EXPECT_GT(t, int64_t{1600000000} * 1000000000);
    last = t;
    seen.insert(id);
    tails.insert(m[2]);
  }
  // Both sets must reach 200. The random tails alone keep ids apart, even where two calls might
  // read the same nanosecond time.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(tails.size(), 200u);
}

// Adds helpers that read the session's status, its status trail and its jobs straight from the
// file through raw_.
class LifecycleTest : public StoreFixture {
 protected:
  std::string Status(const std::string& id) {
    return raw_->One("SELECT status FROM sessions WHERE id=?", {id});
  }
  // Ordering by the AUTOINCREMENT id returns the trail in the order it was written.
  Rows Events(const std::string& id) {
    return raw_->Query(
        "SELECT from_status, to_status FROM status_events WHERE session_id=? ORDER BY id", {id});
  }
  // Each row holds kind, status and attempts as text, in id order, which is queueing order.
  Rows Jobs(const std::string& id) {
    return raw_->Query("SELECT kind, status, attempts FROM jobs WHERE session_id=? ORDER BY id",
                       {id});
  }
};

TEST_F(LifecycleTest, CreateSessionWritesSessionAudioRowAndFirstEvent) {
  // The device id here looks like an IPv6 host and port; it must be stored unchanged.
  NewSession("s1", "[::1]:4000");
  Rows s = raw_->Query(
      "SELECT device_id, status, started_at, ended_at, error, created_at, updated_at "
      "FROM sessions WHERE id='s1'");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][0], "[::1]:4000");
  EXPECT_EQ(s[0][1], "recording");
  // started_at comes from the store's clock, in ISO form with T and Z. created_at and updated_at
  // are checked below against the space-separated form that the datetime('now') default produces.
  EXPECT_THAT(s[0][2],
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(s[0][3], kNull);
  EXPECT_EQ(s[0][4], kNull);
  EXPECT_THAT(s[0][5],
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(s[0][6],
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // The audio row takes the path passed at creation and the column defaults: the default format,
  // zero byte count and fsync offset, no sha256, and complete 0.
  EXPECT_THAT(raw_->Query("SELECT path, format, byte_count, last_fsync_offset, sha256, complete "
                          "FROM audio_files WHERE session_id='s1'"),
              ElementsAre(ElementsAre("/data/sessions/s1/audio.pcm", "pcm_s16le_16k_mono", "0", "0",
                                      kNull, "0")));
  // The first event of the trail has an empty from_status.
  EXPECT_THAT(Events("s1"), ElementsAre(ElementsAre("", "recording")));
}

TEST_F(LifecycleTest, CreateSessionTwiceFailsAndLeavesNothingHalfDone) {
  NewSession("s1");
  // The duplicate id is refused, and neither a second audio row nor a second status event is left
  // behind.
  auto st = st_->CreateSession(ctx_, "s1", "other", "/other");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM audio_files"), "1");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM status_events"), "1");
}

TEST_F(LifecycleTest, FinalizeAndEnqueue) {
  NewSession("s1");
  std::string t1 = "2030-01-02T03:04:05Z";
  // now_ is the clock given to the store, so the ended_at and updated_at written by finalize equal
  // t1 exactly.
  now_ = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(3) +
         std::chrono::minutes(4) + std::chrono::seconds(5);
  // The byte count of 32000 becomes both byte_count and last_fsync_offset, and complete becomes 1.
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s1", 32000).has_value());
  EXPECT_THAT(raw_->Query("SELECT status, ended_at, updated_at FROM sessions WHERE id='s1'"),
              ElementsAre(ElementsAre("finalizing", t1, t1)));
  EXPECT_THAT(raw_->Query("SELECT byte_count, last_fsync_offset, complete FROM audio_files"),
              ElementsAre(ElementsAre("32000", "32000", "1")));
  // attempts is 0 because no one has claimed the job yet; a claim counts the attempt that starts.
  EXPECT_THAT(Jobs("s1"), ElementsAre(ElementsAre("transcribe", "queued", "0")));

  // A second finalisation keeps ended_at, rewrites the rest and queues nothing more.
  Advance(std::chrono::seconds(60));
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s1", 64000).has_value());
  EXPECT_THAT(raw_->Query("SELECT status, ended_at, updated_at FROM sessions WHERE id='s1'"),
              ElementsAre(ElementsAre("finalizing", t1, "2030-01-02T03:05:05Z")));
  EXPECT_THAT(raw_->Query("SELECT byte_count, last_fsync_offset FROM audio_files"),
              ElementsAre(ElementsAre("64000", "64000")));
  // The second finalize writes a finalizing→finalizing event even though the status does not
  // change.
  EXPECT_THAT(Events("s1"),
              ElementsAre(ElementsAre("", "recording"), ElementsAre("recording", "finalizing"),
                          ElementsAre("finalizing", "finalizing")));
  // No second transcribe job appears, because the first one is still queued.
  EXPECT_EQ(Jobs("s1").size(), 1u);
}

TEST_F(LifecycleTest, FinalizeLeavesLaterStatusesAlone) {
  // SetStatus moves each fresh session straight to one of the statuses that follow finalizing.
  for (std::string status : {"transcribing", "drafting", "ready", "failed"}) {
    SCOPED_TRACE(status);
    std::string id = "s-" + status;
    NewSession(id);
    ASSERT_TRUE(st_->SetStatus(ctx_, id, status, "").has_value());
    auto times = [&] {
      return raw_->Query("SELECT updated_at, ended_at FROM sessions WHERE id=?", {id});
    };
    Rows before = times();
    Advance(std::chrono::seconds(5));
    // The 99 bytes are ignored. Status, times, the two events (creation and SetStatus), the empty
    // job list and byte_count 0 all stay as they were.
    ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, id, 99).has_value());
    EXPECT_EQ(Status(id), status);
    EXPECT_EQ(times(), before);
    EXPECT_EQ(Events(id).size(), 2u);
    EXPECT_TRUE(Jobs(id).empty());
    EXPECT_EQ(raw_->One("SELECT byte_count FROM audio_files WHERE session_id=?", {id}), "0");
  }
}

TEST_F(LifecycleTest, FinalizeUnknownSession) {
  // The error text names the missing session, and neither a job nor an event is written.
  auto st = st_->FinalizeAndEnqueue(ctx_, "nope", 10);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "finalize: unknown session nope");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM jobs"), "0");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM status_events"), "0");
}

TEST_F(LifecycleTest, EnqueueRuleIgnoresOnlyFailedJobs) {
  struct Case {
    // The status given to the session's existing transcribe and draft jobs.
    std::string existing;  // status of the session's existing job of the kind
    size_t jobs_after;
  };
  // Only a failed job lets a new one be queued, giving 2 rows; a queued, running or done job
  // blocks it, leaving 1. The same rule holds for transcribe jobs from FinalizeAndEnqueue and for
  // draft jobs from SaveTranscript.
  for (const Case& c :
       std::vector<Case>{{"failed", 2}, {"queued", 1}, {"running", 1}, {"done", 1}}) {
    SCOPED_TRACE(c.existing);
    std::string id = "s-" + c.existing;
    NewSession(id);
    ASSERT_EQ(raw_->Exec("INSERT INTO jobs(session_id, kind, status) VALUES(?, 'transcribe', ?)",
                         {id, c.existing}),
              SQLITE_OK);
    ASSERT_EQ(raw_->Exec("INSERT INTO jobs(session_id, kind, status) VALUES(?, 'draft', ?)",
                         {id, c.existing}),
              SQLITE_OK);
    ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, id, 1).has_value());
    ASSERT_TRUE(st_->SaveTranscript(ctx_, id, "m", "text", "").has_value());
    EXPECT_EQ(
        raw_->Query("SELECT id FROM jobs WHERE session_id=? AND kind='transcribe'", {id}).size(),
        c.jobs_after);
    EXPECT_EQ(raw_->Query("SELECT id FROM jobs WHERE session_id=? AND kind='draft'", {id}).size(),
              c.jobs_after);
  }
}

TEST_F(LifecycleTest, SetStatus) {
  NewSession("s1");
  ASSERT_TRUE(st_->SetStatus(ctx_, "s1", "transcribing", "").has_value());
  // A "failed" status with a message stores the message as the session's error.
  ASSERT_TRUE(st_->SetStatus(ctx_, "s1", "failed", "whisper-cli failed: boom").has_value());
  EXPECT_EQ(raw_->One("SELECT error FROM sessions WHERE id='s1'"), "whisper-cli failed: boom");
  // Any status may follow any other, itself included; an empty message clears the error.
  ASSERT_TRUE(st_->SetStatus(ctx_, "s1", "failed", "").has_value());
  EXPECT_EQ(raw_->One("SELECT error FROM sessions WHERE id='s1'"), kNull);
  ASSERT_TRUE(st_->SetStatus(ctx_, "s1", "recording", "").has_value());
  EXPECT_THAT(Events("s1"),
              ElementsAre(ElementsAre("", "recording"), ElementsAre("recording", "transcribing"),
                          ElementsAre("transcribing", "failed"), ElementsAre("failed", "failed"),
                          ElementsAre("failed", "recording")));

  // A status outside the vocabulary is refused and leaves session and trail as they were.
  auto bad = st_->SetStatus(ctx_, "s1", "done'; DROP TABLE sessions; --", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("CHECK constraint failed"));
  EXPECT_EQ(Status("s1"), "recording");
  EXPECT_EQ(raw_->One("SELECT error FROM sessions WHERE id='s1'"), kNull);
  EXPECT_EQ(Events("s1").size(), 5u);

  // An unknown session is an error, but not kNotFound, which is kept for the read side's lookups.
  auto missing = st_->SetStatus(ctx_, "nope", "ready", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(base::Code::kNotFound));
}

TEST_F(LifecycleTest, TranscriptsAndLookups) {
  NewSession("s1");
  // Lookups of missing rows fail, but not with the read side's not-found value.
  for (auto r : {st_->AudioPath(ctx_, "nope"), st_->LatestTranscript(ctx_, "s1")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Is(base::Code::kNotFound));
  }

  // The id of the first final transcript is kept, to show that the second save rewrites the same
  // row.
  ASSERT_TRUE(st_->SaveTranscript(ctx_, "s1", "base.en", "first", "[1]").has_value());
  std::string id = raw_->One("SELECT id FROM transcripts WHERE kind='final'");
  Advance(std::chrono::seconds(30));
  // The second save rewrites model, text and segments in place, with empty segments replacing
  // "[1]". The draft-job count stays 1, because the first draft job is still queued.
  ASSERT_TRUE(st_->SaveTranscript(ctx_, "s1", "large", "second", "").has_value());
  EXPECT_THAT(
      raw_->Query("SELECT id, is_partial, model, text, segments_json, window_end_ms, "
                  "engine, language FROM transcripts WHERE kind='final'"),
      ElementsAre(ElementsAre(id, "0", "large", "second", "", kNull, "whisper.cpp", kNull)));
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM jobs WHERE kind='draft'"), "1");
  EXPECT_EQ(*st_->LatestTranscript(ctx_, "s1"), "second");

  // Live windows ending at 4000 ms and then 8000 ms. The second upsert keeps the row's id and its
  // first model, "tiny", while replacing the text and the window end; is_partial is 1.
  ASSERT_TRUE(st_->UpsertLiveTranscript(ctx_, "s1", "tiny", "hello", 4000).has_value());
  std::string live_id = raw_->One("SELECT id FROM transcripts WHERE kind='live'");
  ASSERT_TRUE(st_->UpsertLiveTranscript(ctx_, "s1", "other", "hello there", 8000).has_value());
  EXPECT_THAT(raw_->Query("SELECT id, is_partial, model, text, segments_json, window_end_ms "
                          "FROM transcripts WHERE kind='live'"),
              ElementsAre(ElementsAre(live_id, "1", "tiny", "hello there", kNull, "8000")));
  // The live row never stands in for the final one.
  EXPECT_EQ(*st_->LatestTranscript(ctx_, "s1"), "second");

  // A transcript of a session that does not exist is refused with nothing queued.
  ASSERT_FALSE(st_->SaveTranscript(ctx_, "nope", "m", "t", "").has_value());
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM jobs WHERE session_id='nope'"), "0");
}

TEST_F(LifecycleTest, SaveNoteOverwritesOnlyDraftsOfTheSameModel) {
  NewSession("s1");
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m1", "v1", "{}").has_value());
  std::string n1 = raw_->One("SELECT id FROM notes");
  // A new draft from the same model overwrites the existing draft in place, keeping n1. The empty
  // sections replace "{}".
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m1", "v2", "").has_value());
  EXPECT_THAT(raw_->Query("SELECT id, draft_text, sections_json, status FROM notes"),
              ElementsAre(ElementsAre(n1, "v2", "", "draft")));

  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m2", "other model", "{}").has_value());
  // n1 is approved directly through raw_, outside the store.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET status='approved' WHERE id=?", {n1}), SQLITE_OK);
  // m1's only note is now approved, so a new m1 draft row is added and the approved note keeps
  // "v2".
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m1", "v3", "{}").has_value());
  EXPECT_THAT(
      raw_->Query("SELECT model, draft_text, status FROM notes ORDER BY rowid"),
      ElementsAre(ElementsAre("m1", "v2", "approved"), ElementsAre("m2", "other model", "draft"),
                  ElementsAre("m1", "v3", "draft")));
}

TEST_F(LifecycleTest, SavePostprocessArtifact) {
  NewSession("s1");
  // The first save creates the row for the pair (s1, "wav").
  ASSERT_TRUE(st_->SavePostprocessArtifact(ctx_, "s1", "wav", "running", "", "", "").has_value());
  std::string id = raw_->One("SELECT id FROM postprocess_artifacts");
  // A second save with the same key updates that row instead of adding one.
  ASSERT_TRUE(st_->SavePostprocessArtifact(ctx_, "s1", "wav", "failed", "m", "{\"a\":1}", "boom")
                  .has_value());
  EXPECT_THAT(
      raw_->Query("SELECT id, status, model, payload_json, error FROM postprocess_artifacts"),
      ElementsAre(ElementsAre(id, "failed", "m", "{\"a\":1}", "boom")));
  // A save with empty texts overwrites model and payload, and clears the stored error.
  ASSERT_TRUE(st_->SavePostprocessArtifact(ctx_, "s1", "wav", "done", "", "", "").has_value());
  EXPECT_THAT(raw_->Query("SELECT status, model, payload_json, error FROM postprocess_artifacts"),
              ElementsAre(ElementsAre("done", "", "", kNull)));
  // A status outside the artifact CHECK list is refused.
  ASSERT_FALSE(st_->SavePostprocessArtifact(ctx_, "s1", "x", "bogus", "", "", "").has_value());
}

// Values are always bound: quotes and SQL in them are stored as plain text.
TEST_F(LifecycleTest, HostileTextIsStoredVerbatim) {
  // The id carries quotes and SQL. The device text carries quote, backslash, newline, tab, a lone
  // 0xff byte and markup characters.
  std::string id = "x'); DROP TABLE sessions; --";
  std::string device = "\"\\'\n\t\xff<>&";
  NewSession(id, device);
  EXPECT_EQ(raw_->One("SELECT device_id FROM sessions WHERE id=?", {id}), device);
  // A single session row shows that the SQL inside the id never ran.
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(LifecycleTest, CancelledContextChangesNothing) {
  NewSession("s1");
  // The context is cancelled before any call, so each operation must end with kCancelled before it
  // changes anything.
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // All five calls run first and their results are checked afterwards, so no call can depend on an
  // earlier check.
  std::vector<std::pair<std::string, base::Status>> results = {
      {"create", st_->CreateSession(cancelled, "s2", "d", "/p")},
      {"finalize", st_->FinalizeAndEnqueue(cancelled, "s1", 5)},
      {"status", st_->SetStatus(cancelled, "s1", "ready", "")},
      {"transcript", st_->SaveTranscript(cancelled, "s1", "m", "t", "")},
      {"note", st_->SaveNote(cancelled, "s1", "m", "t", "")},
  };
  for (auto& [name, st] : results) {
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().Is(base::Code::kCancelled)) << name;
  }
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(Status("s1"), "recording");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM status_events"), "1");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM jobs"), "0");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM transcripts"), "0");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM notes"), "0");

  // A zero timeout has already expired; that gives kDeadlineExceeded, a different code from
  // kCancelled.
  auto expired = base::Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  auto st = st_->SetStatus(expired, "s1", "ready", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::Code::kDeadlineExceeded));
}

class QueueTest : public LifecycleTest {
 protected:
  // Reports a failed or empty claim through EXPECT and returns a default Job with ID 0, so the
  // test keeps running.
  store::Job Claim() {
    auto j = st_->ClaimNext(ctx_);
    EXPECT_TRUE(j.has_value()) << j.error().message();
    EXPECT_TRUE(j.has_value() && j->has_value());
    return j.has_value() && j->has_value() ? **j : store::Job{};
  }
  Rows JobRow(int64_t id) {
    return raw_->Query("SELECT status, attempts, last_error FROM jobs WHERE id=?",
                       {std::to_string(id)});
  }
};

TEST_F(QueueTest, EmptyQueueIsNotAFailure) {
  // An empty queue returns success holding nullopt, not an error.
  auto j = st_->ClaimNext(ctx_);
  ASSERT_TRUE(j.has_value());
  EXPECT_FALSE(j->has_value());
}

TEST_F(QueueTest, ClaimOrderAndRequeueKeepsPlace) {
  // Each finalize queues one transcribe job, so the jobs are queued in the order a, b, c.
  for (std::string id : {"a", "b", "c"}) {
    NewSession(id);
    ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, id, 1).has_value());
  }
  store::Job a = Claim();
  EXPECT_EQ(a.SessionID, "a");
  EXPECT_EQ(a.Kind, "transcribe");
  // Attempts 1 counts the attempt now starting, and the row stores the same value.
  EXPECT_EQ(a.Attempts, 1);
  EXPECT_THAT(JobRow(a.ID), ElementsAre(ElementsAre("running", "1", kNull)));
  // Below the limit, FailJob puts the job back to queued with last_error set and attempts left at
  // 1.
  ASSERT_TRUE(st_->FailJob(ctx_, a, "first failure").has_value());
  EXPECT_THAT(JobRow(a.ID), ElementsAre(ElementsAre("queued", "1", "first failure")));
  // A job queued again keeps its id, so it comes before the jobs queued after it.
  store::Job again = Claim();
  EXPECT_EQ(again.ID, a.ID);
  EXPECT_EQ(again.Attempts, 2);
  // FinishJob marks the job done and leaves the last error in place.
  ASSERT_TRUE(st_->FinishJob(ctx_, again.ID).has_value());
  EXPECT_THAT(JobRow(a.ID), ElementsAre(ElementsAre("done", "2", "first failure")));
  EXPECT_EQ(Claim().SessionID, "b");
  EXPECT_EQ(Claim().SessionID, "c");
  EXPECT_FALSE(st_->ClaimNext(ctx_)->has_value());
  // The session's status is the job runner's business, not the queue's.
  EXPECT_EQ(Status("a"), "finalizing");
}

TEST_F(QueueTest, ThirdFailureFailsJobAndSessionTogether) {
  NewSession("s1");
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s1", 1).has_value());
  // In each round the claim raises attempts to 1, 2 and then 3. The third failure reaches the
  // limit of 3.
  for (int attempt = 1; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    store::Job j = Claim();
    EXPECT_EQ(j.Attempts, attempt);
    ASSERT_TRUE(st_->SetStatus(ctx_, "s1", "transcribing", "").has_value());
    ASSERT_TRUE(st_->FailJob(ctx_, j, "failure " + std::to_string(attempt)).has_value());
    std::string want_status = attempt < 3 ? "queued" : "failed";
    EXPECT_THAT(JobRow(j.ID), ElementsAre(ElementsAre(want_status, std::to_string(attempt),
                                                      "failure " + std::to_string(attempt))));
  }
  // At the limit the session becomes failed, with the last failure's message as its error.
  EXPECT_EQ(Status("s1"), "failed");
  EXPECT_EQ(raw_->One("SELECT error FROM sessions WHERE id='s1'"), "failure 3");
  EXPECT_THAT(Events("s1").back(), ElementsAre("transcribing", "failed"));
  // A failed job can never be claimed again.
  EXPECT_FALSE(st_->ClaimNext(ctx_)->has_value());
}

// The failing job and its session change in one transaction: when the session's change is
// refused, the job is not left "failed" behind a session that still looks busy.
TEST_F(QueueTest, FailureAtTheLimitIsAllOrNothing) {
  NewSession("s1");
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s1", 1).has_value());
  store::Job j = Claim();
  // Only the local Job says 3; the row still holds 1. FailJob takes the limit from the Job it is
  // passed, so this call follows the limit path, and the row's attempts stay 1 afterwards.
  j.Attempts = 3;
  // The trigger aborts any update that sets a session's status to failed, so the session half of
  // the limit path fails.
  ASSERT_EQ(raw_->Exec("CREATE TRIGGER no_fail BEFORE UPDATE OF status ON sessions "
                       "WHEN NEW.status='failed' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_OK);
  auto st = st_->FailJob(ctx_, j, "boom");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("refused"));
  // The job is still running with 1 attempt and no error, because its update rolled back together
  // with the session's.
  EXPECT_THAT(JobRow(j.ID), ElementsAre(ElementsAre("running", "1", kNull)));
  EXPECT_EQ(Status("s1"), "finalizing");
  ASSERT_EQ(raw_->Exec("DROP TRIGGER no_fail"), SQLITE_OK);
  // Once the trigger is gone, the same call succeeds and both rows change.
  ASSERT_TRUE(st_->FailJob(ctx_, j, "boom").has_value());
  EXPECT_THAT(JobRow(j.ID), ElementsAre(ElementsAre("failed", "1", "boom")));
  EXPECT_EQ(Status("s1"), "failed");
}

TEST_F(QueueTest, RecoverPutsWorkBackAndFinalizesOpenRecordings) {
  // s1 still recording; s2 with a job cut off at its third attempt; s3 with a running export.
  NewSession("s1");
  // s1 is finalized, then set back to recording, and its transcribe job is marked done below.
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s1", 0).has_value());       // finalized earlier...
  ASSERT_TRUE(st_->SetStatus(ctx_, "s1", "recording", "").has_value());  // ...and recording again
  ASSERT_EQ(raw_->Exec("UPDATE jobs SET status='done'"), SQLITE_OK);
  NewSession("open");
  // The row's 777 bytes are replaced during Recover by the size of the recording file on disk,
  // which comes out as 0 here.
  ASSERT_EQ(raw_->Exec("UPDATE audio_files SET byte_count=777 WHERE session_id='open'"), SQLITE_OK);
  NewSession("s2");
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s2", 5).has_value());
  // s2's transcribe job looks cut off while running its third attempt, with "cut" as its last
  // error.
  ASSERT_EQ(raw_->Exec("UPDATE jobs SET status='running', attempts=3, last_error='cut' "
                       "WHERE session_id='s2'"),
            SQLITE_OK);
  ASSERT_TRUE(st_->SaveNote(ctx_, "s2", "m", "note", "{}").has_value());
  std::string note = raw_->One("SELECT id FROM notes");
  // A dry-run export is queued and claimed, so it is running with 1 attempt when Recover starts.
  auto ex = st_->EnqueueExport(ctx_, "s2", note, "epic", "", "", true);
  ASSERT_TRUE(ex.has_value());
  auto claimed = st_->ClaimNextExport(ctx_);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());

  Advance(std::chrono::seconds(100));
  ASSERT_TRUE(st_->Recover(ctx_).has_value());

  // The running job goes back to queued, keeping its attempts of 3 and its last error.
  EXPECT_THAT(raw_->Query("SELECT status, attempts, last_error FROM jobs WHERE session_id='s2'"),
              ElementsAre(ElementsAre("queued", "3", "cut")));
  // The running export goes back to pending, keeping its attempt count of 1.
  EXPECT_THAT(raw_->Query("SELECT status, attempts FROM ehr_exports"),
              ElementsAre(ElementsAre("pending", "1")));
  for (std::string id : {"s1", "open"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Status(id), "finalizing");
    EXPECT_THAT(raw_->Query("SELECT byte_count, last_fsync_offset, complete FROM audio_files "
                            "WHERE session_id=?",
                            {id}),
                ElementsAre(ElementsAre("0", "0", "1")));
    EXPECT_THAT(Events(id).back(), ElementsAre("recording", "finalizing"));
  }
  EXPECT_NE(raw_->One("SELECT ended_at FROM sessions WHERE id='open'"), kNull);
  // s1 already has a done transcription; the open session gets its first one.
  EXPECT_THAT(Jobs("s1"), ElementsAre(ElementsAre("transcribe", "done", "0")));
  EXPECT_THAT(Jobs("open"), ElementsAre(ElementsAre("transcribe", "queued", "0")));

  // The job cut off at its limit still runs, and fails for good at its first failure.
  store::Job j = Claim();
  EXPECT_EQ(j.SessionID, "s2");
  // The claim raises attempts to 4, past the limit of 3, so the first failure fails the job for
  // good.
  EXPECT_EQ(j.Attempts, 4);
  ASSERT_TRUE(st_->FailJob(ctx_, j, "again").has_value());
  EXPECT_EQ(raw_->One("SELECT status FROM jobs WHERE id=?", {std::to_string(j.ID)}), "failed");

  // A second start-up finds nothing more to do.
  std::string events = raw_->One("SELECT COUNT(*) FROM status_events");
  std::string jobs = raw_->One("SELECT COUNT(*) FROM jobs");
  ASSERT_TRUE(st_->Recover(ctx_).has_value());
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM status_events"), events);
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM jobs"), jobs);
}

// A draft job cut off after its visit became "ready" had done its work; one cut off while the
// visit is still "drafting" had not.
TEST_F(QueueTest, RecoverFinishesADraftJobWhoseVisitIsReady) {
  for (std::string id : {"ready", "drafting"}) {
    NewSession(id);
    ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, id, 1).has_value());
    ASSERT_TRUE(st_->SaveTranscript(ctx_, id, "m", "text", "").has_value());
    // The session's id is passed as its status, so "ready" ends in ready and "drafting" ends in
    // drafting.
    ASSERT_TRUE(st_->SetStatus(ctx_, id, id, "").has_value());
  }
  ASSERT_EQ(raw_->Exec("UPDATE jobs SET status='done' WHERE kind='transcribe'"), SQLITE_OK);
  // The draft jobs are made to look cut off while running their first attempt.
  ASSERT_EQ(raw_->Exec("UPDATE jobs SET status='running', attempts=1 WHERE kind='draft'"),
            SQLITE_OK);
  ASSERT_TRUE(st_->Recover(ctx_).has_value());
  // The draft job of the ready session is marked done and keeps attempts 1. The drafting session's
  // job goes back to queued.
  EXPECT_THAT(Jobs("ready"), ElementsAre(ElementsAre("transcribe", "done", "0"),
                                         ElementsAre("draft", "done", "1")));
  EXPECT_THAT(Jobs("drafting"), ElementsAre(ElementsAre("transcribe", "done", "0"),
                                            ElementsAre("draft", "queued", "1")));
  EXPECT_EQ(Status("ready"), "ready");
}

TEST_F(QueueTest, RecoverStopsAtFirstFailureKeepingEarlierSteps) {
  NewSession("a");
  NewSession("b");
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "a", 1).has_value());
  ASSERT_TRUE(st_->SetStatus(ctx_, "a", "recording", "").has_value());
  // The job is left running, so putting it back is the first step of Recover.
  ASSERT_EQ(raw_->Exec("UPDATE jobs SET status='running'"), SQLITE_OK);
  // The trigger aborts any change of byte_count, so finalizing either recording session fails.
  ASSERT_EQ(raw_->Exec("CREATE TRIGGER no_finalize BEFORE UPDATE OF byte_count ON audio_files "
                       "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"),
            SQLITE_OK);
  auto st = st_->Recover(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("disk on fire"));
  // Putting the job back was committed before the finalize failed, so it stays. Neither session is
  // finalized.
  EXPECT_EQ(raw_->One("SELECT status FROM jobs"), "queued");  // step 1 stays
  EXPECT_EQ(Status("a"), "recording");                        // its transaction rolled back
  EXPECT_EQ(Status("b"), "recording");
}

TEST_F(QueueTest, CancelledQueueOperationsChangeNothing) {
  NewSession("s1");
  ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, "s1", 1).has_value());
  store::Job j = Claim();
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(st_->FinishJob(cancelled, j.ID).has_value());
  // With Attempts at 3, an uncancelled FailJob would change both job and session, so this checks
  // that path too.
  j.Attempts = 3;
  EXPECT_FALSE(st_->FailJob(cancelled, j, "x").has_value());
  EXPECT_FALSE(st_->Recover(cancelled).has_value());
  EXPECT_THAT(JobRow(j.ID), ElementsAre(ElementsAre("running", "1", kNull)));
  EXPECT_EQ(Status("s1"), "finalizing");
  // The job is finished so the queue is empty. A cancelled ClaimNext still fails, rather than
  // reporting an empty queue.
  ASSERT_TRUE(st_->FinishJob(ctx_, j.ID).has_value());
  EXPECT_FALSE(st_->ClaimNext(cancelled).has_value());
}

// The work of the operations that run for every visit, counted in SQLite's virtual-machine
// steps, is the same whether the database holds a few hundred visits or twenty times as many:
// each is served by an index instead of a walk over the visits stored.
TEST(ScaleTest, WorkDoesNotGrowWithTheVisitsStored) {
  // The steps each operation takes on a database of n finished visits.
  auto measure = [](int n) {
    // Each measurement uses its own temporary file and store.
    TempDir dir;
    std::string path = dir.path() + "/tolvex.db";
    auto st = *Open(path);
    base::Context ctx = base::Context::Background();
    {
      // The filling connection lives in this block and is closed before any step is counted.
      Raw raw(path);
      // Each visit i gets a ready session 'v'||i with a start time that sorts by i, an audio row,
      // a transcript, a note and two done jobs. Notes alternate between draft for even i and
      // approved for odd i, so n=200 gives 200 sessions and 400 jobs.
      const std::vector<std::string> fill = {
          "INSERT INTO sessions(id, device_id, status, started_at, ended_at) "
          "SELECT 'v' || i, 'd', 'ready', printf('2024-%08d', i), printf('2024-%08d', i) FROM n",
          "INSERT INTO audio_files(id, session_id, path) SELECT 'a' || i, 'v' || i, 'p' FROM n",
          "INSERT INTO transcripts(id, session_id, model, text) "
          "SELECT 't' || i, 'v' || i, 'm', 'Doctor: hello. Patient: hi.' FROM n",
          "INSERT INTO notes(id, session_id, model, draft_text, sections_json, status) "
          "SELECT 'n' || i, 'v' || i, 'm', 'S: cough', '{\"title\":\"Cough\"}', "
          "CASE i % 2 WHEN 0 THEN 'draft' ELSE 'approved' END FROM n",
          "INSERT INTO jobs(session_id, kind, status, attempts) "
          "SELECT 'v' || i, k.kind, 'done', 1 FROM n, (SELECT 'transcribe' AS kind UNION ALL "
          "SELECT 'draft') k",
      };
      for (const auto& sql : fill) {
        // The recursive CTE yields i from 1 to n, which feeds each INSERT...SELECT.
        std::string with = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                           std::to_string(n) + ") " + sql;
        EXPECT_EQ(raw.Exec(with), SQLITE_OK) << raw.last_error();
      }
    }
    sqlite3* h = StoreTestPeer::Handle(*st);
    // The steps of every statement the store has prepared, counted from zero again.
    auto steps = [h] {
      int64_t total = 0;
      for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s != nullptr;
           s = sqlite3_next_stmt(h, s)) {
        // The reset flag of 1 returns the count and sets it back to zero, so each call gives the
        // steps taken since the previous call.
        total += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
      }
      return total;
    };
    // "new" waits in recording for the finalize step. "open" is finalized and then set back to
    // recording, so Recover has a session to finalize.
    EXPECT_TRUE(st->CreateSession(ctx, "new", "d", "/p").has_value());
    EXPECT_TRUE(st->CreateSession(ctx, "open", "d", "/p").has_value());
    EXPECT_TRUE(st->FinalizeAndEnqueue(ctx, "open", 1).has_value());
    EXPECT_TRUE(st->SetStatus(ctx, "open", "recording", "").has_value());
    std::vector<std::pair<std::string, std::function<bool()>>> ops = {
        {"session list", [&] { return st->ListSessions(ctx, 50).has_value(); }},
        {"history", [&] { return st->History(ctx, 10).has_value(); }},
        {"detail", [&] { return st->GetSession(ctx, "v7").has_value(); }},
        {"latest note", [&] { return st->GetLatestNote(ctx, "v8").has_value(); }},
        {"finalize", [&] { return st->FinalizeAndEnqueue(ctx, "new", 100).has_value(); }},
        {"save note", [&] { return st->SaveNote(ctx, "v8", "m", "S: better", "{}").has_value(); }},
        {"claim", [&] { return st->ClaimNext(ctx).has_value(); }},
        {"recover", [&] { return st->Recover(ctx).has_value(); }},
    };
    std::map<std::string, int64_t> out;
    for (auto& [name, op] : ops) {
      // This call throws away the steps taken by setup and by the previous operation.
      steps();
      EXPECT_TRUE(op()) << name;
      out[name] = steps();
    }
    return out;
  };
  // The large database holds twenty times as many visits as the small one.
  auto small = measure(200), large = measure(4000);
  for (const auto& [name, n] : small) {
    SCOPED_TRACE(name);
    // A count above zero shows the operation ran at least one statement the counter saw.
    EXPECT_GT(n, 0);
    // The large count may exceed the small one by at most a tenth: 1000 steps at 200 visits allows
    // 1100 at 4000. Work that walked over the stored visits would grow about twentyfold instead.
    EXPECT_LE(large[name], n + n / 10) << "steps at 200 visits: " << n;
  }
}

}  // namespace
}  // namespace tolvex::store
