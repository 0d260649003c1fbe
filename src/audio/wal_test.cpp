#include "audio/wal.h"
#include "base/testing.h"
#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tolvex::audio {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(size_t n, uint8_t v = 7) { return std::vector<uint8_t>(n, v); }

// A monotonic clock that moves only when the test says so.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  WAL::Clock fn() {
    return [this] { return now; };
  }
};

// Each step writes `bytes` after advancing the clock by `advance`, then expects whether that
// write left the file fsynced.
struct Step {
  int64_t advanceMS;
  size_t bytes;
  bool synced;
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
      {"no timer between writes: an idle file waits for the next write",
       65536,
       1000,
       {{0, 10, false}, {5000, 0, true}}},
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
    auto wal = OpenWAL(dir.Sub("audio.pcm"), c.everyBytes, c.everyMS, clock.fn());
    ASSERT_TRUE(wal) << wal.error().message();
    int64_t total = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      clock.now += std::chrono::milliseconds(s.advanceMS);
      ASSERT_TRUE(wal->Write(Bytes(s.bytes)));
      total += int64_t(s.bytes);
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
  auto wal = OpenWAL(dir.Sub("a.pcm"), 65536, 1000, clock.fn());
  ASSERT_TRUE(wal);
  clock.now += 900ms;
  ASSERT_TRUE(wal->Sync());
  clock.now += 900ms;
  ASSERT_TRUE(wal->Write(Bytes(5)));
  EXPECT_EQ(wal->Unsynced(), 5);  // 900 ms since the Sync, not 1800 ms since the open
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
  auto wal = OpenWAL("/dev/null", 8, 1000, clock.fn());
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

}  // namespace
}  // namespace tolvex::audio
