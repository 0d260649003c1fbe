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
#include "visits.h"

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

// Fills the database file, then opens the store on it.
Fixture* Build() {
  auto* f = new Fixture;
  if (const char* n = getenv("TOLVEX_BENCH_SESSIONS")) f->sessions = std::max(1, atoi(n));
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-XXXXXX").string();
  f->dir = mkdtemp(tmpl.data());
  f->path = f->dir + "/tolvex.db";
  const std::string& path = f->path;
  auto t0 = std::chrono::steady_clock::now();
  // A backlog of queued jobs for the claim benchmark (one per iteration).
  if (!tolvex::bench::FillVisits(
          path, {.sessions = f->sessions, .queued_jobs = 25000, .as_older_file = true})) {
    exit(1);
  }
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
    auto r = f.st->GetSession(ctx, tolvex::bench::VisitID(i));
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
  sqlite3_exec(f.raw, "UPDATE jobs SET status='done' WHERE status='running'", nullptr, nullptr,
               nullptr);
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
