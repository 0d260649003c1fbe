// The spoken consent dialogue through the built tolvex binary: a device (tolvex-devsim) asks for
// consent, streams the patient's answer in real time and records the visit; whisper-server and
// the language-model runtime are stand-ins, and the whole visit goes on to a note.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "harness.h"
#include "llm/testing.h"
#include "peers/speech_peers.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;

class ConsentE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    fs::create_directories(Data());
    WriteFile(dir_.Sub("model.bin"), "model");
    WriteFile(dir_.Sub("seg.onnx"), "segmentation");
    WriteFile(dir_.Sub("emb.onnx"), "embedding");
    ingestPort_ = FreePort();
    StartServer({"-data",          Data(),
                 "-sse",           Loopback(FreePort()),
                 "-ingest",        Loopback(ingestPort_),
                 "-whisper-cli",   tolvex::testing::PeerPath("whisper_cli.py"),
                 "-final-model",   dir_.Sub("model.bin"),
                 "-whisper-model", "stand-in-base",
                 "-live-whisper",  whisper_.url(),
                 "-draft-url",     runtime_.Url(),
                 "-draft-model",   "stand-in-medgemma",
                 "-llm-token",     "e2e-token",
                 "-diar-bin",      tolvex::testing::PeerPath("sherpa_diarization.py"),
                 "-diar-seg",      dir_.Sub("seg.onnx"),
                 "-diar-emb",      dir_.Sub("emb.onnx")},
                {{"TOLVEX_DIARIZE", "1"}});
  }

  // Runs the device simulator with these steps, in real time; returns what it printed (the
  // server's control messages, one a line).
  std::string Device(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"-realtime", "-timeout", "15000"};
    args.insert(args.end(), steps.begin(), steps.end());
    auto dev = StartDevsim(TOLVEX_DEVSIM, ingestPort_, args);
    EXPECT_TRUE(dev);
    if (!dev) return "";
    EXPECT_EQ(dev->WaitExit(60s), 0) << dev->Stdout() << dev->Stderr() << server_->Stdout();
    return dev->Stdout();
  }
  std::string Pcm(const std::string& name, const std::string& pcm) {
    std::string path = dir_.Sub(name);
    WriteFile(path, pcm);
    return path;
  }
  std::string WaitSettled(const std::string& id) { return e2e::WaitSettled(Db(), id, 60s, 50ms); }
  std::string SessionOf(size_t seen) { return StartedSession(*server_, seen, 30s); }

  tolvex::testing::WhisperServerPeer whisper_;
  llm::testing::StandInRuntime runtime_;
  int ingestPort_ = 0;
};

// The patient agrees: the device is told so, the answer becomes the consent sample, and the
// visit's diarization tells the patient by the voiceprint made from it.
TEST_F(ConsentE2E, PatientAgreesAndTheAnswerBecomesTheVoiceprint) {
  std::string answer = tolvex::testing::CodedSpeech("Yes I consent", 0, 200, 800);
  std::string visit = tolvex::testing::CodedSpeech("A dry cough since Monday.", 0, 500, 500) +
                      tolvex::testing::CodedSpeech("Any fever at night?", 1, 0, 300);
  size_t seen = server_->Lines().size();
  std::string out =
      Device({"consent-begin", "stream=" + Pcm("answer.pcm", answer), "wait=consent_granted",
              "start", "stream=" + Pcm("visit.pcm", visit), "stop"});
  EXPECT_NE(out.find(R"("type":"consent_ready")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"text":"I consent","type":"consent_granted"})"), std::string::npos) << out;
  std::string id = SessionOf(seen);
  ASSERT_FALSE(id.empty()) << server_->Stdout();
  ASSERT_EQ(WaitSettled(id), "ready") << server_->Stdout();

  auto transcript = server_->FindLine("msg=\"consent transcript\"");
  ASSERT_TRUE(transcript);
  EXPECT_NE(transcript->find("decision=accept source=rules confidence=1"), std::string::npos)
      << *transcript;
  // The kept sample is the deciding check's audio: a prefix of the answer, whole samples.
  std::string sample = ReadFile(Data() + "/sessions/" + id + "/patient_consent.pcm");
  ASSERT_GE(sample.size(), 32000u);
  EXPECT_EQ(sample.size() % 2, 0u);
  EXPECT_EQ(sample, answer.substr(0, sample.size()));
  EXPECT_EQ(One(Db(), "SELECT status FROM postprocess_artifacts WHERE session_id=" + Lit(id) +
                          " AND key='patient_voiceprint'"),
            "done");
  // The patient spoke first, yet the patient's voiceprint tells the roles apart.
  EXPECT_EQ(One(Db(), "SELECT payload_json FROM postprocess_artifacts WHERE session_id=" + Lit(id) +
                          " AND key='diarized_turns'"),
            R"({"speakers":2,"turns":[)"
            R"({"speaker":"patient","text":"A dry cough since Monday."},)"
            R"({"speaker":"doctor","text":"Any fever at night?"}]})");
  EXPECT_EQ(One(Db(), "SELECT COUNT(*) FROM notes WHERE session_id=" + Lit(id)), "1");
  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
}

TEST_F(ConsentE2E, PatientRefuses) {
  std::string answer = tolvex::testing::CodedSpeech("I decline", 0, 200, 900);
  std::string out = Device({"consent-begin", "stream=" + Pcm("answer.pcm", answer),
                            "wait=consent_denied", "consent-cancel"});
  EXPECT_NE(out.find(R"({"type":"consent_denied"})"), std::string::npos) << out;
  EXPECT_EQ(out.find("consent_granted"), std::string::npos) << out;
  auto transcript = server_->FindLine("msg=\"consent transcript\"");
  ASSERT_TRUE(transcript);
  EXPECT_NE(transcript->find("decision=deny source=rules"), std::string::npos) << *transcript;
  EXPECT_EQ(One(Db(), "SELECT COUNT(*) FROM sessions"), "0");
}

// A patient who says nothing: no outcome, and a recording the device starts anyway keeps no
// consent sample.
TEST_F(ConsentE2E, PatientSaysNothing) {
  std::string silence(3 * 32000, '\0');
  size_t seen = server_->Lines().size();
  std::string out =
      Device({"consent-begin", "stream=" + Pcm("silence.pcm", silence), "start",
              "stream=" + Pcm("visit.pcm", tolvex::testing::CodedSpeech("Hello.", 1)), "stop"});
  EXPECT_EQ(out.find("consent_granted"), std::string::npos) << out;
  EXPECT_EQ(out.find("consent_denied"), std::string::npos) << out;
  std::string id = SessionOf(seen);
  ASSERT_FALSE(id.empty());
  auto transcript = server_->FindLine("msg=\"consent transcript\"");
  ASSERT_TRUE(transcript) << server_->Stdout();
  EXPECT_NE(transcript->find("text=\"\" decision=unclear source=none confidence=0"),
            std::string::npos)
      << *transcript;
  EXPECT_FALSE(fs::exists(Data() + "/sessions/" + id + "/patient_consent.pcm"));
  ASSERT_EQ(WaitSettled(id), "ready") << server_->Stdout();
}

}  // namespace
}  // namespace tolvex::e2e
