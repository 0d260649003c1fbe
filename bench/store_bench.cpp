// The metadata store at the size of years of use: 100,000 finished sessions, each with its
// recording row, final transcript, note, status trail and two done jobs. Measures the reads the
// HTTP API serves (session list, history list, one session's detail), a job claim, and the
// ingest's create-and-finalize path.
//
// TOLVEX_BENCH_SESSIONS changes the number of sessions (for a quick run).
// TOLVEX_BENCH_EXTRA_INDEXES=1 adds indexes on notes(session_id), jobs(session_id, kind) and
// sessions(started_at, id), which the schema does not have, to show what they would change.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "store/store.h"
#include "visits.h"

namespace {

using tolvex::base::Context;
namespace store = tolvex::store;

struct Fixture {
  std::string dir;
  std::shared_ptr<store::Store> st;
  int sessions = 100000;
  double fill_seconds = 0;
  bool extra_indexes = false;
};

// Fills the database file, then opens the store on it.
Fixture* Build() {
  auto* f = new Fixture;
  if (const char* n = getenv("TOLVEX_BENCH_SESSIONS")) f->sessions = std::max(1, atoi(n));
  const char* x = getenv("TOLVEX_BENCH_EXTRA_INDEXES");
  f->extra_indexes = x != nullptr && std::string(x) == "1";
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-XXXXXX").string();
  f->dir = mkdtemp(tmpl.data());
  std::string path = f->dir + "/tolvex.db";
  auto t0 = std::chrono::steady_clock::now();
  // A backlog of queued jobs for the claim benchmark (one per iteration).
  if (!tolvex::bench::FillVisits(
          path,
          {.sessions = f->sessions, .queued_jobs = 25000, .extra_indexes = f->extra_indexes})) {
    exit(1);
  }
  auto opened = store::Open(path);
  if (!opened) exit(1);
  f->st = *opened;
  f->fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto& f = F();
  benchmark::AddCustomContext("sessions", std::to_string(f.sessions));
  benchmark::AddCustomContext("extra_indexes", f.extra_indexes ? "yes" : "no");
  benchmark::AddCustomContext("fill_seconds", fmt::format("{:.1f}", f.fill_seconds));
  std::error_code ec;
  benchmark::AddCustomContext(
      "db_MB", fmt::format("{:.0f}", std::filesystem::file_size(f.dir + "/tolvex.db", ec) / 1e6));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  f.st.reset();
  std::filesystem::remove_all(f.dir, ec);
  return 0;
}
