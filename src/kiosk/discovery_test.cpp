#include "kiosk/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>

#include "base/file.h"
#include "base/testing.h"
#include "kiosk/kiosk.h"

namespace tolvex::kiosk {

void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.Name << ", " << d.IP << ", " << d.MAC << ", " << d.Signal << "}";
}
void PrintTo(const station& s, std::ostream* os) { *os << "{" << s.MAC << ", " << s.Signal << "}"; }

namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;

const std::string kPeers = std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/wifi";
const std::string kLeases = kPeers + "/dnsmasq.leases";

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ---- parsing and joining ----

TEST(ParseStationDump, Lines) {
  struct Case {
    const char* name;
    const char* dump;
    std::vector<station> want;
  } cases[] = {
      {"the tool's layout",
       "Station 3C:71:BF:0A:12:34 (on wlan0)\n"
       "\tinactive time:\t310 ms\n"
       "\tsignal:  \t-47 [-49, -51] dBm\n"
       "\tsignal avg:\t-48 [-50, -52] dBm\n"
       "\tbeacon signal avg:\t-45 dBm\n"
       "Station a4:cf:12:9b:00:01 (on wlan0)\n"
       "\tsignal:  \t-58 [-58] dBm\n",
       {{"3c:71:bf:0a:12:34", -47}, {"a4:cf:12:9b:00:01", -58}}},
      {"signal before any station is ignored; a station without one has 0",
       "\tsignal: -30 dBm\nStation AA:BB:CC:DD:EE:FF (on wlan0)\n\ttx bytes: 9\n",
       {{"aa:bb:cc:dd:ee:ff", 0}}},
      {"odd signal values keep the earlier one; a later one overwrites",
       "Station 01:02:03:04:05:06\n signal: -40\n signal: weak\n signal: -4x\n signal: --5\n"
       "Station 01:02:03:04:05:07\n signal: -40\n signal: +7 dBm\n"
       "Station 01:02:03:04:05:08\n signal: 99999999999999999999\n",
       {{"01:02:03:04:05:06", -40}, {"01:02:03:04:05:07", 7}, {"01:02:03:04:05:08", 0}}},
      {"only the exact words count",
       "station 01:02:03:04:05:06\nStation\nSTATION 01:02:03:04:05:07\n"
       "Station 01:02:03:04:05:08 (on wlan0)\n signal -20\n Signal: -21\n signal:\n",
       {{"01:02:03:04:05:08", 0}}},
      {"CRLF lines and blank runs",
       "Station  0A:0B:0C:0D:0E:0F\r\n\t signal:\t-61\r\n",
       {{"0a:0b:0c:0d:0e:0f", -61}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStationDump(c.dump), c.want) << c.name;
  }
}

TEST(ParseLeases, FixtureAndOddLines) {
  auto content = base::ReadFile(kLeases);
  ASSERT_TRUE(content) << content.error().message();
  std::map<std::string, lease> want = {
      {"3c:71:bf:0a:12:34", {"10.42.0.17", "vintrel-a"}},
      {"a4:cf:12:9b:00:01", {"10.42.0.23", "*"}},  // upper case in the file
      {"de:ad:be:ef:00:01", {"10.42.0.99", "laptop"}},
      {"a4:cf:12:9b:00:02", {"10.42.0.32", "vintrel-c"}},  // the later of two lines
  };  // the line with three fields and "short line" give nothing
  EXPECT_EQ(parseLeases(*content), want);
  EXPECT_TRUE(parseLeases("").empty());
  EXPECT_TRUE(parseLeases("\n\n1 2 3\n").empty());
}

TEST(JoinDevices, NamesAddressesAndOrder) {
  std::vector<station> stations = {{"a4:cf:12:9b:00:02", -63},
                                   {"3c:71:bf:0a:12:34", -47},
                                   {"a4:cf:12:9b:00:01", -58},
                                   {"11:22:33:44:55:66", 0}};
  std::map<std::string, lease> leases = {
      {"3c:71:bf:0a:12:34", {"10.42.0.17", "vintrel-a"}},
      {"a4:cf:12:9b:00:01", {"10.42.0.23", "*"}},
      {"a4:cf:12:9b:00:02", {"10.42.0.32", ""}},
      {"de:ad:be:ef:00:01", {"10.42.0.99", "laptop"}},  // not associated: not shown
  };
  std::vector<Device> want = {
      {"a4:cf:12:9b:00:02", "10.42.0.32", "a4:cf:12:9b:00:02", -63},
      {"vintrel-a", "10.42.0.17", "3c:71:bf:0a:12:34", -47},
      {"a4:cf:12:9b:00:01", "10.42.0.23", "a4:cf:12:9b:00:01", -58},
      {"11:22:33:44:55:66", "", "11:22:33:44:55:66", 0},
  };
  EXPECT_EQ(joinDevices(stations, leases), want);
  EXPECT_TRUE(joinDevices({}, leases).empty());
}

// ---- bounded reads ----

TEST(ReadRegularFile, RefusesWhatCouldBlockAndBoundsTheSize) {
  TempDir dir;
  WriteText(dir.Sub("leases"), "a\nb\n");
  auto r = readRegularFile(dir.Sub("leases"), 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a\nb\n");

  WriteText(dir.Sub("big"), "line one\nline two\nline three\n");
  r = readRegularFile(dir.Sub("big"), 20);  // whole lines within the bound
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "line one\nline two\n");

  r = readRegularFile(dir.Sub("missing"), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.Sub("missing") + ": No such file or directory");

  // A FIFO without a writer would block a plain open and read forever.
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  r = readRegularFile(dir.Sub("fifo"), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.Sub("fifo") + ": not a regular file");
  r = readRegularFile(dir.path(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.path() + ": not a regular file");
}

TEST(TimedReader, AbandonsAHungReadAndStartsNoSecondWhileItHangs) {
  std::atomic<int> calls = 0;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  TimedReader reader(
      [&calls, released](const std::string& path) -> base::Result<std::string> {
        int n = ++calls;
        if (n == 1) released.wait();  // a read stuck in a hung mount
        return "content of " + path;
      },
      50ms);

  auto r = reader.Read("/mnt/leases");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /mnt/leases: timed out after 50ms");
  r = reader.Read("/mnt/leases");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /mnt/leases: an earlier read has not returned");
  EXPECT_EQ(calls, 1);

  release->set_value();  // the stuck read returns at last
  for (int i = 0; i < 200 && !r; i++) {
    r = reader.Read("/mnt/leases");
    if (!r) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "content of /mnt/leases");
}

// ---- the ticker ----

// A clock that only moves when a sleep reaches its target or the test moves it.
struct FakeTime {
  IntervalTicker::Clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;  // targets, from the start
  int sleepsLeft = 1000;                          // then the context counts as ended
  base::Context ctx = base::Context::Background().WithCancel();

  IntervalTicker::TimeSource Source() {
    return {.now = [this] { return now; },
            .sleepUntil =
                [this](const base::Context&, IntervalTicker::Clock::time_point t) {
                  if (sleepsLeft-- <= 0) {
                    ctx.Cancel();
                    return false;
                  }
                  sleeps.push_back(
                      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()));
                  now = t;
                  return true;
                }};
  }
};

TEST(IntervalTicker, KeepsOneMissedTickAndDropsTheRest) {
  FakeTime time;
  IntervalTicker ticker(3s, time.Source());
  ASSERT_TRUE(ticker.Wait(time.ctx));  // sleeps to 3 s
  time.now += 7s;                      // a refresh that took 7 s: now 10 s
  ASSERT_TRUE(ticker.Wait(time.ctx));  // the 6 s tick, at once
  ASSERT_TRUE(ticker.Wait(time.ctx));  // 9 s is dropped: the next is 12 s
  ASSERT_TRUE(ticker.Wait(time.ctx));
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>{3s, 12s, 15s}));

  time.ctx.Cancel();
  EXPECT_FALSE(ticker.Wait(time.ctx));
}

// ---- the broker with the stand-in tools ----

// Puts the stand-ins for iw and sudo first on the search path and points their mode and
// record files into a temporary directory.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    SetPath(kPeers + ":" + oldPath_);
    for (const char* name : {"IW_STUB", "SUDO_STUB"}) {
      setenv((std::string(name) + "_FILE").c_str(), dir_.Sub(name).c_str(), 1);
      setenv((std::string(name) + "_RECORD").c_str(), dir_.Sub(std::string(name) + ".rec").c_str(),
             1);
    }
  }
  void TearDown() override {
    SetPath(oldPath_);
    for (const char* v : {"IW_STUB_FILE", "IW_STUB_RECORD", "SUDO_STUB_FILE", "SUDO_STUB_RECORD"})
      unsetenv(v);
  }
  static void SetPath(const std::string& path) { setenv("PATH", path.c_str(), 1); }

  void Mode(const char* stub, std::string_view mode) { WriteText(dir_.Sub(stub), mode); }
  // The argument lists a stand-in was run with, one JSON line each.
  std::vector<std::string> Runs(const char* stub) {
    std::vector<std::string> out;
    std::ifstream in(dir_.Sub(std::string(stub) + ".rec"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  Broker::Options Opt(std::string iface, std::string leases) {
    return {.iface = std::move(iface),
            .leasesPath = std::move(leases),
            .addresses = [] { return std::vector<std::string>{}; },
            // Far above what a stand-in takes to start on a loaded machine: only the ones
            // told to hang meet it.
            .toolTimeout = 2s};
  }

  TempDir dir_;
  std::string oldPath_;
};

const std::vector<Device> kFixtureDevices = {
    {"vintrel-a", "10.42.0.17", "3c:71:bf:0a:12:34", -47},
    {"a4:cf:12:9b:00:01", "10.42.0.23", "a4:cf:12:9b:00:01", -58},
    {"vintrel-c", "10.42.0.32", "a4:cf:12:9b:00:02", -63},
};

std::vector<Device> Unnamed(std::vector<Device> devices) {
  for (auto& d : devices) d.Name = d.MAC, d.IP = "";
  return devices;
}

TEST_F(Discovery, ToolsAndLeasesAsTheyFail) {
  struct Case {
    const char* name;
    const char* iwMode;
    const char* sudoMode;
    bool leases;
    std::vector<Device> want;
    size_t iwRuns, sudoRuns;
  } cases[] = {
      {"through sudo", "", "", true, kFixtureDevices, 1, 1},
      {"sudo refuses: iw directly", "", "refuse", true, kFixtureDevices, 1, 1},
      {"sudo hangs: killed, then iw directly", "", "hang", true, kFixtureDevices, 1, 1},
      {"both fail: no devices", "exit=1", "", true, {}, 2, 1},
      {"both hang: killed, no devices", "hang", "", true, {}, 2, 1},
      {"no leases path: named by MAC", "", "", false, Unnamed(kFixtureDevices), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mode("IW_STUB", c.iwMode);
    Mode("SUDO_STUB", c.sudoMode);
    std::filesystem::remove(dir_.Sub("IW_STUB.rec"));
    std::filesystem::remove(dir_.Sub("SUDO_STUB.rec"));
    Broker b(Opt("wlan7", c.leases ? kLeases : ""));
    EXPECT_EQ(b.pollDevices(), c.want);
    EXPECT_EQ(Runs("IW_STUB").size(), c.iwRuns);
    auto sudo = Runs("SUDO_STUB");
    ASSERT_EQ(sudo.size(), c.sudoRuns);  // the leases file is read directly
    EXPECT_EQ(sudo[0], R"({"argv": ["-n", "iw", "dev", "wlan7", "station", "dump"]})");
  }
}

TEST_F(Discovery, OddToolOutputIsRepairedAndParsed) {
  Mode("IW_STUB", "nonutf8");
  Broker b(Opt("wlan7", kLeases));
  auto devices = b.pollDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].MAC,
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "3c:71:bf:0a:12:34");
  EXPECT_EQ(devices[0].Signal, -47);
  EXPECT_EQ(devices[1], kFixtureDevices[1]);
}

TEST_F(Discovery, EmptyInterfaceRunsNothingAndStillPublishes) {
  Broker b(Opt("", kLeases));
  auto sub = b.subscribe();
  b.refreshDevices();
  b.refreshDevices();
  EXPECT_TRUE(Runs("IW_STUB").empty());
  EXPECT_TRUE(Runs("SUDO_STUB").empty());
  EXPECT_EQ(sub->queue.size(), 3u);  // the first snapshot, then one per refresh
  std::string json = *sub->queue.back();
  EXPECT_TRUE(json.starts_with(R"({"devices":null,"connected":0,)")) << json;
}

// Leases that "sudo -n cat" prints beyond the output bound: its first half is cut so that the
// last line within it is split, and the end of the output begins with the rest of a line.
std::string OversizedLeases() {
  const std::string first = "1765720000 3c:71:bf:0a:12:34 10.42.0.17 vintrel-a *\n";
  const std::string split = "1765720600 3c:71:bf:0a:12:34 10.42.0.";  // "7 late *" follows
  const std::string tail = "250 spliced *\n";  // the end of the line "#250 spliced *"
  const size_t half = kMaxToolOutput / 2;
  std::string out = first + std::string(half - first.size() - split.size() - 1, '#') + "\n";
  out += split + "7 late *\n#";
  out += tail + std::string(half - tail.size() - 1, '#') + "\n";
  return out;
}

TEST_F(Discovery, LeasesThroughSudoWhenTheFileCannotBeReadDirectly) {
  struct Case {
    const char* name;
    std::string printed;  // what cat prints, whatever it is given
    std::vector<Device> want;
  } cases[] = {
      {"the leases", *base::ReadFile(kLeases), kFixtureDevices},
      {"beyond the output bound: the whole lines of its beginning",
       OversizedLeases(),
       {kFixtureDevices[0], Unnamed(kFixtureDevices)[1], Unnamed(kFixtureDevices)[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in for cat that "sudo -n cat" reaches.
    TempDir bin;
    WriteText(bin.Sub("printed"), c.printed);
    WriteText(bin.Sub("cat"), "#!/bin/sh\nexec /bin/cat " + bin.Sub("printed") + "\n");
    chmod(bin.Sub("cat").c_str(), 0755);
    SetPath(bin.path() + ":" + kPeers + ":" + oldPath_);
    std::filesystem::remove(dir_.Sub("SUDO_STUB.rec"));
    Broker b(Opt("wlan7", dir_.Sub("no-such-leases")));
    EXPECT_EQ(b.pollDevices(), c.want);
    auto sudo = Runs("SUDO_STUB");
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo[1], R"({"argv": ["-n", "cat", ")" + dir_.Sub("no-such-leases") + R"("]})");
  }
}

TEST_F(Discovery, AFifoAsLeasesFileNeverBlocks) {
  // The direct read refuses the FIFO at once; "sudo -n cat" blocks on it and is killed.
  ASSERT_EQ(mkfifo(dir_.Sub("leases").c_str(), 0600), 0);
  Broker b(Opt("wlan7", dir_.Sub("leases")));
  EXPECT_EQ(b.pollDevices(), Unnamed(kFixtureDevices));
  EXPECT_EQ(Runs("SUDO_STUB").size(), 2u);
}

TEST_F(Discovery, SudoMissingFromTheSearchPath) {
  TempDir bin;  // iw alone
  std::filesystem::create_symlink(kPeers + "/iw", bin.Sub("iw"));
  SetPath(bin.path());
  Broker b(Opt("wlan7", kLeases));
  EXPECT_EQ(b.pollDevices(), kFixtureDevices);
  EXPECT_TRUE(Runs("SUDO_STUB").empty());
  EXPECT_EQ(Runs("IW_STUB").size(), 1u);
}

TEST_F(Discovery, NoLockIsHeldWhileTheToolsRun) {
  Mode("IW_STUB", "hang");
  Broker b(Opt("wlan7", kLeases));
  auto refresh = std::async(std::launch::async, [&] { b.refreshDevices(); });
  // Wait until the hanging tool runs, then use the broker as the hooks and the display do.
  for (int i = 0; i < 1000 && Runs("IW_STUB").empty(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(Runs("IW_STUB").empty());
  b.IncRecording(1);
  b.SetLatest("s1", "still moving");
  EXPECT_EQ(b.snapshot().Latest, "still moving");
  EXPECT_EQ(refresh.wait_for(0s), std::future_status::timeout) << "the refresh ended first";
  refresh.wait();
}

TEST_F(Discovery, RunRefreshesAtOnceThenEveryThreeSeconds) {
  FakeTime time;
  time.sleepsLeft = 3;
  int64_t start = 1'700'000'000'000;
  Broker::Options opt = Opt("", "");
  opt.nowMs = [&] {
    return start +
           std::chrono::duration_cast<std::chrono::milliseconds>(time.now.time_since_epoch())
               .count();
  };
  Broker b(opt);
  auto sub = b.subscribe();
  sub->queue.clear();
  IntervalTicker ticker(3s, time.Source());
  b.Run(time.ctx, ticker);  // returns when the fourth sleep finds the context ended
  std::vector<int64_t> stamps;
  for (const auto& doc : sub->queue) {
    stamps.push_back(base::Json::parse(*doc)["updated_ms"].get<int64_t>() - start);
  }
  EXPECT_EQ(stamps, (std::vector<int64_t>{0, 3000, 6000, 9000}));
}

}  // namespace
}  // namespace tolvex::kiosk
