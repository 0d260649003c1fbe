// tolvex-crash: the crash campaign (see campaign.h and the README's "Crash campaign").
//
//   build/tests/crash/tolvex-crash [-rounds N] [-power-rounds N] [-seed S] [-keep] [-v]
//
// Prints a summary and exits with status 1 when any check failed.
#include "campaign.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/testing.h"

namespace tolvex::crash {

// Joins where and what as "where: what" under the mutex, so entries added from different threads
// never interleave.
void Violations::Add(const std::string& where, const std::string& what) {
  std::lock_guard lock(mu_);
  list_.push_back(where + ": " + what);
}

size_t Violations::Count() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

// Only the first 50 entries are printed, in the order they were added; with 73 entries, 50 lines
// are followed by "... and 23 more".
void Violations::Print() const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < list_.size() && i < 50; i++)
    fmt::print(stderr, "VIOLATION {}\n", list_[i]);
  if (list_.size() > 50) fmt::print(stderr, "... and {} more\n", list_.size() - 50);
}

namespace {

[[noreturn]] void Usage(const std::string& msg) {
  fmt::print(stderr,
             "{}usage: tolvex-crash [-rounds N] [-power-rounds N] [-seed S] [-keep] [-v]\n"
             "  -rounds N        server rounds, each ending in a SIGKILL (default 50)\n"
             "  -power-rounds N  power-cut rounds (default: as many as -rounds)\n"
             "  -seed S          random seed (default: from the clock); the summary prints it\n"
             "  -keep            keep the working directory (server logs, database, recordings)\n"
             "  -v               a line per round\n",
             msg.empty() ? "" : msg + "\n");
  std::exit(2);
}

// Flags may come in any order, and a repeated flag keeps its last value; anything unknown ends the
// program through Usage with status 2.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the loop never reads the value as a flag;
    // trailing characters or a negative value, as in "-rounds 5x" or "-seed -1", are rejected.
    auto number = [&]() -> int64_t {
      if (i + 1 >= argc) Usage("missing value for " + a);
      char* end = nullptr;
      long long v = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || v < 0) Usage("bad number for " + a);
      return v;
    };
    if (a == "-rounds") {
      o.rounds = int(number());
    } else if (a == "-power-rounds") {
      o.powerRounds = int(number());
    } else if (a == "-seed") {
      o.seed = uint64_t(number());
    } else if (a == "-keep") {
      o.keep = true;
    } else if (a == "-v") {
      o.verbose = true;
    } else {
      // -h and -help print only the usage text, yet still exit with status 2.
      Usage(a == "-h" || a == "-help" ? "" : "unknown argument " + a);
    }
  }
  return o;
}

void PrintSummary(const Options& o, const ServerSummary& s, const PowerSummary& p,
                  const Violations& v) {
  int failed = 0;
  std::string reasons;
  // The failure count is the sum over reasons, listed in the map's key order: {"timeout": 2, "bad
  // audio": 1} prints failed 3 followed by: 1 "bad audio", 2 "timeout".
  for (const auto& [reason, n] : s.failed) {
    failed += n;
    reasons += fmt::format("{}{} \"{}\"", reasons.empty() ? ": " : ", ", n, reason);
  }
  fmt::print("crash campaign, seed {}\n", o.seed);
  fmt::print(
      "server: {} rounds in {:.0f} s; {} kills with SIGKILL ({} in the rounds, {} of "
      "restarted servers before they settled)\n",
      s.rounds, s.seconds, s.kills, s.kills - s.restartKills, s.restartKills);
  fmt::print(
      "  in flight at a kill: recording {}, transcription {}, drafting {}, export {}, "
      "nothing {}\n",
      s.killRecording, s.killTranscription, s.killDrafting, s.killExport, s.killIdle);
  fmt::print("  visits {}: ready {}, failed {}{}\n", s.visits, s.ready, failed, reasons);
  fmt::print("  recordings: {} whole, {} cut short by a kill\n", s.recordingsComplete,
             s.recordingsCut);
  fmt::print(
      "  exports {}: {} documents received, {} of them a second time (at least once: the "
      "kill fell after the EHR had the document, before its row recorded the answer)\n",
      s.exports, s.deliveries, s.doubleDeliveries);
  fmt::print("  status trails checked: {}\n", s.trails);
  fmt::print(
      "power cut: {} rounds in {:.0f} s; {} recordings, {} open at the cut, {} stops "
      "confirmed before it\n",
      p.rounds, p.seconds, p.recordings, p.cutWhileRecording, p.complete);
  fmt::print("  bytes lost: {} in all, at most {} in one recording\n", p.lostBytes, p.maxLost);
  fmt::print("violations: {}\n", v.Count());
}

}  // namespace
}  // namespace tolvex::crash

int main(int argc, char** argv) {
  using namespace tolvex::crash;
  Options o = Parse(argc, argv);
  // A seed of 0 cannot be asked for, because it means a clock-derived seed reduced below
  // 1000000007; the summary prints the seed actually used, so the run can be repeated with -seed.
  if (o.seed == 0) {
    o.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007;
  }
  // Both kinds of rounds draw from this one generator in turn, so the power rounds' choices also
  // depend on how many draws the server rounds made.
  std::mt19937_64 rng(o.seed);
  // Without this, writing to a socket whose peer was killed would end the campaign with SIGPIPE
  // instead of returning an error.
  signal(SIGPIPE, SIG_IGN);
  // The speech programs of a killed server become this process's children, to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  tolvex::base::testing::TempDir dir;
  Violations v;
  ServerSummary server;
  PowerSummary power;
  // With -rounds 0 no server is started; the power rounds still run, and with -power-rounds left
  // at -1 they also number 0.
  if (o.rounds > 0) RunServerRounds(o, rng, dir.path(), server, v);
  RunPowerRounds(o, rng, power, v);
  PrintSummary(o, server, power, v);
  std::fflush(stdout);
  // Any violation keeps the working directory, even without -keep.
  if (v.Count() > 0) {
    v.Print();
    o.keep = true;
  }
  if (o.keep) {
    // The directory is renamed with a "-kept" suffix, so it outlives TempDir's clean-up.
    std::string kept = dir.path() + "-kept";
    std::filesystem::rename(dir.path(), kept);
    std::filesystem::create_directories(dir.path());  // for TempDir to remove
    fmt::print("working directory kept in {}\n", kept);
  }
  // Returns 1 on any violation; argument errors have already exited with 2.
  return v.Count() > 0 ? 1 : 0;
}
