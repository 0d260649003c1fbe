// A device that sends bad frames by the thousand: the warnings they give quote little, write a
// bounded number of lines in any window and report the rest by their number, and the
// connection goes on.
#include <sys/socket.h>

#include <fmt/format.h>

#include "audio/testing.h"
#include "base/utf8.h"
#include "ingest/testing.h"

namespace tolvex::ingest::testing {
namespace {

constexpr std::string_view kSettingsOn = R"({"ask_consent":true,"type":"settings"})";
// A quoted byte takes at most four characters (\xHH): a line quoting a payload and an error of
// kQuotedControlBytes each, with their marks, stays below this.
constexpr size_t kMaxLine = 2 * (4 * kQuotedControlBytes + 5) + 512;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

class FrameWarnings : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    clock_.Advance(3600s);
    opts_.Clock = clock_.Fn();
  }
  audio::testing::FakeClock clock_;
};

// One flood: the frames a device sends, and texts that must each be found in some "bad control"
// line. Every control frame of a flood is a bad one.
struct FloodCase {
  const char* name;
  std::vector<std::string> frames;
  std::vector<std::string> quoted = {};
};

TEST_F(FrameWarnings, AFloodOfBadFramesIsQuotedInPartCountedAndReported) {
  std::vector<std::string> large(10, Frame(FrameControl, std::string(65535, '\x01')));
  std::vector<std::string> small;
  const std::string smallBad[] = {"", "[1]", "{", R"({"type":5})", "\"settings_get\"", "nul"};
  for (size_t i = 0; i < 3000; i++) {
    small.push_back(Frame(FrameControl, smallBad[i % std::size(smallBad)]));
  }
  std::vector<std::string> unknown;
  for (int i = 0; i < 300; i++) {
    uint8_t type = uint8_t(i % 256);
    if ((type >= FrameAudio && type <= FrameStop) || type == FrameControl) type = 0xEE;
    unknown.push_back(Frame(type, std::string(size_t(i % 5), 'u')));
  }
  const std::string euros = Frame(FrameControl, Repeat("\u20AC", 100));  // 300 bytes
  const std::string invalid = Frame(FrameControl, std::string(300, '\xFF'));
  const std::string unterminated = Frame(FrameControl, "\"" + std::string(65534, 'a'));
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A payload of 65,535 control bytes: 256 of them quoted, each as \x01.
  const std::string quotedLarge = "payload=\"" + Repeat("\\x01", 256) + "...\" err=";
  // 256 bytes end inside the 86th euro sign: the quote backs off to the 85th.
  const std::string quotedEuros = "payload=" + Repeat("\u20AC", 85) + "... err=";
  const std::string quotedInvalid = "payload=\"" + Repeat("\uFFFD", 256) + "...\" err=";
  // The parser's error quotes the whole string it read: cut too.
  const std::string quotedUnterminatedErr = std::string(20, 'a') + "...\"\n";
  const FloodCase cases[] = {
      {"large payloads of control bytes", large, {quotedLarge}},
      {"thousands of small bad control messages", small, {"payload=[1] err=", "payload={ err="}},
      {"hundreds of unknown frames", unknown},
      {"a payload cut inside a character", {euros}, {quotedEuros}},
      {"a payload of invalid bytes", {invalid}, {quotedInvalid}},
      {"an unterminated string, which the error quotes", {unterminated}, {quotedUnterminatedErr}},
      {"everything at once",
       join({{euros, invalid, unterminated}, large, unknown, small, unknown}),
       {quotedEuros, quotedInvalid, quotedUnterminatedErr, quotedLarge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start();
    Client dev(port_);
    // One warning of each kind opens their windows, which end 100 ms of the test's clock after
    // the flood: its counts fall due then, and the accepting thread, which waits out what is
    // left of a window in real time, looks again every 100 ms until the test's clock gets there.
    dev.Send(Frame(FrameControl, "[0]") + Frame(0x04));
    dev.Sync();
    clock_.Advance(kFrameWarningWindow - 100ms);
    int badControls = 1, unknownFrames = 1;
    for (const auto& f : c.frames) {
      ASSERT_TRUE(dev.Send(f));
      (uint8_t(f[0]) == FrameControl ? badControls : unknownFrames)++;
    }
    // The connection goes on.
    dev.Control(R"({"type":"settings_get"})");
    EXPECT_EQ(dev.Reply(), kSettingsOn);

    const int budget = int(kFrameWarningLines);
    EXPECT_EQ(LinesWith({"msg=\"bad control\" device="}).size(),
              size_t(std::min(badControls, budget)));
    EXPECT_EQ(LinesWith({"msg=\"unknown frame\" type="}).size(),
              size_t(std::min(unknownFrames, budget)));
    for (const auto& want : c.quoted) {
      EXPECT_FALSE(LinesWith({"msg=\"bad control\"", want}).empty()) << "no line with " << want;
    }
    for (const auto& line : Lines()) {
      EXPECT_LE(line.size(), kMaxLine) << line.substr(0, 300);
      EXPECT_TRUE(base::ValidUTF8(line)) << line.substr(0, 300);
    }
    EXPECT_TRUE(LinesWith({"suppressed="}).empty());  // not before the window has passed

    // The window passes and no frame comes: the accepting thread reports what was counted.
    clock_.Advance(100ms);
    size_t reports = 0;
    for (auto [msg, n] :
         {std::pair{"bad control", badControls}, std::pair{"unknown frame", unknownFrames}}) {
      if (n <= budget) continue;
      std::string report = fmt::format("level=WARN msg=\"{}\" suppressed={}\n", msg, n - budget);
      EXPECT_TRUE(WaitLog({report}).ends_with(report));
      reports++;
    }
    EXPECT_EQ(LinesWith({"suppressed="}).size(), reports);
    EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
    Stop();
  }
}

// Served without Serve (as a handed-over connection), the count is reported with the next
// warning once the window has passed; each warning has a budget of its own.
TEST_F(FrameWarnings, WithoutServeTheCountComesWithTheNextWarning) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  H().ServeConnection(ctx_, pair[1]);
  Reader dev(pair[0]);
  auto send = [&](const std::string& frames) {
    ASSERT_EQ(::send(pair[0], frames.data(), frames.size(), MSG_NOSIGNAL), ssize_t(frames.size()));
  };
  auto sync = [&] {
    send(Frame(FrameControl, R"({"type":"settings_get"})"));
    auto f = dev.Read(10000);
    ASSERT_TRUE(f) << f.error().message();
  };
  std::string frames;
  for (int i = 0; i < 25; i++) frames += Frame(0x04) + Frame(FrameControl, "[1]");
  send(frames);
  sync();
  EXPECT_EQ(LinesWith({"msg=\"unknown frame\" type=4"}).size(), kFrameWarningLines);
  EXPECT_EQ(LinesWith({"msg=\"bad control\" device="}).size(), kFrameWarningLines);

  clock_.Advance(kFrameWarningWindow);
  send(Frame(0x05));
  sync();
  auto lines = LinesWith({"msg=\"unknown frame\""});
  ASSERT_EQ(lines.size(), kFrameWarningLines + 2);
  EXPECT_TRUE(
      lines[kFrameWarningLines].ends_with("level=WARN msg=\"unknown frame\" suppressed=5\n"))
      << lines[kFrameWarningLines];
  EXPECT_TRUE(lines[kFrameWarningLines + 1].ends_with("msg=\"unknown frame\" type=5\n"));
  // The other warning's count waits for its own next warning.
  EXPECT_TRUE(LinesWith({"msg=\"bad control\" suppressed="}).empty());
  send(Frame(FrameControl, "[2]"));
  sync();
  EXPECT_EQ(LinesWith({"level=WARN msg=\"bad control\" suppressed=5\n"}).size(), 1u);
  EXPECT_EQ(LinesWith({"msg=\"bad control\"", "payload=[2]"}).size(), 1u);
  EXPECT_TRUE(LinesWith({"level=ERROR"}).empty());
  h_.reset();
  ::close(pair[0]);
}

}  // namespace
}  // namespace tolvex::ingest::testing
