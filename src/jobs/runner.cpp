#include "jobs/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>

#include "audio/wav.h"

namespace tolvex::jobs {

namespace {

using Clock = base::Context::Clock;

constexpr auto kDefaultPoll = std::chrono::seconds(1);
constexpr int kSampleRate = 16000;
constexpr int kBitsPerSample = 16;
constexpr int kChannels = 1;
// Half a second of 16 kHz 16-bit mono audio.
constexpr int64_t kMinConsentBytes = 16000;

// s as a double-quoted literal with backslash escapes.
std::string goQuote(std::string_view s) {
  std::string q = base::LogQuote(s);
  return q == s ? "\"" + q + "\"" : q;
}

// A JSON number for a float: integral values without a fractional part (1, not 1.0).
base::Json jsonFloat(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return int64_t(v);
  return v;
}

// The size of the file at path, or the stat error (kNotFound when it does not exist).
base::Result<int64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  return int64_t(st.st_size);
}

}  // namespace

std::string wavPathFor(std::string_view pcmPath) {
  if (pcmPath.ends_with(".pcm")) {
    return std::string(pcmPath.substr(0, pcmPath.size() - 4)) + ".wav";
  }
  return std::string(pcmPath) + ".wav";
}

void Runner::Run(const base::Context& ctx) {
  if (Poll == Poll.zero()) Poll = kDefaultPoll;
  // A ticker whose missed ticks do not queue up: after a drain longer than Poll, one tick is
  // pending and the next drain starts at once.
  auto next = Clock::now() + Poll;
  for (;;) {
    if (!ctx.SleepFor(next - Clock::now())) return;
    for (;;) {
      auto claimed = St->ClaimNext(ctx);
      if (!claimed) {
        Log->Error("claim job", {{"err", claimed.error()}});
        break;
      }
      if (!*claimed) break;
      handle(ctx, **claimed);
    }
    auto now = Clock::now();
    next += Poll;
    if (next <= now) next += ((now - next) / Poll) * Poll;
  }
}

void Runner::handle(const base::Context& ctx, const store::Job& job) {
  try {
    base::Status res;
    if (job.Kind == "draft") {
      res = draft(ctx, job);
    } else if (job.Kind == "transcribe") {
      res = transcribe(ctx, job);
    } else {
      res = base::Fail(base::Code::kInvalidArgument, "unknown job kind " + goQuote(job.Kind));
    }
    if (!res) {
      Log->Error("job failed", {{"kind", job.Kind},
                                {"session", job.SessionID},
                                {"attempt", job.Attempts},
                                {"err", res.error()}});
      if (auto s = St->FailJob(ctx, job, res.error().message()); !s) {
        Log->Error("mark job failed", {{"err", s.error()}});
      }
      return;
    }
    if (auto s = St->FinishJob(ctx, job.ID); !s) Log->Error("finish job", {{"err", s.error()}});
  } catch (...) {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      (void)St->FailJob(ctx, job, "panic: " + what);
      Log->Error("job panic", {{"kind", job.Kind}, {"session", job.SessionID}, {"panic", what}});
    } catch (...) {
      // Nothing more can be done for this job; recovery at the next start puts it back.
    }
  }
}

base::Status Runner::transcribe(const base::Context& ctx, const store::Job& job) {
  const std::string& sid = job.SessionID;
  if (auto s = St->SetStatus(ctx, sid, "transcribing", ""); !s) return s;

  auto pcmPath = St->AudioPath(ctx, sid);
  if (!pcmPath) return base::Wrap("audio path", pcmPath.error());

  // A recording without a byte of audio has nothing to transcribe, and a note drafted from it
  // would be made up: it fails like a missing one.
  std::string wavPath = wavPathFor(*pcmPath);
  if (auto size = fileSize(*pcmPath); size && *size == 0) {
    return base::Failf(base::Code::kInvalidArgument, "pcm->wav: empty recording {}", *pcmPath);
  }
  if (auto s = audio::PCMToWAV(*pcmPath, wavPath, kSampleRate, kBitsPerSample, kChannels); !s) {
    return base::Wrap("pcm->wav", s.error());
  }

  if (auto s = preparePatientVoiceprint(ctx, sid, *pcmPath); !s) {
    Log->Warn("patient voiceprint unavailable", {{"session", sid}, {"err", s.error()}});
  }

  std::shared_ptr<const transcribe::Transcriber> tr = Transcriber;
  if (!tr) tr = std::make_shared<transcribe::CLITranscriber>(WhisperCLI, FinalModel);
  auto res = tr->FinalTranscribe(ctx, wavPath, Diarize);
  if (!res) return base::Wrap("whisper-cli", res.error());

  (void)saveArtifact(ctx, sid, "final_transcript", "done", WhisperModel,
                     {{"text", res->Text}, {"word_count", res->Words.size()}});
  if (!res->Segments.empty()) {
    (void)St->SavePostprocessArtifact(ctx, sid, "final_whisper_json", "done", WhisperModel,
                                      res->Segments, "");
  }

  std::string text = res->Text;
  std::vector<transcribe::Turn> turns;
  if (Diarize && Diarizer && !res->Words.empty()) {
    std::string engine = Diarizer->Name();
    base::Context dctx =
        DiarTimeout > DiarTimeout.zero()
            ? ctx.WithTimeout(std::chrono::duration_cast<Clock::duration>(DiarTimeout))
            : ctx;
    auto segs = Diarizer->Diarize(dctx, wavPath);
    if (!segs) {
      Log->Warn("diarize failed; storing undiarized transcript",
                {{"engine", engine}, {"session", sid}, {"err", segs.error()}});
    } else if (segs->empty()) {
      Log->Info("diarize found no speaker segments; undiarized",
                {{"engine", engine}, {"session", sid}});
    } else {
      auto [merged, mergedText, speakers] = transcribe::MergeTurns(res->Words, *segs);
      turns = std::move(merged);
      text = std::move(mergedText);
      (void)saveArtifact(ctx, sid, "diarized_turns", "done", engine,
                         {{"speakers", speakers}, {"turns", turns}});
      if (speakers > 2) {
        Log->Warn("diarize detected more than 2 speakers; extra voices labeled patient",
                  {{"engine", engine}, {"session", sid}, {"speakers", speakers}});
      }
      Log->Info("diarized", {{"engine", engine},
                             {"session", sid},
                             {"segments", segs->size()},
                             {"speakers", speakers},
                             {"words", res->Words.size()},
                             {"turns", turns.size()}});
    }
  }

  // Shown before it is saved, so the kiosk may show a transcript whose saving then fails.
  if (!turns.empty() && TurnSink) {
    TurnSink(sid, turns);
  } else if (Sink) {
    Sink(sid, text);
  }

  return St->SaveTranscript(ctx, sid, WhisperModel, text, res->Segments);
}

base::Status Runner::preparePatientVoiceprint(const base::Context& ctx,
                                              const std::string& sessionID,
                                              const std::string& pcmPath) {
  std::string dir = std::filesystem::path(pcmPath).parent_path().string();
  std::string prefix = dir.empty() ? "" : dir + "/";
  std::string consent = prefix + "patient_consent.pcm";
  auto size = fileSize(consent);
  if (!size) {
    if (size.error().Is(base::Code::kNotFound)) return {};
    return std::unexpected(size.error());
  }
  if (*size < kMinConsentBytes) {
    return base::Failf(base::Code::kInvalidArgument, "consent sample too short: {} bytes", *size);
  }
  std::string voiceprint = prefix + "patient_voiceprint.wav";
  if (auto s = audio::PCMToWAV(consent, voiceprint, kSampleRate, kBitsPerSample, kChannels); !s) {
    return base::Wrap("consent pcm->voiceprint wav", s.error());
  }
  return saveArtifact(ctx, sessionID, "patient_voiceprint", "done", "consent-audio",
                      {{"bytes", *size},
                       {"duration_sec", jsonFloat(double(*size) * 0.5 / kSampleRate)},
                       {"path", voiceprint},
                       {"source", "consent"}});
}

base::Status Runner::draft(const base::Context& ctx, const store::Job& job) {
  const std::string& sid = job.SessionID;
  if (auto s = St->SetStatus(ctx, sid, "drafting", ""); !s) return s;

  auto transcript = St->LatestTranscript(ctx, sid);
  if (!transcript) return base::Wrap("load transcript", transcript.error());

  (void)St->SavePostprocessArtifact(ctx, sid, "clinical_json", "running", DraftModel, "", "");
  auto note = Draft.Draft(ctx, *transcript);
  if (!note) {
    (void)St->SavePostprocessArtifact(ctx, sid, "clinical_json", "failed", DraftModel, "",
                                      note.error().message());
    return base::Wrap("medgemma", note.error());
  }

  if (auto s = St->SaveNote(ctx, sid, DraftModel, note->Text, note->Raw); !s) return s;
  (void)St->SavePostprocessArtifact(ctx, sid, "clinical_json", "done", DraftModel, note->Raw, "");
  return St->SetStatus(ctx, sid, "ready", "");
}

base::Status Runner::saveArtifact(const base::Context& ctx, const std::string& sessionID,
                                  std::string_view key, std::string_view status,
                                  std::string_view model, const base::Json& payload) {
  std::string text;
  try {
    text = base::Dump(payload);
  } catch (const std::exception& e) {
    return base::Fail(base::Code::kInvalidArgument, std::string("encode artifact: ") + e.what());
  }
  return St->SavePostprocessArtifact(ctx, sessionID, key, status, model, text, "");
}

}  // namespace tolvex::jobs
