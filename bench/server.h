// Helpers of the load drivers that run the built tolvex binary: free ports, connections to
// 127.0.0.1, and the server process itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvex::bench {

// The environment variable's value when it is a positive number, else def.
int EnvInt(const char* name, int def);
// A fresh directory <prefix>.XXXXXX under $TOLVEX_BENCH_DIR, else the system's temporary
// directory; removed with its content when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A connection to 127.0.0.1:port; -1 when it is refused.
int Connect(int port);

// A tolvex process with its standard output in a log file, stopped with SIGTERM (or killed, when
// it never listened) and reaped by Stop or when the object goes.
class Server {
 public:
  // Starts binary with args and waits (up to 30 s) until port accepts connections.
  Server(const std::string& binary, const std::vector<std::string>& args, const std::string& log,
         int port);
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace tolvex::bench
