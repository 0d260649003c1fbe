// Thin layer over the SQLite C API used inside the store: one connection, cached prepared
// statements with bound parameters, IMMEDIATE transactions, and context-aware interruption.
// Not part of the store's public interface.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace tolvex::store::db {

// A NULL value for Stmt::Bind.
struct Null {};

class Stmt;

// The one database connection. Only used while the store's operation lock is held.
class Conn {
 public:
  explicit Conn(sqlite3* db);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }

  // The context of the operation now running; a cancelled context interrupts the statement
  // in progress. Null while no operation runs or while a transaction ends.
  void set_context(const base::Context* ctx) { ctx_ = ctx; }
  const base::Context* context() const { return ctx_; }

  // A prepared statement for sql, from the cache (keyed by the pointer: pass string literals).
  base::Result<Stmt> Prepare(const char* sql);
  // Runs sql (no parameters, no rows), e.g. BEGIN IMMEDIATE.
  base::Status Exec(const char* sql);
  // Prepares sql and binds the values, ready to step.
  template <typename... A>
  base::Result<Stmt> Query(const char* sql, const A&... values);
  // Runs one statement with the values bound; returns the number of rows it changed.
  template <typename... A>
  base::Result<int64_t> Run(const char* sql, const A&... values);
  // The first column of the first row as text; nullopt when there is no row.
  template <typename... A>
  base::Result<std::optional<std::string>> QueryText(const char* sql, const A&... values);

  // The error for a failed call that returned rc.
  base::Error ErrorFor(int rc) const;

  // Finalizes every cached statement and closes the connection.
  base::Status Close();

 private:
  static int Progress(void* self);

  sqlite3* db_;
  const base::Context* ctx_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// A cached statement in use: bind, step, read columns. Reset when destroyed.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), bind_rc_(o.bind_rc_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds the values to parameters 1..n.
  template <typename... A>
  Stmt& Bind(const A&... values) {
    int i = 0;
    (BindOne(++i, values), ...);
    return *this;
  }

  // Binds one value to parameter i (from 1).
  template <typename V>
  Stmt& BindAt(int i, const V& value) {
    BindOne(i, value);
    return *this;
  }

  // Steps once: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Steps until done (for statements without result rows).
  base::Status Run();

  // Column values of the current row; NULL reads as "" or 0.
  std::string Text(int col) const;
  int64_t Int(int col) const;

  // Rows changed by the last completed statement of the connection.
  int64_t Changes() const;

 private:
  void BindOne(int i, std::string_view v);
  void BindOne(int i, const std::string& v) { BindOne(i, std::string_view(v)); }
  void BindOne(int i, const char* v) { BindOne(i, std::string_view(v)); }
  void BindOne(int i, int64_t v);
  void BindOne(int i, int v) { BindOne(i, static_cast<int64_t>(v)); }
  void BindOne(int i, bool v) { BindOne(i, static_cast<int64_t>(v ? 1 : 0)); }
  void BindOne(int i, Null);
  void Check(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  Conn* conn_;
  sqlite3_stmt* s_;
  int bind_rc_ = SQLITE_OK;
};

template <typename... A>
base::Result<Stmt> Conn::Query(const char* sql, const A&... values) {
  auto s = Prepare(sql);
  if (s) s->Bind(values...);
  return s;
}

template <typename... A>
base::Result<std::optional<std::string>> Conn::QueryText(const char* sql, const A&... values) {
  auto q = Query(sql, values...);
  if (!q) return std::unexpected(q.error());
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return q->Text(0);
}

template <typename... A>
base::Result<int64_t> Conn::Run(const char* sql, const A&... values) {
  auto s = Query(sql, values...);
  if (!s) return std::unexpected(s.error());
  if (auto st = s->Run(); !st) return std::unexpected(st.error());
  return s->Changes();
}

// A write transaction (BEGIN IMMEDIATE), rolled back unless committed.
class Tx {
 public:
  static base::Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_), open_(o.open_) { o.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // Commits, unless the operation's context was cancelled meanwhile: then the transaction is
  // rolled back and the cancellation returned, so a cancelled operation changes nothing.
  base::Status Commit();

 private:
  explicit Tx(Conn& c) : c_(&c), open_(true) {}
  void Rollback();

  Conn* c_;
  bool open_;
};

// The latest note of each given session, chosen by updated_at, then created_at, compared as
// times whichever of the two text forms they hold: among its notes in "draft" when
// drafts_only, else among those not "discarded". Sessions without such a note are absent.
// Shared by the session list and the history list.
struct LatestNoteRow {
  std::string sections_json;  // "" when NULL
  std::string status;
  std::string draft_text;
};
base::Result<std::unordered_map<std::string, LatestNoteRow>> LatestNotes(
    Conn& c, const std::vector<std::string>& session_ids, bool drafts_only);

// The two text forms of a time, both UTC: "2006-01-02T15:04:05Z" (written by the program)
// and "2006-01-02 15:04:05" (SQLite's datetime('now')).
std::string ProgramTime(std::chrono::system_clock::time_point t);
std::string DatabaseTime(std::chrono::system_clock::time_point t);

// The failure of a lookup whose row is missing, for the operations that report it as the
// database layer's own failure rather than as the store's not-found value.
base::Error NoRows();

}  // namespace tolvex::store::db

namespace tolvex::store {

template <typename F>
auto Store::WithConn(const base::Context& ctx, F&& f)
    -> decltype(f(std::declval<db::Conn&>())) {
  if (auto st = Acquire(ctx); !st) return std::unexpected(st.error());
  struct Releaser {
    Store* s;
    ~Releaser() { s->Release(); }
  } releaser{this};
  return f(*conn_);
}

}  // namespace tolvex::store
