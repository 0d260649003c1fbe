/*
 * Appends PCM chunks to a file opened through a FileSystem, counting bytes written and bytes last
 * fsynced along with the time of that fsync. Write fsyncs once the byte or time threshold is
 * reached, and SyncIfDue covers pauses between writes. Close makes a final fsync and drops the
 * file, after which every call reports kClosed.
 */
#include "audio/wal.h"

#include <algorithm>

namespace tolvex::audio {

using base::Status;

namespace {

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

// The time threshold as a duration. Settings are not validated: a threshold beyond a century
// counts as a century, which keeps the sums on the clock from overflowing.
std::chrono::steady_clock::duration Threshold(int64_t everyMS) {
  constexpr int64_t kCenturyMS = int64_t(100) * 365 * 24 * 3600 * 1000;
  // A negative everyMS stays negative, so any elapsed time meets it and every write fsyncs.
  return std::chrono::milliseconds(std::min(everyMS, kCenturyMS));
}

}  // namespace

base::Result<WAL> OpenWAL(const std::string& path, int64_t everyBytes, int64_t everyMS,
                          base::FileSystem& fs, WAL::Clock clock) {
  auto f = fs.OpenAppend(path, 0640);
  if (!f) return std::unexpected(f.error());
  auto size = (*f)->Size();
  if (!size) return std::unexpected(size.error());  // the file is released unsynced
  TOLVEX_TRY(fs.SyncDir(base::ParentDir(path)));
  if (!clock) clock = SteadyNow;
  return WAL(std::move(*f), path, *size, everyBytes, everyMS, std::move(clock));
}

WAL::WAL(std::unique_ptr<base::File> f, std::string path, int64_t size, int64_t everyBytes,
         int64_t everyMS, Clock clock)
    : f_(std::move(f)),
      path_(std::move(path)),
      bytes_(size),
      syncedAt_(size),
      everyBytes_(everyBytes),
      everyMS_(everyMS),
      clock_(std::move(clock)) {
  // The time threshold counts from the open until the first fsync.
  lastSync_ = clock_();
}

Status WAL::Closed(std::string_view op) const {
  return base::Failf(base::Code::kClosed, "{} {}: file already closed", op, path_);
}

Status WAL::Write(std::span<const uint8_t> chunk) {
  if (!f_) return Closed("write");
  // The file's Write advances bytes_ by what it stored even on failure; the early return skips the
  // fsync.
  TOLVEX_TRY(f_->Write(chunk, &bytes_));
  // With everyBytes 100, writes of 60, 39 and 1 leave 100 unsynced, which triggers the fsync.
  if (Unsynced() >= everyBytes_ || clock_() - lastSync_ >= Threshold(everyMS_)) return Sync();
  return {};
}

Status WAL::Sync() {
  if (!f_) return Closed("sync");
  TOLVEX_TRY(f_->Sync());
  // This is reached only after a successful fsync, so a failed one leaves Unsynced and lastSync_
  // as they were.
  syncedAt_ = bytes_;
  lastSync_ = clock_();
  return {};
}

std::optional<std::chrono::steady_clock::time_point> WAL::SyncDue() const {
  if (!f_ || Unsynced() == 0) return std::nullopt;
  return lastSync_ + Threshold(everyMS_);
}

Status WAL::SyncIfDue() {
  auto due = SyncDue();
  if (!due || clock_() < *due) return {};
  return Sync();
}

Status WAL::Close() {
  if (!f_) return Closed("close");
  Status result = f_->Sync();
  if (result) syncedAt_ = bytes_;
  Status closed = f_->Close();
  // Dropping the handle makes later calls return kClosed.
  f_.reset();
  return result ? closed : result;
}

}  // namespace tolvex::audio
