// The recording file: raw PCM appended in arrival order, fsynced by an unsynced-byte and an
// elapsed-time threshold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace tolvex::audio {

class WAL {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  WAL(WAL&& o) noexcept = default;
  WAL& operator=(WAL&& o) noexcept = default;
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;
  // Releases the file without an fsync; the owner is expected to Close first.
  ~WAL() = default;

  // Appends one chunk. The bytes that reached the file are counted even when the write fails
  // part-way; then the error is returned and no fsync is tried. After a successful write the
  // file is fsynced when the unsynced bytes reach everyBytes or everyMS have passed since the
  // last fsync (a threshold of 0 or less fsyncs after every write).
  base::Status Write(std::span<const uint8_t> chunk);
  // fsyncs now. A failure changes nothing, so the next write tries again.
  base::Status Sync();
  // When unsynced bytes are waiting: the moment (on the WAL's clock) at which the time threshold
  // falls due for them. Nothing when every byte is synced.
  std::optional<std::chrono::steady_clock::time_point> SyncDue() const;
  // fsyncs when unsynced bytes have waited for the time threshold; does nothing otherwise. The
  // owner calls it when no write came in time, so a pause in the audio never leaves bytes
  // unsynced for longer than the threshold.
  base::Status SyncIfDue();
  // A final fsync, then the file is closed whatever the fsync gave; the fsync error wins.
  base::Status Close();

  // The file's size at open plus every byte written through this handle since.
  int64_t Bytes() const { return bytes_; }
  // Bytes written since the last successful fsync.
  int64_t Unsynced() const { return bytes_ - syncedAt_; }
  const std::string& path() const { return path_; }

 private:
  friend base::Result<WAL> OpenWAL(const std::string& path, int64_t everyBytes, int64_t everyMS,
                                   base::FileSystem& fs, Clock clock);
  WAL(std::unique_ptr<base::File> f, std::string path, int64_t size, int64_t everyBytes,
      int64_t everyMS, Clock clock);
  base::Status Closed(std::string_view op) const;

  std::unique_ptr<base::File> f_;
  std::string path_;
  int64_t bytes_ = 0;
  int64_t syncedAt_ = 0;
  int64_t everyBytes_ = 0;
  int64_t everyMS_ = 0;
  std::chrono::steady_clock::time_point lastSync_;
  Clock clock_;
};

// Opens path for appending through fs, creating it (mode 0640 before the umask) when absent,
// and fsyncs its directory so that a new file's entry survives a power failure. clock defaults
// to the monotonic clock; tests pass their own.
base::Result<WAL> OpenWAL(const std::string& path, int64_t everyBytes, int64_t everyMS,
                          base::FileSystem& fs = *base::OSFiles(), WAL::Clock clock = nullptr);

}  // namespace tolvex::audio
