// Files: whole-file reads and writes, directories, and the file layer under the files that must
// survive a power failure (the recording, the consent sample, the signing key).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::base {

// The whole contents of the file at path. Errors: "open PATH: ..." (kNotFound when missing)
// or "read PATH: ..." (kIO).
Result<std::string> ReadFile(const std::string& path);

// Creates the directory path and any missing parents with mode (as mkdir does, under the
// umask); directories that exist keep their mode. A non-directory in the way is an error:
// "mkdir PATH: ...".
Status MkdirAll(const std::string& path, mode_t mode);

// The directory that holds path: "." for a bare name, "/" for an entry of the root.
std::string ParentDir(std::string_view path);

// fsyncs the directory dir, so that the entries made in it survive a power failure.
// Errors: "open DIR: ..." or "sync DIR: ...".
Status SyncDir(const std::string& dir);

// An open file, written by one owner. Errors name the file's path: "write PATH: ...".
class File {
 public:
  virtual ~File() = default;  // releases the file without an fsync

  // Writes all of data, retrying short writes. Every byte that reached the file is added to
  // *written (when not null), also when the write fails part-way.
  virtual Status Write(std::span<const uint8_t> data, int64_t* written) = 0;
  // fsyncs the file's data.
  virtual Status Sync() = 0;
  // Closes the file (no fsync); later calls fail with kClosed.
  virtual Status Close() = 0;
  // The file's size now.
  virtual Result<int64_t> Size() = 0;
};

// Where files are opened, directories made and synced. The operating system's is the default
// everywhere; tests put one in its place that can lose what was never synced.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens path write-only for appending, creating it with mode (before the umask) when absent.
  virtual Result<std::unique_ptr<File>> OpenAppend(const std::string& path, mode_t mode) = 0;
  // Opens path write-only, creating it with mode (before the umask) or truncating it.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) = 0;
  // As base::MkdirAll.
  virtual Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // As base::SyncDir.
  virtual Status SyncDir(const std::string& dir) = 0;
};

// The operating system's files. Shared by every caller; it keeps no state.
const std::shared_ptr<FileSystem>& OSFiles();

// An open descriptor as a File; the File owns it from now on. path names it in errors.
std::unique_ptr<File> AdoptFile(int fd, std::string path);

// The one way a whole file is made durable: writes all of data, fsyncs and closes f. The file is
// released on every path; the first failure is returned.
Status WriteSyncClose(File& f, std::span<const uint8_t> data);

// Creates or truncates path (mode before the umask) with data, fsynced, and fsyncs its directory
// so that a new file's entry survives a power failure too.
Status WriteFileSynced(FileSystem& fs, const std::string& path, std::span<const uint8_t> data,
                       mode_t mode);

// Replaces the file at path with data so that a crash leaves either the old file or the
// whole new one: a temporary file beside it with mode, written, fsynced and renamed into
// place, then the directory fsynced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tolvex::base
