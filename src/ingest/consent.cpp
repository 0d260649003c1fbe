#include "ingest/consent.h"

#include "ingest/listener.h"

namespace tolvex::ingest {

std::shared_ptr<consentAttempt> newConsentAttempt() { return std::make_shared<consentAttempt>(); }

consentAttempt::Taken consentAttempt::appendAudio(std::span<const uint8_t> pcm,
                                                  std::chrono::nanoseconds tick,
                                                  std::chrono::nanoseconds wait,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  Taken out;
  if (done_) return out;
  if (!started_) started_ = now;
  if (wait > std::chrono::nanoseconds(0) && now - *started_ > wait) {
    done_ = true;
    inFlight_ = false;
    out.state = "timeout";
    out.timedOut = true;
    return out;
  }
  size_t room = kConsentMaxBytes - std::min(kConsentMaxBytes, buf_.size());
  buf_.insert(buf_.end(), pcm.begin(), pcm.begin() + std::min(room, pcm.size()));
  if (!listening_) {
    listening_ = true;
    out.state = "listening";
  }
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
  if (done_ || retrySent_) return false;
  retrySent_ = true;
  buf_.clear();
  lastCheck_.reset();
  inFlight_ = false;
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

// The spoken answer is not listened to yet: without a speech client and classifier wired in,
// an attempt stays open until it is cancelled, replaced or ended by a start frame or the end of
// the connection, and its audio is dropped.
void Handler::handleConsentAudio(const base::Context&, const std::shared_ptr<consentAttempt>&,
                                 std::span<const uint8_t>, const ControlSender&,
                                 const ConsentNotifier&) {}

void Handler::warmConsentClassifier(const base::Context&) {}

}  // namespace tolvex::ingest
