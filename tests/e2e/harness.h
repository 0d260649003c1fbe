// End-to-end test harness: runs the built tolvex binary as a child process on loopback ports
// in a temporary directory, follows its log on standard output, and talks HTTP to it.
//
//   e2e::TempDir dir;
//   int sse = e2e::FreePort();
//   auto p = e2e::Tolvex::Start({"-data", dir.Sub("data"), "-sse", e2e::Loopback(sse),
//                                "-ingest", e2e::Loopback(e2e::FreePort())});
//   ASSERT_TRUE(p->WaitForLine("sse listening"));
//   auto r = e2e::HttpGet(sse, "/status");
//   p->Signal(SIGTERM);
//   EXPECT_EQ(p->WaitExit(), 0);
//
// The child gets the caller's environment without any TOLVEX_* variable, plus the variables
// given to Start; its standard error is captured separately. A child still running when its
// Tolvex object is destroyed is killed with SIGKILL and reaped. The kernel kills the child
// when the thread that started it ends, so processes are started on the test's own thread,
// never on a helper thread that ends before them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing.h"

namespace tolvex::e2e {

using std::chrono::milliseconds;

// How long waits of the harness last by default; generous, because they guard against a hung
// child, not against a slow one.
inline constexpr milliseconds kDefaultWait{10000};

// The path of the tolvex binary of this build tree.
std::string TolvexBinary();

// A fresh temporary directory, removed when the object goes away.
using base::testing::TempDir;

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
int FreePort();
// "127.0.0.1:<port>".
std::string Loopback(int port);

// A running child process with its standard output split into lines.
class Process {
 public:
  // Starts binary with args (without the program name) and the given extra environment.
  // Returns nullptr (and reports a gtest failure) when the process cannot be started.
  static std::unique_ptr<Process> Start(const std::string& binary,
                                        const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {},
                                        const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return child_.pid(); }

  // Waits until some line of standard output (one already read included) contains text;
  // returns that line, or nothing after the time-out or when output ended without it.
  std::optional<std::string> WaitForLine(std::string_view text,
                                         milliseconds timeout = kDefaultWait);
  // The same, counting only lines after the first `skip` lines.
  std::optional<std::string> WaitForLineAfter(size_t skip, std::string_view text,
                                              milliseconds timeout = kDefaultWait);
  // Every line of standard output read so far (without line feeds).
  std::vector<std::string> Lines() const;
  // The first line read so far that contains text.
  std::optional<std::string> FindLine(std::string_view text) const;
  // All of standard output / standard error so far. Both are complete once WaitExit returned.
  std::string Stdout() const;
  std::string Stderr() const;

  void Signal(int sig);
  // Waits for the process to end and returns its exit status, or 128 + the signal number when
  // a signal ended it; nothing after the time-out (the process keeps running).
  std::optional<int> WaitExit(milliseconds timeout = kDefaultWait);
  // True while the process has not ended.
  bool Running();

 private:
  Process() = default;
  void ReadLoop(int fd, bool is_stdout);

  base::Child child_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string out_, err_, partial_;
  int open_streams_ = 0;
  bool stdout_open_ = true;
  std::thread out_reader_, err_reader_;
};

// Starts the tolvex binary of this build tree.
struct Tolvex {
  static std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) {
    return Process::Start(TolvexBinary(), args, env);
  }
};

// The fields of one key=value log line, with quoted values unquoted ("msg", "level", ...).
std::map<std::string, std::string> ParseLogLine(std::string_view line);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

using Rows = std::vector<std::vector<std::string>>;
// The rows of a query on the server's database (opened read-only), every column as text
// ("NULL" for null). No rows while the database does not exist yet; a query that does not
// prepare fails the test.
Rows Query(const std::string& db, const std::string& sql);

// Writes data as the whole file at path (a test's own fixture).
void WriteFile(const std::string& path, std::string_view data);
// The first column of the first row of a query, or "" when there is none.
std::string One(const std::string& db, const std::string& sql);
// An SQL text literal of a value the test made itself.
std::string Lit(const std::string& s);

// Polls cond every interval until it holds (true) or the time-out passes (false).
bool WaitFor(const std::function<bool()>& cond, milliseconds timeout,
             milliseconds interval = milliseconds(20));

// True for the statuses a session ends in: "ready" and "failed".
bool Settled(const std::string& status);
// Polls the session's status in the database every interval until it is settled or the
// time-out passes; returns the status read last.
std::string WaitSettled(const std::string& db, const std::string& id, milliseconds timeout,
                        milliseconds interval = milliseconds(20));

// Starts the device simulator at devsim on the server's device port on 127.0.0.1, with the
// options and steps in args; not waited for.
std::unique_ptr<Process> StartDevsim(const std::string& devsim, int ingest_port,
                                     std::vector<std::string> args);

// The session id of the first "recording started" line of the server after its first `seen`
// lines, waiting up to the time-out; "" when there is none.
std::string StartedSession(Process& server, size_t seen,
                           milliseconds timeout = std::chrono::seconds(30));

// Records one visit with the device simulator at devsim: a start frame, the audio of the PCM
// file, a stop frame, sent to the server's device port on 127.0.0.1. Returns the session id
// from the server's "recording started" line, or "" (with a test failure) when there is none.
std::string RecordVisit(Process& server, const std::string& devsim, int ingest_port,
                        const std::string& pcm);

// A process as /proc shows it.
struct ProcessInfo {
  int pid = 0, ppid = 0, pgrp = 0;
  std::string cmdline;  // the arguments, each ended by a NUL
};
// The processes of the machine whose command line contains text.
std::vector<ProcessInfo> ProcessesNaming(const std::string& text);

// A process's threads, open descriptors and resident memory, as /proc shows them now.
struct Usage {
  int threads = 0;
  int fds = 0;
  int64_t rss_kib = 0;
};
Usage ReadUsage(int pid);

// The command line options of headless Chromium with its profile in the directory; callers
// add their own options and the page.
std::vector<std::string> ChromiumArgs(const std::string& profile);

// A TCP connection to 127.0.0.1:port, with sends and reads giving up after io_timeout when it
// is not zero; -1 (errno telling why) when it cannot be made.
int ConnectLoopback(int port, milliseconds io_timeout = {});

// Waits until a TCP connection to 127.0.0.1:port is accepted (a listener was opened after
// its log line said so); false after the time-out.
bool WaitForPort(int port, milliseconds timeout = kDefaultWait);

// One HTTP exchange with a server on 127.0.0.1 over a fresh connection.
struct HttpResponse {
  int status = 0;                                   // 0 when no valid answer arrived
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // chunked bodies decoded

  std::string Header(std::string_view lower_name) const;
};

// Sends the request bytes exactly as given (they must ask the server to close the connection,
// e.g. with "Connection: close"), reads until the server closes, and parses the answer.
HttpResponse HttpRaw(int port, std::string_view request, milliseconds timeout = kDefaultWait);
// GET target (sent unchanged, so "..", "%2e" and the like reach the server as written).
HttpResponse HttpGet(int port, std::string_view target, milliseconds timeout = kDefaultWait);
// A request with a body and optional extra header lines ("Name: value").
HttpResponse HttpDo(int port, std::string_view method, std::string_view target,
                    std::string_view body = "", const std::vector<std::string>& headers = {},
                    milliseconds timeout = kDefaultWait);

// A test with a tolvex server in a temporary directory: server_ is started by StartServer and
// stopped with SIGTERM at the end of the test when it still runs, expecting a clean exit.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }

  // Stops the server with SIGTERM when it still runs and expects it to exit with 0 (any
  // other status fails the test: a sanitizer's report at the exit, a leak included).
  void StopServer() {
    if (server_ && server_->Running()) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->WaitExit(), 0) << server_->Stderr();
    }
  }

  std::string Data() const { return dir_.Sub("data"); }
  std::string Db() const { return Data() + "/tolvex.db"; }

  // Starts tolvex with args and env and waits (30 s) until its device port listens.
  void StartServer(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    server_ = Tolvex::Start(args, env);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->WaitForLine("msg=\"ingest listening\"", std::chrono::seconds(30)))
        << server_->Stdout() << server_->Stderr();
  }

  TempDir dir_;
  std::unique_ptr<Process> server_;
};

}  // namespace tolvex::e2e
