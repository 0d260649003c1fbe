/*
 * Runs the post-visit queue. Run wakes every Poll and claims jobs from the store one at a time,
 * passing each to handle, which dispatches on the job kind and settles the job as finished or
 * failed, including when it throws. The transcribe path converts the raw PCM recording to WAV,
 * builds the patient voiceprint, runs the final pass, may diarize and merge the words into turns,
 * shows the result through the hooks and saves the transcript. The draft path asks the drafting
 * client for a note. Progress is recorded as post-processing artifacts whose failures to save are
 * only logged.
 */
#include "jobs/runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <exception>

#include "audio/session_files.h"
#include "audio/wav.h"
#include "base/utf8.h"

namespace tolvex::jobs {

namespace {

using Clock = base::Context::Clock;

constexpr auto kDefaultPoll = std::chrono::seconds(1);
// The recording and the consent sample are both read as 16 kHz, 16-bit mono PCM when wrapped into
// WAV files.
constexpr int kSampleRate = 16000;
constexpr int kBitsPerSample = 16;
constexpr int kChannels = 1;
// Half a second of 16 kHz 16-bit mono audio.
constexpr int64_t kMinConsentBytes = 16000;

// A JSON number for a float: integral values without a fractional part (1, not 1.0).
base::Json jsonFloat(double v) {
  // The 1e15 bound keeps the value inside the range where the int64 cast is exact: 1.0 is written
  // as 1, 0.25 stays 0.25, and NaN or infinity stays a double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return int64_t(v);
  return v;
}

// The size of the file at path, or the stat error (kNotFound when it does not exist).
base::Result<int64_t> fileSize(const std::string& path) {
  struct stat st;
  // errno becomes a status so callers can tell a missing file (kNotFound) from other stat
  // failures.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  return int64_t(st.st_size);
}

Options withDefaults(Options o) {
  // Only an exact zero is replaced; any other Poll is used as given.
  if (o.Poll == o.Poll.zero()) o.Poll = kDefaultPoll;
  if (!o.Transcriber) {
    o.Transcriber = std::make_shared<transcribe::CLITranscriber>(o.WhisperCLI, o.FinalModel);
  }
  return o;
}

}  // namespace

Runner::Runner(Options options, Hooks hooks)
    : opt_(withDefaults(std::move(options))), hooks_(std::move(hooks)) {}

void Runner::Run(const base::Context& ctx) const {
  const auto poll = opt_.Poll;
  // A ticker whose missed ticks do not queue up: after a drain longer than Poll, one tick is
  // pending and the next drain starts at once.
  auto next = Clock::now() + poll;
  for (;;) {
    // A deadline already past gives a zero or negative wait; Run returns as soon as SleepFor
    // reports false.
    if (!ctx.SleepFor(next - Clock::now())) return;
    for (;;) {
      auto claimed = opt_.St->ClaimNext(ctx);
      if (!claimed) {
        // A claim error ends this drain but not the loop; claiming is tried again at the next
        // tick.
        opt_.Log->Error("claim job", {{"err", claimed.error()}});
        break;
      }
      if (!*claimed) break;
      handle(ctx, **claimed);
    }
    auto now = Clock::now();
    next += poll;
    // Integer division counts the whole periods missed. E.g. Poll 1 s, tick due at t+1, drain ends
    // at t+3.5: next becomes t+2, which is 1.5 s behind, one whole period, so next becomes t+3;
    // that wait is already over, so one more drain runs at once and the following one waits for
    // t+4.
    if (next <= now) next += ((now - next) / poll) * poll;
  }
}

void Runner::handle(const base::Context& ctx, const store::Job& job) const {
  base::Logger& log = *opt_.Log;
  store::Store& st = *opt_.St;
  try {
    base::Status res;
    // Kinds other than draft and transcribe fail with kInvalidArgument and take the same failure
    // path.
    if (job.Kind == store::job_kind::kDraft) {
      res = draft(ctx, job);
    } else if (job.Kind == store::job_kind::kTranscribe) {
      res = transcribe(ctx, job);
    } else {
      res = base::Fail(base::Code::kInvalidArgument, "unknown job kind " + base::Quote(job.Kind));
    }
    if (!res) {
      log.Error("job failed", {{"kind", job.Kind},
                               {"session", job.SessionID},
                               {"attempt", job.Attempts},
                               {"err", res.error()}});
      // The error text goes to the store, whose retry rule decides whether the job runs again; a
      // failure to record it is only logged.
      if (auto s = st.FailJob(ctx, job, res.error().message()); !s) {
        log.Error("mark job failed", {{"err", s.error()}});
      }
      return;
    }
    // FinishJob runs only after a successful step; if it fails, that is logged and the job is not
    // failed.
    if (auto s = st.FinishJob(ctx, job.ID); !s) log.Error("finish job", {{"err", s.error()}});
  } catch (...) {
    // A fault anywhere in the job, the hooks included, fails this job only.
    std::string what = "unknown exception";
    try {
      // Rethrowing inside a nested try lets a catch-all read the message of a standard exception;
      // other thrown objects keep "unknown exception".
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // The "panic: " prefix sets thrown faults apart from returned errors in the stored failure
    // text.
    auto failed = st.FailJob(ctx, job, "panic: " + what);
    log.Error("job panic", {{"kind", job.Kind}, {"session", job.SessionID}, {"panic", what}});
    if (!failed) log.Error("mark job failed", {{"err", failed.error()}});
  }
}

base::Status Runner::transcribe(const base::Context& ctx, const store::Job& job) const {
  store::Store& st = *opt_.St;
  base::Logger& log = *opt_.Log;
  const std::string& sid = job.SessionID;
  // The session shows as transcribing before any work; if this call fails, the job ends before the
  // audio is touched.
  TOLVEX_TRY(st.SetStatus(ctx, sid, store::session_status::kTranscribing, ""));

  auto pcmPath = st.AudioPath(ctx, sid);
  if (!pcmPath) return base::Wrap("audio path", pcmPath.error());

  // A recording without a byte of audio has nothing to transcribe, and a note drafted from it
  // would be made up: it fails like a missing one.
  std::string wavPath = audio::SessionFiles::WAVFor(*pcmPath);
  // Only a successful stat that shows 0 bytes fails here; a stat error is not reported at this
  // point, and the conversion runs anyway.
  if (auto size = fileSize(*pcmPath); size && *size == 0) {
    return base::Failf(base::Code::kInvalidArgument, "pcm->wav: empty recording {}", *pcmPath);
  }
  TOLVEX_TRY_WRAP("pcm->wav",
                  audio::PCMToWAV(*pcmPath, wavPath, kSampleRate, kBitsPerSample, kChannels));

  // A voiceprint failure is only a warning; the transcription goes on without one.
  if (auto s = preparePatientVoiceprint(ctx, sid, *pcmPath); !s) {
    log.Warn("patient voiceprint unavailable", {{"session", sid}, {"err", s.error()}});
  }

  auto res = opt_.Transcriber->FinalTranscribe(ctx, wavPath, opt_.Diarize);
  if (!res) return base::Wrap("whisper-cli", res.error());

  keepArtifact(
      sid, store::artifact_key::kFinalTranscript,
      saveArtifact(ctx, sid, store::artifact_key::kFinalTranscript, store::artifact_status::kDone,
                   opt_.WhisperModel, {{"text", res->Text}, {"word_count", res->Words.size()}}));
  if (!res->Segments.empty()) {
    keepArtifact(sid, store::artifact_key::kFinalWhisperJSON,
                 st.SavePostprocessArtifact(ctx, sid, store::artifact_key::kFinalWhisperJSON,
                                            store::artifact_status::kDone, opt_.WhisperModel,
                                            res->Segments, ""));
  }

  std::string text = res->Text;
  std::vector<Turn> turns;
  // Without the flag, a diarizer or any words, text stays the plain transcript and turns stays
  // empty.
  if (opt_.Diarize && opt_.Diarizer && !res->Words.empty()) {
    std::string engine = opt_.Diarizer->Name();
    // A positive DiarTimeout gives the diarizer its own deadline within the job's; otherwise only
    // ctx bounds it.
    base::Context dctx =
        opt_.DiarTimeout > opt_.DiarTimeout.zero()
            ? ctx.WithTimeout(std::chrono::duration_cast<Clock::duration>(opt_.DiarTimeout))
            : ctx;
    auto segs = opt_.Diarizer->Diarize(dctx, wavPath);
    // A diarizer failure or an empty segment list does not fail the job: the undiarized text is
    // kept.
    if (!segs) {
      log.Warn("diarize failed; storing undiarized transcript",
               {{"engine", engine}, {"session", sid}, {"err", segs.error()}});
    } else if (segs->empty()) {
      log.Info("diarize found no speaker segments; undiarized",
               {{"engine", engine}, {"session", sid}});
    } else {
      MergedTurns merged = MergeTurns(res->Words, *segs);
      turns = std::move(merged.Turns);
      text = std::move(merged.Text);
      keepArtifact(
          sid, store::artifact_key::kDiarizedTurns,
          saveArtifact(ctx, sid, store::artifact_key::kDiarizedTurns, store::artifact_status::kDone,
                       engine, {{"speakers", merged.Speakers}, {"turns", turns}}));
      // Speakers also counts ids heard only in blank turns, and every id other than the chosen
      // doctor is labelled patient.
      if (merged.Speakers > 2) {
        log.Warn("diarize detected more than 2 speakers; extra voices labeled patient",
                 {{"engine", engine}, {"session", sid}, {"speakers", merged.Speakers}});
      }
      log.Info("diarized", {{"engine", engine},
                            {"session", sid},
                            {"segments", segs->size()},
                            {"speakers", merged.Speakers},
                            {"words", res->Words.size()},
                            {"turns", turns.size()}});
    }
  }

  // Shown before it is saved, so the kiosk may show a transcript whose saving then fails.
  if (!turns.empty() && hooks_.TurnSink) {
    hooks_.TurnSink(sid, turns);
  } else if (hooks_.Sink) {
    hooks_.Sink(sid, text);
  }

  // The stored transcript is text, which is the merged lines when diarized, with the raw segments.
  return st.SaveTranscript(ctx, sid, opt_.WhisperModel, text, res->Segments);
}

base::Status Runner::preparePatientVoiceprint(const base::Context& ctx,
                                              const std::string& sessionID,
                                              const std::string& pcmPath) const {
  auto files = audio::SessionFiles::ForRecording(pcmPath);
  std::string consent = files.ConsentSample();
  auto size = fileSize(consent);
  if (!size) {
    // A missing consent sample is the no-consent case and returns success.
    if (size.error().Is(base::Code::kNotFound)) return {};
    return std::unexpected(size.error());
  }
  // Below 16000 bytes, half a second, the sample is rejected; transcribe only logs a warning.
  if (*size < kMinConsentBytes) {
    return base::Failf(base::Code::kInvalidArgument, "consent sample too short: {} bytes", *size);
  }
  std::string voiceprint = files.PatientVoiceprint();
  TOLVEX_TRY_WRAP("consent pcm->voiceprint wav",
                  audio::PCMToWAV(consent, voiceprint, kSampleRate, kBitsPerSample, kChannels));
  // duration_sec is bytes * 0.5 / 16000, i.e. bytes divided by 32000 bytes per second of 16-bit
  // mono audio: 48000 bytes give 1.5, and 32000 give 1.
  return saveArtifact(ctx, sessionID, store::artifact_key::kPatientVoiceprint,
                      store::artifact_status::kDone, "consent-audio",
                      {{"bytes", *size},
                       {"duration_sec", jsonFloat(double(*size) * 0.5 / kSampleRate)},
                       {"path", voiceprint},
                       {"source", "consent"}});
}

base::Status Runner::draft(const base::Context& ctx, const store::Job& job) const {
  store::Store& st = *opt_.St;
  const std::string& sid = job.SessionID;
  const std::string& model = opt_.DraftModel;
  // The status moves to drafting first and stays there until the final SetStatus, including when
  // the job fails and waits for a retry.
  TOLVEX_TRY(st.SetStatus(ctx, sid, store::session_status::kDrafting, ""));

  auto transcript = st.LatestTranscript(ctx, sid);
  if (!transcript) return base::Wrap("load transcript", transcript.error());

  // A running clinical_json artifact with an empty payload is written before the drafting call,
  // then written again as failed or done.
  keepArtifact(sid, store::artifact_key::kClinicalJSON,
               st.SavePostprocessArtifact(ctx, sid, store::artifact_key::kClinicalJSON,
                                          store::artifact_status::kRunning, model, "", ""));
  auto note = opt_.Draft.Draft(ctx, *transcript);
  if (!note) {
    keepArtifact(sid, store::artifact_key::kClinicalJSON,
                 st.SavePostprocessArtifact(ctx, sid, store::artifact_key::kClinicalJSON,
                                            store::artifact_status::kFailed, model, "",
                                            note.error().message()));
    return base::Wrap("medgemma", note.error());
  }

  // The note is saved before the done artifact and the ready status; if the save fails, the job
  // fails with the artifact last written as running.
  TOLVEX_TRY(st.SaveNote(ctx, sid, model, note->Text, note->Raw));
  keepArtifact(sid, store::artifact_key::kClinicalJSON,
               st.SavePostprocessArtifact(ctx, sid, store::artifact_key::kClinicalJSON,
                                          store::artifact_status::kDone, model, note->Raw, ""));
  return st.SetStatus(ctx, sid, store::session_status::kReady, "");
}

base::Status Runner::saveArtifact(const base::Context& ctx, const std::string& sessionID,
                                  std::string_view key, std::string_view status,
                                  std::string_view model, const base::Json& payload) const {
  // The payload is dumped to text here, and the error text is always empty.
  return opt_.St->SavePostprocessArtifact(ctx, sessionID, key, status, model, base::Dump(payload),
                                          "");
}

void Runner::keepArtifact(const std::string& sessionID, std::string_view key,
                          const base::Status& saved) const {
  if (!saved) {
    opt_.Log->Warn("save artifact", {{"key", key}, {"session", sessionID}, {"err", saved.error()}});
  }
}

}  // namespace tolvex::jobs
