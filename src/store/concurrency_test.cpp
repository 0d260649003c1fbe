// The store under many threads at once, and a writer process killed in the middle of writes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "store/store.h"
#include "store/testing.h"

namespace tolvex::store {
namespace {

using testing::Raw;
using testing::Rows;
using testing::TempDir;

// Checks every session's trail: it starts at "" -> "recording", each change starts where the
// one before ended, and the last one ends at the session's status. Review rows ("note:...")
// are their own chain and left out here.
void ExpectTrailsComplete(Raw& raw) {
  // Each row holds the session id and then its current status.
  Rows sessions = raw.Query("SELECT id, status FROM sessions");
  Rows events = raw.Query(
      "SELECT session_id, from_status, to_status FROM status_events "
      "WHERE to_status NOT LIKE 'note:%' ORDER BY id");
  // Events arrive in id order, so each session's vector lists its changes in the order they were
  // written.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> trail;
  for (auto& e : events) trail[e[0]].emplace_back(e[1], e[2]);
  for (auto& s : sessions) {
    SCOPED_TRACE(s[0]);
    auto& t = trail[s[0]];
    // A failed ASSERT here only returns from this helper, so one session without events stops the
    // checks of the sessions after it.
    ASSERT_FALSE(t.empty());
    // The first change must go from an empty from_status to "recording".
    EXPECT_EQ(t.front(), std::make_pair(std::string(), std::string("recording")));
    for (size_t i = 1; i < t.size(); i++) EXPECT_EQ(t[i].first, t[i - 1].second) << i;
    EXPECT_EQ(t.back().second, s[1]);
  }
  // The loop above inserts an entry for every session through operator[], so this size can exceed
  // the session count only when events name ids that are not in sessions.
  EXPECT_EQ(trail.size(), sessions.size());
}

// Four writers each carry 40 sessions through creation, live text, finalizing and a setting. Three
// runners drain the job queue. Three readers list, read and review sessions until the writers
// finish. Afterwards the database counts are checked.
TEST(ConcurrencyTest, ManyThreadsOneStore) {
  TempDir dir;
  std::string path = dir.path() + "/tolvex.db";
  auto opened = Open(path);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Store> st = *opened;
  base::Context ctx = base::Context::Background();

  // These give 4 * 40 = 160 sessions and 2 * 160 = 320 jobs.
  constexpr int kWriters = 4, kPerWriter = 40, kRunners = 3, kReaders = 3;
  std::mutex mu;
  std::vector<std::string> errors;
  // A job that failed and was claimed again shows up with a higher attempt count, so a retry is
  // not reported here. Only the same pair handed out twice counts as a double claim.
  std::set<std::pair<int64_t, int>> claims;  // (job id, attempt): each handed out once
  // Failures are collected under mu and checked by the main thread after the join; an ASSERT
  // inside a worker would only leave the lambda.
  auto check = [&](const base::Status& s, const char* what) {
    if (s) return;
    std::lock_guard l(mu);
    errors.push_back(fmt::format("{}: {}", what, s.error().message()));
  };
  // Runners and readers both watch this count to know when to stop.
  std::atomic<int> writers_left{kWriters};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; i++) {
        std::string id = fmt::format("w{}-{}", w, i);
        check(st->CreateSession(ctx, id, "dev", "/p/" + id), "create");
        check(st->UpsertLiveTranscript(ctx, id, "tiny", "live", 1000), "live");
        check(st->UpsertLiveTranscript(ctx, id, "tiny", "live more", 2000), "live");
        check(st->FinalizeAndEnqueue(ctx, id, 64000), "finalize");
        check(st->SetAppSetting(ctx, id, "v"), "setting");
      }
      writers_left--;
    });
  }
  for (int r = 0; r < kRunners; r++) {
    threads.emplace_back([&] {
      for (;;) {
        // writers_left is read before the claim. An empty queue seen after the last writer
        // finished ends the runner; an empty queue while writers still run only yields.
        bool writing = writers_left.load() > 0;
        auto claimed = st->ClaimNext(ctx);
        if (!claimed) {
          // A failed claim is recorded, and the loop tries again.
          check(std::unexpected(claimed.error()), "claim");
          continue;
        }
        if (!claimed->has_value()) {
          if (!writing) return;
          std::this_thread::yield();
          continue;
        }
        Job job = **claimed;
        {
          std::lock_guard l(mu);
          // emplace returns false for a pair that is already in the set.
          if (!claims.emplace(job.ID, job.Attempts).second)
            errors.push_back(fmt::format("job {} attempt {} claimed twice", job.ID, job.Attempts));
        }
        // Any kind other than "transcribe" is handled as a draft.
        if (job.Kind == "transcribe") {
          check(st->SetStatus(ctx, job.SessionID, "transcribing", ""), "status");
          // Every third session's first transcription fails once and is retried.
          if (job.Attempts == 1 && std::hash<std::string>{}(job.SessionID) % 3 == 0) {
            check(st->FailJob(ctx, job, "transient"), "fail job");
            // continue skips FinishJob, which leaves the failed job to be claimed again.
            continue;
          }
          check(st->SaveTranscript(ctx, job.SessionID, "base", "hello doctor", "[]"), "transcript");
        } else {
          check(st->SetStatus(ctx, job.SessionID, "drafting", ""), "status");
          check(st->SaveNote(ctx, job.SessionID, "med", "note", R"({"title":"t"})"), "note");
          check(st->SetStatus(ctx, job.SessionID, "ready", ""), "status");
        }
        check(st->FinishJob(ctx, job.ID), "finish");
      }
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      // Seeding with r makes each reader's sequence of picks the same on every run.
      std::mt19937 rng(r);
      // Readers stop when the writers finish, not when the runners do.
      while (writers_left.load() > 0) {
        auto list = st->ListSessions(ctx, 20);
        if (!list) check(std::unexpected(list.error()), "list");
        auto hist = st->History(ctx, 20);
        if (!hist) check(std::unexpected(hist.error()), "history");
        if (list && !list->empty()) {
          // rng() % size gives an index inside the returned page of at most 20 sessions.
          const auto& pick = (*list)[rng() % list->size()];
          auto d = st->GetSession(ctx, pick.ID);
          if (!d) check(std::unexpected(d.error()), "get session");
          if (d && d->Note) {
            // Reviews race with the runner's drafts of the same note.
            check(st->UpdateNoteStatus(ctx, d->Note->ID, "edited", "dr", "", ""), "review");
          }
        }
        auto settings = st->GetAppSettings(ctx);
        if (!settings) check(std::unexpected(settings.error()), "settings");
      }
    });
  }
  // All the checks below run only after every thread has ended.
  for (auto& t : threads) t.join();

  EXPECT_THAT(errors, ::testing::IsEmpty());
  Raw raw(path);
  constexpr int kSessions = kWriters * kPerWriter;
  // Every created session must exist, so 160 rows.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sessions"), std::to_string(kSessions));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sessions WHERE status='ready'"),
            std::to_string(kSessions));
  // Each writer stores one setting keyed by its session id, which gives 160 distinct keys.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM app_settings"), std::to_string(kSessions));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM audio_files WHERE byte_count=64000 AND complete=1"),
            std::to_string(kSessions));
  // One transcription and one draft per session, each done; retries kept their rows.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM jobs WHERE status='done'"),
            std::to_string(2 * kSessions));
  // Retries reuse their job row, so the total stays at 320 even though some jobs ran twice.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM jobs"), std::to_string(2 * kSessions));
  // Each claim adds one to attempts and one entry to claims. A transcription that failed once has
  // attempts 2 and two entries.
  EXPECT_EQ(raw.One("SELECT SUM(attempts) FROM jobs"), std::to_string(claims.size()));
  // Two rows per session, 320 in all. The two live upserts share one row, and "base" is the other.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM transcripts"), std::to_string(2 * kSessions));
  // The reviews' "note:..." rows are left out of this check, and the statement below counts them
  // separately.
  ExpectTrailsComplete(raw);
  // Every review left its trail row.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM notes WHERE status='edited'"),
            raw.One("SELECT COUNT(DISTINCT n.id) FROM notes n JOIN status_events e "
                    "ON e.session_id = n.session_id AND e.to_status='note:edited'"));
}

// A caller waiting for the store's lock gives up when its context ends, while the operation
// holding the lock goes on.
TEST(ConcurrencyTest, WaitingForTheLockEndsWithTheContext) {
  // Checks that a caller waiting on the store's lock gives up when its context is cancelled, while
  // the call that holds the lock keeps going.
  TempDir dir;
  std::string path = dir.path() + "/tolvex.db";
  auto st = *Open(path);
  base::Context bg = base::Context::Background();
  ASSERT_TRUE(st->CreateSession(bg, "s1", "d", "/p").has_value());

  // Another process's write lock makes the store's next write wait (busy time-out) while it
  // holds the store's lock.
  Raw other(path);
  // The other connection now holds SQLite's write lock until COMMIT.
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  std::atomic<bool> holder_done{false};
  base::Status holder_result;
  std::thread holder([&] {
    holder_result = st->SetAppSetting(bg, "k", "v");
    holder_done = true;
  });
  // The pause lets the holder take the store's lock and block on SQLite's write lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  base::Context waiter = bg.WithCancel();
  base::Status waiter_result;
  // SetStatus has to wait behind the holder for the store's lock.
  std::thread t([&] { waiter_result = st->SetStatus(waiter, "s1", "ready", ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waiter.Cancel();
  t.join();
  // The holder is still blocked, so the waiter ended by cancellation and not because the lock came
  // free.
  EXPECT_FALSE(holder_done.load());
  ASSERT_FALSE(waiter_result.has_value());
  EXPECT_TRUE(waiter_result.error().Is(base::Code::kCancelled));

  // Releasing the write lock lets the holder's write finish.
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  holder.join();
  EXPECT_TRUE(holder_result.has_value()) << holder_result.error().message();
  // The cancelled SetStatus changed nothing.
  EXPECT_EQ(other.One("SELECT status FROM sessions WHERE id='s1'"), "recording");
}

// A statement still running when its context's deadline passes is interrupted.
TEST(ConcurrencyTest, DeadlineInterruptsARunningStatement) {
  // Checks that a statement still running when its context's deadline passes is stopped by that
  // deadline.
  TempDir dir;
  std::string path = dir.path() + "/tolvex.db";
  auto st = *Open(path);
  base::Context bg = base::Context::Background();
  ASSERT_TRUE(st->CreateSession(bg, "s1", "d", "/p").has_value());
  Raw raw(path);
  // Many discarded notes of the session: the latest-note lookup has to read them all.
  ASSERT_EQ(raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) "
                     "INSERT INTO notes(id, session_id, model, draft_text, status) "
                     "SELECT 'n' || i, 's1', 'm', 'text', 'discarded' FROM n"),
            SQLITE_OK);
  // A second session with a live note, used below to show the connection still works.
  ASSERT_TRUE(st->CreateSession(bg, "x1", "d", "/p").has_value());
  ASSERT_TRUE(st->SaveNote(bg, "x1", "m", "text", "").has_value());
  auto start = std::chrono::steady_clock::now();
  // The first lookup is timed without a deadline. It finds nothing, because every note of s1 is
  // discarded.
  auto full = st->GetLatestNote(bg, "s1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(full.has_value());
  ASSERT_TRUE(full.error().Is(base::Code::kNotFound));
  // For example, a lookup that took 40 ms gets a 10 ms deadline below. Under 4 ms, a quarter would
  // be less than 1 ms.
  if (took < std::chrono::milliseconds(4)) GTEST_SKIP() << "lookup too fast to interrupt";

  auto r = st->GetLatestNote(bg.WithTimeout(took / 4), "s1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::Code::kDeadlineExceeded)) << r.error().message();
  // The connection is fine afterwards.
  EXPECT_TRUE(st->GetLatestNote(bg, "x1").has_value());
}

// The writer process: sessions through their whole course, each committed step reported as
// "<id> <status>" on fd.
[[noreturn]] void Writer(const std::string& path, int round, int fd) {
  // Each failure has its own exit code, so the parent's WEXITSTATUS shows which step failed.
  auto opened = Open(path);
  if (!opened) _exit(3);
  std::shared_ptr<Store> st = *opened;
  base::Context ctx = base::Context::Background();
  auto report = [fd](const std::string& id, const char* status) {
    std::string line = id + " " + status + "\n";
    // Each line is written only after its step returned, so a reported status is a committed one.
    if (write(fd, line.data(), line.size()) < 0) _exit(4);
  };
  auto must = [](const base::Status& s) {
    if (!s) _exit(5);
  };
  // The loop has no end; the parent stops the process with SIGKILL.
  for (int i = 0;; i++) {
    std::string id = fmt::format("r{}-{}", round, i);
    must(st->CreateSession(ctx, id, "dev", "/p/" + id));
    report(id, "recording");
    must(st->UpsertLiveTranscript(ctx, id, "tiny", std::string(200, 'x'), 1000));
    // The byte count 1000 + i differs for each session.
    must(st->FinalizeAndEnqueue(ctx, id, 1000 + i));
    report(id, "finalizing");
    // Work the queue dry; it may hold jobs that recovery put back after an earlier kill.
    for (;;) {
      auto claimed = st->ClaimNext(ctx);
      if (!claimed) _exit(6);
      if (!claimed->has_value()) break;
      Job job = **claimed;
      const std::string& sid = job.SessionID;
      if (job.Kind == "transcribe") {
        must(st->SetStatus(ctx, sid, "transcribing", ""));
        report(sid, "transcribing");
        must(st->SaveTranscript(ctx, sid, "base", std::string(2000, 't'), "[]"));
        must(st->FinishJob(ctx, job.ID));
        continue;
      }
      must(st->SetStatus(ctx, sid, "drafting", ""));
      report(sid, "drafting");
      // About one session in four ends its drafting as "failed".
      if (std::hash<std::string>{}(sid) % 4 == 0) {
        job.Attempts = 3;
        must(st->FailJob(ctx, job, "model unavailable"));
        report(sid, "failed");
        continue;
      }
      must(st->SaveNote(ctx, sid, "med", std::string(1000, 'n'), R"({"title":"x"})"));
      // The latest note is read back to get the ID that the approval needs.
      auto note = st->GetLatestNote(ctx, sid);
      if (!note) _exit(8);
      must(st->UpdateNoteStatus(ctx, note->ID, "approved", "dr", "", ""));
      must(st->SetStatus(ctx, sid, "ready", ""));
      must(st->FinishJob(ctx, job.ID));
      report(sid, "ready");
    }
  }
}

// "ready" and "failed" share rank 4, so either end state counts as past "drafting". at() throws
// for a status missing from the map.
int Rank(const std::string& status) {
  static const std::map<std::string, int> order = {{"recording", 0},    {"finalizing", 1},
                                                   {"transcribing", 2}, {"drafting", 3},
                                                   {"ready", 4},        {"failed", 4}};
  return order.at(status);
}

// Six rounds fork a writer, kill it after a random number of reported lines, then check the
// database before and after recovery.
TEST(CrashTest, KilledWriterLeavesAConsistentDatabase) {
  TempDir dir;
  std::string path = dir.path() + "/tolvex.db";
  // A fixed seed makes the kill points the same on every run.
  std::mt19937 rng(12345);
  // reported is kept across rounds, so sessions from earlier rounds are checked again after each
  // later round.
  std::map<std::string, std::string> reported;  // last committed status seen per session
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // Writer never returns, so the child never runs the parent's code below.
      Writer(path, round, fds[1]);
    }
    // The parent closes its write end so that fgets sees end-of-file once the child is gone.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    // The kill comes after 30 to 329 lines.
    int kill_after = 30 + static_cast<int>(rng() % 300);
    char line[256];
    // The loop also ends early if the pipe reaches end-of-file.
    for (int n = 0; n < kill_after && fgets(line, sizeof line, in) != nullptr; n++) {
      std::string s(line);
      auto sp = s.find(' ');
      // For "r0-3 recording\n", sp is 4 and the length is 15 - 4 - 2 = 9, which yields "recording"
      // without the newline.
      reported[s.substr(0, sp)] = s.substr(sp + 1, s.size() - sp - 2);
    }
    // SIGKILL gives the writer no chance to finish the step it is in.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Lines written before the kill but not yet read are committed too.
    while (fgets(line, sizeof line, in) != nullptr) {
      std::string s(line);
      auto sp = s.find(' ');
      // A final partial line, with no space or no trailing newline, is ignored.
      if (sp != std::string::npos && s.back() == '\n')
        reported[s.substr(0, sp)] = s.substr(sp + 1, s.size() - sp - 2);
    }
    fclose(in);
    // Ending through one of the writer's _exit codes instead of the signal means a store call
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early with " << WEXITSTATUS(status);

    // The store must open the database left behind by the killed writer.
    auto reopened = Open(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    {
      Raw raw(path);
      EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
      // foreign_key_check returns no row when there are no violations.
      EXPECT_EQ(raw.One("PRAGMA foreign_key_check"), testing::kNull);
      ExpectTrailsComplete(raw);
      // Nothing committed is lost: every session is at least where it was last reported.
      for (auto& [id, st] : reported) {
        std::string now = raw.One("SELECT status FROM sessions WHERE id=?", {id});
        ASSERT_NE(now, testing::kNull) << id;
        // The status may be past the reported one, because a step can commit before the kill and
        // before its line is written, and later rounds move older sessions on.
        EXPECT_GE(Rank(now), Rank(st)) << id << " was " << st << ", now " << now;
      }
      // Each session must have an audio_files row; any session without one is counted here.
      EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sessions s LEFT JOIN audio_files a "
                        "ON a.session_id = s.id WHERE a.id IS NULL"),
                "0");
    }
    // Start-up recovery then finds the cut-off work.
    ASSERT_TRUE((*reopened)->Recover(base::Context::Background()).has_value());
    Raw raw(path);
    // After recovery, no session is left in "recording" and no job is left "running".
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sessions WHERE status='recording'"), "0");
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM jobs WHERE status='running'"), "0");
    ExpectTrailsComplete(raw);
  }
  // More than one session across the six rounds must have been reported.
  EXPECT_GT(reported.size(), 6u);
}

}  // namespace
}  // namespace tolvex::store
