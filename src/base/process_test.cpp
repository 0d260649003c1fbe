/*
 * Tests for running outside programs: RunProcess's status codes, exit codes and signals, how it
 * separates, combines and bounds output, its environment and working directory, and the state a
 * child starts with. They also check that a time-out or a cancelled or expired Context kills the
 * child's whole process group. The Child tests cover Spawn's environment filtering, stderr merging
 * and a handle that kills its group when it goes away. KillChildren and the parent's own death are
 * tested in death-test processes. Eventually and ProcessEnded from base/testing.h poll for
 * processes to end.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/testing.h"

namespace tolvex::base {
namespace {

using namespace std::chrono_literals;

// The caller's Command supplies every field except path and args, which this always overwrites, so
// the script always runs under /bin/sh -c.
ProcessResult Sh(const std::string& script, Command cmd = {}) {
  cmd.path = "/bin/sh";
  cmd.args = {"-c", script};
  return RunProcess(Context::Background(), cmd);
}

// Each case records the expected error code and message, exit code and signal, with kUnknown
// marking success. A program that never started reports exit_code -1 and signal 0. A signal death
// reports -1 and the signal. A missing program or working directory gives kNotFound and a program
// that is not executable gives kIO, each with a "start <path>: " message.
TEST(RunProcess, ExitStatusSignalAndStartFailure) {
  struct Case {
    const char* name;
    Command cmd;
    Code code;  // kUnknown: success
    const char* message;
    int exit_code, signal;
  } cases[] = {
      {"success",
       {.path = "/bin/sh", .args = {"-c", "echo out; echo err >&2"}},
       Code::kUnknown,
       "",
       0,
       0},
      {"exit status",
       {.path = "/bin/sh", .args = {"-c", "echo err >&2; exit 3"}},
       Code::kPeer,
       "exit status 3",
       3,
       0},
      {"signal",
       {.path = "/bin/sh", .args = {"-c", "kill -KILL $$"}},
       Code::kPeer,
       "signal: killed",
       -1,
       SIGKILL},
      {"missing program",
       {.path = "/nonexistent/prog"},
       Code::kNotFound,
       "start /nonexistent/prog: No such file or directory",
       -1,
       0},
      {"looked up in PATH", {.path = "true"}, Code::kUnknown, "", 0, 0},
      {"missing from PATH",
       {.path = "tolvex-no-such-program"},
       Code::kNotFound,
       "start tolvex-no-such-program: No such file or directory",
       -1,
       0},
      {"not executable",
       {.path = "/dev/null"},
       Code::kIO,
       "start /dev/null: Permission denied",
       -1,
       0},
      {"working directory missing",
       {.path = "/bin/true", .dir = "/nonexistent/dir"},
       Code::kNotFound,
       "start /bin/true: No such file or directory",
       -1,
       0},
  };
  // exit_code and signal are checked for failures too, so a start failure must leave them at -1
  // and 0.
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(Context::Background(), c.cmd);
    if (c.code == Code::kUnknown) {
      EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().code(), c.code) << c.name;
      EXPECT_EQ(r.status.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
  }
}

TEST(RunProcess, SeparateAndCombinedOutput) {
  ProcessResult sep = Sh("echo a; echo b >&2; echo c");
  EXPECT_EQ(sep.out, "a\nc\n");
  EXPECT_EQ(sep.err, "b\n");
  // With combine_output the two streams share one pipe, so the order of writes survives (a, b, c)
  // and err stays empty.
  ProcessResult comb = Sh("echo a; echo b >&2; echo c", {.combine_output = true});
  EXPECT_EQ(comb.out, "a\nb\nc\n");
  EXPECT_EQ(comb.err, "");
}

// 300000 'a' bytes plus "END\n" far exceed max_output 1000. Exactly 1000 bytes are kept: the first
// 500 are the head, and the ending "aaaEND\n" shows the tail of the stream is kept too. stderr is
// bounded on its own, so its small output is whole and not marked truncated.
TEST(RunProcess, OutputBoundKeepsHeadAndTail) {
  ProcessResult r =
      Sh("head -c 300000 /dev/zero | tr '\\0' a; echo END; echo small >&2", {.max_output = 1000});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
  ASSERT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.out.substr(0, 500), std::string(500, 'a'));
  EXPECT_TRUE(r.out.ends_with("aaaEND\n")) << r.out.substr(990);
  EXPECT_EQ(r.err, "small\n");
}

TEST(RunProcess, EnvironmentEntriesAddedAndReplacing) {
  setenv("TOLVEX_PT_A", "old", 1);
  setenv("TOLVEX_PT_KEEP", "kept", 1);
  // grep -c counting exactly one TOLVEX_PT_A line shows an added entry replaces the inherited one
  // rather than duplicating it. TOLVEX_PT_KEEP shows that inherited entries pass through.
  ProcessResult r =
      Sh("echo \"$TOLVEX_PT_A|$TOLVEX_PT_B|$TOLVEX_PT_KEEP\"; env | grep -c '^TOLVEX_PT_A='",
         {.env = {"TOLVEX_PT_A=new", "TOLVEX_PT_B=b"}});
  unsetenv("TOLVEX_PT_A");
  unsetenv("TOLVEX_PT_KEEP");
  EXPECT_EQ(r.out, "new|b|kept\n1\n");
}

TEST(RunProcess, WorkingDirectory) {
  // The pid in the name keeps two test processes from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("tolvex-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ProcessResult r = Sh("pwd", {.dir = dir.string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.out, dir.string() + "\n");
}

// The script reports the child's blocked and ignored signal masks, whether the leaked descriptor
// number is open, and whether cat reaches end of input at once. It also compares field 5 of
// /proc/$$/stat, the process group, with its own pid.
TEST(RunProcess, HygieneSignalsDescriptorsStdinGroup) {
  // The server blocks SIGINT/SIGTERM and ignores SIGPIPE; the child must see neither.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);

  ProcessResult r =
      Sh(fmt::format("grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                     "test -e /proc/$$/fd/{} && echo leaked || echo closed; "
                     "cat; echo stdin-done; "
                     "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" && echo own-group",
                     leaked));

  // The parent's state is restored before any ASSERT can return early, so later tests never run
  // with signals blocked or SIGPIPE ignored.
  close(leaked);
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.status) << r.status.error().message() << r.err;
  unsigned long long blocked = 0, ignored = 0;
  char rest[64] = {};
  // %63[^\x01] takes everything left, up to 63 bytes, because that byte never appears in the
  // output. The three later lines must therefore arrive exactly and in order.
  ASSERT_EQ(
      sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n%63[^\x01]", &blocked, &ignored, rest),
      3)
      << r.out;
  // Zero masks mean the child's shell inherited none of the parent's blocking or ignoring.
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored, 0u) << std::hex << ignored;
  EXPECT_STREQ(rest, "closed\nstdin-done\nown-group\n");
}

using testing::ProcessEnded;

// Polls every 10ms for up to 5s, since a killed process takes a moment to go. A zombie counts as
// dead.
bool EventuallyDead(pid_t pid) {
  return testing::Eventually([pid] { return ProcessEnded(pid); }, 5s, 10ms);
}

// The script's helper ignores SIGTERM and holds the output pipe; the whole group must die.
constexpr const char* kStubborn = "trap '' TERM; sleep 60 & echo $!; wait";

// The shell ignores SIGTERM, so after the 100ms time-out and 50ms of grace only SIGKILL ends it.
// The helper's pid, read from the output gathered before the kill, must die too, which shows the
// whole group was killed.
TEST(RunProcess, TimeOutKillsWholeGroup) {
  ProcessResult r = Sh(kStubborn, {.timeout = 100ms, .kill_grace = 50ms});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(r.status.error().message(), "timed out after 100ms");
  EXPECT_EQ(r.signal, SIGKILL);
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(EventuallyDead(grandchild));
}

// There are three cases: a cancel 50ms into the run, a Context deadline, and a Context already
// cancelled before the call. The deadline gets its own message, unlike a Command time-out, and
// plain sleep obeys SIGTERM, so no SIGKILL is needed.
TEST(RunProcess, ContextCancelAndDeadline) {
  Context ctx = Context::Background().WithCancel();
  // The jthread joins when the test ends, after RunProcess has returned.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  ProcessResult r =
      RunProcess(ctx, {.path = "/bin/sh", .args = {"-c", kStubborn}, .kill_grace = 50ms});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code(), Code::kCancelled);
  EXPECT_TRUE(EventuallyDead(std::stoi(r.out)));

  ProcessResult d =
      RunProcess(Context::Background().WithTimeout(50ms), {.path = "/bin/sleep", .args = {"60"}});
  ASSERT_FALSE(d.status);
  EXPECT_EQ(d.status.error().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(d.status.error().message(), "context deadline exceeded");
  EXPECT_EQ(d.signal, SIGTERM);

  Context done = Context::Background().WithCancel();
  done.Cancel();
  ProcessResult never = RunProcess(done, {.path = "/bin/true"});
  ASSERT_FALSE(never.status);
  EXPECT_EQ(never.status.error().code(), Code::kCancelled);
}

// RunProcess must return when the shell exits even though sleep still holds the pipe, and the
// helper is then killed.
TEST(RunProcess, LeftoverHelperDoesNotHoldTheCallerAfterExit) {
  // The program ends at once but leaves a helper holding its output pipe.
  ProcessResult r = Sh("sleep 60 & echo $!");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(EventuallyDead(std::stoi(r.out)));
}

// Everything a child writes to its output pipe, until it closes it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // Retries a read interrupted by a signal and stops at end of file (0) or any other error.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, size_t(n));
  }
  return out;
}

// unset_env_prefixes drops inherited TOLVEX_CT_DROP_A and TOLVEX_CT_DROP_B, but an explicit env
// entry brings DROP_B back as "given". With kToStdout there is no separate err descriptor (-1),
// and "err" appears in the out stream after the first line.
TEST(Child, EnvironmentWithoutUnsetPrefixesAndStderrIntoStdout) {
  setenv("TOLVEX_CT_DROP_A", "a", 1);
  setenv("TOLVEX_CT_DROP_B", "b", 1);
  setenv("TOLVEX_CT_KEEP", "kept", 1);
  auto c = Child::Spawn({.argv = {"sh", "-c",
                                  "echo \"$TOLVEX_CT_DROP_A|$TOLVEX_CT_KEEP|$TOLVEX_CT_DROP_B\"; "
                                  "echo err >&2; exit 4"},
                         .env = {"TOLVEX_CT_DROP_B=given"},
                         .unset_env_prefixes = {"TOLVEX_CT_DROP"},
                         .err = Child::Output::kToStdout});
  unsetenv("TOLVEX_CT_DROP_A");
  unsetenv("TOLVEX_CT_DROP_B");
  unsetenv("TOLVEX_CT_KEEP");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->err_fd(), -1);
  // End of file comes only once the shell exits and its end of the pipe closes, so Wait afterwards
  // finds a finished child.
  EXPECT_EQ(ReadAll(c->out_fd()), "|kept|given\nerr\n");
  c->Wait();
  EXPECT_TRUE(c->reaped());
  EXPECT_EQ(c->exit_code(), 4);
  EXPECT_EQ(c->term_signal(), 0);
}

// TryWait being false shows the shell still running when the block ends. Destroying the handle
// must then kill and reap the shell and also kill the helper in its group.
TEST(Child, HandleGoingAwayKillsTheWholeGroup) {
  pid_t pid = -1, helper = -1;
  {
    auto c = Child::Spawn({.argv = {"/bin/sh", "-c", kStubborn}, .err = Child::Output::kInherit});
    ASSERT_TRUE(c) << c.error().message();
    pid = c->pid();
    std::string line;
    char ch;
    while (read(c->out_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    helper = std::stoi(line);
    EXPECT_FALSE(c->TryWait());
  }
  EXPECT_TRUE(ProcessEnded(pid));  // reaped by the handle
  EXPECT_TRUE(EventuallyDead(helper));
}

// The pid a script prints on its first line.
pid_t ReadPid(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  // Returns -1 when end of file comes before any byte, so callers test for <= 0.
  return line.empty() ? -1 : std::stoi(line);
}

// KillChildren is final for the process that calls it, so it runs in a process of its own,
// which reports what went wrong on standard error and with its status.
TEST(KillChildren, EndsEveryGroupAndRefusesLaterChildren) {
  // The threadsafe style runs the death-test process as a fresh run of the test binary rather than
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // A failed EXPECT inside the death-test process would not reach the parent. Each check instead
    // prints its reason, which the parent's EXPECT_EXIT shows on failure, and calls std::_Exit(1),
    // which ends at once without destructors or atexit handlers.
    auto fail = [](const std::string& what) {
      fprintf(stderr, "%s\n", what.c_str());
      std::_Exit(1);
    };
    // A child that ignores SIGTERM, with a helper that holds its pipe; and a child that has
    // ended and been reaped, whose helper still runs in its group.
    auto stubborn =
        Child::Spawn({.argv = {"/bin/sh", "-c", kStubborn}, .err = Child::Output::kInherit});
    auto gone = Child::Spawn({.argv = {"/bin/sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"},
                              .err = Child::Output::kInherit});
    if (!stubborn || !gone) fail("not started");
    pid_t helper = ReadPid(stubborn->out_fd()), left = ReadPid(gone->out_fd());
    // gone is reaped first, so KillChildren can reach its helper only through the group, because
    // the child itself is gone.
    gone->Wait();
    if (helper <= 0 || left <= 0 || ProcessEnded(stubborn->pid()) || ProcessEnded(helper) ||
        ProcessEnded(left))
      fail("not running");

    // KillChildren must end stubborn, which ignores SIGTERM, with SIGKILL, along with both
    // helpers.
    KillChildren();
    if (!EventuallyDead(stubborn->pid())) fail("the child runs on");
    if (!EventuallyDead(helper)) fail("the child's helper runs on");
    if (!EventuallyDead(left)) fail("the reaped child's helper runs on");
    stubborn->Wait();
    if (stubborn->term_signal() != SIGKILL) fail("the child was not killed");

    // After KillChildren, Spawn must refuse with kCancelled and "start /bin/true: shutting down".
    auto later = Child::Spawn({.argv = {"/bin/true"}});
    if (later) fail("a child started after KillChildren");
    if (later.error().code() != Code::kCancelled ||
        later.error().message() != "start /bin/true: shutting down")
      fail("refusal: " + later.error().message());
    // A second call must not fail or hang.
    KillChildren();  // again: nothing left to do
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A process that started a child and is then killed (kill -9) takes the child with it.
TEST(Child, DiesWithTheProcessThatStartedIt) {
  // Needed because the death-test process must rerun this test and find the file through the
  // environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process of the death test runs this test again from the start: it learns the file
  // from the environment it inherits.
  constexpr const char* kVar = "TOLVEX_TEST_CHILD_PID_FILE";
  // Only the parent creates the directory. The optional stays empty in the death-test process, so
  // it neither makes nor removes one of its own.
  std::optional<testing::TempDir> dir;
  std::string pid_file;
  if (const char* given = getenv(kVar)) {
    pid_file = given;
  } else {
    pid_file = dir.emplace().Sub("pid");
    setenv(kVar, pid_file.c_str(), 1);
  }
  auto run = [&] {
    auto c = Child::Spawn({.argv = {"/bin/sleep", "60"}, .err = Child::Output::kInherit});
    if (c) std::ofstream(pid_file) << c->pid() << "\n";
    // SIGKILL ends the process without running c's destructor, so the child's death cannot come
    // from the handle.
    raise(SIGKILL);
  };
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGKILL), "");
  // Unset at once so later tests and their death-test processes do not inherit it.
  unsetenv(kVar);
  std::ifstream in(pid_file);
  pid_t pid = -1;
  ASSERT_TRUE(in >> pid) << "no child started";
  EXPECT_TRUE(EventuallyDead(pid));
  kill(pid, SIGKILL);  // should it have survived
}

}  // namespace
}  // namespace tolvex::base
