// A recording device (tolvex-devsim) against the built tolvex binary over the device port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "harness.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;

class IngestE2E : public ServerTest {
 protected:
  void SetUp() override {
    ingestPort_ = FreePort();
    server_ = Tolvex::Start({"-data", dir_.Sub("data"), "-sse", Loopback(FreePort()), "-ingest",
                             Loopback(ingestPort_)});
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->WaitForLine("msg=\"ingest listening\" addr=" + Loopback(ingestPort_)))
        << server_->Stdout() << server_->Stderr();
  }
  // Runs the simulator to its end; returns its standard output.
  std::string Devsim(std::vector<std::string> args) {
    auto p = StartDevsim(TOLVEX_DEVSIM, ingestPort_, std::move(args));
    if (!p) return "";
    auto status = p->WaitExit(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << p->Stderr();
    return p->Stdout();
  }

  int ingestPort_ = 0;
};

TEST_F(IngestE2E, SixtySecondRecordingAndControlReplies) {
  // 60 s of 16 kHz 16-bit mono audio made by sox, sent from its WAV file at full speed.
  std::string wav = dir_.Sub("visit.wav"), pcm = dir_.Sub("visit.pcm");
  ASSERT_EQ(std::system(("sox -n -r 16000 -b 16 -c 1 -e signed-integer " + wav +
                         " synth 60 sine 300-3000 vol 0.5")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("sox " + wav + " -t raw " + pcm).c_str()), 0);
  std::string sent = ReadFile(pcm);
  ASSERT_EQ(sent.size(), 1920000u);

  std::string out =
      Devsim({"-frame", "3200", "settings", "consent-begin", "consent-cancel",
              R"(control={"type":"menu_next"})", "start", "stream=" + wav, "stop", "settings"});
  const std::string settings = R"({"ask_consent":true,"type":"settings"})";
  EXPECT_EQ(out, settings + "\n" +
                     R"({"ask_consent":true,"prompt":"Before we start, do you consent to this )"
                     R"(recording? It stays inside the practice and is not shared outside. It )"
                     R"(helps your doctor summarize the visit and draft notes. If that is okay, )"
                     R"(please say: I consent.","type":"consent_ready"})"
                     "\n" +
                     R"({"type":"consent_cancelled"})"
                     "\n" +
                     settings + "\n" + settings + "\n");

  // The recording on disk is byte for byte what was sent.
  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(dir_.Sub("data") + "/sessions")) {
    sessions.push_back(e.path());
  }
  ASSERT_EQ(sessions.size(), 1u);
  std::string id = sessions[0].filename();
  std::string path = sessions[0] / "audio.pcm";
  EXPECT_TRUE(ReadFile(path) == sent);
  EXPECT_FALSE(fs::exists(sessions[0] / "patient_consent.pcm"));

  auto device = server_->FindLine("msg=\"device connected\"");
  ASSERT_TRUE(device);
  std::string addr = ParseLogLine(*device)["device"];
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(
      server_->FindLine("level=INFO msg=\"recording started\" session=" + id + " device=" + addr));
  EXPECT_TRUE(
      server_->FindLine("level=INFO msg=\"recording stopped\" session=" + id + " bytes=1920000"));
  // The recording itself logs no warning or error. (The job runner picks the session up a
  // moment later and fails here for want of whisper-cli; that is not the device's concern.)
  for (const auto& line : server_->Lines()) {
    if (line.find("msg=\"recording stopped\"") != std::string::npos) break;
    EXPECT_EQ(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
  }

  EXPECT_EQ(Query(Db(), "SELECT device_id, ended_at IS NOT NULL FROM sessions"),
            (Rows{{addr, "1"}}));
  EXPECT_EQ(Query(Db(),
                  "SELECT session_id, path, format, byte_count, last_fsync_offset, "
                  "sha256, complete FROM audio_files"),
            (Rows{{id, path, "pcm_s16le_16k_mono", "1920000", "1920000", "NULL", "1"}}));
  // Finalized with one transcribe job queued; the runner may already have claimed it.
  EXPECT_EQ(Query(Db(), "SELECT session_id, kind FROM jobs"), (Rows{{id, "transcribe"}}));
  EXPECT_EQ(Query(Db(), "SELECT from_status, to_status FROM status_events ORDER BY id LIMIT 2"),
            (Rows{{"", "recording"}, {"recording", "finalizing"}}));
}

TEST_F(IngestE2E, ConnectionDroppedInsideAFrame) {
  Devsim({"-frame", "3200", "start", "tone=64000", "drop"});
  auto warn = server_->WaitForLine("msg=\"device read\"");
  ASSERT_TRUE(warn);
  auto fields = ParseLogLine(*warn);
  EXPECT_EQ(fields["level"], "WARN");
  EXPECT_EQ(fields["err"], "unexpected EOF");
  EXPECT_EQ(fields["device"].rfind("127.0.0.1:", 0), 0u);
  auto fin = server_->WaitForLine("msg=\"finalized on disconnect\"");
  ASSERT_TRUE(fin);
  EXPECT_EQ(ParseLogLine(*fin)["bytes"], "64000");
  EXPECT_EQ(Query(Db(), "SELECT byte_count, complete FROM audio_files"), (Rows{{"64000", "1"}}));
  EXPECT_EQ(Query(Db(), "SELECT kind FROM jobs"), (Rows{{"transcribe"}}));
  EXPECT_EQ(Query(Db(), "SELECT to_status FROM status_events ORDER BY id LIMIT 2"),
            (Rows{{"recording"}, {"finalizing"}}));
}

TEST_F(IngestE2E, ShutdownClosesAnOpenRecording) {
  // A device in the middle of a visit when the server is stopped.
  int fd = ConnectLoopback(ingestPort_);
  ASSERT_GE(fd, 0);
  std::string frames("\x02\x00\x00", 3);
  frames += std::string("\x01\x10\x27", 3) + std::string(10000, 'a');  // 10000 bytes of audio
  ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), ssize_t(frames.size()));
  ASSERT_TRUE(server_->WaitForLine("msg=\"recording started\""));
  // Stop only once the audio frame has reached the file, so the test does not race the
  // connection's thread.
  auto path = Query(Db(), "SELECT path FROM audio_files");
  ASSERT_EQ(path.size(), 1u);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while (fs::file_size(path[0][0], ec) < 10000u && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitExit(), 0);
  auto closed = server_->FindLine("msg=\"recording closed at shutdown\"");
  ASSERT_TRUE(closed) << server_->Stdout();
  EXPECT_EQ(ParseLogLine(*closed)["bytes"], "10000");
  EXPECT_TRUE(server_->FindLine("msg=\"tolvex stopped\""));
  // Left "recording" for start-up recovery; the file holds every byte.
  EXPECT_EQ(Query(Db(), "SELECT status FROM sessions"), (Rows{{"recording"}}));
  EXPECT_EQ(fs::file_size(path[0][0]), 10000u);
  ::close(fd);
}

TEST_F(IngestE2E, BusyIngestPortIsFatal) {
  auto second = Tolvex::Start(
      {"-data", dir_.Sub("data2"), "-sse", Loopback(FreePort()), "-ingest", Loopback(ingestPort_)});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WaitExit(), 1);
  auto line = second->FindLine("msg=\"ingest serve\"");
  ASSERT_TRUE(line) << second->Stdout();
  EXPECT_EQ(ParseLogLine(*line)["level"], "ERROR");
  EXPECT_NE(ParseLogLine(*line)["err"].find("already in use"), std::string::npos) << *line;
}

// A value of /proc/<pid>/status ("Threads", "VmRSS"), or -1.
long ProcStatus(int pid, const std::string& key) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size() + 2);
}

// Started with the soft descriptor limit at a common default of 1024, the server raises it to
// the hard limit, so that 1,100 idle connections meet the device port's connection limit (and
// its warning) instead of failing accepts, and a device still records.
TEST(IngestLimitE2E, DescriptorLimitIsRaisedSoTheConnectionLimitComesFirst) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is " << old.rlim_max;
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  int port = FreePort();
  auto server = Tolvex::Start(
      {"-data", dir.Sub("data"), "-sse", Loopback(FreePort()), "-ingest", Loopback(port)});
  // The server inherited the low limit; this process takes the highest for its connections.
  rlimit high = old;
  high.rlim_cur = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForLine("msg=\"ingest listening\"")) << server->Stdout();
  auto raised = server->FindLine("msg=\"descriptor limit raised\"");
  ASSERT_TRUE(raised) << server->Stdout();
  EXPECT_EQ(ParseLogLine(*raised)["level"], "INFO");
  EXPECT_EQ(ParseLogLine(*raised)["from"], "1024");
  EXPECT_EQ(ParseLogLine(*raised)["to"], std::to_string(old.rlim_max));

  std::vector<int> idle;
  for (int i = 0; i < 1100; i++) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The server starts a thread a connection: a sanitizer build on a busy two-core machine
  // needs a good part of a minute for 1,100 of them.
  auto warn =
      server->WaitForLine("msg=\"device connection limit reached\"", std::chrono::seconds(180));
  ASSERT_TRUE(warn);
  EXPECT_EQ(ParseLogLine(*warn)["level"], "WARN");
  EXPECT_EQ(ParseLogLine(*warn)["limit"], "1024");

  std::string pcm = dir.Sub("visit.pcm");
  std::string audio(96000, '\0');
  for (size_t i = 0; i < audio.size(); i++) audio[i] = char(i * 31 + i / 7);
  std::ofstream(pcm, std::ios::binary) << audio;
  std::string id = RecordVisit(*server, TOLVEX_DEVSIM, port, pcm);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server->WaitForLine("msg=\"recording stopped\" session=" + id));
  EXPECT_TRUE(ReadFile(dir.Sub("data") + "/sessions/" + id + "/audio.pcm") == audio);

  long threads = ProcStatus(server->pid(), "Threads");
  EXPECT_GT(threads, 1024);
  EXPECT_LT(threads, 1024 + 64);
  for (int fd : idle) ::close(fd);
  EXPECT_FALSE(server->FindLine("msg=accept")) << *server->FindLine("msg=accept");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
}

}  // namespace
}  // namespace tolvex::e2e
