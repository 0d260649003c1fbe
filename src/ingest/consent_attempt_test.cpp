#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ingest/consent.h"

namespace tolvex::ingest {
namespace {

using namespace std::chrono_literals;
using Clock = consentAttempt::Clock;

constexpr auto kTick = 1500ms;
constexpr auto kWait = 20s;

std::vector<uint8_t> Audio(size_t n, uint8_t fill = 1) { return std::vector<uint8_t>(n, fill); }

// A step of the dialogue: a frame of n bytes arriving at ms after the start, and what it gives.
struct Step {
  int ms;
  size_t bytes;
  std::string_view state;
  size_t sampleBytes;  // 0: no check starts
  bool timedOut = false;
  bool endCheckBefore = false;  // the running check ended before this frame
};

void Feed(consentAttempt& a, Clock::time_point t0, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.endCheckBefore) a.finishCheck();
    auto got = a.appendAudio(Audio(s.bytes), kTick, kWait, t0 + std::chrono::milliseconds(s.ms));
    EXPECT_EQ(got.state, s.state) << "step " << i;
    EXPECT_EQ(got.sample ? got.sample->size() : 0, s.sampleBytes) << "step " << i;
    EXPECT_EQ(got.timedOut, s.timedOut) << "step " << i;
  }
}

TEST(ConsentAttempt, PaceOfChecks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"listening, then a check at 1 s of audio",
       {{0, 16000, "listening", 0}, {500, 15999, "", 0}, {1000, 1, "checking", 32000}}},
      {"a first frame of 1 s starts a check at once, never reporting listening",
       {{0, 32000, "checking", 32000}}},
      {"one check at a time",
       {{0, 32000, "checking", 32000},
        {1600, 3200, "", 0},  // the tick has passed, but the check still runs
        {1700, 3200, "checking", 32000 + 2 * 3200, false, true}}},
      {"at most one check per tick",
       {{0, 32000, "checking", 32000},
        {1400, 3200, "", 0, false, true},  // the check ended, but the tick has not passed
        {1500, 3200, "checking", 32000 + 2 * 3200}}},
      {"a frame at exactly the window is in time, one after it is not",
       {{0, 100, "listening", 0},
        {20000, 100, "", 0},
        {20001, 100, "timeout", 0, true},
        {20002, 100, "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consentAttempt a;
    Feed(a, Clock::now(), c.steps);
  }
}

TEST(ConsentAttempt, RetryOpensAFreshWindow) {
  consentAttempt a;
  auto t0 = Clock::now();
  Feed(a, t0, {{0, 320000, "checking", 320000}});
  ASSERT_TRUE(a.retry(t0 + 15s));
  EXPECT_FALSE(a.retry(t0 + 15s)) << "only one retry";
  // The new window starts at the retry, not at the next frame; its audio is new. Its first
  // check waits for the check that asked for the retry to end: one check at a time.
  Feed(a, t0 + 15s,
       {{1000, 100, "listening", 0},
        {2000, 31900, "", 0},
        {20000, 100, "checking", 32100, false, true},
        {20001, 100, "timeout", 0, true}});
}

TEST(ConsentAttempt, ClosingSettlesOnce) {
  consentAttempt a;
  std::vector<uint8_t> sample = Audio(32001, 7);
  EXPECT_TRUE(a.accept(sample));
  EXPECT_FALSE(a.finish());
  EXPECT_FALSE(a.accept(Audio(10)));
  EXPECT_FALSE(a.retry(Clock::now()));
  EXPECT_FALSE(a.isOpen());
  // The kept sample is the deciding check's audio in whole 16-bit samples.
  EXPECT_EQ(a.patientSamplePCM(), Audio(32000, 7));
  // A closed attempt takes no audio.
  auto got = a.appendAudio(Audio(64000), kTick, kWait, Clock::now());
  EXPECT_FALSE(got.sample);
  EXPECT_EQ(got.state, "");

  consentAttempt b;
  EXPECT_TRUE(b.finish());
  EXPECT_TRUE(b.patientSamplePCM().empty());
}

TEST(ConsentAttempt, BufferIsBoundedUnderAFlood) {
  consentAttempt a;
  auto t0 = Clock::now();
  a.appendAudio(Audio(65535), kTick, kWait, t0);  // starts a check
  for (int i = 0; i < 200; ++i) a.appendAudio(Audio(65535), kTick, kWait, t0 + 1ms);
  a.finishCheck();
  auto got = a.appendAudio(Audio(65535), kTick, kWait, t0 + 2s);
  ASSERT_TRUE(got.sample);
  EXPECT_EQ(got.sample->size(), kConsentMaxBytes);
  EXPECT_GE(kConsentMaxBytes, 512000u) << "the retry's largest threshold must stay reachable";
}

}  // namespace
}  // namespace tolvex::ingest
