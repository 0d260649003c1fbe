// The consent attempt that a device connection holds between "consent_begin" and its end: the
// patient's spoken answer collected in listening windows, the pace of its checks, its one retry
// and its outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvex::ingest {

// Audio needed before a check: 1 s of 16 kHz 16-bit mono.
inline constexpr size_t kConsentCheckBytes = 32000;
// An unclear answer asks for the one retry after 10 s of audio; after 16 s when nothing but
// noise, silence or the prompt itself was heard.
inline constexpr size_t kConsentRetryBytes = 320000;
inline constexpr size_t kConsentRetryQuietBytes = 512000;
// Checks that one connection runs at once, its replaced attempts' included.
inline constexpr int kMaxConsentChecksPerConn = 2;
// Room for a whole 20 s listening window.
inline constexpr size_t kConsentBufferBytes = 640000;
// Audio kept at most in one window. A device that sends faster than real time cannot grow the
// buffer further; the retry's largest threshold (16 s) stays reachable.
inline constexpr size_t kConsentMaxBytes = kConsentBufferBytes;

// One consent dialogue. The connection's read loop and the attempt's check tasks share it, so
// every operation takes the attempt's mutex for its whole run. Times are read from the caller,
// so tests control the clock.
class consentAttempt {
 public:
  using Clock = std::chrono::steady_clock;

  struct Taken {
    std::optional<std::vector<uint8_t>> sample;  // set when a check is to start on it
    std::string_view state;                      // "listening", "checking", "timeout" or empty
    bool timedOut = false;
  };

  consentAttempt() { buf_.reserve(kConsentBufferBytes); }

  // Takes one audio frame arriving at now: starts the window at the first frame, closes the
  // attempt when the frame comes more than wait after the window's start (wait > 0), and hands
  // out a copy of the window's audio when a check is due (at least 32000 bytes, none running,
  // and tick since the last one started).
  Taken appendAudio(std::span<const uint8_t> pcm, std::chrono::nanoseconds tick,
                    std::chrono::nanoseconds wait, Clock::time_point now);
  // The running check has ended.
  void finishCheck();
  // Closes the attempt; false when it was closed already.
  bool finish();
  // Closes the attempt keeping a copy of sample (its whole 16-bit samples) as the accepted
  // audio; false when closed already.
  bool accept(std::span<const uint8_t> sample);
  // Uses the one retry: a new, empty window starting at now. False when closed or used. The
  // check that asks for it is still running: its finishCheck lets the new window's first check
  // start, so two checks of one attempt never run at once.
  bool retry(Clock::time_point now);
  // A copy of the accepted answer's audio; empty unless the attempt ended granted.
  std::vector<uint8_t> patientSamplePCM();
  // True while the attempt is not closed.
  bool isOpen();

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> started_;
  std::vector<uint8_t> buf_;
  std::optional<Clock::time_point> lastCheck_;
  bool inFlight_ = false;
  bool done_ = false;
  bool listening_ = false;
  bool retrySent_ = false;
  std::vector<uint8_t> acceptedPCM_;
};

std::shared_ptr<consentAttempt> newConsentAttempt();

// Whether an unclear answer of n bytes of audio earns the one retry; nothingHeard tells that its
// text is noise only or the prompt read back.
bool shouldRetryConsent(bool nothingHeard, size_t n);

}  // namespace tolvex::ingest
