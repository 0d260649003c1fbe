// Random and truncated frames from many connections at once must not disturb a connection that
// records, nor the server.
#include <random>

#include "ingest/testing.h"

namespace tolvex::ingest::testing {
namespace {

// Draws once per byte; a fixed seed always yields the same bytes.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = char(rng());
  return s;
}

std::string NoiseFrame(std::mt19937& rng) {
  // Valid commands mixed with malformed or truncated JSON, wrong types for the type field, very
  // deep or unbalanced brackets, and stray bytes around a valid command.
  static const std::vector<std::string> controls = {
      "",
      "null",
      "{}",
      "[]",
      "[1]",
      "\"settings_get\"",
      "{\"type\":",
      R"({"type":"settings_get"})",
      R"({"type":"consent_begin"})",
      R"({"type":"consent_cancel"})",
      R"({"type":"menu_next"})",
      R"({"type":17})",
      R"({"type":{"type":"settings_get"}})",
      "{\"type\":\"\xc3\x28\"}",
      "{\"type\":\"consent_begin\"}\xff",
      std::string(100000, '['),
      std::string(3000, '{'),
      R"({"type":"settings_get","nested":)" + std::string(600, '[') + std::string(600, ']') + "}",
  };
  // Nine outcomes; the control table is twice as likely because cases 4 and 5 both pick from it.
  switch (rng() % 9) {
    case 0:
      return Frame(uint8_t(rng()), RandomBytes(rng, rng() % 300));
    case 1:
      return Frame(FrameAudio, RandomBytes(rng, rng() % 4000));
    case 2:
      return Frame(FrameStart, RandomBytes(rng, rng() % 3));
    case 3:
      return Frame(FrameStop);
    case 4:
    case 5:
      return Frame(FrameControl, controls[rng() % controls.size()]);
    case 6:
      return Frame(FrameControl, RandomBytes(rng, rng() % 200));
    case 7:
      // A full 65535-byte payload under a random frame type.
      return Frame(uint8_t(rng()), RandomBytes(rng, 65535));
    default:
      return Frame(FrameAudio, "");
  }
}

// One connection per call; a fixed seed makes a failing run repeatable.
void Noise(uint16_t port, uint32_t seed) {
  std::mt19937 rng(seed);
  Client c(port);
  int frames = 50 + int(rng() % 150);
  for (int i = 0; i < frames; i++) {
    // Stops once a send fails, as after the handler drops the connection.
    if (!c.Send(NoiseFrame(rng))) return;
  }
  // One of three endings, each chosen with equal odds.
  switch (rng() % 3) {
    case 0:  // a clean close
      break;
    case 1: {  // the stream ends inside a frame
      std::string f = NoiseFrame(rng);
      c.Send(f.substr(0, rng() % f.size()));
      break;
    }
    default:  // bytes out of step with the framing
      c.Send(RandomBytes(rng, 1 + rng() % 5000));
  }
}

TEST_F(IngestFixture, NoiseFromManyConnectionsWhileOneRecords) {
  Start();
  // 32000 × 20 = 640000 bytes.
  const std::string audio = Audio(32000 * 20, 42);  // 20 s of audio
  std::string recorderAddr;
  std::thread recorder([&] {
    std::mt19937 rng(7);
    Client c(port_);
    recorderAddr = c.Addr();
    c.Send(Frame(FrameStart));
    for (size_t off = 0; off < audio.size();) {
      // Frame sizes from 1 to 6400 bytes, so audio frames of many lengths reach the file.
      size_t n = 1 + rng() % 6400;
      c.Send(Frame(FrameAudio, std::string_view(audio).substr(off, n)));
      off += n;
    }
    c.Send(Frame(FrameStop));
    c.Sync();
  });
  std::vector<std::thread> noise;
  // 32 threads × 3 rounds = 96 noisy connections, each with its own seed 1000·i + round.
  for (uint32_t i = 0; i < 32; i++) {
    noise.emplace_back([this, i] {
      for (uint32_t round = 0; round < 3; round++) Noise(port_, 1000 * i + round);
    });
  }
  recorder.join();
  for (auto& t : noise) t.join();

  // Filtering by the recorder's address picks its session out from any sessions noise start frames
  // create.
  auto rows = Query(db_,
                    "SELECT s.id, s.status, a.byte_count, a.complete, a.path FROM sessions s "
                    "JOIN audio_files a ON a.session_id = s.id WHERE s.device_id = '" +
                        recorderAddr + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "finalizing");
  EXPECT_EQ(rows[0][2], std::to_string(audio.size()));
  EXPECT_EQ(rows[0][3], "1");
  // EXPECT_TRUE on the comparison avoids printing 640000 bytes on a mismatch.
  EXPECT_TRUE(ReadFile(rows[0][4]) == audio);
  WaitLog({"msg=\"recording stopped\" session=" + rows[0][0] +
           " bytes=" + std::to_string(audio.size())});

  // The server still answers, and nothing went wrong on its side.
  Client after(port_);
  after.Sync();
  EXPECT_TRUE(LinesWith({"level=ERROR"}).empty()) << LinesWith({"level=ERROR"})[0];
  // The noise must have reached both warning paths, so the handler did parse it.
  EXPECT_FALSE(LinesWith({"msg=\"bad control\""}).empty());
  EXPECT_FALSE(LinesWith({"msg=\"unknown frame\""}).empty());
  Stop();
}

}  // namespace
}  // namespace tolvex::ingest::testing
