// What a recording keeps when the power fails: the device port writes through a disk that
// drops every byte and directory entry that was not fsynced, on a clock the test moves.
#include "audio/testing.h"
#include "ingest/testing.h"

namespace tolvex::ingest::testing {
namespace {

using audio::testing::FakeClock;
using audio::testing::PowerCutDisk;
using base::testing::Eventually;

constexpr int64_t kEveryBytes = 65536;
constexpr int64_t kEveryMS = 1000;
constexpr int64_t kBytesPerMS = 32;  // 16 kHz, 16-bit, one channel

class PowerCutTest : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    // Start-up makes the sessions directory before the device port opens.
    fs::create_directories(opts_.SessionsDir);
    disk_ = std::make_shared<PowerCutDisk>();
    opts_.Files = disk_;
    opts_.Clock = clock_.Fn();
    opts_.FsyncBytes = kEveryBytes;
    opts_.FsyncMS = kEveryMS;
  }

  FakeClock clock_;
  std::shared_ptr<PowerCutDisk> disk_;
};

// A device that pauses after a frame gets its bytes synced when the time threshold falls due,
// without a further frame; also when it pauses in the middle of the next frame.
TEST_F(PowerCutTest, PausedDeviceGetsItsBytesSyncedWithinTheInterval) {
  struct Case {
    const char* name;
    std::string tail;  // sent after the audio frame was handled, before the pause
  };
  const std::string next = Frame(FrameAudio, Audio(1000, 9));
  const Case cases[] = {
      {"pause between frames", ""},
      {"pause inside a frame", next.substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start();
    Client dev(port_);
    dev.Send(Frame(FrameStart));
    dev.Sync();
    std::string path = OnlySessionDir() + "/audio.pcm";
    ASSERT_EQ(disk_->Durable(path), 0);

    // 990 ms after the file was opened (its last fsync), one frame arrives; then the device
    // is silent.
    clock_.Advance(990ms);
    std::string audio = Audio(3200, 1);
    dev.Send(Frame(FrameAudio, audio));
    dev.Sync();
    dev.Send(c.tail);
    EXPECT_EQ(disk_->Durable(path), 0);  // not due yet

    clock_.Advance(10ms);  // now due
    EXPECT_TRUE(Eventually([&] { return disk_->Durable(path) == int64_t(audio.size()); }))
        << "durable " << disk_->Durable(path);

    // The frame completes and the recording ends as usual.
    dev.Send(next.substr(c.tail.size()) + Frame(FrameStop));
    dev.Sync();
    EXPECT_EQ(ReadFile(path), audio + Audio(1000, 9));
    EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
    EXPECT_TRUE(LinesWith({"level=WARN"}).empty());
    Stop();
  }
}

// The power fails during a recording. The disk keeps what the fsync policy made durable, which
// is all but the audio of less than the last interval, and start-up recovery finalizes the
// session with the byte count that the disk really holds.
TEST_F(PowerCutTest, RecordingCutByAPowerFailureIsRecoveredWithTheBytesOnDisk) {
  Start();
  Client dev(port_);
  dev.Send(Frame(FrameStart));
  dev.Sync();
  std::string path = OnlySessionDir() + "/audio.pcm";
  std::string id = fs::path(path).parent_path().filename();

  // 1.5 s of audio in real time: a frame of 100 ms every 100 ms.
  std::string sent;
  for (uint32_t i = 0; i < 15; i++) {
    clock_.Advance(100ms);
    std::string chunk = Audio(3200, i);
    dev.Send(Frame(FrameAudio, chunk));
    dev.Sync();
    sent += chunk;
  }
  int64_t durable = disk_->Durable(path);
  int64_t lost = int64_t(sent.size()) - durable;
  EXPECT_GT(lost, 0);  // the cut comes between two fsyncs
  EXPECT_LT(lost, kEveryBytes);
  EXPECT_LE(lost, kEveryMS * kBytesPerMS);

  disk_->PowerCut();
  Stop();  // what is left of the process ends; the final fsync fails
  WaitLog({"level=ERROR msg=\"wal close\" session=" + id, "Input/output error"});
  EXPECT_EQ(Query(db_,
                  "SELECT status, byte_count FROM audio_files a JOIN sessions s ON "
                  "s.id = a.session_id"),
            (std::vector<std::vector<std::string>>{{"recording", "0"}}));
  EXPECT_EQ(ReadFile(path), sent.substr(0, size_t(durable)));

  // The next start-up.
  ASSERT_TRUE(st_->Recover(base::Context::Background()));
  std::string onDisk = std::to_string(fs::file_size(path));
  EXPECT_EQ(onDisk, std::to_string(durable));
  EXPECT_EQ(Query(db_,
                  "SELECT s.status, a.byte_count, a.last_fsync_offset, a.complete FROM "
                  "audio_files a JOIN sessions s ON s.id = a.session_id"),
            (std::vector<std::vector<std::string>>{{"finalizing", onDisk, onDisk, "1"}}));
  EXPECT_EQ(Query(db_, "SELECT kind, status FROM jobs"),
            (std::vector<std::vector<std::string>>{{"transcribe", "queued"}}));
}

// Recovery counts what is on disk whatever became of the file: a recording that lost its file
// entirely gets 0 bytes, one whose file holds audio gets its size.
TEST_F(PowerCutTest, RecoveryCountsTheFileOnDisk) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> after;  // done to the file after the cut
    std::string bytes;
  };
  const Case cases[] = {
      {"file kept", [](const std::string&) {}, "6400"},
      {"file missing", [](const std::string& path) { fs::remove(path); }, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    opts_.FsyncBytes = 1;  // every frame is synced
    Start();
    Client dev(port_);
    dev.Send(Frame(FrameStart) + Frame(FrameAudio, Audio(6400)));
    dev.Sync();
    std::string path = OnlySessionDir() + "/audio.pcm";
    disk_->PowerCut();
    Stop();
    c.after(path);
    ASSERT_TRUE(st_->Recover(base::Context::Background()));
    EXPECT_EQ(Query(db_, "SELECT byte_count FROM audio_files")[0][0], c.bytes);
  }
}

// The consent sample is written through the same disk: once it is reported saved, a power
// failure keeps all of it.
TEST_F(PowerCutTest, SavedConsentSampleSurvivesAPowerFailure) {
  std::string d = opts_.SessionsDir + "/s";
  ASSERT_TRUE(disk_->MkdirAll(d, 0750));
  ASSERT_TRUE(disk_->SyncDir(opts_.SessionsDir));
  std::string pcm = Audio(32000);
  H().savePatientConsentSample(d,
                               std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()));
  WaitLog({"msg=\"patient consent sample saved\""});
  disk_->PowerCut();
  EXPECT_EQ(ReadFile(d + "/patient_consent.pcm"), pcm);
}

}  // namespace
}  // namespace tolvex::ingest::testing
