// Test support of the audio package: a disk that can lose its power, and a clock that moves
// only when the test moves it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/wal.h"
#include "base/file.h"

namespace tolvex::audio::testing {

// A monotonic clock that moves only when the test says so; safe to read from any thread.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point Now() const { return now_.load(); }
  void Advance(std::chrono::steady_clock::duration d) { now_.store(now_.load() + d); }
  WAL::Clock Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{};
};

// A file system on the real disk that also knows what a power failure would leave of it: a
// file's bytes up to its last fsync, and the entries of a directory as of its last fsync.
// Files and directories made through it are new until then; whatever existed before it first
// saw it counts as durable. PowerCut() puts the disk into the state a power failure leaves:
// files are cut back to their synced length, entries that were never synced disappear with
// everything beneath them, and every later operation fails, also on files opened before.
//
// A file's durable part is kept as a length, which describes the files written through it:
// appended to, or written once after they were created or truncated (a truncation counts as
// durable at once).
class PowerCutDisk : public base::FileSystem {
 public:
  base::Result<std::unique_ptr<base::File>> OpenAppend(const std::string& path,
                                                       mode_t mode) override {
    return Open(path, mode, false);
  }
  base::Result<std::unique_ptr<base::File>> Create(const std::string& path, mode_t mode) override {
    return Open(path, mode, true);
  }

  base::Status MkdirAll(const std::string& path, mode_t mode) override {
    std::lock_guard lock(s_->mu);
    if (s_->off) return Off("mkdir", path);
    std::vector<std::string> made;
    for (std::filesystem::path p = Key(path); !p.empty() && !Exists(p); p = p.parent_path()) {
      made.push_back(p.string());
      if (p == p.parent_path()) break;
    }
    TOLVEX_TRY(base::MkdirAll(path, mode));
    for (const auto& d : made) s_->entries[d] = Entry{.dir = true, .entryDurable = false};
    return {};
  }

  base::Status SyncDir(const std::string& dir) override {
    std::lock_guard lock(s_->mu);
    if (s_->off) return Off("sync", dir);
    TOLVEX_TRY(base::SyncDir(dir));
    std::string key = Key(dir);
    for (auto& [path, e] : s_->entries) {
      if (std::filesystem::path(path).parent_path() == key) e.entryDurable = true;
    }
    return {};
  }

  // The power fails now.
  void PowerCut() {
    std::lock_guard lock(s_->mu);
    s_->off = true;
    std::error_code ec;
    for (const auto& [path, e] : s_->entries) {
      if (e.dir) continue;
      if (!Survives(path)) {
        std::filesystem::remove(path, ec);
      } else if (std::filesystem::file_size(path, ec) > uint64_t(e.durable)) {
        std::filesystem::resize_file(path, uint64_t(e.durable), ec);
      }
    }
    for (const auto& [path, e] : s_->entries) {
      if (e.dir && !Survives(path)) std::filesystem::remove_all(path, ec);
    }
  }

  // The bytes of the file at path that a power failure now would leave; -1 when it would leave
  // no such file (or the file was never opened here).
  int64_t Durable(const std::string& path) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->entries.find(Key(path));
    if (it == s_->entries.end() || !Survives(it->first)) return -1;
    return it->second.durable;
  }

  // How often the data of the file at path was fsynced.
  int Syncs(const std::string& path) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->entries.find(Key(path));
    return it == s_->entries.end() ? 0 : it->second.syncs;
  }

 private:
  struct Entry {
    bool dir = false;
    bool entryDurable = true;
    int64_t durable = 0;  // files: the length that has been fsynced
    int syncs = 0;
  };
  struct State {
    mutable std::mutex mu;
    bool off = false;
    std::map<std::string, Entry> entries;
  };

  // A file whose writes reach the real file at once, like the page cache, and whose fsyncs
  // move the durable length.
  class DiskFile : public base::File {
   public:
    DiskFile(std::unique_ptr<base::File> f, std::shared_ptr<State> s, std::string key)
        : f_(std::move(f)), s_(std::move(s)), key_(std::move(key)) {}

    base::Status Write(std::span<const uint8_t> data, int64_t* written) override {
      std::lock_guard lock(s_->mu);
      if (s_->off) return Off("write", key_);
      return f_->Write(data, written);
    }
    base::Status Sync() override {
      std::lock_guard lock(s_->mu);
      if (s_->off) return Off("sync", key_);
      TOLVEX_TRY(f_->Sync());
      auto size = f_->Size();
      if (!size) return std::unexpected(size.error());
      Entry& e = s_->entries[key_];
      e.durable = *size;
      e.syncs++;
      return {};
    }
    base::Status Close() override {
      std::lock_guard lock(s_->mu);
      base::Status closed = f_->Close();
      if (s_->off) return Off("close", key_);
      return closed;
    }
    base::Result<int64_t> Size() override {
      std::lock_guard lock(s_->mu);
      if (s_->off) return Off("stat", key_);
      return f_->Size();
    }

   private:
    std::unique_ptr<base::File> f_;
    std::shared_ptr<State> s_;
    std::string key_;
  };

  static std::unexpected<base::Error> Off(std::string_view op, const std::string& path) {
    return std::unexpected(base::ErrnoError(op, path, EIO));
  }
  static std::string Key(const std::string& path) {
    std::string k = std::filesystem::path(path).lexically_normal().string();
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
  }
  static bool Exists(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }

  // True when the entry of path and of every directory above it made here were synced.
  bool Survives(const std::string& path) const {
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
      auto it = s_->entries.find(p.string());
      if (it != s_->entries.end() && !it->second.entryDurable) return false;
      if (p == p.parent_path()) break;
    }
    return true;
  }

  base::Result<std::unique_ptr<base::File>> Open(const std::string& path, mode_t mode,
                                                 bool truncate) {
    std::lock_guard lock(s_->mu);
    if (s_->off) return Off("open", path);
    std::string key = Key(path);
    struct stat st;
    bool existed = ::stat(key.c_str(), &st) == 0;
    auto f =
        truncate ? base::OSFiles()->Create(path, mode) : base::OSFiles()->OpenAppend(path, mode);
    if (!f) return std::unexpected(f.error());
    auto it = s_->entries.find(key);
    if (it == s_->entries.end()) {
      Entry e{.entryDurable = existed, .durable = existed ? int64_t(st.st_size) : 0};
      it = s_->entries.emplace(key, e).first;
    }
    if (truncate) it->second.durable = 0;
    return std::make_unique<DiskFile>(std::move(*f), s_, key);
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tolvex::audio::testing
