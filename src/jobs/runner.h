// The post-visit job runner: the one worker that turns a finished recording into a final
// transcript (with doctor and patient turns when diarization is on) and a draft clinical note.
//
// Run drains the store's job queue one job at a time on the calling thread until its context
// is cancelled. A "transcribe" job converts the recording to WAV, prepares the patient's
// voiceprint from the consent sample, runs the final whisper-cli pass, optionally diarizes and
// merges the words into turns, records post-processing artifacts, shows the result through the
// hooks and saves the final transcript (which queues the "draft" job). A "draft" job asks the
// language-model runtime for the note and stores it. A job that fails, or throws, is handed
// back to the store's retry rule (three attempts).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "diarize/diarize.h"
#include "draft/draft.h"
#include "jobs/merge.h"
#include "store/store.h"
#include "transcribe/transcriber.h"

namespace tolvex::jobs {

// The runner's settings.
struct Options {
  std::shared_ptr<store::Store> St;
  std::string WhisperCLI;    // the whisper-cli program
  std::string FinalModel;    // the model file given to whisper-cli
  std::string WhisperModel;  // model label stored with the final transcript and its artifacts
  // The final-pass transcriber; when null, the runner makes a transcribe::CLITranscriber that
  // runs whisper-cli on WhisperCLI and FinalModel.
  std::shared_ptr<const transcribe::Transcriber> Transcriber;
  draft::Client Draft;     // the note-drafting client
  std::string DraftModel;  // model label stored with the note and the "clinical_json" artifact
  // Polling period; zero means 1 s.
  std::chrono::nanoseconds Poll{0};
  // Whether word timings are requested and diarization is tried.
  bool Diarize = false;
  std::shared_ptr<const diarize::Diarizer> Diarizer;  // none when null
  // Bound on one diarization call; zero or less: only the job's context bounds it.
  std::chrono::nanoseconds DiarTimeout{0};
  base::Logger* Log = nullptr;  // required
};

// Where the runner shows a final transcript. Both run on the runner's thread; an unset hook is
// skipped.
struct Hooks {
  // A final transcript without turns (session id, text).
  std::function<void(const std::string&, const std::string&)> Sink;
  // Final doctor/patient turns (session id, turns).
  std::function<void(const std::string&, const std::vector<Turn>&)> TurnSink;
};

class Runner {
 public:
  Runner(Options options, Hooks hooks = {});

  // The settings in use (a zero Poll and a null Transcriber already replaced by their
  // defaults).
  const Options& options() const { return opt_; }

  // The loop: every Poll, claims and handles queued jobs until none is left. Returns when ctx
  // is cancelled. The first claim happens one Poll after the start.
  void Run(const base::Context& ctx) const;

  // Runs one claimed job and settles it with the store (done, or failed for a retry). A thrown
  // exception fails the job with "panic: <what>".
  void handle(const base::Context& ctx, const store::Job& job) const;

 private:
  base::Status transcribe(const base::Context& ctx, const store::Job& job) const;
  base::Status draft(const base::Context& ctx, const store::Job& job) const;
  // Converts the session's consent sample into its patient voiceprint and records the
  // "patient_voiceprint" artifact. No consent sample: nothing happens, no error.
  base::Status preparePatientVoiceprint(const base::Context& ctx, const std::string& sessionID,
                                        const std::string& pcmPath) const;
  // Stores payload (JSON, keys sorted) as the artifact key of the session, with no error text.
  base::Status saveArtifact(const base::Context& ctx, const std::string& sessionID,
                            std::string_view key, std::string_view status, std::string_view model,
                            const base::Json& payload) const;
  // An artifact that records a step rather than being one: its failure to save is logged and
  // the job goes on.
  void keepArtifact(const std::string& sessionID, std::string_view key,
                    const base::Status& saved) const;

  const Options opt_;
  const Hooks hooks_;
};

}  // namespace tolvex::jobs
