// The power-cut rounds: the device-port handler and the store in this process, recordings
// written through a disk that drops whatever was never fsynced. Devices record at once; at a
// random moment the database stops and the power fails; then the store is opened again and
// recovered as the next start-up does. Checked: each recording is a prefix of what its device
// sent, a stop confirmed before the cut kept every byte, no recording lost more than the fsync
// policy allows (by bytes, and by time), and the recovered byte counts are the files' sizes.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "audio/testing.h"
#include "base/context.h"
#include "base/log.h"
#include "base/testing.h"
#include "campaign.h"
#include "device.h"
#include "harness.h"
#include "ingest/listener.h"
#include "ingest/testing.h"
#include "store/store.h"

namespace tolvex::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::testing::PowerCutDisk;
using Clock = std::chrono::steady_clock;

// How late the sync of a paused or slow recording may come after its interval, for the
// scheduling of a loaded machine.
constexpr auto kSyncSlack = 300ms;

// What a power failure found: for each file written since the disk was made, the bytes written
// and the bytes that survived.
struct Cut {
  // The moment the power failed, compared with device confirmation times and with the write log.
  Clock::time_point at;
  // Per path, written is the size after the last logged write and durable is the byte count the
  // disk reports as synced, both taken just before the cut.
  std::map<std::string, int64_t> written, durable;
};

// The disk of a round: a PowerCutDisk that also notes when each recording's bytes were written,
// and cuts the power between two writes, never inside one.
class TrackingDisk : public base::FileSystem {
 public:
  // The existing size is logged as the first entry, so a reopened file's history starts from what
  // it already held; if the size cannot be read, the open fails.
  base::Result<std::unique_ptr<base::File>> OpenAppend(const std::string& path,
                                                       mode_t mode) override {
    std::lock_guard lock(mu_);
    auto f = disk_.OpenAppend(path, mode);
    if (!f) return f;
    auto size = (*f)->Size();
    if (!size) return std::unexpected(size.error());
    log_[path].push_back({Clock::now(), *size});
    return std::make_unique<TrackedFile>(this, std::move(*f), path, *size);
  }
  base::Result<std::unique_ptr<base::File>> Create(const std::string& path, mode_t mode) override {
    std::lock_guard lock(mu_);
    auto f = disk_.Create(path, mode);
    if (!f) return f;
    log_[path].push_back({Clock::now(), 0});
    return std::make_unique<TrackedFile>(this, std::move(*f), path, 0);
  }
  base::Status MkdirAll(const std::string& path, mode_t mode) override {
    std::lock_guard lock(mu_);
    return disk_.MkdirAll(path, mode);
  }
  base::Status SyncDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    return disk_.SyncDir(dir);
  }

  // Holds the same mutex as every write, so the cut falls between two writes. Sizes are read
  // before disk_.PowerCut drops unsynced data, and each logged path has at least one entry from
  // its open or create.
  Cut PowerCut() {
    std::lock_guard lock(mu_);
    Cut c{.at = Clock::now()};
    for (const auto& [path, writes] : log_) {
      c.written[path] = writes.back().second;
      c.durable[path] = disk_.Durable(path);
    }
    disk_.PowerCut();
    return c;
  }

  // The bytes of path written at or before t.
  int64_t WrittenBy(const std::string& path, Clock::time_point t) {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    // Entries are appended in time order, so the last one not after t gives the size at t. With
    // (t1, 0), (t2, 3200), (t3, 6400) and t between t2 and t3 the result is 3200; before t1 it is
    // 0.
    for (const auto& [when, size] : log_[path]) {
      if (when <= t) n = size;
    }
    return n;
  }

 private:
  class TrackedFile : public base::File {
   public:
    TrackedFile(TrackingDisk* d, std::unique_ptr<base::File> f, std::string path, int64_t size)
        : d_(d), f_(std::move(f)), path_(std::move(path)), size_(size) {}
    // size_ advances by what the inner write reported even when it fails, so a partial write is
    // logged at its real size; each write adds one log entry.
    base::Status Write(std::span<const uint8_t> data, int64_t* written) override {
      std::lock_guard lock(d_->mu_);
      int64_t n = 0;
      base::Status s = f_->Write(data, &n);
      size_ += n;
      if (written) *written += n;
      d_->log_[path_].push_back({Clock::now(), size_});
      return s;
    }
    base::Status Sync() override {
      std::lock_guard lock(d_->mu_);
      return f_->Sync();
    }
    base::Status Close() override {
      std::lock_guard lock(d_->mu_);
      return f_->Close();
    }
    base::Result<int64_t> Size() override {
      std::lock_guard lock(d_->mu_);
      return f_->Size();
    }

   private:
    TrackingDisk* d_;
    std::unique_ptr<base::File> f_;
    std::string path_;
    int64_t size_;
  };

  // Guards disk_ and log_; TrackedFile locks it through d_, so writes on different files are
  // serialized too.
  std::mutex mu_;
  PowerCutDisk disk_;
  std::map<std::string, std::vector<std::pair<Clock::time_point, int64_t>>> log_;
};

// Runs one round in its own temporary directory with its own store, handler and listener. Run
// builds, cuts and reopens, then Check compares the database and files with what the devices sent.
class PowerRound {
 public:
  PowerRound(std::mt19937_64& rng, int n, PowerSummary& sum, Violations& v)
      : rng_(rng), where_(fmt::format("power round {}", n)), sum_(sum), v_(v) {}

  void Run() {
    std::string sessions = dir_.Sub("sessions");
    fs::create_directories(sessions);
    auto opened = store::Open(dir_.Sub("tolvex.db"));
    if (!opened) return v_.Add(where_, "open store: " + opened.error().message());
    std::shared_ptr<store::Store> st = *opened;
    static const int64_t kBytes[] = {4096, 16384, 65536};
    static const int64_t kMS[] = {100, 250, 500, 1000};
    // The round's fsync policy, by bytes and by time, such as every 16384 bytes or 250 ms; Check
    // uses both limits.
    const int64_t everyBytes = kBytes[Uniform(rng_, 0, 2)];
    const int64_t everyMS = kMS[Uniform(rng_, 0, 3)];
    auto disk = std::make_shared<TrackingDisk>();
    base::Logger log([](std::string_view) {});
    // Recordings are written through disk, so every audio write is logged and unsynced bytes are
    // lost at the cut; the database is opened from its own path without it.
    ingest::Handler handler({.St = st,
                             .SessionsDir = sessions,
                             .FsyncBytes = everyBytes,
                             .FsyncMS = everyMS,
                             .Log = &log,
                             .Files = disk},
                            {});
    auto listener = ingest::Listener::Listen("127.0.0.1:0");
    if (!listener) return v_.Add(where_, "listen: " + listener.error().message());
    int port = listener->port();
    base::Context ctx = base::Context::Background().WithCancel();
    std::thread serving([&] { (void)handler.Serve(ctx, std::move(*listener)); });

    int count = int(Uniform(rng_, 2, 6));
    std::vector<DevicePlan> plans(count);
    for (int i = 0; i < count; i++) {
      DevicePlan& p = plans[i];
      p.realtime = Chance(rng_, 0.5);
      // Doubled so every length is even. Real-time devices send 16000 to 128000 bytes, which is
      // 0.5 to 4 s at 32000 bytes a second; the others send up to 1024000 bytes.
      size_t bytes = p.realtime ? size_t(Uniform(rng_, 8000, 64000)) * 2
                                : size_t(Uniform(rng_, 32000, 512000)) * 2;
      p.audio = ingest::testing::Audio(bytes, uint32_t(Uniform(rng_, 1, 1 << 30)));
      static const size_t kFrames[] = {320, 3200, 16000, 65535};
      // Real-time devices send 100 ms per frame; the others take one of four sizes, including the
      // odd 65535, so a frame may end inside a sample.
      p.frame = p.realtime ? 3200 : kFrames[Uniform(rng_, 0, 3)];
      int64_t e = Uniform(rng_, 0, 99);
      // 70% confirm their stop, 15% stop without waiting and 15% just close.
      p.ending = e < 70 ? Ending::kStopConfirmed : e < 85 ? Ending::kStop : Ending::kClose;
      // The delay is up to 800 ms while the cut comes 200 to 2500 ms in, so a device may not have
      // connected at all.
      p.delay = std::chrono::milliseconds(Uniform(rng_, 0, 800));
    }
    std::atomic<bool> abort{false};
    std::vector<DeviceResult> results(count);
    std::vector<std::thread> devices;
    for (int i = 0; i < count; i++) {
      devices.emplace_back([&, i] { results[i] = RunDevice(port, plans[i], abort); });
    }

    // The power fails: the database stops first, so that nothing is recorded after the cut
    // that the machine could not have recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng_, 200, 2500)));
    (void)st->Close();
    // The cut comes after the store closes and before abort, so devices keep sending until the
    // disk has lost its unsynced bytes.
    Cut cut = disk->PowerCut();
    abort = true;
    for (auto& d : devices) d.join();
    ctx.Cancel();
    serving.join();
    // Every thread is joined and the old store released before the store is opened again, as at a
    // fresh start.
    st.reset();

    // The next start-up.
    auto reopened = store::Open(dir_.Sub("tolvex.db"));
    if (!reopened) return v_.Add(where_, "reopen store: " + reopened.error().message());
    st = *reopened;
    // Counted before Recover, which Check expects to leave every session "finalizing", so this
    // finds the sessions still open at the cut.
    sum_.cutWhileRecording +=
        int(e2e::Query(dir_.Sub("tolvex.db"), "SELECT id FROM sessions WHERE status='recording'")
                .size());
    if (auto s = st->Recover(base::Context::Background()); !s) {
      v_.Add(where_, "recover: " + s.error().message());
    }
    (void)st->Close();
    Check(plans, results, cut, everyBytes, everyMS, disk.get());
    sum_.rounds++;
  }

 private:
  void Check(const std::vector<DevicePlan>& plans, const std::vector<DeviceResult>& results,
             const Cut& cut, int64_t everyBytes, int64_t everyMS, TrackingDisk* disk) {
    std::string db = dir_.Sub("tolvex.db");
    if (e2e::Query(db, "PRAGMA integrity_check") != e2e::Rows{{"ok"}}) {
      v_.Add(where_, "integrity_check fails");
    }
    // Rows are indexed as device_id, id, status, byte_count, complete, path; a device seen twice
    // is a violation, and its later row wins.
    std::map<std::string, std::vector<std::string>> byDevice;  // device -> id, byte_count, ...
    for (const auto& r : e2e::Query(db,
                                    "SELECT s.device_id, s.id, s.status, a.byte_count, a.complete, "
                                    "a.path FROM sessions s JOIN audio_files a ON "
                                    "a.session_id = s.id")) {
      if (byDevice.contains(r[0])) v_.Add(where_, "two sessions of device " + r[0]);
      byDevice[r[0]] = r;
    }
    for (size_t i = 0; i < plans.size(); i++) {
      const DeviceResult& d = results[i];
      auto it = byDevice.find(d.local);
      // Only a confirmation received before the cut is held to the rule that every byte is kept.
      bool confirmedBeforeCut = d.stopConfirmed && d.confirmedAt < cut.at;
      // An empty local means the device never connected; a missing session is a violation only
      // after a confirmed stop.
      if (d.local.empty() || it == byDevice.end()) {
        if (confirmedBeforeCut) v_.Add(where_, "stop confirmed, yet no session: " + d.local);
        continue;
      }
      const auto& r = it->second;
      const std::string& path = r[5];
      std::string s = fmt::format("session {} ({} bytes sent, fsync every {} bytes or {} ms)", r[1],
                                  d.sent, everyBytes, everyMS);
      sum_.recordings++;
      std::string file = e2e::ReadFile(path);
      int64_t size = int64_t(file.size());
      // The file may hold fewer bytes than were sent, but never other bytes or more.
      if (!IsPrefix(file, std::string_view(plans[i].audio).substr(0, d.sent))) {
        v_.Add(where_, s + ": the recording is not a prefix of what was sent");
      }
      // After recovery every recording must be "finalizing" and marked complete, with byte_count
      // equal to the file's real size.
      if (r[2] != "finalizing" || r[3] != std::to_string(size) || r[4] != "1") {
        v_.Add(where_, fmt::format("{}: recovered as {} with byte_count {} complete {}, the file "
                                   "holds {} bytes",
                                   s, r[2], r[3], r[4], size));
      }
      if (confirmedBeforeCut) {
        if (size != int64_t(plans[i].audio.size())) {
          v_.Add(where_,
                 fmt::format("{}: stop confirmed before the cut, yet {} bytes kept", s, size));
        } else {
          sum_.complete++;
        }
      }
      // Files the disk never saw have no cut figures, so the loss checks are skipped.
      if (!cut.written.contains(path)) continue;
      int64_t written = cut.written.at(path), durable = cut.durable.at(path);
      if (size != durable) {
        v_.Add(where_, fmt::format("{}: {} bytes on disk, {} were synced", s, size, durable));
      }
      int64_t lost = written - durable;
      sum_.maxLost = std::max(sum_.maxLost, lost);
      sum_.lostBytes += lost;
      // The allowance is one byte interval plus one frame: with 4096 bytes and 3200-byte frames, a
      // loss of 7296 bytes or more is a violation.
      if (lost >= everyBytes + int64_t(plans[i].frame)) {
        v_.Add(where_, fmt::format("{}: lost {} of {} bytes written", s, lost, written));
      }
      // Bytes written more than everyMS plus 300 ms before the cut must be durable; with 250 ms,
      // that is whatever the file held 550 ms before the cut.
      int64_t old = disk->WrittenBy(path, cut.at - std::chrono::milliseconds(everyMS) - kSyncSlack);
      if (durable < old) {
        v_.Add(where_, fmt::format("{}: {} bytes written more than {} ms before the cut, only {} "
                                   "synced",
                                   s, old, everyMS, durable));
      }
    }
  }

  std::mt19937_64& rng_;
  std::string where_;
  PowerSummary& sum_;
  Violations& v_;
  base::testing::TempDir dir_;
};

}  // namespace

void RunPowerRounds(const Options& o, std::mt19937_64& rng, PowerSummary& sum, Violations& v) {
  auto t0 = Clock::now();
  // Leaving -power-rounds at -1 takes the number of server rounds.
  int rounds = o.powerRounds < 0 ? o.rounds : o.powerRounds;
  for (int n = 1; n <= rounds; n++) {
    PowerRound(rng, n, sum, v).Run();
    if (o.verbose) fmt::print("power round {} done\n", n);
  }
  sum.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace tolvex::crash
