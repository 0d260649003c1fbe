#include "audio/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tolvex::audio {

using base::ErrnoError;
using base::Status;

namespace {

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

Status SyncParentDir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("sync", dir, err));
  return {};
}

base::Result<WAL> OpenWAL(const std::string& path, int64_t everyBytes, int64_t everyMS,
                          WAL::Clock clock) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(ErrnoError("stat", path, err));
  }
  if (auto s = SyncParentDir(path); !s) {
    ::close(fd);
    return std::unexpected(s.error());
  }
  if (!clock) clock = SteadyNow;
  return WAL(fd, path, int64_t(st.st_size), everyBytes, everyMS, std::move(clock));
}

WAL::WAL(int fd, std::string path, int64_t size, int64_t everyBytes, int64_t everyMS, Clock clock)
    : f_(fd),
      path_(std::move(path)),
      bytes_(size),
      syncedAt_(size),
      everyBytes_(everyBytes),
      everyMS_(everyMS),
      clock_(std::move(clock)) {
  lastSync_ = clock_();
}

WAL::WAL(WAL&& o) noexcept
    : f_(std::exchange(o.f_, -1)),
      path_(std::move(o.path_)),
      bytes_(o.bytes_),
      syncedAt_(o.syncedAt_),
      everyBytes_(o.everyBytes_),
      everyMS_(o.everyMS_),
      lastSync_(o.lastSync_),
      clock_(std::move(o.clock_)) {}

WAL& WAL::operator=(WAL&& o) noexcept {
  if (this != &o) {
    if (f_ >= 0) ::close(f_);
    f_ = std::exchange(o.f_, -1);
    path_ = std::move(o.path_);
    bytes_ = o.bytes_;
    syncedAt_ = o.syncedAt_;
    everyBytes_ = o.everyBytes_;
    everyMS_ = o.everyMS_;
    lastSync_ = o.lastSync_;
    clock_ = std::move(o.clock_);
  }
  return *this;
}

WAL::~WAL() {
  if (f_ >= 0) ::close(f_);
}

Status WAL::Write(std::span<const uint8_t> chunk) {
  if (f_ < 0) return base::Fail(base::Code::kClosed, "write " + path_ + ": file already closed");
  size_t done = 0;
  while (done < chunk.size()) {
    ssize_t n = ::write(f_, chunk.data() + done, chunk.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path_, errno));
    }
    if (n == 0) return std::unexpected(ErrnoError("write", path_, EIO));
    done += size_t(n);
    bytes_ += n;
  }
  auto elapsed = clock_() - lastSync_;
  if (Unsynced() >= everyBytes_ || elapsed >= std::chrono::milliseconds(everyMS_)) return Sync();
  return {};
}

Status WAL::Sync() {
  if (f_ < 0) return base::Fail(base::Code::kClosed, "sync " + path_ + ": file already closed");
  if (::fsync(f_) != 0) return std::unexpected(ErrnoError("sync", path_, errno));
  syncedAt_ = bytes_;
  lastSync_ = clock_();
  return {};
}

Status WAL::Close() {
  if (f_ < 0) return base::Fail(base::Code::kClosed, "close " + path_ + ": file already closed");
  Status result;
  if (::fsync(f_) != 0)
    result = std::unexpected(ErrnoError("sync", path_, errno));
  else
    syncedAt_ = bytes_;
  int rc = ::close(std::exchange(f_, -1));
  if (rc != 0 && result) result = std::unexpected(ErrnoError("close", path_, errno));
  return result;
}

}  // namespace tolvex::audio
