/*
 * Wraps one SQLite connection. Conn caches prepared statements by SQL pointer and installs a
 * progress handler that interrupts a statement once the current operation's context is cancelled.
 * Stmt borrows a cached statement, keeps the first bind failure until Step, and resets the
 * statement when destroyed so it can be reused. Tx brackets BEGIN IMMEDIATE and COMMIT, clearing
 * the context while a transaction ends so that step is never interrupted. ErrorFor maps SQLite
 * result codes to base codes, and two helpers format times in UTC.
 */
#include "store/db.h"

#include <fmt/format.h>

#include <ctime>

namespace tolvex::store::db {

using base::Code;
using base::Error;
using base::Result;
using base::Status;

// The progress handler runs every this many virtual-machine steps.
constexpr int kProgressSteps = 1000;

Conn::Conn(sqlite3* db) : db_(db) {
  // A nonzero return from the handler makes SQLite stop the statement with SQLITE_INTERRUPT.
  sqlite3_progress_handler(db_, kProgressSteps, &Progress, this);
}

// Any error from Close is dropped here.
Conn::~Conn() { (void)Close(); }

int Conn::Progress(void* self) {
  const base::Context* ctx = static_cast<Conn*>(self)->ctx_;
  // With no context set, nothing is interrupted.
  return ctx != nullptr && ctx->Cancelled() ? 1 : 0;
}

Result<Stmt> Conn::Prepare(const char* sql) {
  // Both Stmts share one sqlite3_stmt, so a second Stmt for the same sql while the first is in use
  // would step the same statement.
  if (auto it = cache_.find(sql); it != cache_.end()) return Stmt(this, it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_finalize accepts a null statement.
    sqlite3_finalize(s);
    return std::unexpected(ErrorFor(rc));
  }
  cache_.emplace(sql, s);
  return Stmt(this, s);
}

Status Conn::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFor(rc));
  return {};
}

Error Conn::ErrorFor(int rc) const {
  // An extended code keeps its primary code in the low byte. For example, SQLITE_CONSTRAINT_UNIQUE
  // is 2067, and 2067 & 0xff is 19, which is SQLITE_CONSTRAINT.
  int primary = rc & 0xff;
  // The context's own error, such as cancelled or deadline exceeded, replaces the interrupt only
  // when the context really ended; otherwise the interrupt is reported as kIO.
  if (primary == SQLITE_INTERRUPT && ctx_ != nullptr && ctx_->Cancelled()) return ctx_->Err();
  std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  switch (primary) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return Error(Code::kInvalidArgument, std::move(msg));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(Code::kUnavailable, std::move(msg));
    default:
      return Error(Code::kIO, std::move(msg));
  }
}

Status Conn::Close() {
  if (db_ == nullptr) return {};
  // Every cached statement is finalized before the close.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) {
    Error e = ErrorFor(rc);
    // db_ is cleared even on failure, so the destructor's Close does not try again.
    db_ = nullptr;
    return std::unexpected(e);
  }
  db_ = nullptr;
  return {};
}

Stmt::~Stmt() {
  if (s_ != nullptr) {
    // Resetting and clearing bindings leaves the cached statement ready for the next Prepare of
    // the same sql. A moved-from Stmt has a null s_ and skips this step.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Stmt::BindOne(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away after binding.
  Check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::BindOne(int i, int64_t v) { Check(sqlite3_bind_int64(s_, i, v)); }
void Stmt::BindOne(int i, Null) { Check(sqlite3_bind_null(s_, i)); }

Result<bool> Stmt::Step() {
  // The first bind failure is reported here, before anything is stepped.
  if (bind_rc_ != SQLITE_OK) return std::unexpected(conn_->ErrorFor(bind_rc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->ErrorFor(rc));
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

// The count belongs to the whole connection: it is the last completed INSERT, UPDATE or DELETE run
// on it.
int64_t Stmt::Changes() const { return sqlite3_changes64(conn_->handle()); }

Result<Tx> Tx::Begin(Conn& c) {
  // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here as kUnavailable.
  TOLVEX_TRY(c.Exec("BEGIN IMMEDIATE"));
  return Tx(c);
}

Tx::~Tx() {
  // A transaction that was never committed is rolled back.
  if (open_) Rollback();
}

void Tx::Rollback() {
  open_ = false;
  // Ending a transaction is never interrupted; an interrupted write may already have rolled
  // the transaction back on its own.
  const base::Context* ctx = c_->context();
  // With the context cleared, the progress handler cannot interrupt ROLLBACK. Autocommit being on
  // means no transaction is still open.
  c_->set_context(nullptr);
  if (!sqlite3_get_autocommit(c_->handle())) (void)c_->Exec("ROLLBACK");
  c_->set_context(ctx);
}

Status Tx::Commit() {
  const base::Context* ctx = c_->context();
  // A context cancelled before the commit rolls everything back.
  if (ctx != nullptr && ctx->Cancelled()) {
    Rollback();
    return std::unexpected(ctx->Err());
  }
  c_->set_context(nullptr);
  Status st = c_->Exec("COMMIT");
  c_->set_context(ctx);
  if (!st) {
    Rollback();
    return st;
  }
  open_ = false;
  return {};
}

namespace {

std::tm UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string ProgramTime(std::chrono::system_clock::time_point t) {
  std::tm tm = UTC(t);
  // tm_year counts from 1900 and tm_mon from 0, so year 106, month 0 formats as "2006-01".
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DatabaseTime(std::chrono::system_clock::time_point t) {
  std::tm tm = UTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Uses kUnknown, not the store's not-found code.
Error NoRows() { return Error(Code::kUnknown, "no rows in result set"); }

}  // namespace tolvex::store::db
