/*
 * Builds a benchmark database in two steps. First it opens the path through the store so the
 * schema exists. Then it reopens the file with raw SQLite and bulk-inserts finished visits inside
 * one transaction, optionally dropping three indexes first. Six insert statements are prepared
 * once and rebound for every row. The visit loop and the queued-job loop both derive session ids
 * from VisitID, so queued jobs point at existing visits.
 */
#include "visits.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "store/store.h"

namespace tolvex::bench {

namespace {

// Returns false after printing the failing SQL and SQLite's message, so callers can chain calls
// with && and stop at the first failure.
bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "fill: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

}  // namespace

std::string VisitID(int i) {
  // For i=3 the prefix is 1700000000000000000 + 3*1000000000 = 1700000003000000000, followed by 3
  // as 20 hex digits, giving "1700000003000000000-00000000000000000003".
  return fmt::format("{}-{:020x}", 1700000000000000000LL + int64_t{i} * 1000000000, i);
}

bool FillVisits(const std::string& path, const FillOptions& o) {
  {
    // The result goes out of scope at the closing brace, so the store's handle is released before
    // the raw connection below opens the same file.
    auto created = store::Open(path);  // creates the schema
    if (!created) {
      fprintf(stderr, "open: %s\n", created.error().message().c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    fprintf(stderr, "fill: cannot open %s\n", path.c_str());
    // sqlite3_open can hand back a handle even when it fails, so it is closed here as well.
    sqlite3_close(db);
    return false;
  }
  bool ok = true;
  // Each DROP runs only while every earlier step succeeded.
  if (o.as_older_file) {
    for (const char* idx : {"idx_sessions_started", "idx_notes_session", "idx_jobs_session"}) {
      ok = ok && Exec(db, fmt::format("DROP INDEX {}", idx).c_str());
    }
  }
  // With synchronous off and every insert inside one BEGIN, the fill is written as a single large
  // commit.
  ok = ok && Exec(db, "PRAGMA synchronous=OFF") && Exec(db, "BEGIN");
  sqlite3_stmt *ses, *aud, *tr, *note, *ev, *job;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO sessions(id, device_id, status, started_at, ended_at, updated_at) "
      "VALUES(?1, '10.0.0.7:5000', ?2, ?3, ?3, ?3)",
      -1, &ses, nullptr);
  // ?1 is the session id, and child ids append a letter to it, so each visit's rows share one key
  // without a second parameter.
  sqlite3_prepare_v2(db,
                     "INSERT INTO audio_files(id, session_id, path, byte_count, last_fsync_offset, "
                     "complete) VALUES(?1 || 'a', ?1, '/data/sessions/' || ?1 || '/audio.pcm', "
                     "28800000, 28800000, 1)",
                     -1, &aud, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcripts(id, session_id, kind, model, text, segments_json) "
                     "VALUES(?1 || 't', ?1, 'final', 'base.en', ?2, '[]')",
                     -1, &tr, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO notes(id, session_id, model, draft_text, sections_json, status) "
                     "VALUES(?1 || 'n', ?1, 'tolvex-medgemma', ?2, ?3, ?4)",
                     -1, &note, nullptr);
  sqlite3_prepare_v2(
      db, "INSERT INTO status_events(session_id, from_status, to_status) VALUES(?1, ?2, ?3)", -1,
      &ev, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO jobs(session_id, kind, status, attempts) VALUES(?1, ?2, ?3, 1)",
                     -1, &job, nullptr);
  // The step result is not checked. reset only rewinds the statement, and each call site binds all
  // of its parameters again before stepping.
  auto run = [](sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  };
  std::string words =
      "Doctor: good morning, what brings you in today? Patient: the knee has been sore for two "
      "weeks, mostly when climbing stairs, and it swells a little in the evening. ";
  std::string transcript;
  while (transcript.size() < 1500) transcript += words;
  std::string draft(800, 'n');
  // The first entry is empty, so the five events per visit run from "" to "recording" and end at
  // "drafting" to "ready".
  const char* trail[] = {"", "recording", "finalizing", "transcribing", "drafting", "ready"};
  for (int i = 0; ok && i < o.sessions; i++) {
    std::string id = VisitID(i);
    // One visit every ten minutes, from November 2023 on.
    std::time_t secs = 1700000000 + static_cast<std::time_t>(i) * 600;
    std::tm tm{};
    // Converts to UTC; for i=1, secs is 600 seconds after visit 0.
    gmtime_r(&secs, &tm);
    std::string started =
        fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    sqlite3_bind_text(ses, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ses, 2, "ready", -1, SQLITE_STATIC);
    sqlite3_bind_text(ses, 3, started.c_str(), -1, SQLITE_TRANSIENT);
    run(ses);
    sqlite3_bind_text(aud, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    run(aud);
    sqlite3_bind_text(tr, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC is used because transcript and draft outlive every step of the loop.
    sqlite3_bind_text(tr, 2, transcript.c_str(), -1, SQLITE_STATIC);
    run(tr);
    std::string sections = fmt::format(
        R"({{"title":"Knee pain visit {}","summary":"{}","soap":{{"subjective":"{}","objective":"",)"
        R"("assessment":"","plan":""}},"possible_cpt_codes":[],"suggested_follow_up":[]}})",
        i, std::string(300, 's'), std::string(300, 'o'));
    sqlite3_bind_text(note, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(note, 2, draft.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(note, 3, sections.c_str(), -1, SQLITE_TRANSIENT);
    // Odd i gives "draft" and even i gives "approved".
    sqlite3_bind_text(note, 4, i % 2 ? "draft" : "approved", -1, SQLITE_STATIC);
    run(note);
    for (int e = 0; e + 1 < 6; e++) {
      sqlite3_bind_text(ev, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ev, 2, trail[e], -1, SQLITE_STATIC);
      sqlite3_bind_text(ev, 3, trail[e + 1], -1, SQLITE_STATIC);
      run(ev);
    }
    for (const char* kind : {"transcribe", "draft"}) {
      sqlite3_bind_text(job, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(job, 2, kind, -1, SQLITE_STATIC);
      sqlite3_bind_text(job, 3, "done", -1, SQLITE_STATIC);
      run(job);
    }
  }
  for (int i = 0; ok && i < o.queued_jobs; i++) {
    // Spreads the queued jobs over the visits in turn; with 3 sessions they go to visits 0, 1, 2,
    // 0, and so on.
    std::string id = VisitID(i % o.sessions);
    sqlite3_bind_text(job, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 2, "draft", -1, SQLITE_STATIC);
    sqlite3_bind_text(job, 3, "queued", -1, SQLITE_STATIC);
    run(job);
  }
  // The statements are finalized before COMMIT.
  for (auto* s : {ses, aud, tr, note, ev, job}) sqlite3_finalize(s);
  ok = ok && Exec(db, "COMMIT");
  // Truncating the WAL folds all rows into the main database file before it is closed.
  ok = ok && Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return ok;
}

}  // namespace tolvex::bench
