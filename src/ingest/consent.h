// The consent attempt that a device connection holds between "consent_begin" and its end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvex::ingest {

// One consent dialogue. The connection's read loop and the attempt's check tasks share it, so
// every operation takes the attempt's mutex.
class consentAttempt {
 public:
  // Closes the attempt; false when it was closed already.
  bool finish();
  // True while the attempt is not closed.
  bool isOpen();
  // A copy of the accepted answer's audio; empty unless the attempt ended granted.
  std::vector<uint8_t> patientSamplePCM();

 private:
  std::mutex mu;
  bool done = false;
  std::vector<uint8_t> acceptedPCM;
};

std::shared_ptr<consentAttempt> newConsentAttempt();

}  // namespace tolvex::ingest
