#include "audio/wal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "audio/testing.h"
#include "base/file.h"
#include "base/testing.h"

namespace tolvex::audio {
namespace {

namespace fs = std::filesystem;
using audio::testing::FakeClock;
using audio::testing::PowerCutDisk;
using base::testing::TempDir;
using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(size_t n, uint8_t v = 7) { return std::vector<uint8_t>(n, v); }

// Each step advances the clock by `advance`, then writes `bytes` (or, on an idle step, lets the
// owner's time-out call SyncIfDue), then expects whether the file is fsynced.
struct Step {
  int64_t advanceMS;
  size_t bytes;
  bool synced;
  bool idle = false;
};

struct PolicyCase {
  const char* name;
  int64_t everyBytes, everyMS;
  std::vector<Step> steps;
};

TEST(WAL, FsyncPolicy) {
  const std::vector<PolicyCase> cases = {
      {"bytes threshold reached exactly",
       100,
       1000,
       {{0, 60, false}, {0, 39, false}, {0, 1, true}}},
      {"bytes threshold passed by one write", 100, 1000, {{0, 250, true}, {0, 99, false}}},
      {"time threshold",
       65536,
       1000,
       {{0, 10, false}, {999, 10, false}, {1, 10, true}, {500, 10, false}, {500, 10, true}}},
      {"an empty write after a pause syncs", 65536, 1000, {{0, 10, false}, {5000, 0, true}}},
      {"a pause syncs once the time since the last fsync reaches the threshold",
       65536,
       1000,
       {{400, 10, false}, {599, 0, false, true}, {1, 0, true, true}, {5000, 0, true, true}}},
      {"a pause before anything unsynced does nothing", 65536, 1000, {{5000, 0, true, true}}},
      {"zero byte threshold syncs every write", 0, 1000, {{0, 1, true}, {0, 1, true}}},
      {"negative thresholds sync every write", -1, -1, {{0, 1, true}}},
      {"zero time threshold syncs every write", 65536, 0, {{0, 1, true}, {0, 1, true}}},
      {"default policy at real-time rate syncs about once a second",
       65536,
       1000,
       {{100, 3200, false}, {800, 3200, false}, {100, 3200, true}, {100, 3200, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    auto wal = OpenWAL(dir.Sub("audio.pcm"), c.everyBytes, c.everyMS, *base::OSFiles(), clock.Fn());
    ASSERT_TRUE(wal) << wal.error().message();
    int64_t total = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      clock.Advance(std::chrono::milliseconds(s.advanceMS));
      if (s.idle) {
        ASSERT_TRUE(wal->SyncIfDue());
      } else {
        ASSERT_TRUE(wal->Write(Bytes(s.bytes)));
        total += int64_t(s.bytes);
      }
      EXPECT_EQ(wal->Unsynced() == 0, s.synced) << "step " << i;
    }
    EXPECT_EQ(wal->Bytes(), total);
    ASSERT_TRUE(wal->Close());
    EXPECT_EQ(wal->Unsynced(), 0);
    EXPECT_EQ(int64_t(fs::file_size(dir.Sub("audio.pcm"))), total);
  }
}

TEST(WAL, SyncRestartsTheTimeThreshold) {
  TempDir dir;
  FakeClock clock;
  auto wal = OpenWAL(dir.Sub("a.pcm"), 65536, 1000, *base::OSFiles(), clock.Fn());
  ASSERT_TRUE(wal);
  clock.Advance(900ms);
  ASSERT_TRUE(wal->Sync());
  clock.Advance(900ms);
  ASSERT_TRUE(wal->Write(Bytes(5)));
  EXPECT_EQ(wal->Unsynced(), 5);  // 900 ms since the Sync, not 1800 ms since the open
  EXPECT_EQ(wal->SyncDue(), clock.Now() + 100ms);
}

TEST(WAL, AppendsToExistingFileAndCountsItsSize) {
  TempDir dir;
  std::string path = dir.Sub("audio.pcm");
  { std::ofstream(path, std::ios::binary) << "old-data"; }
  auto wal = OpenWAL(path, 65536, 1000);
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->Bytes(), 8);
  EXPECT_EQ(wal->Unsynced(), 0);
  ASSERT_TRUE(wal->Write(std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(wal->Bytes(), 11);
  ASSERT_TRUE(wal->Close());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "old-datanew");
}

TEST(WAL, NewFileMode) {
  TempDir dir;
  mode_t old = umask(022);
  auto wal = OpenWAL(dir.Sub("audio.pcm"), 1, 1);
  umask(old);
  ASSERT_TRUE(wal);
  EXPECT_EQ(fs::status(dir.Sub("audio.pcm")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(WAL, OpenFailureIsReturned) {
  TempDir dir;
  auto wal = OpenWAL(dir.Sub("missing/audio.pcm"), 1, 1);
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().code(), base::Code::kNotFound);
  EXPECT_NE(wal.error().message().find("missing/audio.pcm"), std::string::npos);
}

TEST(WAL, WriteFailingPartWayCountsWhatReachedTheFile) {
  TempDir dir;
  std::string path = dir.Sub("audio.pcm");
  auto wal = OpenWAL(path, 10, 1000);
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->Write(Bytes(4)));
  EXPECT_EQ(wal->Unsynced(), 4);

  // The file may grow to 100 bytes: a 200-byte write stores 96 and then fails.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto res = wal->Write(Bytes(200));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("File too large"), std::string::npos)
      << res.error().message();
  EXPECT_EQ(wal->Bytes(), 100);
  EXPECT_EQ(wal->Unsynced(), 100);  // no fsync after a failed write
  EXPECT_EQ(fs::file_size(path), 100u);
  ASSERT_TRUE(wal->Close());
  EXPECT_EQ(wal->Unsynced(), 0);
}

TEST(WAL, FailedSyncChangesNothingAndCloseStillCloses) {
  // fsync of a character device fails (EINVAL): a stand-in for a disk that refuses.
  FakeClock clock;
  auto wal = OpenWAL("/dev/null", 8, 1000, *base::OSFiles(), clock.Fn());
  ASSERT_TRUE(wal) << wal.error().message();
  EXPECT_TRUE(wal->Write(Bytes(4)));
  auto w = wal->Write(Bytes(4));  // reaches the threshold: the fsync fails
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("sync /dev/null"), std::string::npos);
  EXPECT_EQ(wal->Unsynced(), 8);
  EXPECT_FALSE(wal->Write(Bytes(1)));  // still over the threshold: tries again at once
  EXPECT_EQ(wal->Bytes(), 9);

  auto c = wal->Close();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("sync"), std::string::npos);
  EXPECT_EQ(wal->Write(Bytes(1)).error().code(), base::Code::kClosed);
  EXPECT_EQ(wal->Close().error().code(), base::Code::kClosed);
}

// A power failure at any moment loses only what the fsync policy leaves unsynced: fewer than
// everyBytes bytes, all written within the last everyMS. The owner keeps its side of the
// policy: when no write comes before the unsynced bytes fall due, it calls SyncIfDue then.
TEST(WAL, PowerCutLosesNoMoreThanThePolicyAllows) {
  struct Case {
    const char* name;
    int64_t everyBytes, everyMS;
    int maxGapMS;     // time between writes: 0 to this
    size_t maxChunk;  // bytes per write: 0 to this
    uint32_t seed;
  };
  const Case cases[] = {
      {"default policy, frames with pauses", 65536, 1000, 2500, 6400, 1},
      {"default policy, fast small frames", 65536, 1000, 50, 3200, 2},
      {"byte threshold first", 8000, 60000, 300, 3200, 3},
      {"every write synced", 0, 0, 500, 3200, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PowerCutDisk disk;
    FakeClock clock;
    std::string path = dir.Sub("audio.pcm");
    auto wal = OpenWAL(path, c.everyBytes, c.everyMS, disk, clock.Fn());
    ASSERT_TRUE(wal) << wal.error().message();
    ASSERT_EQ(disk.Durable(path), 0);  // the new file's entry is synced with it

    std::mt19937 rng(c.seed);
    std::string written;
    // When each write happened and how many bytes the file held after it.
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> writes;
    auto checkLoss = [&](size_t step) {
      int64_t durable = disk.Durable(path);
      int64_t lost = int64_t(written.size()) - durable;
      ASSERT_GE(lost, 0);
      if (lost == 0) return;
      if (c.everyBytes > 0) {
        EXPECT_LT(lost, c.everyBytes) << "step " << step;
      }
      // The oldest byte that a power cut would lose is no older than the time threshold.
      for (const auto& [at, end] : writes) {
        if (end <= durable) continue;
        EXPECT_LE(clock.Now() - at, std::chrono::milliseconds(c.everyMS)) << "step " << step;
        break;
      }
    };
    for (size_t step = 0; step < 200; step++) {
      auto gap = std::chrono::milliseconds(rng() % (c.maxGapMS + 1));
      // The owner's read times out when the unsynced bytes fall due within the gap.
      if (auto due = wal->SyncDue(); due && clock.Now() + gap >= *due) {
        auto before = *due - clock.Now();
        clock.Advance(before);
        checkLoss(step);
        ASSERT_TRUE(wal->SyncIfDue());
        EXPECT_EQ(wal->Unsynced(), 0);
        gap -= std::chrono::duration_cast<std::chrono::milliseconds>(before);
      }
      clock.Advance(gap);
      checkLoss(step);
      std::string chunk(rng() % (c.maxChunk + 1), '\0');
      for (auto& ch : chunk) ch = char(rng());
      ASSERT_TRUE(
          wal->Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())));
      written += chunk;
      writes.emplace_back(clock.Now(), int64_t(written.size()));
      checkLoss(step);
    }

    int64_t durable = disk.Durable(path);
    disk.PowerCut();
    // The disk holds exactly the synced bytes, a prefix of what was written.
    EXPECT_EQ(base::ReadFile(path).value_or("<missing>"), written.substr(0, size_t(durable)));
    // The machine is off: the final fsync fails and nothing more reaches the disk.
    EXPECT_FALSE(wal->Write(Bytes(10)));
    EXPECT_FALSE(wal->Close());
    EXPECT_EQ(int64_t(fs::file_size(path)), durable);
  }
}

// What a power cut leaves of files and directories: entries never synced disappear with
// everything beneath them; synced ones keep the bytes fsynced before the cut.
TEST(PowerCutDisk, KeepsOnlyWhatWasSynced) {
  TempDir dir;
  PowerCutDisk disk;
  std::string sessions = dir.Sub("sessions");
  ASSERT_TRUE(disk.MkdirAll(sessions + "/kept", 0750));
  ASSERT_TRUE(disk.MkdirAll(sessions + "/lost", 0750));
  ASSERT_TRUE(disk.SyncDir(dir.path()));
  ASSERT_TRUE(disk.SyncDir(sessions));                   // both entries synced ...
  ASSERT_TRUE(disk.MkdirAll(sessions + "/late", 0750));  // ... but not this one

  auto kept = disk.Create(sessions + "/kept/a.pcm", 0640);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(disk.SyncDir(sessions + "/kept"));
  ASSERT_TRUE((*kept)->Write(Bytes(100), nullptr));
  ASSERT_TRUE((*kept)->Sync());
  ASSERT_TRUE((*kept)->Write(Bytes(50), nullptr));              // never synced
  auto unlisted = disk.Create(sessions + "/lost/b.pcm", 0640);  // data synced, entry not
  ASSERT_TRUE(unlisted);
  ASSERT_TRUE(base::WriteSyncClose(**unlisted, Bytes(10)));
  ASSERT_TRUE(base::WriteFileSynced(disk, sessions + "/late/c.pcm", Bytes(10), 0640));
  EXPECT_EQ(disk.Durable(sessions + "/kept/a.pcm"), 100);
  EXPECT_EQ(disk.Durable(sessions + "/lost/b.pcm"), -1);
  EXPECT_EQ(disk.Durable(sessions + "/late/c.pcm"), -1);  // its directory's entry is not synced

  disk.PowerCut();
  EXPECT_EQ(fs::file_size(sessions + "/kept/a.pcm"), 100u);
  EXPECT_FALSE(fs::exists(sessions + "/lost/b.pcm"));
  EXPECT_TRUE(fs::exists(sessions + "/lost"));
  EXPECT_FALSE(fs::exists(sessions + "/late"));
  auto after = disk.Create(sessions + "/kept/d.pcm", 0640);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "open " + sessions + "/kept/d.pcm: Input/output error");
  EXPECT_FALSE((*kept)->Sync());
}

}  // namespace
}  // namespace tolvex::audio
