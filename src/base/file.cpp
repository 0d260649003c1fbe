/*
 * Implements whole-file reads, recursive directory creation, directory fsync, and the File and
 * FileSystem layer over raw descriptors. FDFile wraps one descriptor; Close sets it to -1, so
 * every later call fails with kClosed through Open, and the destructor closes only a descriptor
 * still held. OSFileSystem opens descriptors and hands them to AdoptFile. WriteSyncClose fixes the
 * order write, fsync, close; WriteFileSynced and WriteFileAtomic build on it, then fsync the
 * parent directory so the file's entry survives too.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvex::base {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  std::string data;
  struct stat st;
  // The size only sizes the reservation; the loop reads until end of file, so a file that grows or
  // shrinks meanwhile is still read whole, and a failing fstat only skips the reserve.
  if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  // An empty path is reported as ENOENT, so it fails with kNotFound.
  if (path.empty()) return std::unexpected(ErrnoError("mkdir", path, ENOENT));
  struct stat st;
  // An existing directory ends the recursion; an existing non-directory fails with ENOTDIR (kIO).
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped before the parent is searched: for "a/b/", end is 3, rfind finds
  // the slash at 1, and the parent made first is "a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  // A slash at 0 means the parent is the root, and npos means a single relative component; neither
  // has a parent to make.
  if (slash != std::string::npos && slash > 0) {
    TOLVEX_TRY(MkdirAll(path.substr(0, slash), mode));
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another creator may have won the race; a directory is all that is asked for.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir", path, err));
  }
  return {};
}

// Examples: "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", dir, errno));
  int rc = ::fsync(fd);
  // errno is read right after fsync, before close can change it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("sync", dir, err));
  return {};
}

namespace {

// A file of the operating system: one descriptor.
class FDFile final : public File {
 public:
  FDFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FDFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A write that takes no byte is reported as EIO, so the loop cannot spin; *written grows after
  // each partial write, so a caller sees progress even when a later write fails.
  Status Write(std::span<const uint8_t> data, int64_t* written) override {
    TOLVEX_TRY(Open("write"));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(ErrnoError("write", path_, n < 0 ? errno : EIO));
      done += size_t(n);
      if (written) *written += n;
    }
    return {};
  }

  Status Sync() override {
    TOLVEX_TRY(Open("sync"));
    if (::fsync(fd_) != 0) return std::unexpected(ErrnoError("sync", path_, errno));
    return {};
  }

  Status Close() override {
    TOLVEX_TRY(Open("close"));
    // The descriptor is swapped for -1 before close's result is checked, so even a failing close
    // leaves the File closed and the destructor does not close it again.
    if (::close(std::exchange(fd_, -1)) != 0) {
      return std::unexpected(ErrnoError("close", path_, errno));
    }
    return {};
  }

  Result<int64_t> Size() override {
    TOLVEX_TRY(Open("stat"));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(ErrnoError("stat", path_, errno));
    return int64_t(st.st_size);
  }

 private:
  // The guard every public operation runs first; op names the operation in the kClosed message.
  Status Open(std::string_view op) const {
    if (fd_ < 0) return Failf(Code::kClosed, "{} {}: file already closed", op, path_);
    return {};
  }

  int fd_;
  std::string path_;
};

class OSFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenAppend(const std::string& path, mode_t mode) override {
    return Open(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  }
  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override {
    return Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  }
  Status MkdirAll(const std::string& path, mode_t mode) override {
    return base::MkdirAll(path, mode);
  }
  Status SyncDir(const std::string& dir) override { return base::SyncDir(dir); }

 private:
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
    return AdoptFile(fd, path);
  }
};

}  // namespace

const std::shared_ptr<FileSystem>& OSFiles() {
  // Never destroyed: threads that outlive main's return may still write through it.
  static const auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<OSFileSystem>());
  return *fs;
}

std::unique_ptr<File> AdoptFile(int fd, std::string path) {
  return std::make_unique<FDFile>(fd, std::move(path));
}

Status WriteSyncClose(File& f, std::span<const uint8_t> data) {
  Status s = f.Write(data, nullptr);
  if (s) s = f.Sync();
  // Close runs even after a failed write or sync; the earlier error wins over close's.
  Status closed = f.Close();
  return s ? closed : s;
}

Status WriteFileSynced(FileSystem& fs, const std::string& path, std::span<const uint8_t> data,
                       mode_t mode) {
  auto f = fs.Create(path, mode);
  if (!f) return std::unexpected(f.error());
  // The file is closed, on success or failure, before its directory is synced.
  TOLVEX_TRY(WriteSyncClose(**f, data));
  return fs.SyncDir(ParentDir(path));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X's with a unique suffix and creates the file beside the target, so the
  // later rename stays within one directory.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", tmp, errno));
  // Errors of the write name the target path, not the temporary one.
  auto f = AdoptFile(fd, path);
  Status s;
  // fchmod sets mode exactly, without the umask.
  if (fchmod(fd, mode) != 0) s = std::unexpected(ErrnoError("chmod", path, errno));
  if (s)
    s = WriteSyncClose(*f, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // The rename comes only after the data was fsynced, so the name never points at a partial file.
  if (s && rename(tmp.c_str(), path.c_str()) != 0) {
    s = std::unexpected(ErrnoError("rename", path, errno));
  }
  if (!s) {
    // The descriptor is closed before the temporary file is removed; the old file at path is left
    // as it was.
    f.reset();
    unlink(tmp.c_str());
    return s;
  }
  return SyncDir(ParentDir(path));
}

}  // namespace tolvex::base
