// The consent dialogue on a device connection, against the whisper-server stand-in (which hears
// the coded speech of tests/peers exactly) and a classifier the tests control. The dialogue's
// windows run on a clock the tests move.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/testing.h"
#include "ingest/consent.h"
#include "ingest/testing.h"
#include "peers/speech_peers.h"

namespace tolvex::ingest::testing {
namespace {

// A classifier that answers from a table of transcripts, can hold its answers until released,
// and counts the calls running at once.
class FakeClassifier : public ConsentClassifier {
 public:
  base::Result<ConsentClassification> ClassifyConsent(const base::Context& ctx,
                                                      std::string_view transcript) const override {
    std::unique_lock lock(mu_);
    calls_.emplace_back(transcript);
    running_++;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || ctx.Cancelled(); });
    running_--;
    if (fail_) return base::Fail(base::Code::kPeer, "local llm 503: down");
    return answer_;
  }

  void Answer(ConsentClassification a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until n calls were made (not counting warm-ups).
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return Real() >= n; });
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  size_t Real() const {
    return size_t(std::count_if(calls_.begin(), calls_.end(),
                                [](const std::string& c) { return c != "warmup"; }));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> calls_;
  mutable int running_ = 0;
  mutable int maxRunning_ = 0;
  bool hold_ = false;
  bool fail_ = false;
  ConsentClassification answer_{.Decision = kConsentUnclear};
};

std::vector<std::string> Frames(const std::string& pcm, size_t frame = 32000) {
  std::vector<std::string> out;
  for (size_t at = 0; at < pcm.size(); at += frame) {
    out.push_back(Frame(FrameAudio, std::string_view(pcm).substr(at, frame)));
  }
  return out;
}

class ConsentDialogue : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    classifier_ = std::make_shared<FakeClassifier>();
    opts_.ConsentTick = 1500ms;
    opts_.ConsentWait = 20s;
    opts_.Consent = std::make_shared<const transcribe::Client>(
        transcribe::Client{.BaseURL = whisper_.url(), .HTTP = base::HttpClient(10s)});
    opts_.ConsentClassifier = classifier_;
    opts_.Clock = clock_.Fn();
  }

  // A device that has begun the dialogue.
  std::unique_ptr<Client> Begin() {
    Start();
    auto c = std::make_unique<Client>(port_);
    c->Control(R"({"type":"consent_begin"})");
    EXPECT_NE(c->Reply().find("\"type\":\"consent_ready\""), std::string::npos);
    return c;
  }

  // Nothing was sent to the device before the reply to this settings request.
  void ExpectNoOutcome(Client& dev) {
    dev.Control(R"({"type":"settings_get"})");
    EXPECT_EQ(dev.Reply(), R"({"ask_consent":true,"type":"settings"})");
  }

  // The consent hook calls so far, without the "consent " prefix.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.starts_with("consent ")) out.push_back(c.substr(8));
    }
    return out;
  }

  // Sends empty audio frames, which add nothing to the answer, until one of them starts a check;
  // gives the other messages that came meanwhile. A frame can start a check only once the check
  // before it has ended, which the device does not see: its last log line comes just before.
  std::vector<std::string> NudgeCheck(Client& dev) {
    std::vector<std::string> got;
    auto checks = [&] {
      auto s = States();
      return std::count(s.begin(), s.end(), "checking");
    };
    const auto before = checks();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      dev.Send(Frame(FrameAudio));
      dev.Control(R"({"type":"settings_get"})");
      for (std::string r; !(r = dev.Reply()).empty() && r.find("\"settings\"") == r.npos;) {
        got.push_back(r);
      }
      if (checks() > before) return got;
    }
    ADD_FAILURE() << "no check started";
    return got;
  }

  // Waits (up to 10 s) until this hook call was made.
  bool WaitCall(const std::string& call) {
    return base::testing::Eventually([&] {
      auto calls = Calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  tolvex::testing::WhisperServerPeer whisper_;
  std::shared_ptr<FakeClassifier> classifier_;
  audio::testing::FakeClock clock_;
};

TEST_F(ConsentDialogue, SpokenAnswersDecidedByTheRules) {
  struct Case {
    std::string spoken;
    std::string reply;  // the device's message
    std::vector<std::string> states;
  } cases[] = {
      {"Yes",
       R"({"text":"I consent","type":"consent_granted"})",
       {"asking", "checking", "granted I consent"}},
      {"I decline", R"({"type":"consent_denied"})", {"asking", "checking", "denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoken);
    TearDown();
    SetUp();
    auto dev = Begin();
    std::string pcm = tolvex::testing::CodedSpeech(c.spoken, 2, 0, 1000);
    pcm.resize(std::max<size_t>(pcm.size(), 32000));
    // One frame of a whole second starts a check at once: "checking", never "listening".
    dev->Send(Frame(FrameAudio, std::string_view(pcm).substr(0, 32000)));
    EXPECT_EQ(dev->Reply(), c.reply);
    WaitLog({"consent transcript", "source=rules", "confidence=1", "bytes=32000"});
    EXPECT_EQ(States(), c.states);
    EXPECT_TRUE(classifier_->Calls().size() <= 1) << "only the warm-up reaches the classifier";
  }
}

TEST_F(ConsentDialogue, AcceptedAnswerBecomesTheConsentSample) {
  auto dev = Begin();
  std::string pcm = tolvex::testing::CodedSpeech("I consent", 1, 0, 1200);
  pcm.resize(40001, '\x01');  // an odd length: the kept sample holds whole 16-bit samples
  dev->Send(Frame(FrameAudio, pcm));
  EXPECT_EQ(dev->Reply(), R"({"text":"I consent","type":"consent_granted"})");
  // Audio after the outcome is no part of the answer.
  dev->Send(Frame(FrameAudio, Audio(5000)));
  dev->Send(Frame(FrameStart));
  dev->Sync();
  EXPECT_EQ(ReadFile(OnlySessionDir() + "/patient_consent.pcm"), pcm.substr(0, 40000));
  EXPECT_EQ(States().back(), "idle");
}

TEST_F(ConsentDialogue, ClassifierDecidesWhatTheRulesLeaveUnclear) {
  struct Case {
    const char* name;
    std::function<void(FakeClassifier&)> arrange;
    std::string reply;  // "" : nothing is sent
    std::string log;
  } cases[] = {
      {"accept",
       [](FakeClassifier& f) { f.Answer({.Decision = kConsentAccept, .Confidence = 0.9}); },
       R"({"text":"I consent","type":"consent_granted"})", "source=classifier"},
      {"deny", [](FakeClassifier& f) { f.Answer({.Decision = kConsentDeny, .Confidence = 0.8}); },
       R"({"type":"consent_denied"})", "source=classifier"},
      {"failure", [](FakeClassifier& f) { f.Fail(); }, "", "source=classifier_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*classifier_);
    auto dev = Begin();
    std::string pcm = tolvex::testing::CodedSpeech("sure go ahead", 2, 0, 1500);
    dev->Send(Frame(FrameAudio, std::string_view(pcm).substr(0, 32000)));
    if (!c.reply.empty()) {
      EXPECT_EQ(dev->Reply(), c.reply);
    }
    WaitLog({"consent transcript", "text=\"sure go ahead\"", c.log.c_str()});
    if (c.reply.empty()) ExpectNoOutcome(*dev);
  }
}

TEST_F(ConsentDialogue, ChecksArePacedAndTheRetryComesAtItsThreshold) {
  const std::string retry = std::string(R"({"prompt":")") + std::string(consentRetryPrompt) +
                            R"(","type":"consent_retry"})";
  auto dev = Begin();
  // Speech the rules and the classifier leave unclear.
  std::string pcm = tolvex::testing::CodedSpeech("well maybe", 2, 0, 12000);
  ASSERT_GE(pcm.size(), 330000u);
  auto frames = Frames(pcm.substr(0, 320000), 32000);
  dev->Send(frames[0]);  // the first check, on 1 s of audio
  WaitLog({"consent transcript", "bytes=32000", "decision=unclear"});
  EXPECT_TRUE(classifier_->WaitCalls(1));
  // Within the tick no further check starts, whatever arrives.
  clock_.Advance(1400ms);
  for (size_t i = 1; i + 1 < frames.size(); i++) dev->Send(frames[i]);
  dev->Send(Frame(FrameAudio, std::string_view(pcm).substr(288000, 31999)));
  dev->Sync();
  EXPECT_EQ(LinesWith({"consent transcript"}).size(), 1u);
  // Once the tick has passed, the next frame starts a check on everything so far: one byte
  // short of 10 s of audio earns no retry.
  clock_.Advance(200ms);
  EXPECT_TRUE(NudgeCheck(*dev).empty());
  WaitLog({"consent transcript", "bytes=319999"});
  ExpectNoOutcome(*dev);
  // At 10 s it asks once more, with its own prompt, in a fresh window.
  dev->Send(Frame(FrameAudio, "\x01"));
  clock_.Advance(1500ms);
  auto got = NudgeCheck(*dev);
  EXPECT_EQ(got.empty() ? dev->Reply() : got[0], retry);
  WaitLog({"consent transcript", "bytes=320000"});
  WaitLog({"consent retry requested", "source=classifier"});
  // The new window starts with "listening" again; its 20 s count from the retry.
  clock_.Advance(19s);
  dev->Send(Frame(FrameAudio, Audio(100)));
  dev->Sync();
  clock_.Advance(1001ms);
  dev->Send(Frame(FrameAudio, Audio(100)));
  EXPECT_EQ(dev->Reply(), R"({"type":"consent_timeout"})");
  std::vector<std::string> states = States();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], "asking");
  EXPECT_EQ(states[1], "checking");
  EXPECT_EQ(states.back(), "timeout");
  EXPECT_EQ(states[states.size() - 2], "listening");
  EXPECT_EQ(std::count(states.begin(), states.end(), "retry"), 1);
}

TEST_F(ConsentDialogue, SilenceEarnsTheRetryOnlyAfterSixteenSeconds) {
  auto dev = Begin();
  std::string silence(512000, '\0');
  dev->Send(Frame(FrameAudio, std::string_view(silence).substr(0, 32000)));
  WaitLog({"consent transcript", "bytes=32000", "source=none"});
  for (auto& f : Frames(silence.substr(32000, 320000 - 32000 + 16))) dev->Send(f);
  dev->Sync();  // every frame taken before the clock moves
  clock_.Advance(1500ms);
  EXPECT_TRUE(NudgeCheck(*dev).empty());
  WaitLog({"consent transcript", "bytes=320016"});
  ExpectNoOutcome(*dev);  // 10 s of silence are not enough
  for (auto& f : Frames(silence.substr(0, 512000 - 320016 + 16))) dev->Send(f);
  dev->Sync();
  clock_.Advance(1500ms);
  auto got = NudgeCheck(*dev);
  EXPECT_NE((got.empty() ? dev->Reply() : got[0]).find("consent_retry"), std::string::npos);
  WaitLog({"consent transcript", "bytes=512016"});
  EXPECT_TRUE(classifier_->Calls().size() <= 1) << "silence never reaches the classifier";
}

TEST_F(ConsentDialogue, WindowEndsTwentySecondsAfterTheFirstFrame) {
  auto dev = Begin();
  clock_.Advance(5s);  // time before the first frame does not count
  dev->Send(Frame(FrameAudio, Audio(100)));
  dev->Sync();
  clock_.Advance(20s);
  dev->Send(Frame(FrameAudio, Audio(100)));  // exactly 20 s: still in time
  dev->Sync();
  clock_.Advance(500ms);
  dev->Send(Frame(FrameAudio, Audio(100)));
  EXPECT_EQ(dev->Reply(), R"({"type":"consent_timeout"})");
  dev->Send(Frame(FrameAudio, Audio(64000)));  // dropped: the attempt is closed
  dev->Sync();
  EXPECT_EQ(States(), (std::vector<std::string>{"asking", "listening", "timeout"}));
  EXPECT_TRUE(LinesWith({"consent transcript"}).empty());
}

// A transcription that fails, answers with something other than a transcription or hangs loses
// only its own check: nothing is reported, and a later frame starts the next check. A hanging
// one is given up after the tick plus 3 s, long before the speech client's own time-out.
TEST_F(ConsentDialogue, FailedTranscriptionLosesOnlyItsCheck) {
  for (std::string mode : {"status=500", "html", "hang"}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    opts_.ConsentTick = 1ms;
    opts_.Consent = std::make_shared<const transcribe::Client>(
        transcribe::Client{.BaseURL = whisper_.url(), .HTTP = base::HttpClient(120s)});
    whisper_.Script(base::Json::array({mode}));
    auto dev = Begin();
    std::string pcm = tolvex::testing::CodedSpeech("Yes", 2, 0, 1000);
    pcm.resize(32000);
    dev->Send(Frame(FrameAudio, pcm));
    // The device goes on sending; a frame after the lost check starts the next one.
    pollfd pfd{dev->fd(), POLLIN, 0};
    for (auto until = std::chrono::steady_clock::now() + 15s;
         ::poll(&pfd, 1, 50) == 0 && std::chrono::steady_clock::now() < until;) {
      clock_.Advance(1ms);
      dev->Send(Frame(FrameAudio, std::string(2, '\0')));
    }
    EXPECT_EQ(dev->Reply(), R"({"text":"I consent","type":"consent_granted"})");
    WaitLog({"consent transcript", "text=Yes", "decision=accept"});
    EXPECT_EQ(LinesWith({"consent transcript"}).size(), 1u);
    EXPECT_EQ(States(),
              (std::vector<std::string>{"asking", "checking", "checking", "granted I consent"}));
  }
}

// Whichever closes the attempt first reports the outcome: a check that ends after a cancel, a
// start frame, the end of the connection or a new "consent_begin" sends and reports nothing.
TEST_F(ConsentDialogue, LateChecksSendNothing) {
  struct Case {
    const char* name;
    std::function<void(Client&)> close;
    std::vector<std::string> states;
  } cases[] = {
      {"cancel",
       [](Client& d) { d.Control(R"({"type":"consent_cancel"})"); },
       {"asking", "checking", "idle"}},
      {"start frame", [](Client& d) { d.Send(Frame(FrameStart)); }, {"asking", "checking", "idle"}},
      {"new attempt",
       [](Client& d) { d.Control(R"({"type":"consent_begin"})"); },
       {"asking", "checking", "asking"}},
      {"disconnect", [](Client& d) { d.Close(); }, {"asking", "checking", "idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    classifier_->Answer({.Decision = kConsentAccept, .Confidence = 0.95});
    classifier_->Hold();
    auto dev = Begin();
    std::string pcm = tolvex::testing::CodedSpeech("sure go ahead", 2, 0, 1500);
    dev->Send(Frame(FrameAudio, std::string_view(pcm).substr(0, 32000)));
    ASSERT_TRUE(classifier_->WaitCalls(1));
    c.close(*dev);
    if (dev->fd() >= 0) {
      dev->Sync();
    } else {
      ASSERT_TRUE(WaitCall("consent idle"));
    }
    classifier_->Release();
    WaitLog({"consent transcript", "decision=accept"});  // the late check only logs
    if (dev->fd() >= 0) dev->Sync();
    EXPECT_EQ(States(), c.states);
    EXPECT_TRUE(LinesWith({"patient consent sample saved"}).empty());
  }
}

TEST_F(ConsentDialogue, AFloodOfAttemptsRunsOnlyAFewChecksAtOnce) {
  classifier_->Hold();
  auto dev = Begin();
  std::string pcm = tolvex::testing::CodedSpeech("sure go ahead", 2, 0, 1500).substr(0, 32000);
  for (int i = 0; i < 50; i++) {
    dev->Control(R"({"type":"consent_begin"})");
    dev->Send(Frame(FrameAudio, pcm));
  }
  for (int i = 0; i < 50; i++) dev->Reply();  // the consent_ready answers
  dev->Sync();
  EXPECT_TRUE(classifier_->WaitCalls(2));
  classifier_->Release();
  dev->Sync();
  EXPECT_LE(classifier_->MaxRunning(), kMaxConsentChecksPerConn + 1);  // checks and one warm-up
  dev->Close();
}

}  // namespace
}  // namespace tolvex::ingest::testing
