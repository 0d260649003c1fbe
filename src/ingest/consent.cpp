/*
 * Runs the consent dialogue of a device connection. Each audio frame goes through appendAudio,
 * which buffers it in the attempt's window and, when a check is due, hands a copy to
 * handleConsentAudio, which runs checkConsent on a task. checkConsent turns the sample into a WAV
 * and transcribes it, then decides with the phrase rules and after them the optional classifier.
 * It settles the attempt through finish, accept or retry. The attempt's inFlight_ flag allows one
 * check per attempt at a time and is cleared on every exit of a check, while a counter shared
 * across the connection caps how many checks run at once.
 */
#include "ingest/consent.h"

#include "audio/wav.h"
#include "base/json.h"
#include "ingest/listener.h"

namespace tolvex::ingest {

std::shared_ptr<consentAttempt> newConsentAttempt() { return std::make_shared<consentAttempt>(); }

consentAttempt::Taken consentAttempt::appendAudio(std::span<const uint8_t> pcm,
                                                  std::chrono::nanoseconds tick,
                                                  std::chrono::nanoseconds wait,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  Taken out;
  // A closed attempt takes no audio and reports nothing, so frames after a verdict or a timeout
  // are dropped silently.
  if (done_) return out;
  if (!started_) started_ = now;
  // Strictly greater: with a 20 s wait a frame at 20000 ms is in time and one at 20001 ms times
  // out. The frame that times out is not buffered.
  if (wait > std::chrono::nanoseconds(0) && now - *started_ > wait) {
    done_ = true;
    inFlight_ = false;
    out.state = "timeout";
    out.timedOut = true;
    return out;
  }
  // Free space, clamped so it cannot underflow: with 639000 bytes held and a 2000-byte frame, room
  // is 1000 and the frame's last 1000 bytes are dropped.
  size_t room = kConsentMaxBytes - std::min(kConsentMaxBytes, buf_.size());
  buf_.insert(buf_.end(), pcm.begin(), pcm.begin() + std::min(room, pcm.size()));
  // Reported once per window; a frame that also starts a check overwrites it with "checking",
  // though listening_ is still set.
  if (!listening_) {
    listening_ = true;
    out.state = "listening";
  }
  // lastCheck_ records when a check started, not when it ended, so check starts are at least tick
  // apart. The sample is the whole window so far: 32000 bytes followed by two 3200-byte frames
  // give 38400.
  if (buf_.size() >= kConsentCheckBytes && !inFlight_ &&
      (!lastCheck_ || now - *lastCheck_ >= tick)) {
    out.sample = buf_;
    inFlight_ = true;
    lastCheck_ = now;
    out.state = "checking";
  }
  return out;
}

void consentAttempt::finishCheck() {
  std::lock_guard lock(mu_);
  inFlight_ = false;
}

bool consentAttempt::finish() {
  std::lock_guard lock(mu_);
  // The first close wins; later calls return false, so the caller never sends a second verdict.
  if (done_) return false;
  done_ = true;
  inFlight_ = false;
  return true;
}

bool consentAttempt::accept(std::span<const uint8_t> sample) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  done_ = true;
  inFlight_ = false;
  // Whole 16-bit samples only: an odd trailing byte is no audio.
  acceptedPCM_.assign(sample.begin(), sample.begin() + (sample.size() & ~size_t(1)));
  return true;
}

bool consentAttempt::retry(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // retrySent_ is not reset below, so an attempt gets at most one retry.
  if (done_ || retrySent_) return false;
  retrySent_ = true;
  // inFlight_ stays set because the asking check is still running and clears it on its way out.
  // Clearing listening_ makes the next frame report "listening" again.
  buf_.clear();
  lastCheck_.reset();
  listening_ = false;
  started_ = now;
  return true;
}

bool consentAttempt::isOpen() {
  std::lock_guard lock(mu_);
  return !done_;
}

std::vector<uint8_t> consentAttempt::patientSamplePCM() {
  std::lock_guard lock(mu_);
  return acceptedPCM_;
}

bool shouldRetryConsent(bool nothingHeard, size_t n) {
  // An unclear answer of 400000 bytes earns a retry when speech was heard (320000 needed) but not
  // when only noise was (512000 needed).
  return n >= (nothingHeard ? kConsentRetryQuietBytes : kConsentRetryBytes);
}

std::chrono::nanoseconds Handler::consentTick() const {
  // A non-positive option selects the default, 1200 ms here and 20 s for the wait below.
  return opts_.ConsentTick > std::chrono::milliseconds(0)
             ? std::chrono::nanoseconds(opts_.ConsentTick)
             : std::chrono::milliseconds(1200);
}

std::chrono::nanoseconds Handler::consentWait() const {
  return opts_.ConsentWait > std::chrono::milliseconds(0)
             ? std::chrono::nanoseconds(opts_.ConsentWait)
             : std::chrono::seconds(20);
}

void Handler::handleConsentAudio(const base::Context& ctx,
                                 const std::shared_ptr<consentAttempt>& attempt,
                                 std::span<const uint8_t> pcm, const ControlSender& send,
                                 const std::shared_ptr<std::atomic<int>>& running) {
  // The clock is read once, so the timeout test and lastCheck_ use the same instant.
  auto taken = attempt->appendAudio(pcm, consentTick(), consentWait(), clock_());
  if (!taken.state.empty()) notifyConsent(std::string(taken.state), "");
  if (taken.timedOut) {
    send(base::Json{{"type", "consent_timeout"}});
    return;
  }
  if (!taken.sample) return;
  // Checks of replaced attempts may still run beside this one; a connection runs only a few.
  if (running->fetch_add(1) >= kMaxConsentChecksPerConn) {
    running->fetch_sub(1);
    attempt->finishCheck();
    return;
  }
  // The task holds the attempt and the counter by shared_ptr, so both outlive a replaced attempt.
  // The count drops only after checkConsent returns.
  bool started = startTask([this, ctx, attempt, sample = std::move(*taken.sample), send, running] {
    checkConsent(ctx, attempt, sample, send);
    running->fetch_sub(1);
  });
  // The task did not start, so the count and inFlight_ are undone and later frames can check
  // again.
  if (!started) {
    running->fetch_sub(1);
    attempt->finishCheck();
  }
}

void Handler::checkConsent(const base::Context& ctx, const std::shared_ptr<consentAttempt>& attempt,
                           const std::vector<uint8_t>& sample, const ControlSender& send) {
  // The destructor runs finishCheck on every return, including after retry, so the retried
  // window's first check waits for this one to end.
  struct CheckEnd {
    consentAttempt& a;
    ~CheckEnd() { a.finishCheck(); }
  } end{*attempt};
  if (!opts_.Consent) {
    log_->Debug("consent check skipped: no transcriber");
    return;
  }
  std::vector<uint8_t> wav = audio::PCMBytesToWAV(sample, 16000, 16, 1);
  // The transcription may take up to a tick plus 3 s.
  auto heard = opts_.Consent->InferenceWAV(
      ctx.WithTimeout(consentTick() + std::chrono::seconds(3)),
      std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  if (!heard) {
    log_->Debug("consent check", {{"err", heard.error()}});
    return;
  }
  std::string text = consentResultText(*heard);
  // Noise or the prompt read back counts as nothing heard. That skips the classifier and raises
  // the audio needed for a retry.
  bool nothingHeard = consentNoiseOnly(text) || consentPromptLike(text);
  ConsentVerdict v = consentDecision(ctx, text, nothingHeard);
  log_->Info("consent transcript", {{"text", text},
                                    {"decision", v.decision},
                                    {"source", v.source},
                                    {"confidence", v.confidence},
                                    {"bytes", sample.size()}});
  if (v.decision == kConsentDeny) {
    if (attempt->finish()) {
      notifyConsent("denied", "");
      send(base::Json{{"type", "consent_denied"}});
    }
  } else if (v.decision == kConsentAccept) {
    if (attempt->accept(sample)) {
      notifyConsent("granted", "I consent");
      send(base::Json{{"text", "I consent"}, {"type", "consent_granted"}});
    }
  } else if (shouldRetryConsent(nothingHeard, sample.size()) && attempt->retry(clock_())) {
    notifyConsent("retry", "");
    send(base::Json{{"prompt", std::string(consentRetryPrompt)}, {"type", "consent_retry"}});
    log_->Info("consent retry requested", {{"text", text}, {"source", v.source}});
  } else {
    log_->Debug("consent still unclear", {{"text", text}, {"source", v.source}});
  }
}

ConsentVerdict Handler::consentDecision(const base::Context& ctx, const std::string& text,
                                        bool nothingHeard) const {
  ConsentDecision d = ConsentRuleDecision(text);
  if (d != kConsentUnclear) return {d, "rules", 1};
  // Nothing heard never reaches the classifier, so noise cannot be read as consent.
  if (!opts_.ConsentClassifier || nothingHeard) {
    return {kConsentUnclear, "none", 0};
  }
  auto c = opts_.ConsentClassifier->ClassifyConsent(ctx, text);
  if (!c) {
    log_->Debug("consent classifier", {{"err", c.error()}, {"text", text}});
    return {kConsentUnclear, "classifier_error", 0};
  }
  return {normalizeConsentDecision(c->Decision), "classifier", c->Confidence};
}

void Handler::warmConsentClassifier(const base::Context& ctx,
                                    const std::shared_ptr<std::atomic<bool>>& warming) {
  if (!opts_.ConsentClassifier) return;
  // One warm-up at a time per connection: a device that repeats "consent_begin" gains nothing.
  if (warming->exchange(true)) return;
  bool started = startTask([this, ctx, warming] {
    auto r = opts_.ConsentClassifier->ClassifyConsent(ctx.WithTimeout(std::chrono::seconds(8)),
                                                      "warmup");
    if (!r) log_->Debug("consent classifier warmup", {{"err", r.error()}});
    warming->store(false);
  });
  if (!started) warming->store(false);
}

}  // namespace tolvex::ingest
