// A whole visit through the built tolvex binary: a device (tolvex-devsim) records coded speech,
// the job runner turns it into a final transcript and a draft note with the speech and
// language-model stand-ins, and the results are read from the database and the session
// directory. Also: failing peers, and a server killed or stopped while a job runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/wav.h"
#include "base/testing.h"
#include "harness.h"
#include "llm/testing.h"
#include "peers/speech_peers.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for work that runs through real child processes on a possibly loaded machine.
constexpr milliseconds kJobWait = 90s;

// Kills what is left of the speech stand-ins started for this test, should one have outlived
// its server: every process group whose leader's command line names the test's directory.
void KillLeftoverPeers(const std::string& dir) {
  for (const ProcessInfo& p : ProcessesNaming(dir)) {
    if (p.pgrp > 1 && p.pgrp != getpgrp()) kill(-p.pgrp, SIGKILL);
  }
}

class JobsE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    fs::create_directories(Data());
    model_ = dir_.Sub("ggml-stand-in.bin");
    WriteFile(model_, "model");
    WriteFile(dir_.Sub("seg.onnx"), "segmentation");
    WriteFile(dir_.Sub("emb.onnx"), "embedding");
    WriteFile(CLIMode(), "");
  }
  void TearDown() override {
    StopServer();
    KillLeftoverPeers(dir_.path());
  }

  // The whisper-cli stand-in's failure mode, read at every run.
  std::string CLIMode() const { return dir_.Sub("whisper-cli.mode"); }
  std::string CLIRecord() const { return dir_.Sub("whisper-cli.runs"); }
  // A hanging stand-in's pid and its helper's, once both run.
  std::string CLIPids() const { return dir_.Sub("whisper-cli.pids"); }

  // Starts tolvex on fresh loopback ports with the stand-ins; diarize adds the diarization
  // settings. Waits until the device port listens.
  void Start(bool diarize = false, std::vector<std::string> extra = {}) {
    ingestPort_ = FreePort();
    std::vector<std::string> args = {"-data",          Data(),
                                     "-sse",           Loopback(FreePort()),
                                     "-ingest",        Loopback(ingestPort_),
                                     "-whisper-cli",   tolvex::testing::PeerPath("whisper_cli.py"),
                                     "-final-model",   model_,
                                     "-whisper-model", "stand-in-base",
                                     "-draft-url",     runtime_.Url(),
                                     "-draft-model",   "stand-in-medgemma",
                                     "-llm-token",     "e2e-token"};
    std::map<std::string, std::string> env = {{"WHISPER_CLI_STUB_FILE", CLIMode()},
                                              {"WHISPER_CLI_STUB_RECORD", CLIRecord()},
                                              {"WHISPER_CLI_STUB_PIDS", CLIPids()}};
    if (diarize) {
      args.insert(args.end(),
                  {"-diar-bin", tolvex::testing::PeerPath("sherpa_diarization.py"), "-diar-seg",
                   dir_.Sub("seg.onnx"), "-diar-emb", dir_.Sub("emb.onnx")});
      env["TOLVEX_DIARIZE"] = "1";
    }
    args.insert(args.end(), extra.begin(), extra.end());
    StartServer(args, env);
  }

  // Records one visit with the device simulator; returns the session id. After a moment of
  // silence the patient speaks first (voice 0), then the doctor (voice 1) and the patient.
  std::string Visit() {
    std::string pcm = dir_.Sub("visit.pcm");
    if (!fs::exists(pcm)) {
      WriteFile(
          pcm, tolvex::testing::CodedSpeech("I have had a dry cough for three days.", 0, 300, 700) +
                   tolvex::testing::CodedSpeech("Any fever at night?", 1, 0, 700) +
                   tolvex::testing::CodedSpeech("No fever.", 0));
    }
    return RecordVisit(*server_, TOLVEX_DEVSIM, ingestPort_, pcm);
  }

  std::string Status(const std::string& id) {
    return One(Db(), "SELECT status FROM sessions WHERE id=" + Lit(id));
  }
  // Waits until the session reaches a final status; returns it.
  std::string WaitSettled(const std::string& id) {
    std::string s = e2e::WaitSettled(Db(), id, kJobWait, 20ms);
    EXPECT_TRUE(Settled(s)) << "session " << id << " still " << s << "\n" << server_->Stdout();
    return s;
  }
  Rows Trail(const std::string& id) {
    return Query(
        Db(), "SELECT to_status FROM status_events WHERE session_id=" + Lit(id) + " ORDER BY id");
  }
  std::string Artifact(const std::string& id, const std::string& key,
                       const std::string& column = "payload_json") {
    return One(Db(), "SELECT " + column + " FROM postprocess_artifacts WHERE session_id=" +
                         Lit(id) + " AND key=" + Lit(key));
  }

  // The checks every visit that went through shares: the transcript, the note and the files.
  void ExpectReady(const std::string& id, const std::string& transcript) {
    EXPECT_EQ(Query(Db(), "SELECT status, error FROM sessions WHERE id=" + Lit(id)),
              (Rows{{"ready", "NULL"}}));
    EXPECT_EQ(Query(Db(), "SELECT kind, model, text FROM transcripts WHERE session_id=" + Lit(id)),
              (Rows{{"final", "stand-in-base", transcript}}));
    Rows notes = Query(Db(),
                       "SELECT model, status, draft_text, sections_json FROM notes "
                       "WHERE session_id=" +
                           Lit(id));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0][0], "stand-in-medgemma");
    EXPECT_EQ(notes[0][1], "draft");
    EXPECT_EQ(notes[0][2].rfind("TITLE\nPatient with cough\n\nSUMMARY\n", 0), 0u) << notes[0][2];
    auto sections = base::Parse(notes[0][3]);
    ASSERT_TRUE(sections) << notes[0][3];
    EXPECT_EQ((*sections)["soap"]["plan"], "Fluids, rest, return if worse.");
    EXPECT_EQ(Artifact(id, "clinical_json"), notes[0][3]);
    EXPECT_EQ(Artifact(id, "clinical_json", "status"), "done");
    EXPECT_EQ(Artifact(id, "final_transcript", "status"), "done");
    std::string dir = Data() + "/sessions/" + id;
    EXPECT_EQ(fs::file_size(dir + "/audio.wav"), fs::file_size(dir + "/audio.pcm") + 44);
    EXPECT_EQ(Artifact(id, "final_whisper_json"), ReadFile(dir + "/audio.json"));
  }

  llm::testing::StandInRuntime runtime_;
  std::string model_;
  int ingestPort_ = 0;
};

const std::string kPlainText =
    "I have had a dry cough for three days. Any fever at night? No fever.";

TEST_F(JobsE2E, VisitWithoutDiarization) {
  Start();
  std::string id = Visit();
  ASSERT_EQ(WaitSettled(id), "ready");
  ExpectReady(id, kPlainText);
  EXPECT_EQ(Trail(id),
            (Rows{{"recording"}, {"finalizing"}, {"transcribing"}, {"drafting"}, {"ready"}}));
  EXPECT_EQ(Query(Db(), "SELECT kind, status, attempts FROM jobs ORDER BY id"),
            (Rows{{"transcribe", "done", "1"}, {"draft", "done", "1"}}));
  EXPECT_EQ(Artifact(id, "final_transcript"), R"({"text":")" + kPlainText + R"(","word_count":0})");
  EXPECT_EQ(Artifact(id, "diarized_turns"), "");

  // One drafting request, with the configured token and the saved transcript.
  auto reqs = runtime_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer e2e-token");
  auto body = base::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "stand-in-medgemma");
  EXPECT_EQ((*body)["messages"][1]["content"], "Visit transcript:\n\n" + kPlainText);

  EXPECT_FALSE(server_->FindLine("level=WARN")) << server_->Stdout();
  EXPECT_FALSE(server_->FindLine("level=ERROR")) << server_->Stdout();
  EXPECT_FALSE(server_->FindLine("diariz")) << server_->Stdout();
}

TEST_F(JobsE2E, VisitWithDiarizationAndDoctorVoiceprint) {
  fs::create_directories(Data() + "/voiceprints");
  WriteFile(Data() + "/voiceprints/doctor.wav",
            audio::PCMBytesToWAV(tolvex::testing::CodedSpeech("Good morning, I am your doctor.", 1),
                                 16000, 16, 1));
  Start(/*diarize=*/true);
  auto enabled = server_->FindLine("msg=\"diarization enabled\"");
  ASSERT_TRUE(enabled) << server_->Stdout();
  EXPECT_EQ(enabled->substr(enabled->find(" level=") + 1),
            "level=INFO msg=\"diarization enabled\" engine=sherpa-onnx bin=" +
                tolvex::testing::PeerPath("sherpa_diarization.py") + " doctor_enrolled=true");

  std::string id = Visit();
  ASSERT_EQ(WaitSettled(id), "ready");
  // The patient spoke first, yet the doctor's voiceprint labels the doctor.
  const std::string turns =
      "Patient: I have had a dry cough for three days.\nDoctor: Any fever at night?\n"
      "Patient: No fever.";
  ExpectReady(id, turns);
  EXPECT_EQ(Artifact(id, "diarized_turns"),
            R"({"speakers":2,"turns":[)"
            R"({"speaker":"patient","text":"I have had a dry cough for three days."},)"
            R"({"speaker":"doctor","text":"Any fever at night?"},)"
            R"({"speaker":"patient","text":"No fever."}]})");
  EXPECT_EQ(Artifact(id, "diarized_turns", "model"), "sherpa-onnx");
  EXPECT_EQ(Artifact(id, "final_transcript"),
            R"({"text":")" + kPlainText + R"(","word_count":15})");
  auto line = server_->FindLine("msg=diarized");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(line->find(" level=") + 1),
            "level=INFO msg=diarized engine=sherpa-onnx session=" + id +
                " segments=3 speakers=2 words=15 turns=3");
  // The note was drafted from the doctor and patient lines.
  auto reqs = runtime_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ((*base::Parse(reqs[0].body))["messages"][1]["content"],
            "Visit transcript:\n\n" + turns);
}

TEST_F(JobsE2E, DiarizationStartupChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string line;  // the start-up line, from its level on
  };
  std::string missing = dir_.Sub("no-such-emb.onnx");
  std::vector<Case> cases = {
      {"embedding model missing",
       {"-diar-emb", missing},
       "level=WARN msg=\"diarization requested but a required file is missing; running "
       "undiarized\" missing=" +
           missing},
      {"no doctor voiceprint",
       {},
       "level=INFO msg=\"diarization enabled\" engine=sherpa-onnx bin=" +
           tolvex::testing::PeerPath("sherpa_diarization.py") + " doctor_enrolled=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(/*diarize=*/true, c.extra);
    auto line = server_->FindLine("diarization");
    ASSERT_TRUE(line) << server_->Stdout();
    EXPECT_EQ(line->substr(line->find(" level=") + 1), c.line);
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(), 0);
  }

  // With a file missing, visits go through undiarized and whisper-cli is not asked for words.
  fs::remove(CLIRecord());
  Start(/*diarize=*/true, cases[0].extra);
  std::string id = Visit();
  ASSERT_EQ(WaitSettled(id), "ready");
  ExpectReady(id, kPlainText);
  EXPECT_EQ(Artifact(id, "diarized_turns"), "");
  EXPECT_EQ(ReadFile(CLIRecord()).find("-sow"), std::string::npos);
}

// A failing peer: three attempts back to back, then the session fails with the error; once
// the peer works again the next visit goes through.
TEST_F(JobsE2E, FailingPeersThenRecovery) {
  struct Case {
    std::string name;
    std::function<void()> breakPeer, mendPeer;
    std::string kind;
    std::string error;
  };
  std::vector<Case> cases = {
      {"speech program", [&] { WriteFile(CLIMode(), "exit=3"); }, [&] { WriteFile(CLIMode(), ""); },
       "transcribe",
       "whisper-cli: whisper-cli failed: exit status 3: error: whisper-cli stand-in told to fail "
       "with status 3\n"},
      {"language model", [&] { runtime_.SetDefault("server_error"); }, [&] { runtime_.Reset(); },
       "draft", "medgemma: local llm 500: runtime failure"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakPeer();
    size_t seen = server_->Lines().size();
    std::string id = Visit();
    ASSERT_EQ(WaitSettled(id), "failed");
    EXPECT_EQ(Query(Db(), "SELECT error FROM sessions WHERE id=" + Lit(id)), (Rows{{c.error}}));
    EXPECT_EQ(Query(Db(), "SELECT status, attempts, last_error FROM jobs WHERE session_id=" +
                              Lit(id) + " AND kind=" + Lit(c.kind)),
              (Rows{{"failed", "3", c.error}}));
    EXPECT_EQ(One(Db(), "SELECT COUNT(*) FROM notes WHERE session_id=" + Lit(id)), "0");
    // Attempts 1, 2 and 3 logged.
    for (int attempt = 1; attempt <= 3; attempt++) {
      auto line = server_->WaitForLineAfter(seen,
                                            "msg=\"job failed\" kind=" + c.kind + " session=" + id +
                                                " attempt=" + std::to_string(attempt),
                                            10s);
      ASSERT_TRUE(line) << server_->Stdout();
      EXPECT_EQ(ParseLogLine(*line)["err"], c.error);
    }

    c.mendPeer();
    std::string next = Visit();
    ASSERT_EQ(WaitSettled(next), "ready");
    ExpectReady(next, kPlainText);
  }
}

// The server ends while a job is in flight (the stand-in hangs): kill -9, or SIGTERM, which
// ends the process at once with status 0. A hanging whisper-cli, which ignores SIGTERM, does
// not outlive the server: after SIGTERM neither it nor the helper it started runs on; after
// kill -9 the kernel ends it, though not its helper. The next start resumes the job, and the
// visit ends "ready" with one transcript and one note.
TEST_F(JobsE2E, InterruptedJobIsResumedAfterRestart) {
  struct Case {
    std::string name;
    int signal;
    std::string phase;  // the session's status while the job hangs
  };
  std::vector<Case> cases = {
      {"kill -9 while transcribing", SIGKILL, "transcribing"},
      {"kill -9 while drafting", SIGKILL, "drafting"},
      {"SIGTERM while transcribing", SIGTERM, "transcribing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.phase == "transcribing") {
      fs::remove(CLIRecord());
      fs::remove(CLIPids());
      WriteFile(CLIMode(), "hang");
    } else {
      runtime_.SetDefault(base::Json{{"preset", "note"}, {"delay_ms", 600000}});
    }
    Start();
    std::string id = Visit();
    // In flight: the session shows the phase, and the peer has the request.
    ASSERT_TRUE(WaitFor(
        [&] {
          bool peerBusy = c.phase == "transcribing" ? ReadFile(CLIPids()).ends_with("\n")
                                                    : !runtime_.Requests().empty();
          return peerBusy && Status(id) == c.phase;
        },
        kJobWait, 20ms))
        << Status(id) << "\n"
        << server_->Stdout();

    auto t0 = std::chrono::steady_clock::now();
    server_->Signal(c.signal);
    auto exit = server_->WaitExit(30s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(exit);
    if (c.signal == SIGTERM) {
      EXPECT_EQ(*exit, 0);
      EXPECT_TRUE(server_->FindLine("level=INFO msg=\"tolvex stopped\"")) << server_->Stdout();
      EXPECT_LT(seconds, 5.0);  // about 0.01 s on an idle machine; the bound is for slow ones
      std::printf("SIGTERM while a job runs: exit after %.3f s\n", seconds);
    } else {
      EXPECT_EQ(*exit, 128 + SIGKILL);
    }
    if (c.phase == "transcribing") {
      int cli = 0, helper = 0;
      ASSERT_EQ(std::sscanf(ReadFile(CLIPids()).c_str(), "%d %d", &cli, &helper), 2);
      // The kill reaches the processes at once; they may take a moment to end.
      EXPECT_TRUE(WaitFor([&] { return base::testing::ProcessEnded(cli); }, 10s))
          << "whisper-cli " << cli << " runs on";
      if (c.signal == SIGTERM) {
        EXPECT_TRUE(WaitFor([&] { return base::testing::ProcessEnded(helper); }, 10s))
            << "whisper-cli's helper " << helper << " runs on";
      }
      kill(-cli, SIGKILL);  // the helper is in whisper-cli's process group
    }
    KillLeftoverPeers(dir_.path());
    EXPECT_EQ(One(Db(), "SELECT status FROM jobs WHERE session_id=" + Lit(id) +
                            " AND kind=" + Lit(c.phase == "transcribing" ? "transcribe" : "draft")),
              "running");

    // The peer works again; the next start puts the job back and finishes the visit.
    WriteFile(CLIMode(), "");
    runtime_.Reset();
    Start();
    ASSERT_EQ(WaitSettled(id), "ready");
    ExpectReady(id, kPlainText);
    EXPECT_EQ(One(Db(), "SELECT COUNT(*) FROM transcripts WHERE session_id=" + Lit(id)), "1");
    EXPECT_EQ(
        Query(Db(), "SELECT kind, status FROM jobs WHERE session_id=" + Lit(id) + " ORDER BY id"),
        (Rows{{"transcribe", "done"}, {"draft", "done"}}));
    EXPECT_FALSE(server_->FindLine("startup recovery")) << server_->Stdout();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(), 0);
  }
}

}  // namespace
}  // namespace tolvex::e2e
