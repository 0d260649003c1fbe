// The store's handle, schema, ids, session lifecycle, transcripts, notes, artifacts, job queue
// and start-up recovery.
#include "store/store.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "store/db.h"

namespace tolvex::store {

using base::Code;
using base::Context;
using base::Result;
using base::Status;
using db::Conn;
using db::Stmt;
using db::Tx;

namespace {

// Applied at every open: an existing table keeps the layout it was created with, and an index
// that is missing is built, so a file created before an index was added gains it.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('recording','finalizing','transcribing','drafting','ready','failed')),
  started_at TEXT NOT NULL,
  ended_at TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS audio_files (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id),
  path TEXT NOT NULL,
  format TEXT NOT NULL DEFAULT 'pcm_s16le_16k_mono',
  byte_count INTEGER NOT NULL DEFAULT 0,
  last_fsync_offset INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  complete INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS transcripts (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  kind TEXT NOT NULL DEFAULT 'final' CHECK(kind IN ('live','final')),
  is_partial INTEGER NOT NULL DEFAULT 0,
  engine TEXT NOT NULL DEFAULT 'whisper.cpp',
  model TEXT NOT NULL,
  language TEXT,
  text TEXT NOT NULL,
  segments_json TEXT,
  window_end_ms INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(session_id, kind)
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  model TEXT NOT NULL,
  draft_text TEXT NOT NULL,
  sections_json TEXT,
  status TEXT NOT NULL CHECK(status IN ('draft','edited','approved','discarded')) DEFAULT 'draft',
  reviewed_by TEXT,
  reviewed_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS postprocess_artifacts (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  key TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('running','done','failed')),
  model TEXT,
  payload_json TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(session_id, key)
);
CREATE TABLE IF NOT EXISTS status_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  from_status TEXT,
  to_status TEXT NOT NULL,
  at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  kind TEXT NOT NULL CHECK(kind IN ('transcribe','draft')),
  status TEXT NOT NULL CHECK(status IN ('queued','running','done','failed')) DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS ehr_exports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  note_id TEXT NOT NULL REFERENCES notes(id),
  vendor TEXT NOT NULL,
  patient_ref TEXT,
  encounter_ref TEXT,
  status TEXT NOT NULL CHECK(status IN ('pending','running','done','failed')) DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT (datetime('now')),
  dry_run INTEGER NOT NULL DEFAULT 0,
  remote_id TEXT,
  location TEXT,
  request_json TEXT,
  response_json TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_jobs_queued ON jobs(status, id);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
CREATE INDEX IF NOT EXISTS idx_postprocess_artifacts_session ON postprocess_artifacts(session_id, key);
CREATE INDEX IF NOT EXISTS idx_ehr_exports_pending ON ehr_exports(status, id);
CREATE INDEX IF NOT EXISTS idx_ehr_exports_session ON ehr_exports(session_id);
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions(started_at, id);
CREATE INDEX IF NOT EXISTS idx_notes_session ON notes(session_id);
CREATE INDEX IF NOT EXISTS idx_jobs_session ON jobs(session_id, kind);
)sql";

// A job's attempts before it fails for good.
constexpr int kJobAttempts = 3;

// The path named by a data-source name: "file:<path>[?query]", or a plain path.
std::string PathFromDSN(std::string_view dsn) {
  // Removes "file:" and anything from the first "?", for example "file:/data/t.db?mode=rwc" gives
  // "/data/t.db". A plain path is kept as it is, and a bare "file:" gives an empty path, which
  // Open refuses.
  if (dsn.starts_with("file:")) {
    dsn.remove_prefix(5);
    if (auto q = dsn.find('?'); q != std::string_view::npos) dsn = dsn.substr(0, q);
  }
  return std::string(dsn);
}

// Sets the connection up and applies the schema.
Status Configure(sqlite3* h) {
  // The handle's own message is preferred; the generic text for the code is used only when there
  // is no handle.
  auto fail = [h](int rc) {
    return base::Fail(Code::kIO, h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
  };
  // Waits up to 5000 ms for a lock held elsewhere before a statement reports busy.
  int rc = sqlite3_busy_timeout(h, 5000);
  if (rc != SQLITE_OK) return fail(rc);
  // Foreign keys are set per connection; this is what makes exports and other rows refuse
  // references to missing sessions or notes.
  rc = sqlite3_exec(h, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  std::string mode;
  rc = sqlite3_exec(
      h, "PRAGMA journal_mode=WAL",
      [](void* out, int n, char** vals, char**) {
        if (n > 0 && vals[0] != nullptr) *static_cast<std::string*>(out) = vals[0];
        return 0;
      },
      &mode, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  // A database where SQLite reports any mode other than WAL is refused.
  if (mode != "wal") return base::Failf(Code::kIO, "journal mode is {}, not wal", mode);
  rc = sqlite3_exec(h, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  // The whole schema runs on every open; the IF NOT EXISTS clauses leave existing tables and
  // indexes alone.
  rc = sqlite3_exec(h, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

// Appends a session's status change to the trail.
Status AppendEvent(Conn& c, std::string_view session_id, std::string_view from,
                   std::string_view to) {
  // An empty from status is stored as "" rather than NULL, as for a new session.
  TOLVEX_TRY(c.Run("INSERT INTO status_events(session_id, from_status, to_status) VALUES(?,?,?)",
                   session_id, from, to));
  return {};
}

// Queues a job of kind unless the session has one queued, running or done. Inside the
// caller's transaction.
Status Enqueue(Conn& c, std::string_view session_id, std::string_view kind) {
  // Counts only queued, running and done jobs, so a failed job of the same kind does not stop a
  // new one from being queued.
  auto n = c.QueryRow(
      "SELECT COUNT(*) FROM jobs WHERE session_id=? AND kind=? AND "
      "status IN('queued','running','done')",
      [](const Stmt& q) { return q.Int(0); }, session_id, kind);
  if (!n) return std::unexpected(n.error());
  // No row from the query is treated as a count of 0.
  if (n->value_or(0) != 0) return {};
  TOLVEX_TRY(c.Run("INSERT INTO jobs(session_id, kind) VALUES(?,?)", session_id, kind));
  return {};
}

// A session's status; nullopt when there is no such session.
Result<std::optional<std::string>> SessionStatus(Conn& c, std::string_view session_id) {
  return c.QueryText("SELECT status FROM sessions WHERE id=?", session_id);
}

// The status change of a session with its trail row, inside the caller's transaction.
Status ChangeStatus(Conn& c, std::string_view session_id, std::string_view status,
                    std::string_view message, const std::string& now) {
  // An unknown session gives an error here, before anything is updated.
  auto old = db::Found(SessionStatus(c, session_id), db::NoRows());
  if (!old) return std::unexpected(old.error());
  // An empty message stores NULL in error, so moving on to a working status clears an old error.
  TOLVEX_TRY(c.Run("UPDATE sessions SET status=?, error=NULLIF(?, ''), updated_at=? WHERE id=?",
                   status, message, now, session_id));
  // The trail row is written even when the new status equals the old one.
  return AppendEvent(c, session_id, *old, status);
}

// Finalizes one session in a transaction of its own.
Status Finalize(Conn& c, std::string_view session_id, int64_t byte_count, const std::string& now) {
  // Finalizing is repeatable: a session already past finalizing is left unchanged and the call
  // succeeds, while an unknown session is an argument error.
  auto tx = Tx::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto status = SessionStatus(c, session_id);
  if (!status) return std::unexpected(status.error());
  if (!*status)
    return base::Failf(Code::kInvalidArgument, "finalize: unknown session {}", session_id);
  const std::string& old = **status;
  if (old != session_status::kRecording && old != session_status::kFinalizing) return {};
  TOLVEX_TRY(
      c.Run("UPDATE sessions SET status=?, ended_at=COALESCE(ended_at,?), updated_at=? WHERE id=?",
            session_status::kFinalizing, now, now, session_id));
  TOLVEX_TRY(c.Run(
      "UPDATE audio_files SET byte_count=?, last_fsync_offset=?, complete=1 WHERE session_id=?",
      byte_count, byte_count, session_id));
  TOLVEX_TRY(AppendEvent(c, session_id, old, session_status::kFinalizing));
  // A repeated finalize does not add a second transcribe job, since Enqueue skips one that is
  // queued, running or done.
  TOLVEX_TRY(Enqueue(c, session_id, job_kind::kTranscribe));
  return tx->Commit();
}

// The size of the recording file at path; 0 when there is no such file.
int64_t RecordingSize(const std::string& path) {
  // Returns 0 for an empty path, a failed stat, or anything that is not a regular file.
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return int64_t(st.st_size);
}

// Advances x by a fixed step and returns a mixed value of it, so successive calls with the same
// state give different outputs.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills buf from the kernel's random source; when that is unavailable, from a mix of the time,
// the process id and a counter, which still keeps ids of this process apart.
void RandomBytes(unsigned char* buf, size_t n) {
  // Short reads continue where they stopped, and EINTR is retried. Any other error, or a read of
  // zero bytes, ends the loop and leads to the fallback.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return;
  // The counter makes two fallback calls in the same clock tick start from different seeds.
  static std::atomic<uint64_t> counter{0};
  // When the fallback runs, it overwrites the whole buffer, including bytes the kernel did return.
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1);
  // Each mixer output fills up to 8 bytes, lowest byte first; for the 10 bytes of an id that is
  // one full output plus 2 bytes of a second.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = SplitMix(seed);
    for (size_t k = 0; k < 8 && i + k < n; k++)
      buf[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
}

}  // namespace

// Builds an id from the decimal nanoseconds since the epoch, a dash and 20 lowercase hex digits of
// 10 random bytes.
std::string NewID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned char b[10];
  RandomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = fmt::format("{}-", ns);
  for (unsigned char x : b) {
    // The high nibble comes first, so the byte 0xa7 is written as "a7".
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

Result<std::shared_ptr<Store>> Open(std::string_view dsn) {
  std::string path = PathFromDSN(dsn);
  if (path.empty()) return base::Fail(Code::kInvalidArgument, "empty database path");
  sqlite3* h = nullptr;
  // The file is created when missing, and FULLMUTEX serializes use of the handle across threads.
  int rc =
      sqlite3_open_v2(path.c_str(), &h,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Status st;
  if (rc != SQLITE_OK) {
    st = base::Fail(Code::kIO, h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
  } else {
    st = Configure(h);
  }
  // SQLite can return a handle even when opening fails, so it is closed on either failure path;
  // both kinds of failure are wrapped with the same "apply schema" context.
  if (!st) {
    sqlite3_close_v2(h);
    return base::Wrap("apply schema", st.error());
  }
  return std::shared_ptr<Store>(new Store(std::make_unique<Conn>(h)));
}

// The clock defaults to system time until SetClock replaces it.
Store::Store(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)), now_([] { return std::chrono::system_clock::now(); }) {}

// Close waits for any call that holds the connection, and its status is dropped here.
Store::~Store() { (void)Close(); }

// Waits until no call holds the connection. A second Close finds no connection and succeeds.
Status Store::Close() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !busy_; });
  if (!conn_) return {};
  Status st = conn_->Close();
  conn_.reset();
  // Waiters wake, see no connection and fail with kClosed.
  cv_.notify_all();
  return st;
}

void Store::SetClock(Clock now) { now_ = std::move(now); }

std::chrono::system_clock::time_point Store::Now() const { return now_(); }

// Gives the connection to one call at a time. The wait wakes at least every second, so a cancelled
// context ends the wait.
Status Store::Acquire(const Context& ctx) {
  std::unique_lock l(mu_);
  while (busy_) {
    if (ctx.Cancelled()) return std::unexpected(ctx.Err());
    ctx.WaitFor(cv_, l, std::chrono::seconds(1), [&] { return !busy_; });
  }
  // Cancellation is checked again after the wait, so a context cancelled beforehand is refused
  // even when the connection is free.
  if (ctx.Cancelled()) return std::unexpected(ctx.Err());
  if (!conn_) return base::Fail(Code::kClosed, "store closed");
  busy_ = true;
  // The connection keeps a pointer to ctx until Release clears it, so Release must run while ctx
  // is still alive.
  conn_->set_context(&ctx);
  return {};
}

// The context is detached before busy_ is cleared, so the next holder never sees the previous
// caller's context. Waiters are notified after the lock is dropped.
void Store::Release() {
  {
    std::lock_guard l(mu_);
    if (conn_) conn_->set_context(nullptr);
    busy_ = false;
  }
  cv_.notify_all();
}

// ---- Session lifecycle.

Status Store::CreateSession(const Context& ctx, std::string_view session_id,
                            std::string_view device_id, std::string_view path) {
  // A new session starts recording with its audio file row and a trail row from "" to recording,
  // all in one transaction. A duplicate session id fails on the primary key.
  return WithConn(ctx, [&](Conn& c) -> Status {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    std::string now = db::ProgramTime(Now());
    TOLVEX_TRY(c.Run("INSERT INTO sessions(id, device_id, status, started_at) VALUES(?,?,?,?)",
                     session_id, device_id, session_status::kRecording, now));
    TOLVEX_TRY(c.Run("INSERT INTO audio_files(id, session_id, path) VALUES(?,?,?)", NewID(),
                     session_id, path));
    TOLVEX_TRY(AppendEvent(c, session_id, "", session_status::kRecording));
    return tx->Commit();
  });
}

Status Store::FinalizeAndEnqueue(const Context& ctx, std::string_view session_id,
                                 int64_t byte_count) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    // Finalize opens its own transaction, so none is started here.
    return Finalize(c, session_id, byte_count, db::ProgramTime(Now()));
  });
}

// Any status can be set, including one that goes backwards; a value outside the table's CHECK list
// is refused by the database.
Status Store::SetStatus(const Context& ctx, std::string_view session_id, std::string_view status,
                        std::string_view message) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    TOLVEX_TRY(ChangeStatus(c, session_id, status, message, db::ProgramTime(Now())));
    return tx->Commit();
  });
}

// A session with no audio file row gives an error rather than an empty path.
Result<std::string> Store::AudioPath(const Context& ctx, std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) -> Result<std::string> {
    return db::Found(c.QueryText("SELECT path FROM audio_files WHERE session_id=?", session_id),
                     db::NoRows());
  });
}

// Keeps one final transcript per session: saving again replaces model, text and segments but keeps
// the first row's id. A draft job is then queued unless the session already has one queued,
// running or done.
Status Store::SaveTranscript(const Context& ctx, std::string_view session_id,
                             std::string_view model, std::string_view text,
                             std::string_view segments_json) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    TOLVEX_TRY(c.Run(
        "INSERT INTO transcripts(id, session_id, kind, is_partial, model, text, segments_json) "
        "VALUES(?,?,?,?,?,?,?) "
        "ON CONFLICT(session_id, kind) DO UPDATE SET model=excluded.model, text=excluded.text, "
        "segments_json=excluded.segments_json, created_at=?",
        NewID(), session_id, "final", 0, model, text, segments_json, db::DatabaseTime(Now())));
    TOLVEX_TRY(Enqueue(c, session_id, job_kind::kDraft));
    return tx->Commit();
  });
}

// Only the final transcript counts; a live one is never returned.
Result<std::string> Store::LatestTranscript(const Context& ctx, std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) -> Result<std::string> {
    return db::Found(
        c.QueryText("SELECT text FROM transcripts WHERE session_id=? AND kind='final' LIMIT 1",
                    session_id),
        db::NoRows());
  });
}

// Keeps one live transcript per session. A repeat replaces text and window end but keeps the model
// of the first insert.
Status Store::UpsertLiveTranscript(const Context& ctx, std::string_view session_id,
                                   std::string_view model, std::string_view text,
                                   int64_t window_end_ms) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    TOLVEX_TRY(c.Run(
        "INSERT INTO transcripts(id, session_id, kind, is_partial, model, text, window_end_ms) "
        "VALUES(?,?,?,?,?,?,?) "
        "ON CONFLICT(session_id, kind) DO UPDATE SET text=excluded.text, "
        "window_end_ms=excluded.window_end_ms, created_at=?",
        NewID(), session_id, "live", 1, model, text, window_end_ms, db::DatabaseTime(Now())));
    return {};
  });
}

// Replaces the draft from the same session and model when one exists. Edited, approved or
// discarded notes are never touched; a new draft row is added beside them.
Status Store::SaveNote(const Context& ctx, std::string_view session_id, std::string_view model,
                       std::string_view draft_text, std::string_view sections_json) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    auto changed = c.Run(
        "UPDATE notes SET draft_text=?, sections_json=?, status='draft', updated_at=? "
        "WHERE session_id=? AND model=? AND status='draft'",
        draft_text, sections_json, db::DatabaseTime(Now()), session_id, model);
    if (!changed) return std::unexpected(changed.error());
    // The update reports the number of changed rows; zero means there was no draft to replace.
    if (*changed > 0) return {};
    TOLVEX_TRY(c.Run(
        "INSERT INTO notes(id, session_id, model, draft_text, sections_json) VALUES(?,?,?,?,?)",
        NewID(), session_id, model, draft_text, sections_json));
    return {};
  });
}

// One artifact per session and key. An empty error is stored as NULL both on insert and on update,
// because excluded.error already holds the NULLIF result.
Status Store::SavePostprocessArtifact(const Context& ctx, std::string_view session_id,
                                      std::string_view key, std::string_view status,
                                      std::string_view model, std::string_view payload_json,
                                      std::string_view error_text) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    TOLVEX_TRY(
        c.Run("INSERT INTO postprocess_artifacts(id, session_id, key, status, model, payload_json, "
              "error) VALUES(?,?,?,?,?,?,NULLIF(?, '')) "
              "ON CONFLICT(session_id, key) DO UPDATE SET status=excluded.status, "
              "model=excluded.model, payload_json=excluded.payload_json, error=excluded.error, "
              "updated_at=?",
              NewID(), session_id, key, status, model, payload_json, error_text,
              db::DatabaseTime(Now())));
    return {};
  });
}

// ---- Job queue.

Result<std::optional<Job>> Store::ClaimNext(const Context& ctx) {
  // Takes the lowest queued id with no time gate, so a requeued job can run again at once. The
  // returned Attempts counts this claim.
  return WithConn(ctx, [&](Conn& c) -> Result<std::optional<Job>> {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto job = c.QueryRow(
        "SELECT id, session_id, kind, attempts FROM jobs WHERE status='queued' "
        "ORDER BY id LIMIT 1",
        [](const Stmt& q) {
          return Job{.ID = q.Int(0),
                     .SessionID = q.Text(1),
                     .Kind = q.Text(2),
                     .Attempts = static_cast<int>(q.Int(3)) + 1};
        });
    if (!job || !*job) return job;  // a failure, or no job queued
    TOLVEX_TRY(
        c.Run("UPDATE jobs SET status='running', attempts=attempts+1, updated_at=? WHERE id=?",
              db::DatabaseTime(Now()), (*job)->ID));
    TOLVEX_TRY(tx->Commit());
    return job;
  });
}

// An unknown id changes no row and still succeeds.
Status Store::FinishJob(const Context& ctx, int64_t job_id) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    TOLVEX_TRY(c.Run("UPDATE jobs SET status='done', updated_at=? WHERE id=?",
                     db::DatabaseTime(Now()), job_id));
    return {};
  });
}

Status Store::FailJob(const Context& ctx, const Job& job, std::string_view message) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    auto now = Now();
    // With a limit of 3, attempts 1 and 2 go straight back to the queue, and the third failure
    // ends the job.
    if (job.Attempts < kJobAttempts) {
      TOLVEX_TRY(c.Run("UPDATE jobs SET status='queued', last_error=?, updated_at=? WHERE id=?",
                       message, db::DatabaseTime(now), job.ID));
      return {};
    }
    // The job and its session fail together, so a failed job never leaves its session in a
    // working status.
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    TOLVEX_TRY(c.Run("UPDATE jobs SET status='failed', last_error=?, updated_at=? WHERE id=?",
                     message, db::DatabaseTime(now), job.ID));
    TOLVEX_TRY(
        ChangeStatus(c, job.SessionID, session_status::kFailed, message, db::ProgramTime(now)));
    return tx->Commit();
  });
}

// Meant for start-up, when no claim is in progress. The draft statement must come first, or the
// general requeue below would put those jobs back in the queue.
Status Store::Recover(const Context& ctx) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    std::string now = db::DatabaseTime(Now());
    // A draft job whose visit is already "ready" was cut off between its last step and being
    // marked done: its note is saved. Run again, it would set the visit back to "drafting"
    // and, once the note was reviewed, save a second note beside the reviewed one. It is done.
    TOLVEX_TRY(c.Run(
        "UPDATE jobs SET status='done', updated_at=? WHERE status='running' AND kind='draft' AND "
        "session_id IN (SELECT id FROM sessions WHERE status='ready')",
        now));
    // Every other job cut off while running is queued again, keeping its attempt count.
    TOLVEX_TRY(c.Run("UPDATE jobs SET status='queued', updated_at=? WHERE status='running'", now));
    // A requeued export keeps its next_attempt_at, which was already due when it was claimed.
    TOLVEX_TRY(
        c.Run("UPDATE ehr_exports SET status='pending', updated_at=? WHERE status='running'", now));
    // Each open recording with the path of its file.
    auto open = c.QueryRows(
        "SELECT s.id, COALESCE(a.path, '') FROM sessions s "
        "LEFT JOIN audio_files a ON a.session_id = s.id WHERE s.status='recording'",
        [](const Stmt& q) { return std::pair(q.Text(0), q.Text(1)); });
    if (!open) return std::unexpected(open.error());
    // The byte count is what the file really holds on disk.
    for (const auto& [id, path] : *open) {
      // Each session is finalized in its own transaction, using the size of its file on disk. A
      // failure stops the loop, and sessions finalized before it stay committed.
      TOLVEX_TRY(Finalize(c, id, RecordingSize(path), db::ProgramTime(Now())));
    }
    return {};
  });
}

}  // namespace tolvex::store
