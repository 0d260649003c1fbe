// tolvex: the local clinical scribe server.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "ingest/listener.h"
#include "store/store.h"

namespace {

using namespace tolvex;

// Logs the failed start-up step and ends the process at once with status 1.
[[noreturn]] void Fatal(base::Logger& log, std::string_view msg, const base::Error& err) {
  log.Error(msg, {{"err", err}});
  std::fflush(stdout);
  std::_Exit(1);
}

// Creates dir and its missing parents with mode 0750.
base::Status MkdirAll(const std::string& dir) {
  std::filesystem::path cur;
  for (const auto& part : std::filesystem::path(dir)) {
    cur /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), 0750) == 0 || errno == EEXIST) continue;
    return std::unexpected(base::ErrnoError("mkdir", cur.string(), errno));
  }
  if (!std::filesystem::is_directory(dir)) {
    return std::unexpected(base::ErrnoError("mkdir", dir, ENOTDIR));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  base::Context root = base::SignalContext();
  config::Config cfg = config::Load(argc, argv);
  base::Logger log;
  log.Info("tolvex starting");

  if (auto s = MkdirAll(cfg.SessionsDir()); !s) Fatal(log, "create data dir", s.error());
  auto st = store::Open("file:" + cfg.DBPath +
                        "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)"
                        "&_pragma=foreign_keys(1)&_pragma=synchronous(NORMAL)");
  if (!st) Fatal(log, "open store", st.error());

  // The device port, on the main thread until the root context ends. Its live transcription,
  // kiosk and consent collaborators are wired in as they are built.
  ingest::Handler ingest;
  ingest.St = *st;
  ingest.SessionsDir = cfg.SessionsDir();
  ingest.FsyncBytes = cfg.FsyncEveryBytes;
  ingest.FsyncMS = cfg.FsyncEveryMS;
  ingest.ConsentTick = std::chrono::milliseconds(1500);
  ingest.ConsentWait = std::chrono::seconds(20);
  ingest.Log = &log;
  if (auto s = ingest.Serve(root, cfg.IngestAddr); !s) Fatal(log, "ingest serve", s.error());

  log.Info("tolvex stopped");
  (void)(*st)->Close();
  std::fflush(stdout);
  std::_Exit(0);
}
