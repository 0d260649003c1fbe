/*
 * Drives the device-port handler end to end through IngestFixture: tests connect Client devices
 * over loopback TCP, or hand it one end of a socket pair, and send framed control, audio, start
 * and stop frames. They then check the replies, the hook calls gathered by Calls(), log lines,
 * session directories and the sessions, audio_files and jobs rows. Table tests call TearDown and
 * SetUp inside their loop so each case gets a fresh fixture. A settings_get reply serves as a
 * barrier for everything sent before it on the same connection. Failures are forced by closing the
 * store, putting a file where the sessions directory goes, or lowering RLIMIT_FSIZE or
 * RLIMIT_NOFILE.
 */
#include "ingest/listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "ingest/testing.h"

namespace tolvex::ingest::testing {
namespace {

// Exact reply to settings_get when AskConsent returns true; replies are compared as whole strings,
// so key order and spacing matter.
constexpr std::string_view kSettingsOn = R"({"ask_consent":true,"type":"settings"})";
constexpr std::string_view kSettingsOff = R"({"ask_consent":false,"type":"settings"})";

// Splices consentPrompt into the expected consent_ready reply as it stands, with no JSON escaping
// added.
std::string ConsentReady() {
  return std::string(R"({"ask_consent":true,"prompt":")") + std::string(consentPrompt) +
         R"(","type":"consent_ready"})";
}

// One case of the frame table: the frames a device sends, then what must have come of them.
// Every case ends with a settings_get whose reply proves that all frames before were handled.
struct FrameCase {
  // Handed to SCOPED_TRACE so a failed expectation names its case.
  const char* name;
  // Encoded frames, all sent before any reply is read.
  std::vector<std::string> frames;
  std::vector<std::string> replies = {};  // exact payloads, in order, before the last settings
  std::vector<std::string> logs = {};     // each must be found in some log line
  std::vector<std::string> calls = {};    // hook calls, in order
  // What the AskConsent hook returns for this case; it also picks which settings reply must end
  // the case.
  bool askConsent = true;
};

// Empty subclass that only gives the table tests their own suite name.
class FrameTable : public IngestFixture {};

TEST_F(FrameTable, FramesAgainstTheHandler) {
  // 5000 unclosed brackets make one of the bad control payloads; like the trailing-data payload,
  // it has no log line of its own in the table and is covered by the lack of any reply, call or
  // error.
  std::string deep(5000, '[');
  // 1000 bytes of audio, used inside a consent attempt and where no attempt or recording is open.
  const std::string audio = Audio(1000);
  // Empty replies, logs or calls mean nothing of that kind may come of the frames; calls are
  // compared whole, so an empty list means no hook fired. In the consent cases, "consent
  // listening" follows the attempt's audio and sits between asking and idle.
  const std::vector<FrameCase> cases = {
      {"settings_get",
       {Frame(FrameControl, R"({"type":"settings_get"})")},
       {std::string(kSettingsOn)}},
      {"settings_get with the prompt off",
       {Frame(FrameControl, R"({"type":"settings_get","extra":[1,2]})")},
       {std::string(kSettingsOff)},
       {},
       {},
       false},
      {"consent_begin",
       {Frame(FrameControl, R"({"type":"consent_begin"})")},
       {ConsentReady()},
       {},
       {"consent asking"}},
      {"consent_begin with the prompt off",
       {Frame(FrameControl, R"({"type":"consent_begin"})")},
       {R"({"ask_consent":false,"type":"consent_skipped"})"},
       {},
       {},
       false},
      {"consent_cancel without an attempt",
       {Frame(FrameControl, R"({"type":"consent_cancel"})")},
       {R"({"type":"consent_cancelled"})"},
       {},
       {"consent idle"}},
      {"consent_begin then consent_cancel",
       {Frame(FrameControl, R"({"type":"consent_begin"})"), Frame(FrameAudio, audio),
        Frame(FrameAudio, ""), Frame(FrameControl, R"({"type":"consent_cancel"})")},
       {ConsentReady(), R"({"type":"consent_cancelled"})"},
       {},
       {"consent asking", "consent listening", "consent idle"}},
      {"a second consent_begin replaces the attempt",
       {Frame(FrameControl, R"({"type":"consent_begin"})"),
        Frame(FrameControl, R"({"type":"consent_begin"})")},
       {ConsentReady(), ConsentReady()},
       {},
       {"consent asking", "consent asking"}},
      {"menu command goes to OnControl",
       {Frame(FrameControl, R"({"type":"menu_next"})")},
       {std::string(kSettingsOn)},
       {},
       {R"(control {"type":"menu_next"})"}},
      {"empty object and null go to OnControl",
       {Frame(FrameControl, "{}"), Frame(FrameControl, " null ")},
       {std::string(kSettingsOn), std::string(kSettingsOn)},
       {},
       {"control {}", "control  null "}},
      {"type differing in case is not recognised",
       {Frame(FrameControl, R"({"type":"Settings_get"})")},
       {std::string(kSettingsOn)},
       {},
       {R"(control {"type":"Settings_get"})"}},
      {"type null or missing goes to OnControl",
       {Frame(FrameControl, R"({"type":null})"), Frame(FrameControl, R"({"kind":"x"})")},
       {std::string(kSettingsOn), std::string(kSettingsOn)},
       {},
       {R"(control {"type":null})", R"(control {"kind":"x"})"}},
      {"bad control payloads are logged and skipped",
       {Frame(FrameControl, ""), Frame(FrameControl, "[1]"), Frame(FrameControl, "{"),
        Frame(FrameControl, R"({"type":5})"), Frame(FrameControl, "\"settings_get\""),
        Frame(FrameControl, "{\"type\":\"settings_get\xff\"}"), Frame(FrameControl, deep),
        Frame(FrameControl, R"({"type":"settings_get"} {})")},
       {},
       {"level=WARN msg=\"bad control\" device=127.0.0.1:", "payload=\"\" err=", "payload=[1] err=",
        "payload={ err=", "payload=\"{\\\"type\\\":5}\" err=",
        "payload=\"{\\\"type\\\":\\\"settings_get\uFFFD\\\"}\" err="}},
      {"unknown frame types are logged and skipped",
       {Frame(0x00, "x"), Frame(0x04), Frame(0x11, "payload"), Frame(0xff, std::string(300, 'z'))},
       {},
       {"level=WARN msg=\"unknown frame\" type=0", "msg=\"unknown frame\" type=4",
        "msg=\"unknown frame\" type=17", "msg=\"unknown frame\" type=255"}},
      {"stop without a recording and audio without an attempt are ignored",
       {Frame(FrameStop), Frame(FrameAudio, audio), Frame(FrameStop)},
       {},
       {},
       {}},
  };
  // Each pass reuses the fixture: its own SetUp ran once before the loop and its TearDown runs
  // once after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tears down the previous case first so every case starts with a fresh directory, database,
    // log and call record.
    TearDown();
    SetUp();
    bool ask = c.askConsent;
    // Captures ask by value so the hook holds no reference into the loop.
    hooks_.AskConsent = [ask] { return ask; };
    Start();
    {
      // The device lives in this block so its connection is closed before Stop.
      Client dev(port_);
      // ASSERT ends the whole test, not just this case, if a send fails.
      for (const auto& f : c.frames) ASSERT_TRUE(dev.Send(f));
      // Replies are read in order; any extra reply the case did not list would be read in place of
      // the settings reply below and fail there.
      for (const auto& want : c.replies) EXPECT_EQ(dev.Reply(), want);
      // Every case ends with this barrier: its reply can only come after all frames above were
      // handled.
      dev.Control(R"({"type":"settings_get"})");
      EXPECT_EQ(dev.Reply(), ask ? kSettingsOn : kSettingsOff);
      for (const auto& want : c.logs) {
        // LinesWith matches substrings, so each entry need only be part of some log line.
        EXPECT_FALSE(LinesWith({want}).empty()) << "no log line with " << want;
      }
      EXPECT_EQ(Calls(), c.calls);
      // Nothing here records anything, and nothing but the listed warnings is logged.
      EXPECT_FALSE(fs::exists(opts_.SessionsDir) && !fs::is_empty(opts_.SessionsDir));
      EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
      // Cases that list no logs may log no warning at all; the others are only checked for their
      // listed lines.
      if (c.logs.empty()) {
        EXPECT_TRUE(LinesWith({"level=WARN"}).empty());
      }
    }
    Stop();
  }
}

// OnControl changes the value AskConsent reads, showing that replies read the setting when they
// are built, not once at connection time.
TEST_F(FrameTable, MenuChangeOfThePromptReachesTheReply) {
  bool on = true;
  hooks_.AskConsent = [&on] { return on; };
  // Toggles the prompt setting on any payload that holds menu_select.
  hooks_.OnControl = [&on](const std::string&, std::string payload) {
    if (payload.find("menu_select") != std::string::npos) on = !on;
  };
  Start();
  Client dev(port_);
  dev.Control(R"({"type":"menu_select"})");
  EXPECT_EQ(dev.Reply(), kSettingsOff);  // read after the hook returned
  // consent_begin also asks AskConsent as it is handled, so after the toggle it is skipped.
  dev.Control(R"({"type":"consent_begin"})");
  EXPECT_EQ(dev.Reply(), R"({"ask_consent":false,"type":"consent_skipped"})");
  Stop();
}

TEST_F(IngestFixture, RecordingLifecycle) {
  // Checks that the recording file exists by the time the Live.Start hook is called.
  hooks_.Live.Start = [&](const base::Context&, const std::string& id, const std::string& path) {
    Record("live start");
    EXPECT_TRUE(fs::exists(path));
  };
  hooks_.Live.Stop = [&](const std::string& id) { Record("live stop"); };
  Start();
  Client dev(port_);
  // Different lengths and seeds, so the file's content shows each chunk was written once and in
  // order.
  std::string a = Audio(48000, 1), b = Audio(65535, 2), c = Audio(777, 3);
  // All frames go in one write, so the handler must split them itself. The start payload is
  // ignored, an empty audio frame adds nothing, and the second stop finds no recording.
  dev.Send(Frame(FrameStart, "ignored payload") + Frame(FrameAudio, a) + Frame(FrameAudio, "") +
           Frame(FrameStart) +  // ignored: the audio after it goes on into the same file
           Frame(FrameAudio, b) + Frame(FrameControl, R"({"type":"consent_begin"})") +
           Frame(FrameAudio, c) + Frame(FrameStop) + Frame(FrameStop));
  EXPECT_EQ(dev.Reply(), ConsentReady());  // during a recording the audio still goes to the file
  dev.Sync();

  // OnlySessionDir expects exactly one session directory; its name is the session id.
  std::string dir = OnlySessionDir();
  std::string id = fs::path(dir).filename();
  std::string path = dir + "/audio.pcm";
  // c was sent after consent_begin, yet it still lands in the recording file.
  EXPECT_EQ(ReadFile(path), a + b + c);
  // No consent sample, because the attempt begun during the recording was never granted.
  EXPECT_FALSE(fs::exists(dir + "/patient_consent.pcm"));
  // owner_all with group read and exec is mode 0750; others get nothing.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // 48000 + 65535 + 777 = 114312, the byte count expected in the log and the database.
  const std::string bytes = std::to_string(a.size() + b.size() + c.size());

  // One live start and one recording 1 despite two start frames; the consent attempt shows only as
  // asking, since its audio went to the file.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"live start", "recording 1", "consent asking",
                                               "live stop", "recording -1"}));
  // Exactly one start line, so the second start frame did not log a second recording.
  EXPECT_EQ(LinesWith({"msg=\"recording started\""}).size(), 1u);
  WaitLog({"level=INFO msg=\"recording started\" session=" + id + " device=" + dev.Addr()});
  WaitLog({"level=INFO msg=\"recording stopped\" session=" + id + " bytes=" + bytes});
  EXPECT_TRUE(LinesWith({"level=WARN"}).empty());
  EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());

  // A stopped session is left in finalizing, with the device's address as its device_id.
  EXPECT_EQ(Query(db_, "SELECT id, device_id, status FROM sessions"),
            (std::vector<std::vector<std::string>>{{id, dev.Addr(), "finalizing"}}));
  // last_fsync_offset equal to byte_count means the stop made every byte durable before marking
  // the file complete.
  EXPECT_EQ(Query(db_, "SELECT path, byte_count, last_fsync_offset, complete FROM audio_files"),
            (std::vector<std::vector<std::string>>{{path, bytes, bytes, "1"}}));
  EXPECT_EQ(Query(db_, "SELECT kind, status FROM jobs"),
            (std::vector<std::vector<std::string>>{{"transcribe", "queued"}}));

  // The connection stays open for the next visit.
  dev.Send(Frame(FrameStart) + Frame(FrameAudio, a) + Frame(FrameStop));
  dev.Sync();
  // A second start, audio and stop on the same connection makes a second finalizing session.
  EXPECT_EQ(Query(db_, "SELECT COUNT(*) FROM sessions WHERE status='finalizing'")[0][0], "2");
  Stop();
}

TEST_F(IngestFixture, StartFrameEndsAConsentAttempt) {
  Start();
  Client dev(port_);
  dev.Control(R"({"type":"consent_begin"})");
  EXPECT_EQ(dev.Reply(), ConsentReady());
  // The 100 bytes arrive while the attempt listens; the start frame then ends the attempt, and
  // only "abc" is recorded.
  dev.Send(Frame(FrameAudio, Audio(100)) + Frame(FrameStart) + Frame(FrameAudio, "abc"));
  dev.Sync();
  std::string dir = OnlySessionDir();
  EXPECT_FALSE(fs::exists(dir + "/patient_consent.pcm"));  // never granted
  // The attempt's audio does not leak into the recording that follows.
  EXPECT_EQ(ReadFile(dir + "/audio.pcm"), "abc");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"consent asking", "consent listening",
                                               "consent idle", "recording 1"}));
  dev.Close();
  // Closing without a stop frame finalizes the recording with the 3 bytes it holds.
  WaitLog({"msg=\"finalized on disconnect\"", "bytes=3"});
  // The attempt was closed by the start frame: the end of the connection reports nothing more.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"consent asking", "consent listening",
                                               "consent idle", "recording 1", "recording -1"}));
}

TEST_F(IngestFixture, EndOfConnectionWithAnOpenAttemptReportsIdle) {
  Start();
  {
    // The device closes at the end of the block while its consent attempt is still open.
    Client dev(port_);
    dev.Control(R"({"type":"consent_begin"})");
    dev.Reply();
  }
  WaitLog({"msg=\"device connected\""});
  // The idle call comes from the handler's side after the close, so this polls for up to 1000 × 5
  // ms = 5 s.
  for (int i = 0; i < 1000 && Calls().size() < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"consent asking", "consent idle"}));
  EXPECT_TRUE(LinesWith({"msg=\"device read\""}).empty());  // a close between frames is quiet
}

TEST_F(IngestFixture, DisconnectFinalizesWithTheBytesWritten) {
  struct Case {
    const char* name;
    std::string tail;  // sent after the recorded audio, before the connection ends
    // Whether exactly one "device read" warning with "unexpected EOF" must be logged.
    bool readWarning;
  };
  const std::string audio = Audio(100000);
  const Case cases[] = {
      {"closed between frames", "", false},
      {"dropped inside a header", std::string("\x01\x40", 2), true},
      {"dropped inside a payload", Frame(FrameAudio, Audio(1000)).substr(0, 500), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start();
    std::string device;
    {
      Client dev(port_);
      device = dev.Addr();
      dev.Send(Frame(FrameStart));
      // 100000 bytes in 3200-byte frames: 31 full frames and a last one of 800.
      for (size_t off = 0; off < audio.size(); off += 3200) {
        dev.Send(Frame(FrameAudio, audio.substr(off, 3200)));
      }
      dev.Send(c.tail);
    }
    // bytes=100000 in every case: a frame cut short adds nothing, so only complete frames reach
    // the file.
    std::string line = WaitLog({"level=INFO msg=\"finalized on disconnect\"", "bytes=100000"});
    std::string dir = OnlySessionDir();
    EXPECT_EQ(ReadFile(dir + "/audio.pcm"), audio);
    EXPECT_EQ(Query(db_,
                    "SELECT s.status, a.byte_count, a.complete FROM sessions s JOIN "
                    "audio_files a ON a.session_id = s.id"),
              (std::vector<std::vector<std::string>>{{"finalizing", "100000", "1"}}));
    EXPECT_EQ(Query(db_, "SELECT kind, status FROM jobs"),
              (std::vector<std::vector<std::string>>{{"transcribe", "queued"}}));
    auto warn = LinesWith({"level=WARN msg=\"device read\""});
    if (c.readWarning) {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_NE(warn[0].find("device=" + device + " err=\"unexpected EOF\""), std::string::npos)
          << warn[0];
    } else {
      EXPECT_TRUE(warn.empty());
    }
    // No live or consent calls: only the recording count rises and falls.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"recording 1", "recording -1"}));
    Stop();
  }
}

TEST_F(IngestFixture, SessionStartFailures) {
  // The sessions directory cannot be made: a file stands in its way.
  { std::ofstream(opts_.SessionsDir) << "x"; }
  Start();
  {
    Client dev(port_);
    dev.Send(Frame(FrameStart));
    // The handler drops the connection when the session cannot be started.
    EXPECT_TRUE(dev.ServerClosed());
  }
  // "Not a directory": the session directory would go under a path that is a regular file.
  WaitLog({"level=ERROR msg=\"mkdir session\" err=", "Not a directory"});
  // A failed mkdir creates no session row.
  EXPECT_TRUE(Query(db_, "SELECT id FROM sessions").empty());
  Stop();

  // The session row cannot be created: the directory and an empty recording file stay.
  TearDown();
  SetUp();
  // With the store closed, the directory and file can be made, but writing the session row fails.
  ASSERT_TRUE(st_->Close());
  Start();
  {
    Client dev(port_);
    dev.Send(Frame(FrameStart) + Frame(FrameAudio, "lost"));
    EXPECT_TRUE(dev.ServerClosed());
  }
  WaitLog({"level=ERROR msg=\"create session\" err="});
  std::string dir = OnlySessionDir();
  EXPECT_TRUE(fs::exists(dir + "/audio.pcm"));
  // Size 0: the "lost" audio after the failed start is never written.
  EXPECT_EQ(fs::file_size(dir + "/audio.pcm"), 0u);
  // No recording count change is reported for a session that was never created.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(IngestFixture, FinalizeFailureAtStopIsLoggedAndTheConnectionGoesOn) {
  Start();
  Client dev(port_);
  dev.Send(Frame(FrameStart) + Frame(FrameAudio, "abcd"));
  dev.Sync();
  // Closing the store only after the recording has started makes the finalize step at the stop
  // fail.
  ASSERT_TRUE(st_->Close());
  dev.Send(Frame(FrameStop));
  dev.Sync();
  std::string id = fs::path(OnlySessionDir()).filename();
  // msg=finalize is unquoted: in these logs, single-word values stand bare, while values with
  // spaces are quoted.
  WaitLog({"level=ERROR msg=finalize session=" + id + " err="});
  // The recording still reports its end to OnRecording even though finalize failed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"recording 1", "recording -1"}));
  // No "recording stopped" line is logged when finalize fails.
  EXPECT_TRUE(LinesWith({"msg=\"recording stopped\""}).empty());
}

TEST_F(IngestFixture, RecordingWriteFailureEndsTheConnectionAndFinalizes) {
  // Files may not grow past 4096 bytes until the recording has ended, before the session is
  // finalized (so the database can grow again).
  struct rlimit old;
  // Keeps the old limit for the hook and for the restore after the test.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  hooks_.OnRecording = [&](int delta) {
    // Restores the limit as soon as the recording count falls, before finalize needs to grow the
    // database.
    if (delta < 0) setrlimit(RLIMIT_FSIZE, &old);
  };
  Start();
  Client dev(port_);
  // The first 1000 bytes are written while the file limit is still the old one.
  dev.Send(Frame(FrameStart) + Frame(FrameAudio, Audio(1000)));
  dev.Sync();
  struct rlimit lim = old;
  lim.rlim_cur = 4096;
  // Lowering only the soft limit keeps the hard limit, so the hook can raise it again.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  dev.Send(Frame(FrameAudio, Audio(8000)));  // stores 3096 bytes, then fails
  std::string err = WaitLog({"level=ERROR msg=\"wal write\""});
  // "File too large" is the EFBIG message from the failed write.
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  // 4096 = the 1000 bytes already written + 3096 from the short write, counted before the
  // connection closed.
  WaitLog({"msg=\"finalized on disconnect\"", "bytes=4096"});
  EXPECT_TRUE(dev.ServerClosed());
  EXPECT_EQ(Query(db_, "SELECT byte_count FROM audio_files")[0][0], "4096");
  Stop();
  // Restores the SIGXFSZ handler only after the server has stopped.
  signal(SIGXFSZ, oldHandler);
}

// Shutdown closes an open recording with a final fsync and leaves its session "recording" for
// start-up recovery; the connection and any open attempt end with it.
TEST_F(IngestFixture, ShutdownClosesOpenRecordings) {
  Start();
  // One device records, one holds an open consent attempt and one is idle.
  Client rec(port_), asking(port_), idle(port_);
  rec.Send(Frame(FrameStart) + Frame(FrameAudio, Audio(5000)));
  rec.Sync();
  asking.Control(R"({"type":"consent_begin"})");
  asking.Reply();
  idle.Sync();
  // Stop while all three connections are still open.
  Stop();
  // Closing the open connections at shutdown still makes Serve succeed.
  EXPECT_TRUE(serveResult_);
  std::string id = fs::path(OnlySessionDir()).filename();
  WaitLog({"level=INFO msg=\"recording closed at shutdown\" session=" + id + " bytes=5000"});
  EXPECT_EQ(fs::file_size(OnlySessionDir() + "/audio.pcm"), 5000u);
  // The session stays "recording" and is not finalized; that is left to recovery at start-up.
  EXPECT_EQ(Query(db_, "SELECT status FROM sessions")[0][0], "recording");
  EXPECT_TRUE(rec.ServerClosed());
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(LinesWith({"msg=\"device read\""}).empty());
  EXPECT_TRUE(LinesWith({"msg=\"finalized on disconnect\""}).empty());
  // No recording -1 at shutdown, but the open attempt still reports idle.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"recording 1", "consent asking", "consent idle"}));
  // The listening socket is closed as well.
  EXPECT_FALSE(CanConnect(port_));
}

// A connection handed over as one end of a local socket pair, where the TCP options do not
// apply, is served as an accepted one: one that the device closes after its frames gets its
// reply, has its recording finalized and is closed by the handler; one still open when the
// handler is destroyed ends as at shutdown.
TEST_F(IngestFixture, ServesAHandedOverLocalConnection) {
  int closing[2], open[2];
  // Two pairs: one device will close its side after sending, the other stays open until the
  // handler goes.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, closing), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, open), 0);
  // The handler gets the server ends; the test keeps index 0 as each device.
  H().ServeConnection(ctx_, closing[1]);
  H().ServeConnection(ctx_, open[1]);
  auto send = [](int fd, const std::string& frames) {
    return ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) == ssize_t(frames.size());
  };
  // Yields the error message when no frame can be read, so a failed check shows why.
  auto reply = [](Reader& r) {
    auto f = r.Read(10000);
    return f ? std::string(f->payload.begin(), f->payload.end()) : f.error().message();
  };
  // True only when the read fails with end of stream, meaning the handler closed its end.
  auto closedByHandler = [](Reader& r) {
    auto f = r.Read(10000);
    return !f && IsEOF(f.error());
  };
  const std::string settings = Frame(FrameControl, R"({"type":"settings_get"})");

  Reader closingDev(closing[0]), openDev(open[0]);
  // Each device sends start, audio and a settings_get, so the reply proves the audio was handled.
  ASSERT_TRUE(send(closing[0], Frame(FrameStart) + Frame(FrameAudio, Audio(3000)) + settings));
  ASSERT_TRUE(send(open[0], Frame(FrameStart) + Frame(FrameAudio, Audio(5000)) + settings));
  // A write-only shutdown lets the handler see end of stream while the device can still read the
  // reply.
  ASSERT_EQ(::shutdown(closing[0], SHUT_WR), 0);
  EXPECT_EQ(reply(closingDev), kSettingsOn);
  EXPECT_TRUE(closedByHandler(closingDev));
  WaitLog({"level=INFO msg=\"finalized on disconnect\"", "bytes=3000"});
  EXPECT_EQ(reply(openDev), kSettingsOn);

  // Destroying the handler closes the open connection as a shutdown would.
  h_.reset();
  WaitLog({"level=INFO msg=\"recording closed at shutdown\"", "bytes=5000"});
  EXPECT_TRUE(closedByHandler(openDev));
  // ORDER BY status puts "finalizing" before "recording" alphabetically: the closed pair finalized
  // and the open pair did not.
  EXPECT_EQ(Query(db_, "SELECT status FROM sessions ORDER BY status"),
            (std::vector<std::vector<std::string>>{{"finalizing"}, {"recording"}}));
  EXPECT_TRUE(LinesWith({"level=WARN"}).empty());
  EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
  ::close(closing[0]);
  ::close(open[0]);
}

TEST_F(IngestFixture, ServeReportsListenErrors) {
  // Binds port 0 to get a free port and keeps it taken, so Serve cannot bind it.
  auto taken = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string addr = "127.0.0.1:" + std::to_string(taken->port());
  auto r = H().Serve(ctx_, addr);
  ASSERT_FALSE(r);
  // The error text holds the address, the failing step and the system message.
  EXPECT_EQ(r.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  // An address with no port, or a port that is not a number, also fails.
  EXPECT_FALSE(H().Serve(ctx_, "no-port"));
  EXPECT_FALSE(H().Serve(ctx_, "127.0.0.1:notaport"));
  // Listen errors are returned to the caller, not logged.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(IngestFixture, IPv6DeviceAddressIsBracketed) {
  auto l = Listener::Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
  uint16_t port = l->port();
  // Serves on a thread with a listener already bound, so the test knows its port before
  // connecting.
  serving_ = std::thread(
      [this, &h = H(), l = std::move(*l)]() mutable { (void)h.Serve(ctx_, std::move(l)); });
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in6 mine{};
  socklen_t len = sizeof mine;
  // The client's own port, which makes up the device address the handler logs.
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  std::string frames = Frame(FrameStart) + Frame(FrameAudio, "ab") + Frame(FrameStop);
  ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), ssize_t(frames.size()));
  // IPv6 addresses are bracketed before the port, as in the log and in device_id.
  std::string device = "[::1]:" + std::to_string(ntohs(mine.sin6_port));
  WaitLog({"msg=\"recording started\"", "device=" + device});
  WaitLog({"msg=\"recording stopped\"", "bytes=2"});
  EXPECT_EQ(Query(db_, "SELECT device_id FROM sessions")[0][0], device);
  ::close(fd);
  Stop();
}

// The server's side of the connection, found among this process's descriptors.
int ServerSocketFor(const Client& c, uint16_t port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // The client's local port, which the server side sees as its peer's port.
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  DIR* d = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    // Skips descriptors that are not sockets and sockets with no peer, such as the listening one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    // A match is a socket on the listening port whose peer port is the client's; both ports are
    // compared in network byte order.
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        peer.sin_port == mine.sin_port) {
      found = fd;
    }
  }
  closedir(d);
  return found;
}

TEST_F(IngestFixture, DeviceSocketsHaveKeepAliveAndASendTimeout) {
  Start();
  Client dev(port_);
  // Ensures the connection has been accepted before the server's socket is looked for.
  dev.Sync();
  int fd = ServerSocketFor(dev, port_);
  ASSERT_GE(fd, 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  // TCP_KEEPIDLE and TCP_KEEPINTVL are in seconds: 15 s idle before probing, then 15 s between
  // probes.
  EXPECT_EQ(v, 15);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 15);
  timeval tv{};
  len = sizeof tv;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  // Only checks that a send timeout is set, not its length.
  EXPECT_GT(tv.tv_sec, 0);
}

TEST_F(IngestFixture, FailingAcceptBacksOff) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs descriptors of its own to inspect memory; without any left it
  // reports errors that are not there.
  GTEST_SKIP() << "needs a process without free descriptors";
#endif
  Start();
  // A first connection that is served shows that the accept loop is running.
  Client warm(port_);
  warm.Sync();
  // A connection is waiting, but no descriptor is left to accept it with.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit lim = old;
  // open returns the lowest free descriptor; closing it leaves every descriptor below it in use.
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowestFree);
  // A limit equal to that number forbids any new descriptor: if 12 is the lowest free, 0 to 11 are
  // in use and the limit is 12.
  lim.rlim_cur = rlim_t(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection into the backlog, but accept then fails with EMFILE.
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  WaitLog({"level=ERROR msg=accept err=", "Too many open files"});
  std::this_thread::sleep_for(300ms);
  size_t failures = LinesWith({"msg=accept"}).size();
  // Restores the limit before the checks, so a failing check does not leave the process without
  // descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // Spinning would log thousands of lines in 300 ms; backing off from 5 ms logs a handful.
  EXPECT_LE(failures, 12u);
  // Once descriptors are free again the waiting device is served.
  Client next(port_);
  // The connection left in the backlog is also accepted once accept can succeed again.
  next.Sync();
  ::close(s);
  Stop();
}

TEST_F(IngestFixture, SavePatientConsentSample) {
  std::string d = dir_ + "/s";
  fs::create_directory(d);
  // An empty sample writes no file and logs nothing.
  H().savePatientConsentSample(d, {});
  EXPECT_FALSE(fs::exists(d + "/patient_consent.pcm"));
  EXPECT_TRUE(Lines().empty());

  std::string pcm = Audio(32000);
  // With umask 022 the file's mode of 0640 comes from the mode the code asks for, not from the
  // mask.
  mode_t oldMask = umask(022);
  H().savePatientConsentSample(d,
                               std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()));
  umask(oldMask);
  EXPECT_EQ(ReadFile(d + "/patient_consent.pcm"), pcm);
  EXPECT_EQ(fs::status(d + "/patient_consent.pcm").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  WaitLog({"level=INFO msg=\"patient consent sample saved\" path=" + d +
           "/patient_consent.pcm bytes=32000"});

  // A missing directory is a warning, not an error, and no file is made.
  H().savePatientConsentSample(dir_ + "/missing",
                               std::span(reinterpret_cast<const uint8_t*>("x"), 1));
  WaitLog({"level=WARN msg=\"save patient consent sample\" path=" + dir_ +
           "/missing/patient_consent.pcm err="});
}

}  // namespace
}  // namespace tolvex::ingest::testing
