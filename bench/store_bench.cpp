// The metadata store at the size of years of use: 100,000 finished sessions, each with its
// recording row, final transcript, note, status trail and two done jobs. Measures the reads the
// HTTP API serves (session list, history list, one session's detail), a job claim, the
// ingest's finalize of a recording (alone and with its session's creation), and start-up:
// opening the store and recovering recordings left open and jobs left running.
//
// The file is filled without the indexes on sessions(started_at, id), notes(session_id) and
// jobs(session_id, kind), as a file written before they existed; the first open builds them,
// and its time is reported as index_build_seconds.
//
// TOLVEX_BENCH_SESSIONS changes the number of sessions (for a quick run).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "store/store.h"

namespace {

using tolvex::base::Context;
namespace store = tolvex::store;

struct Fixture {
  std::string dir;
  std::string path;
  std::shared_ptr<store::Store> st;
  sqlite3* raw = nullptr;  // a second connection, for arranging rows
  int sessions = 100000;
  double fill_seconds = 0;
  double index_build_seconds = 0;
};

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "fill: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Fills the tables directly in one transaction, then opens the store on the file.
Fixture* Build() {
  auto* f = new Fixture;
  if (const char* n = getenv("TOLVEX_BENCH_SESSIONS")) f->sessions = std::max(1, atoi(n));
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-XXXXXX").string();
  f->dir = mkdtemp(tmpl.data());
  f->path = f->dir + "/tolvex.db";
  const std::string& path = f->path;
  auto t0 = std::chrono::steady_clock::now();
  {
    auto created = store::Open(path);  // creates the schema
    if (!created) {
      fprintf(stderr, "open: %s\n", created.error().message().c_str());
      exit(1);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  for (const char* idx : {"idx_sessions_started", "idx_notes_session", "idx_jobs_session"}) {
    Exec(db, fmt::format("DROP INDEX {}", idx).c_str());
  }
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "BEGIN");
  sqlite3_stmt *ses, *aud, *tr, *note, *ev, *job;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO sessions(id, device_id, status, started_at, ended_at, updated_at) "
      "VALUES(?1, '10.0.0.7:5000', ?2, ?3, ?3, ?3)",
      -1, &ses, nullptr);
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
  const char* trail[] = {"", "recording", "finalizing", "transcribing", "drafting", "ready"};
  for (int i = 0; i < f->sessions; i++) {
    std::string id = fmt::format("{}-{:020x}", 1700000000000000000LL + int64_t{i} * 1000000000, i);
    // One visit every ten minutes, from November 2023 on.
    std::time_t secs = 1700000000 + static_cast<std::time_t>(i) * 600;
    std::tm tm{};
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
    sqlite3_bind_text(tr, 2, transcript.c_str(), -1, SQLITE_STATIC);
    run(tr);
    std::string sections = fmt::format(
        R"({{"title":"Knee pain visit {}","summary":"{}","soap":{{"subjective":"{}","objective":"",)"
        R"("assessment":"","plan":""}},"possible_cpt_codes":[],"suggested_follow_up":[]}})",
        i, std::string(300, 's'), std::string(300, 'o'));
    sqlite3_bind_text(note, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(note, 2, draft.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(note, 3, sections.c_str(), -1, SQLITE_TRANSIENT);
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
  // A backlog of queued jobs for the claim benchmark (one per iteration).
  for (int i = 0; i < 25000; i++) {
    std::string id =
        fmt::format("{}-{:020x}", 1700000000000000000LL + int64_t{i % f->sessions} * 1000000000,
                    i % f->sessions);
    sqlite3_bind_text(job, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 2, "draft", -1, SQLITE_STATIC);
    sqlite3_bind_text(job, 3, "queued", -1, SQLITE_STATIC);
    run(job);
  }
  for (auto* s : {ses, aud, tr, note, ev, job}) sqlite3_finalize(s);
  Exec(db, "COMMIT");
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  auto t1 = std::chrono::steady_clock::now();
  f->fill_seconds = std::chrono::duration<double>(t1 - t0).count();
  auto opened = store::Open(path);  // builds the missing indexes
  if (!opened) {
    fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    exit(1);
  }
  f->index_build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  f->st = *opened;
  sqlite3_open(path.c_str(), &f->raw);
  sqlite3_busy_timeout(f->raw, 5000);
  return f;
}

Fixture& F() {
  static Fixture* f = Build();
  return *f;
}

void Counters(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["sessions"] = F().sessions;
}

void BM_ListSessions(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = f.st->ListSessions(ctx, state.range(0));
    if (!r || r->empty()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
  Counters(state);
}
BENCHMARK(BM_ListSessions)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_History(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = f.st->History(ctx, state.range(0));
    if (!r || r->empty()) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(r);
  }
  Counters(state);
}
BENCHMARK(BM_History)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_GetSession(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  std::mt19937 rng(7);
  for (auto _ : state) {
    int i = static_cast<int>(rng() % f.sessions);
    std::string id = fmt::format("{}-{:020x}", 1700000000000000000LL + int64_t{i} * 1000000000, i);
    auto r = f.st->GetSession(ctx, id);
    if (!r || !r->Note) state.SkipWithError("get session failed");
    benchmark::DoNotOptimize(r);
  }
  Counters(state);
}
BENCHMARK(BM_GetSession)->Unit(benchmark::kMicrosecond);

void BM_ClaimNext(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = f.st->ClaimNext(ctx);
    if (!r || !r->has_value()) state.SkipWithError("nothing to claim");
    benchmark::DoNotOptimize(r);
  }
  Counters(state);
}
BENCHMARK(BM_ClaimNext)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The ingest's finalize of a recording at the stop frame: its session, audio row, status trail
// and transcription job, after the duplicate-job check.
void BM_Finalize(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = store::NewID();
    auto c = f.st->CreateSession(ctx, id, "10.0.0.7:5000", "/data/sessions/" + id + "/audio.pcm");
    state.ResumeTiming();
    auto d = f.st->FinalizeAndEnqueue(ctx, id, 28800000);
    if (!c || !d) state.SkipWithError("create or finalize failed");
  }
  Counters(state);
}
BENCHMARK(BM_Finalize)->Unit(benchmark::kMicrosecond);

// The ingest's path for one visit: create at the start frame, finalize (queuing its
// transcription) at the stop frame.
void BM_CreateAndFinalize(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  for (auto _ : state) {
    std::string id = store::NewID();
    auto c = f.st->CreateSession(ctx, id, "10.0.0.7:5000", "/data/sessions/" + id + "/audio.pcm");
    auto d = f.st->FinalizeAndEnqueue(ctx, id, 28800000);
    if (!c || !d) state.SkipWithError("create or finalize failed");
  }
  Counters(state);
}
BENCHMARK(BM_CreateAndFinalize)->Unit(benchmark::kMicrosecond);

// Start-up after a power cut: the store is opened and recovers state.range(0) recordings left
// open (each finalized with its transcription queued) and as many jobs left running.
void BM_StartupRecover(benchmark::State& state) {
  auto& f = F();
  Context ctx = Context::Background();
  int64_t left = state.range(0);
  // Jobs the claim benchmark left running are not part of this picture.
  Exec(f.raw, "UPDATE jobs SET status='done' WHERE status='running'");
  std::shared_ptr<store::Store> opened;  // closed untimed, in the next pause
  for (auto _ : state) {
    state.PauseTiming();
    opened.reset();
    for (int64_t i = 0; i < left; i++) {
      std::string id = store::NewID();
      if (!f.st->CreateSession(ctx, id, "10.0.0.7:5000", "/data/sessions/" + id + "/audio.pcm")) {
        state.SkipWithError("create failed");
      }
      auto job = f.st->ClaimNext(ctx);
      if (!job || !job->has_value()) state.SkipWithError("nothing to claim");
    }
    state.ResumeTiming();
    auto st = store::Open(f.path);
    if (!st || !(*st)->Recover(ctx)) {
      state.SkipWithError("open or recover failed");
    } else {
      opened = *st;
    }
  }
  Counters(state);
}
BENCHMARK(BM_StartupRecover)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto& f = F();
  benchmark::AddCustomContext("sessions", std::to_string(f.sessions));
  benchmark::AddCustomContext("fill_seconds", fmt::format("{:.1f}", f.fill_seconds));
  benchmark::AddCustomContext("index_build_seconds", fmt::format("{:.2f}", f.index_build_seconds));
  std::error_code ec;
  benchmark::AddCustomContext(
      "db_MB", fmt::format("{:.0f}", std::filesystem::file_size(f.dir + "/tolvex.db", ec) / 1e6));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  f.st.reset();
  sqlite3_close(f.raw);
  std::filesystem::remove_all(f.dir, ec);
  return 0;
}
