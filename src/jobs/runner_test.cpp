/*
 * Tests the jobs Runner end to end by seeding a finished recording with Visit and then handling
 * the queued jobs, either by hand through Drain or through the Run loop. The fixture wires the
 * store, a scripted transcriber and diarizer, and a local LLM runtime fixture into opts_. Each
 * test then reads back what the runner left: job rows and attempt counts, the session's status
 * trail, transcripts, notes, postprocess artifacts, the hook sinks and the log lines gathered in
 * lines_. Clear resets tables, session files, the log and the transcriber answer so that
 * table-driven cases can share one fixture in turn. Changes to opts_ or hooks_ only take effect in
 * runners built afterwards by NewRunner.
 */
#include "jobs/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/session_files.h"
#include "base/file.h"
#include "llm/testing.h"
#include "peers/speech_peers.h"
#include "store/testing.h"

namespace tolvex::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::testing::kNull;
using store::testing::Rows;
using transcribe::CLIResult;
using transcribe::Word;

// The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
// the caller goes on. A failed open or write is not reported.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A final pass that answers from the test and records how it was asked.
class ScriptedTranscriber final : public transcribe::Transcriber {
 public:
  // Chosen per test. It receives the runner's context, so an answer can wait for cancellation or a
  // deadline.
  std::function<base::Result<CLIResult>(const base::Context&)> answer;

  // The call is recorded under the lock, but answer runs outside it. A hanging answer, as in the
  // shutdown test, therefore does not block calls() on another thread.
  base::Result<CLIResult> FinalTranscribe(const base::Context& ctx, const std::string& wavPath,
                                          bool words) const override {
    {
      std::lock_guard l(mu_);
      calls_.push_back({wavPath, words});
    }
    return answer(ctx);
  }
  // Returns a copy taken under the lock, so the test thread can read it while a runner thread may
  // still be appending.
  std::vector<std::pair<std::string, bool>> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  // Mutable because FinalTranscribe is a const override and still has to record each call.
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, bool>> calls_;
};

// A diarizer whose segments come from the test. It counts its calls without a lock, so tests read
// the count only after handling has finished on the same thread.
class ScriptedDiarizer final : public diarize::Diarizer {
 public:
  std::function<base::Result<std::vector<diarize::Segment>>(const base::Context&)> answer;
  // Reset by hand in table-driven cases, because Clear leaves it alone.
  mutable int calls = 0;

  base::Result<std::vector<diarize::Segment>> Diarize(const base::Context& ctx,
                                                      const std::string&) const override {
    calls++;
    return answer(ctx);
  }
  // Appears in the runner's log lines as engine=scripted.
  std::string Name() const override { return "scripted"; }
};

// A doctor's question at 0-1 s and the patient's answer at 2-3 s, as per-word timings.
const std::vector<Word> kWords = {{0.0, 0.4, " How"},
                                  {0.5, 1.0, " are"},
                                  {1.1, 1.4, " you?"},
                                  {2.0, 2.4, " Fine,"},
                                  {2.5, 3.0, " thanks."}};
// The words of kWords joined with their leading space trimmed. This is the text stored whenever no
// speaker turns are produced.
const std::string kFinalText = "How are you? Fine, thanks.";

class RunnerTest : public store::testing::StoreFixture {
 protected:
  // The default diarizer answer lines up with kWords: 0 to 1.4 s covers " How are you?" for the
  // doctor, and 2.0 to 3.0 s covers " Fine, thanks." for the patient.
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal assertion here ends the test before any runner is built against a runtime that
    // failed to start.
    ASSERT_TRUE(runtime_.ok());
    tr_ = std::make_shared<ScriptedTranscriber>();
    tr_->answer = FinalPassText;
    dz_ = std::make_shared<ScriptedDiarizer>();
    dz_->answer = [](const base::Context&) -> base::Result<std::vector<diarize::Segment>> {
      return std::vector<diarize::Segment>{{0.0, 1.4, diarize::doctorSpeakerID},
                                           {2.0, 3.0, diarize::patientSpeakerID}};
    };
    // These are the defaults every test starts from. Diarize is left unset here, so diarization is
    // off unless a test turns it on.
    opts_.St = st_;
    opts_.WhisperModel = "base.en";
    opts_.Transcriber = tr_;
    // Draft requests go to the runtime fixture, so runtime_.Requests() shows each note request and
    // Script or SetDefault control the answers.
    opts_.Draft.BaseURL = runtime_.Url();
    opts_.Draft.Model = "medgemma-4b";
    opts_.Draft.HTTP = base::HttpClient(30s);
    opts_.DraftModel = "medgemma-4b";
    opts_.Diarizer = dz_;
    // Every runner log line goes through log_ into lines_, where Logged can read it.
    opts_.Log = &log_;
    // Plain transcripts reach Sink as "sid: text", and diarized ones reach TurnSink as one "sid
    // speaker: text" entry per turn. Comparing sunk_ shows which hook fired.
    hooks_.Sink = [this](const std::string& sid, const std::string& text) {
      sunk_.push_back(sid + ": " + text);
    };
    hooks_.TurnSink = [this](const std::string& sid, const std::vector<Turn>& turns) {
      for (const auto& t : turns) sunk_.push_back(sid + " " + t.Speaker + ": " + t.Text);
    };
  }

  // A runner with the settings and hooks as the test has them now.
  Runner NewRunner() { return Runner(opts_, hooks_); }

  // A finished recording as the ingest leaves it: its file, its session "finalizing", and a
  // queued "transcribe" job. Returns the recording's path.
  std::string Visit(const std::string& id, std::string_view pcm = std::string(64000, '\x01')) {
    // Other tests derive paths from this layout: audio.wav, audio.json, patient_consent.pcm and
    // patient_voiceprint.wav, all inside sessions/<id>.
    std::string dir = dir_.path() + "/sessions/" + id;
    fs::create_directories(dir);
    std::string path = dir + "/audio.pcm";
    WriteFile(path, pcm);
    // The status trail starts here with the change from "" to "recording".
    EXPECT_TRUE(st_->CreateSession(ctx_, id, "127.0.0.1:5000", path));
    // Moves the session from recording to finalizing and queues the transcribe job, using the
    // recording's byte count, which is 0 for an empty recording.
    EXPECT_TRUE(st_->FinalizeAndEnqueue(ctx_, id, int64_t(pcm.size())));
    return path;
  }

  // The default final pass: the fixed text, a whisper JSON body with no segments, and no word
  // timings.
  static base::Result<CLIResult> FinalPassText(const base::Context&) {
    return CLIResult{kFinalText, R"({"transcription":[]})", {}};
  }

  // Forgets every visit, its files and the log, and lets the final pass succeed again.
  void Clear() {
    // Cases replace tr_->answer, so it is restored here. dz_, sunk_, runtime_ and opts_ are not
    // reset; callers reset those themselves where it matters.
    tr_->answer = FinalPassText;
    for (const char* table : {"jobs", "postprocess_artifacts", "transcripts", "notes",
                              "status_events", "audio_files", "sessions"}) {
      raw_->Exec(std::string("DELETE FROM ") + table);
    }
    // Stale WAV or voiceprint files would otherwise satisfy the fs::exists checks of the next
    // case.
    fs::remove_all(dir_.path() + "/sessions");
    // Run-based tests log from the loop thread, so lines_ is cleared under the same lock the
    // logger takes.
    std::lock_guard l(logMu_);
    lines_.clear();
  }

  // What one pass of the loop does: claims and handles jobs until none is queued.
  void Drain() {
    // A fresh runner per drain picks up whatever the current case set in opts_ and hooks_.
    Runner r = NewRunner();
    for (;;) {
      // The outer result carries store errors, which fail the test. An empty inner value means the
      // queue is empty and ends the drain.
      auto job = st_->ClaimNext(ctx_);
      ASSERT_TRUE(job.has_value()) << job.error().message();
      if (!*job) return;
      // Jobs queued while handling, such as the draft job after transcribe or a failed job put
      // back for another attempt, are claimed by later turns of this same loop. That is why three
      // failing attempts all happen inside one Drain.
      r.handle(ctx_, **job);
    }
  }

  // The log lines without their time, optionally only those with msg.
  std::vector<std::string> Logged(std::string_view msg = "") {
    std::lock_guard l(logMu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // Drops everything up to the first space, which is the time field, and then the trailing
      // line feed. Each captured line is assumed to end in one.
      std::string rest = line.substr(line.find(' ') + 1);
      rest.pop_back();  // the line feed
      // Matches msg= followed by the quoted message. For example, Logged("job failed") keeps lines
      // containing msg="job failed".
      if (msg.empty() || rest.find("msg=" + base::LogQuote(msg) + "") != std::string::npos) {
        out.push_back(rest);
      }
    }
    return out;
  }

  // Returns the from and to statuses in insertion order. The first from_status is the empty
  // string.
  Rows Statuses(const std::string& id) {
    return raw_->Query(
        "SELECT from_status, to_status FROM status_events WHERE session_id=? "
        "ORDER BY id",
        {id});
  }
  // Reads one column of one artifact row. Tests expect kNull where a step stored no artifact and
  // where a stored column is NULL.
  std::string Artifact(const std::string& id, const std::string& key,
                       const std::string& column = "payload_json") {
    return raw_->One(
        "SELECT " + column + " FROM postprocess_artifacts WHERE session_id=? AND key=?", {id, key});
  }

  std::mutex logMu_;
  // Notified on each log line, so FailedClaimIsLoggedAndRetried can wait for output instead of
  // sleeping for a fixed time.
  std::condition_variable logCv_;
  std::vector<std::string> lines_;
  // Declared after logMu_, logCv_ and lines_, so those already exist when the logger is built, and
  // they are destroyed after it.
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard l(logMu_);
    lines_.emplace_back(line);
    logCv_.notify_all();
  }};
  // Records each request, and its answers can be set per test with Script, SetDefault and Reset.
  llm::testing::StandInRuntime runtime_;
  std::shared_ptr<ScriptedTranscriber> tr_;
  std::shared_ptr<ScriptedDiarizer> dz_;
  std::vector<std::string> sunk_;
  // opts_ holds a pointer to log_ and shared owners of tr_ and dz_. Tests edit it before calling
  // NewRunner.
  Options opts_;
  Hooks hooks_;
};

// The WAV copy the runner writes beside a recording.
TEST(WavPath, ReplacesAFinalPcm) {
  // Only a trailing ".pcm" on the last path part becomes ".wav". Otherwise ".wav" is appended:
  // "audio.raw" becomes "audio.raw.wav", and a ".pcm" in a directory name is left as it is.
  EXPECT_EQ(audio::SessionFiles::WAVFor("/d/s/audio.pcm"), "/d/s/audio.wav");
  EXPECT_EQ(audio::SessionFiles::WAVFor("/d/s/audio.raw"), "/d/s/audio.raw.wav");
  EXPECT_EQ(audio::SessionFiles::WAVFor("/d/s.pcm/audio"), "/d/s.pcm/audio.wav");
}

TEST_F(RunnerTest, VisitBecomesTranscriptAndNote) {
  // 96000 bytes filled with i*7, wrapping through every byte value. A copy that was shifted or
  // converted would then fail the substr comparison below.
  std::string pcm(32000 * 3, '\0');
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = char(i * 7);
  std::string path = Visit("s1", pcm);
  // Handles the transcribe job and then the draft job it queued.
  Drain();

  // Both jobs done in one drain; the session went through every status.
  EXPECT_EQ(raw_->Query("SELECT kind, status, attempts, last_error FROM jobs ORDER BY id"),
            (Rows{{"transcribe", "done", "1", kNull}, {"draft", "done", "1", kNull}}));
  EXPECT_EQ(Statuses("s1"), (Rows{{"", "recording"},
                                  {"recording", "finalizing"},
                                  {"finalizing", "transcribing"},
                                  {"transcribing", "drafting"},
                                  {"drafting", "ready"}}));
  EXPECT_EQ(raw_->One("SELECT error FROM sessions"), kNull);

  // The WAV copy beside the recording, which the final pass was given without word timings.
  std::string wav = dir_.path() + "/sessions/s1/audio.wav";
  auto wavBytes = base::ReadFile(wav);
  ASSERT_TRUE(wavBytes);
  // The WAV copy is a 44-byte header followed by the PCM unchanged: 44 + 96000 = 96044 bytes.
  EXPECT_EQ(wavBytes->size(), 44 + pcm.size());
  EXPECT_EQ(wavBytes->substr(44), pcm);
  // Word timings are not requested and the diarizer is never called, because opts_.Diarize was not
  // set.
  EXPECT_EQ(tr_->calls(), (std::vector<std::pair<std::string, bool>>{{wav, false}}));
  EXPECT_EQ(dz_->calls, 0);

  // segments_json holds the whisper JSON the final pass returned, stored as it came.
  EXPECT_EQ(raw_->Query("SELECT kind, model, text, segments_json FROM transcripts"),
            (Rows{{"final", "base.en", kFinalText, R"({"transcription":[]})"}}));
  // word_count is 0 because FinalPassText returns no word timings.
  EXPECT_EQ(Artifact("s1", "final_transcript"),
            R"({"text":"How are you? Fine, thanks.","word_count":0})");
  EXPECT_EQ(Artifact("s1", "final_transcript", "model"), "base.en");
  EXPECT_EQ(Artifact("s1", "final_whisper_json"), R"({"transcription":[]})");
  // With no diarization and no patient_consent.pcm, there are no turns and no voiceprint, neither
  // as an artifact nor as a file.
  EXPECT_EQ(Artifact("s1", "diarized_turns"), kNull);
  EXPECT_EQ(Artifact("s1", "patient_voiceprint"), kNull);
  EXPECT_FALSE(fs::exists(dir_.path() + "/sessions/s1/patient_voiceprint.wav"));

  // The note: the runtime's raw answer as sections, its rendering as the draft text; the
  // runtime was sent the saved transcript.
  auto reqs = runtime_.Requests();
  // Exactly one request, because the draft job succeeded on its first attempt.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(kFinalText), std::string::npos);
  auto notes = raw_->Query("SELECT model, status, draft_text, sections_json FROM notes");
  ASSERT_EQ(notes.size(), 1u);
  // sections_json must parse as a note, and draft_text must equal that note's rendering.
  auto note = draft::parseNote(notes[0][3]);
  ASSERT_TRUE(note);
  EXPECT_EQ(notes[0][0], "medgemma-4b");
  EXPECT_EQ(notes[0][1], "draft");
  EXPECT_EQ(notes[0][2], note->Render());
  EXPECT_EQ(Artifact("s1", "clinical_json"), notes[0][3]);
  EXPECT_EQ(Artifact("s1", "clinical_json", "status"), "done");
  EXPECT_EQ(Artifact("s1", "clinical_json", "model"), "medgemma-4b");

  // Only Sink fired, with the undiarized text. TurnSink was never called.
  EXPECT_EQ(sunk_, (std::vector<std::string>{"s1: " + kFinalText}));
  EXPECT_EQ(Logged(), std::vector<std::string>{});  // a good visit logs nothing here
}

TEST_F(RunnerTest, DiarizationOutcomes) {
  using Segs = std::vector<diarize::Segment>;
  // The merged transcript has one line per turn, prefixed "Doctor: " or "Patient: ", with lines
  // joined by "\n".
  const std::string doctorPatient = "Doctor: How are you?\nPatient: Fine, thanks.";
  struct Case {
    std::string name;
    bool diarize;
    std::vector<Word> words;
    std::function<base::Result<Segs>(const base::Context&)> segments;
    int diarizeCalls;
    std::string text;               // the saved transcript
    std::vector<std::string> sunk;  // what the hooks received
    std::vector<std::string> log;   // the runner's log lines
    std::string turnsArtifact;      // kNull when none
  };
  // Wraps a fixed segment list into a diarizer answer.
  auto ok = [](Segs s) { return [s](const base::Context&) -> base::Result<Segs> { return s; }; };
  const int64_t D = diarize::doctorSpeakerID, P = diarize::patientSpeakerID;
  // In "three speakers", segment ids 0, 1 and 2 come out as doctor, patient and patient. Segment
  // {2, 2.45} covers " Fine," (2.0 to 2.4 s) and segment {2.5, 3} covers " thanks." (2.5 to 3.0
  // s). Because the id changes between them, they form two patient turns rather than one, giving 3
  // turns. In "no words", diarization is on but the final pass returned no timings, so the
  // diarizer is skipped and nothing is logged.
  std::vector<Case> cases = {
      {"off", false, {}, ok({{0, 3, D}}), 0, kFinalText, {"s: " + kFinalText}, {}, kNull},
      {"no words", true, {}, ok({{0, 3, D}}), 0, kFinalText, {"s: " + kFinalText}, {}, kNull},
      {"doctor and patient",
       true,
       kWords,
       ok({{0, 1.4, D}, {2, 3, P}}),
       1,
       doctorPatient,
       {"s doctor: How are you?", "s patient: Fine, thanks."},
       {"level=INFO msg=diarized engine=scripted session=s segments=2 speakers=2 words=5 turns=2"},
       R"({"speakers":2,"turns":[{"speaker":"doctor","text":"How are you?"},)"
       R"({"speaker":"patient","text":"Fine, thanks."}]})"},
      {"three speakers",
       true,
       kWords,
       ok({{0, 1.4, 0}, {2, 2.45, 1}, {2.5, 3, 2}}),
       1,
       "Doctor: How are you?\nPatient: Fine,\nPatient: thanks.",
       {"s doctor: How are you?", "s patient: Fine,", "s patient: thanks."},
       {"level=WARN msg=\"diarize detected more than 2 speakers; extra voices labeled patient\" "
        "engine=scripted session=s speakers=3",
        "level=INFO msg=diarized engine=scripted session=s segments=3 speakers=3 words=5 turns=3"},
       R"({"speakers":3,"turns":[{"speaker":"doctor","text":"How are you?"},)"
       R"({"speaker":"patient","text":"Fine,"},{"speaker":"patient","text":"thanks."}]})"},
      {"no segments",
       true,
       kWords,
       ok({}),
       1,
       kFinalText,
       {"s: " + kFinalText},
       {"level=INFO msg=\"diarize found no speaker segments; undiarized\" engine=scripted "
        "session=s"},
       kNull},
      {"fails",
       true,
       kWords,
       [](const base::Context&) -> base::Result<Segs> {
         // This message is what appears as err= in the expected warning.
         return base::Fail(base::Code::kPeer, "sherpa exit status 1");
       },
       1,
       kFinalText,
       {"s: " + kFinalText},
       {"level=WARN msg=\"diarize failed; storing undiarized transcript\" engine=scripted "
        "session=s err=\"sherpa exit status 1\""},
       kNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear leaves sunk_, the diarizer count and its answer, so the next three lines reset them.
    Clear();
    sunk_.clear();
    dz_->calls = 0;
    dz_->answer = c.segments;
    // Captures c by reference. The cases vector outlives this Drain, so the reference stays valid.
    tr_->answer = [&c](const base::Context&) -> base::Result<CLIResult> {
      return CLIResult{kFinalText, "", c.words};
    };
    // Set before Visit and Drain, because Drain builds its runner from opts_ at that point.
    opts_.Diarize = c.diarize;
    Visit("s");
    Drain();

    // Word timings are requested exactly when diarization is enabled.
    EXPECT_EQ(tr_->calls().back().second, c.diarize);
    EXPECT_EQ(dz_->calls, c.diarizeCalls);
    EXPECT_EQ(raw_->One("SELECT text FROM transcripts"), c.text);
    // Empty rather than NULL, because this final pass returned no whisper JSON.
    EXPECT_EQ(raw_->One("SELECT segments_json FROM transcripts"), "");
    EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
    EXPECT_EQ(sunk_, c.sunk);
    EXPECT_EQ(Logged(), c.log);
    EXPECT_EQ(Artifact("s", "diarized_turns"), c.turnsArtifact);
    // word_count counts the words the final pass returned, whether or not they were diarized: 5
    // with kWords, 0 otherwise.
    EXPECT_EQ(Artifact("s", "final_transcript"),
              base::Dump(base::Json{{"text", kFinalText}, {"word_count", c.words.size()}}));
    EXPECT_EQ(Artifact("s", "final_whisper_json"), kNull);  // no JSON came back
    // The note is drafted from the merged text.
    auto reqs = runtime_.Requests();
    ASSERT_FALSE(reqs.empty());
    auto body = base::Parse(reqs.back().body);
    ASSERT_TRUE(body);
    // The second message carries the saved text after the transcript prefix, so diarized speaker
    // labels reach the note request.
    EXPECT_EQ((*body)["messages"][1]["content"], std::string(draft::kTranscriptPrefix) + c.text);
  }
}

TEST_F(RunnerTest, DiarizationTimeoutBoundsOnlyTheDiarizer) {
  // A diarizer that hangs until its context ends.
  dz_->answer = [](const base::Context& ctx) -> base::Result<std::vector<diarize::Segment>> {
    while (!ctx.Cancelled()) ctx.SleepFor(10ms);
    // Returns the context's own error, which the runner logs as err="context deadline exceeded".
    return std::unexpected(ctx.Err());
  };
  tr_->answer = [](const base::Context&) -> base::Result<CLIResult> {
    return CLIResult{kFinalText, "", kWords};
  };
  opts_.Diarize = true;
  // Only the diarizer runs under this 50 ms bound. The transcript and note still complete after it
  // expires, and the session reaches ready with undiarized text.
  opts_.DiarTimeout = 50ms;
  Visit("s");
  Drain();
  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
  EXPECT_EQ(raw_->One("SELECT text FROM transcripts"), kFinalText);
  auto warn = Logged("diarize failed; storing undiarized transcript");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("err=\"context deadline exceeded\""), std::string::npos) << warn[0];
}

// With 32000 bytes per second of consent audio, the cases show the threshold: 15999 bytes is
// refused as too short, 16000 bytes is accepted as 0.5 s, and 32000 bytes is accepted as 1 s.
TEST_F(RunnerTest, PatientVoiceprintFromTheConsentSample) {
  struct Case {
    std::optional<size_t> consentBytes;  // none: no consent sample
    std::string artifact;                // kNull when none
    std::vector<std::string> log;
  };
  std::string vp = dir_.path() + "/sessions/s/patient_voiceprint.wav";
  std::vector<Case> cases = {
      {std::nullopt, kNull, {}},
      {15999,
       kNull,
       {"level=WARN msg=\"patient voiceprint unavailable\" session=s err=\"consent sample too "
        "short: 15999 bytes\""}},
      {16000,
       R"({"bytes":16000,"duration_sec":0.5,"path":")" + vp + R"(","source":"consent"})",
       {}},
      {32000, R"({"bytes":32000,"duration_sec":1,"path":")" + vp + R"(","source":"consent"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consentBytes.value_or(0));
    Clear();
    Visit("s");
    // The consent file is written only when a case sets a size. Its content is a run of 0x05 bytes
    // that the WAV body must match.
    std::string consent(c.consentBytes.value_or(0), '\x05');
    if (c.consentBytes) WriteFile(dir_.path() + "/sessions/s/patient_consent.pcm", consent);
    Drain();
    EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
    EXPECT_EQ(Artifact("s", "patient_voiceprint"), c.artifact);
    EXPECT_EQ(Logged(), c.log);
    if (c.artifact == kNull) {
      EXPECT_FALSE(fs::exists(vp));
    } else {
      // A stored voiceprint is recorded with model "consent-audio" and written as a RIFF file: a
      // 44-byte header followed by the consent bytes unchanged.
      EXPECT_EQ(Artifact("s", "patient_voiceprint", "model"), "consent-audio");
      auto wav = base::ReadFile(vp);
      ASSERT_TRUE(wav);
      EXPECT_EQ(wav->substr(0, 4), "RIFF");
      EXPECT_EQ(wav->substr(44), consent);
    }
  }
}

TEST_F(RunnerTest, FailingJobsAreRetriedThenFailTheSession) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string kind;   // the job that fails
    std::string error;  // the session's error
    std::string lastStatus;
  };
  std::vector<Case> cases = {
      {"whisper-cli fails",
       [this] {
         tr_->answer = [](const base::Context&) -> base::Result<CLIResult> {
           return base::Fail(base::Code::kPeer, "whisper-cli failed: exit status 1: no model");
         };
         Visit("s");
       },
       "transcribe", "whisper-cli: whisper-cli failed: exit status 1: no model", "transcribing"},
      {"recording missing",
       [this] {
         // The file is removed after the job was queued, so the job fails when the runner tries to
         // open the recording.
         std::string path = Visit("s");
         fs::remove(path);
       },
       "transcribe",
       "pcm->wav: open " + dir_.path() + "/sessions/s/audio.pcm: No such file or directory",
       "transcribing"},
      {"recording empty", [this] { Visit("s", ""); }, "transcribe",
       "pcm->wav: empty recording " + dir_.path() + "/sessions/s/audio.pcm", "transcribing"},
      {"runtime fails",
       [this] {
         // Every runtime answer becomes an error, so the transcribe job succeeds and each draft
         // attempt fails.
         runtime_.SetDefault("server_error");
         Visit("s");
       },
       "draft", "medgemma: local llm 500: runtime failure", "drafting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // Clear does not reset the runtime, so a previous case's server_error default would otherwise
    // carry over.
    runtime_.Reset();
    c.arrange();
    Drain();  // all three attempts run back to back in one drain

    std::vector<std::string> want;
    // One error line per attempt, numbered 1 to 3, with the error quoted the same way the logger
    // quotes it.
    for (int attempt = 1; attempt <= 3; attempt++) {
      want.push_back(
          fmt::format("level=ERROR msg=\"job failed\" kind={} session=s attempt={} "
                      "err={}",
                      c.kind, attempt, base::LogQuote(c.error)));
    }
    EXPECT_EQ(Logged("job failed"), want);
    // After the third failure, the session takes the job's error verbatim and the job is marked
    // failed with attempts 3.
    EXPECT_EQ(raw_->Query("SELECT status, error FROM sessions"), (Rows{{"failed", c.error}}));
    EXPECT_EQ(raw_->Query("SELECT status, attempts, last_error FROM jobs WHERE kind=?", {c.kind}),
              (Rows{{"failed", "3", c.error}}));
    // Each attempt set the working status again; the last change is to "failed".
    Rows trail = Statuses("s");
    ASSERT_GE(trail.size(), 2u);
    EXPECT_EQ(trail.back(), (std::vector<std::string>{c.lastStatus, "failed"}));
    EXPECT_EQ(std::count_if(trail.begin(), trail.end(),
                            [&](const auto& r) { return r[1] == c.lastStatus; }),
              3);
    EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM notes"), "0");
    if (c.kind == "draft") {
      EXPECT_EQ(runtime_.Requests().size(), 3u);
      // The failed clinical_json row keeps the runtime's error without the prefix the job error
      // carries, and its payload is an empty string, not NULL.
      EXPECT_EQ(Artifact("s", "clinical_json", "status"), "failed");
      EXPECT_EQ(Artifact("s", "clinical_json", "error"), "local llm 500: runtime failure");
      EXPECT_EQ(Artifact("s", "clinical_json"), "");
    }
  }

  // Once the peer works again, a new visit goes through.
  runtime_.Reset();
  Visit("s2");
  Drain();
  EXPECT_EQ(raw_->One("SELECT status FROM sessions WHERE id='s2'"), "ready");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM notes WHERE session_id='s2'"), "1");
}

TEST_F(RunnerTest, RetryAfterAFailedAttemptSucceeds) {
  // The runtime's first answer is an error; the next attempt of the same job drafts the note.
  runtime_.Script(base::Json::array({"server_error"}));
  Visit("s");
  Drain();
  // The successful second attempt leaves last_error as the first attempt's error, while the
  // artifact's error below is NULL.
  EXPECT_EQ(raw_->Query("SELECT kind, status, attempts, last_error FROM jobs ORDER BY id"),
            (Rows{{"transcribe", "done", "1", kNull},
                  {"draft", "done", "2", "medgemma: local llm 500: runtime failure"}}));
  EXPECT_EQ(raw_->Query("SELECT status, error FROM sessions"), (Rows{{"ready", kNull}}));
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM notes"), "1");
  EXPECT_EQ(Artifact("s", "clinical_json", "status"), "done");
  EXPECT_EQ(Artifact("s", "clinical_json", "error"), kNull);
}

TEST_F(RunnerTest, UnusableModelAnswerIsStoredUnchanged) {
  // Neither answer is a note: the second one stands as the note's text and its sections, and
  // the "clinical_json" artifact keeps it as it came.
  runtime_.Script(base::Json::array({"not_json", {{"content", "Still not a note <sorry>."}}}));
  Visit("s");
  Drain();
  EXPECT_EQ(runtime_.Requests().size(), 2u);
  EXPECT_EQ(raw_->Query("SELECT draft_text, sections_json FROM notes"),
            (Rows{{"Still not a note <sorry>.", "Still not a note <sorry>."}}));
  EXPECT_EQ(Artifact("s", "clinical_json"), "Still not a note <sorry>.");
  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
}

TEST_F(RunnerTest, UnknownKindFailsLikeAnyError) {
  Visit("s");
  auto job = st_->ClaimNext(ctx_);
  ASSERT_TRUE(job && *job);
  // The claimed job is copied and its kind changed, so the store still holds the real transcribe
  // job.
  store::Job odd = **job;
  // The line feed checks that the kind is escaped, both in kind= and inside the quoted error.
  odd.Kind = "export\n";
  NewRunner().handle(ctx_, odd);
  EXPECT_EQ(Logged("job failed"),
            std::vector<std::string>{"level=ERROR msg=\"job failed\" kind=\"export\\n\" session=s "
                                     "attempt=1 err=\"unknown job kind \\\"export\\\\n\\\"\""});
  // After one failed attempt below the limit, the job is back in queued with the error recorded.
  EXPECT_EQ(raw_->Query("SELECT status, last_error FROM jobs"),
            (Rows{{"queued", "unknown job kind \"export\\n\""}}));
}

TEST_F(RunnerTest, ThrowingHookFailsTheJobAsPanic) {
  // An exception from the hook is reported as "job panic" rather than "job failed". Each of the
  // three attempts panics, and the session fails with "panic: boom".
  hooks_.Sink = [](const std::string&, const std::string&) { throw std::runtime_error("boom"); };
  Visit("s");
  Drain();
  EXPECT_EQ(Logged("job failed"), std::vector<std::string>{});
  EXPECT_EQ(Logged("job panic"),
            std::vector<std::string>(
                3, "level=ERROR msg=\"job panic\" kind=transcribe session=s panic=boom"));
  EXPECT_EQ(raw_->Query("SELECT status, error FROM sessions"), (Rows{{"failed", "panic: boom"}}));
  // The test expects no transcript row to remain after the panicking attempts.
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM transcripts"), "0");
}

TEST_F(RunnerTest, PanicWhoseFailureCannotBeStoredIsLogged) {
  hooks_.Sink = [this](const std::string&, const std::string&) {
    (void)st_->Close();
    throw std::runtime_error("boom");
  };
  Visit("s");
  auto job = st_->ClaimNext(ctx_);
  ASSERT_TRUE(job && *job);
  NewRunner().handle(ctx_, **job);
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "level=ERROR msg=\"job panic\" kind=transcribe session=s panic=boom");
  EXPECT_EQ(lines[1].rfind("level=ERROR msg=\"mark job failed\" err=", 0), 0u) << lines[1];
}

// Artifacts that record a step are not the step: when they cannot be stored the visit still
// goes through, and each lost one is logged.
TEST_F(RunnerTest, ArtifactsThatCannotBeStoredAreLogged) {
  // Every insert into postprocess_artifacts now aborts, while the other tables still accept
  // writes.
  raw_->Exec(
      "CREATE TRIGGER no_artifacts BEFORE INSERT ON postprocess_artifacts "
      "BEGIN SELECT RAISE(ABORT, 'no room for artifacts'); END");
  tr_->answer = [](const base::Context&) -> base::Result<CLIResult> {
    return CLIResult{kFinalText, R"({"transcription":[]})", kWords};
  };
  opts_.Diarize = true;
  // 16000 bytes is the smallest consent sample accepted, so the voiceprint step runs and reaches
  // its artifact.
  std::string consent(16000, '\x05');  // a voiceprint, whose artifact is part of its step
  Visit("s");
  WriteFile(dir_.path() + "/sessions/s/patient_consent.pcm", consent);
  Drain();

  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
  EXPECT_EQ(raw_->One("SELECT text FROM transcripts"),
            "Doctor: How are you?\nPatient: Fine, thanks.");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM notes"), "1");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM postprocess_artifacts"), "0");
  std::vector<std::string> keys;
  const std::string prefix = "level=WARN msg=\"save artifact\" ";
  for (const auto& line : Logged("save artifact")) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_NE(line.find(" session=s err="), std::string::npos) << line;
    EXPECT_NE(line.find("no room for artifacts"), std::string::npos) << line;
    // Takes the "key=..." field that follows the fixed prefix, up to the next space.
    keys.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
  }
  // One warning per lost artifact, in step order. clinical_json is logged twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"key=final_transcript", "key=final_whisper_json",
                                            "key=diarized_turns", "key=clinical_json",
                                            "key=clinical_json"}));
  // The voiceprint's lost artifact fails that step, so it is logged as "patient voiceprint
  // unavailable" rather than as "save artifact".
  auto vp = Logged("patient voiceprint unavailable");
  ASSERT_EQ(vp.size(), 1u);
  EXPECT_NE(vp[0].find("no room for artifacts"), std::string::npos) << vp[0];
}

// The loop itself: the first claim one Poll after the start, a whole visit, and the return
// at cancellation.
TEST_F(RunnerTest, RunDrainsTheQueueUntilCancelled) {
  // Polls every 20 ms so that each visit is picked up quickly.
  opts_.Poll = 20ms;
  Visit("s");
  base::Context ctx = base::Context::Background().WithCancel();
  Runner r = NewRunner();
  std::thread loop([&] { r.Run(ctx); });
  // Waits up to 3000 × 10 ms = 30 s for the loop to finish the visit.
  for (int i = 0; i < 3000 && raw_->One("SELECT status FROM sessions") != "ready"; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
  Visit("s2");  // a later visit is picked up at a later tick
  for (int i = 0; i < 3000 && raw_->One("SELECT status FROM sessions WHERE id='s2'") != "ready";
       i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(raw_->One("SELECT status FROM sessions WHERE id='s2'"), "ready");
  // join returns only if Run returns once its context is cancelled.
  ctx.Cancel();
  loop.join();
}

TEST_F(RunnerTest, ZeroPollMeansOneSecond) {
  // With Poll left unset by the fixture, options() reports a one-second poll. A set value such as
  // 5 ms is kept as given.
  EXPECT_TRUE(NewRunner().options().Poll == 1s);
  opts_.Poll = 5ms;
  EXPECT_TRUE(NewRunner().options().Poll == 5ms);
}

TEST_F(RunnerTest, ShutdownCutsAJobOffForRecovery) {
  // The final pass runs until the context ends, as a killed whisper-cli does.
  std::atomic<bool> started = false;
  tr_->answer = [&](const base::Context& ctx) -> base::Result<CLIResult> {
    started = true;
    while (!ctx.Cancelled()) ctx.SleepFor(10ms);
    return base::Fail(base::Code::kCancelled, "context canceled");
  };
  opts_.Poll = 10ms;
  Visit("s");
  base::Context ctx = base::Context::Background().WithCancel();
  Runner r = NewRunner();
  std::thread loop([&] { r.Run(ctx); });
  for (int i = 0; i < 3000 && !started; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  ctx.Cancel();
  loop.join();

  // The job could not be settled with a cancelled context: it stays running, its attempt
  // counted, until recovery puts it back; then it runs to the end.
  EXPECT_EQ(raw_->Query("SELECT status, attempts FROM jobs"), (Rows{{"running", "1"}}));
  EXPECT_EQ(Logged("mark job failed").size(), 1u);
  // Recover puts the running job back in the queue. Its second run counts as attempt 2.
  ASSERT_TRUE(st_->Recover(ctx_));
  tr_->answer = [](const base::Context&) -> base::Result<CLIResult> {
    return CLIResult{kFinalText, "", {}};
  };
  Drain();
  EXPECT_EQ(raw_->Query("SELECT kind, status, attempts FROM jobs ORDER BY id"),
            (Rows{{"transcribe", "done", "2"}, {"draft", "done", "1"}}));
  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
}

TEST_F(RunnerTest, TranscribeRunAgainAfterACrashKeepsOneTranscriptAndOneNote) {
  // A crash after the transcript was saved but before its job was marked done: the job runs
  // again at the next start.
  Visit("s");
  Drain();
  // Puts the jobs back to how a crash after the transcript was saved would leave them.
  raw_->Exec("UPDATE jobs SET status='running' WHERE kind='transcribe'");
  raw_->Exec("UPDATE jobs SET status='queued' WHERE kind='draft'");
  ASSERT_TRUE(st_->Recover(ctx_));
  Drain();
  // Running transcribe again must not add a second transcript, a second draft job or a second
  // note.
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM jobs WHERE kind='draft'"), "1");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM notes"), "1");
  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
}

TEST_F(RunnerTest, DraftCutOffAfterTheVisitWasReadyIsNotRunAgain) {
  // A crash after the visit became "ready" but before its draft job was marked done; the
  // clinician approved the note before the restart.
  Visit("s");
  Drain();
  auto note = st_->GetLatestNote(ctx_, "s");
  ASSERT_TRUE(note);
  // The clinician's approval must survive the draft job running again after recovery.
  ASSERT_TRUE(st_->UpdateNoteStatus(ctx_, note->ID, "approved", "dr-a", "", ""));
  raw_->Exec("UPDATE jobs SET status='running' WHERE kind='draft'");
  size_t drafted = runtime_.Requests().size();
  ASSERT_TRUE(st_->Recover(ctx_));
  Drain();
  EXPECT_EQ(raw_->Query("SELECT id, status FROM notes"), (Rows{{note->ID, "approved"}}));
  EXPECT_EQ(raw_->Query("SELECT kind, status, attempts FROM jobs ORDER BY id"),
            (Rows{{"transcribe", "done", "1"}, {"draft", "done", "1"}}));
  // Note-status events are filtered out, so only session transitions remain. Recovery adds none
  // after ready.
  EXPECT_EQ(raw_->Query("SELECT to_status FROM status_events WHERE to_status NOT LIKE 'note:%' "
                        "ORDER BY id"),
            (Rows{{"recording"}, {"finalizing"}, {"transcribing"}, {"drafting"}, {"ready"}}));
  // No new request reached the runtime, so the note was not drafted again.
  EXPECT_EQ(runtime_.Requests().size(), drafted);
}

TEST_F(RunnerTest, FailedClaimIsLoggedAndRetried) {
  // With the store closed, every claim fails, so each tick logs an error and the loop keeps going.
  ASSERT_TRUE(st_->Close());
  opts_.Poll = 5ms;
  base::Context ctx = base::Context::Background().WithCancel();
  Runner r = NewRunner();
  std::thread loop([&] { r.Run(ctx); });
  {
    std::unique_lock l(logMu_);
    // Waits for at least two log lines, at most 30 s, using the condition variable instead of a
    // fixed sleep.
    logCv_.wait_for(l, 30s, [&] { return lines_.size() >= 2; });
  }
  ctx.Cancel();
  loop.join();
  auto claims = Logged("claim job");
  ASSERT_GE(claims.size(), 2u);  // one per tick: the loop goes on
  EXPECT_EQ(claims[0].rfind("level=ERROR msg=\"claim job\" err=", 0), 0u) << claims[0];
}

// The default whisper-cli transcriber and the real coded-speech stand-ins.
TEST_F(RunnerTest, DefaultTranscriberRunsWhisperCLI) {
  std::string model = dir_.path() + "/ggml-base.en.bin";
  WriteFile(model, "model");
  std::string record = dir_.path() + "/cli-record.jsonl";
  // While this is in scope, the peer script appends one JSON line per run, including its argv, to
  // record.
  tolvex::testing::ScopedEnv env("WHISPER_CLI_STUB_RECORD", record);
  // With no transcriber set, the runner runs the program at WhisperCLI with FinalModel.
  opts_.Transcriber = nullptr;
  opts_.WhisperCLI = tolvex::testing::PeerPath("whisper_cli.py");
  opts_.FinalModel = model;
  // Audio that the peer script decodes back to this phrase, which then becomes the saved
  // transcript.
  Visit("s", tolvex::testing::CodedSpeech("Any cough today?"));
  Drain();
  EXPECT_EQ(raw_->One("SELECT status FROM sessions"), "ready");
  EXPECT_EQ(raw_->One("SELECT text FROM transcripts"), "Any cough today?");
  auto runs = base::ReadFile(record);
  ASSERT_TRUE(runs);
  auto first = base::Parse(runs->substr(0, runs->find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["argv"][1], model);
  // argv[1] is the model path and argv[3] is the WAV copy beside the recording.
  EXPECT_EQ((*first)["argv"][3], dir_.path() + "/sessions/s/audio.wav");
  // The stored whisper JSON is the file the program wrote beside the WAV copy.
  auto json = base::ReadFile(dir_.path() + "/sessions/s/audio.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(Artifact("s", "final_whisper_json"), *json);
  EXPECT_EQ(raw_->One("SELECT segments_json FROM transcripts"), *json);
}

}  // namespace
}  // namespace tolvex::jobs
