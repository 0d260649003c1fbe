/*
 * Implements the load-driver helpers: an environment lookup, a self-removing temporary directory,
 * loopback port and connection helpers, and a spawned server process. The Server constructor
 * spawns the binary with standard output sent to the log, then polls Connect on the port until it
 * answers. Stop relies on the up_ flag set by that polling to choose SIGTERM or SIGKILL, and
 * resets pid_ so a second call does nothing.
 */
#include "server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tolvex::bench {

int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  // A value such as "0", "-3" or "abc" yields def, while "12x" yields 12, since atoi stops at the
  // first non-digit.
  return v != nullptr && atoi(v) > 0 ? atoi(v) : def;
}

TempDir::TempDir(const std::string& prefix) {
  const char* d = getenv("TOLVEX_BENCH_DIR");
  std::string base = d && *d ? d : std::filesystem::temp_directory_path().string();
  std::string tmpl = (std::filesystem::path(base) / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so tmpl then holds the path of the created directory.
  if (!mkdtemp(tmpl.data())) abort();
  path_ = tmpl;
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Server::Server(const std::string& binary, const std::vector<std::string>& args,
               const std::string& log, int port) {
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0644);
  // When spawning fails, pid_ stays -1, so the wait loop is skipped and Stop returns at once.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // 600 tries with 50 ms pauses bound the wait to about 30 s; the first accepted connection sets
  // up_ and ends the loop.
  for (int i = 0; i < 600 && pid_ > 0 && !up_; i++) {
    int fd = Connect(port);
    up_ = fd >= 0;
    if (up_) {
      close(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void Server::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, up_ ? SIGTERM : SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tolvex::bench
