#include "ingest/consent.h"

#include "ingest/listener.h"

namespace tolvex::ingest {

std::shared_ptr<consentAttempt> newConsentAttempt() { return std::make_shared<consentAttempt>(); }

bool consentAttempt::finish() {
  std::lock_guard lock(mu);
  if (done) return false;
  done = true;
  return true;
}

bool consentAttempt::isOpen() {
  std::lock_guard lock(mu);
  return !done;
}

std::vector<uint8_t> consentAttempt::patientSamplePCM() {
  std::lock_guard lock(mu);
  return acceptedPCM;
}

// The spoken answer is not listened to yet: without a speech client and classifier wired in,
// an attempt stays open until it is cancelled, replaced or ended by a start frame or the end of
// the connection, and its audio is dropped.
void Handler::handleConsentAudio(const base::Context&, const std::shared_ptr<consentAttempt>&,
                                 std::span<const uint8_t>, const ControlSender&,
                                 const ConsentNotifier&) {}

void Handler::warmConsentClassifier(const base::Context&) {}

}  // namespace tolvex::ingest
