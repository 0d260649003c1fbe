// The device port: a TCP server to which recording devices connect, ask for settings, run the
// consent dialogue and record visits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/wal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "ingest/consent_classifier.h"
#include "ingest/consent_rules.h"
#include "transcribe/whisper.h"

namespace tolvex::store {
class Store;
}

namespace tolvex::ingest {

class consentAttempt;

// The verdict on one transcript and what gave it: "rules", "classifier", "classifier_error", or
// "none" (the rules were unsure and the classifier was not asked).
struct ConsentVerdict {
  ConsentDecision decision;
  std::string_view source;
  double confidence = 0;
};

// Sends one control message (a map, so its keys go out sorted) on a connection. Failures are
// only logged.
using ControlSender = std::function<void(const base::Json& msg)>;

// The live transcription of recordings (the live manager): started after a session starts and
// stopped when its recording ends. Absent while Start is unset.
struct LiveControl {
  std::function<void(const base::Context& ctx, const std::string& session, const std::string& path)>
      Start;
  std::function<void(const std::string& session)> Stop;
};

// A listening TCP socket and the address text it was asked for.
class Listener {
 public:
  // Listens on "host:port" ("[v6]:port"; an empty host means every interface).
  static base::Result<Listener> Listen(const std::string& addr);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  int fd() const { return fd_; }
  const std::string& addr() const { return addr_; }
  // The port actually bound (useful with port 0).
  uint16_t port() const;

 private:
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_ = -1;
  std::string addr_;
};

// The number of open device connections at which a new connection makes room by closing
// another one, or is refused when every open one records.
inline constexpr size_t kMaxDeviceConnections = 1024;
// Connections closed or refused at the limit are reported at once, and then at most once in
// this interval with their number.
inline constexpr std::chrono::seconds kLimitWarningInterval{10};

// The warnings that a device can provoke with every frame ("bad control", "unknown frame") each
// write at most kFrameWarningLines lines in any kFrameWarningWindow; the rest are counted and
// reported at most once per window with their number, in a line of the same message with the
// key "suppressed". A bad control message's payload and error are quoted up to
// kQuotedControlBytes bytes.
inline constexpr size_t kFrameWarningLines = 20;
inline constexpr std::chrono::seconds kFrameWarningWindow{10};
inline constexpr size_t kQuotedControlBytes = 256;

// The settings of the device-port server.
struct Options {
  std::shared_ptr<store::Store> St;
  // The directory in which session directories are made.
  std::string SessionsDir;
  // The recording file's fsync thresholds (audio::OpenWAL).
  int64_t FsyncBytes = 65536;
  int64_t FsyncMS = 1000;
  // The consent dialogue's minimum spacing of checks (1.2 s when not positive) and its
  // listening window (20 s when not positive).
  std::chrono::milliseconds ConsentTick{0};
  std::chrono::milliseconds ConsentWait{0};
  // The speech client that transcribes consent answers; without it no answer is checked.
  std::shared_ptr<const transcribe::Client> Consent;
  // The second judge of answers the phrase rules leave unclear; not consulted when unset.
  std::shared_ptr<const ingest::ConsentClassifier> ConsentClassifier;
  base::Logger* Log = nullptr;
  // Where recordings and consent samples are written; the operating system's files when unset.
  std::shared_ptr<base::FileSystem> Files;
  // The monotonic clock of the recording file's fsync policy, of the consent dialogue's windows
  // and of the spacing of the connection-limit and frame warnings; steady_clock when unset.
  audio::WAL::Clock Clock;
  // At this many open connections a new one makes room (kMaxDeviceConnections; tests set less).
  size_t MaxConnections = kMaxDeviceConnections;
};

// The hooks of the device-port server, handed over once with its construction. Each may be
// left unset; its call is then skipped (an unset AskConsent counts as on). Hooks are called from
// every connection's thread at once, so their receivers are safe for concurrent calls.
struct Hooks {
  LiveControl Live;
  // The number of recordings in progress changed by delta.
  std::function<void(int delta)> OnRecording;
  // A control message the ingest does not handle itself; payload is the frame's JSON, a copy
  // the receiver may keep.
  std::function<void(const std::string& device, std::string payload)> OnControl;
  // Whether the consent prompt is switched on.
  std::function<bool()> AskConsent;
  // A step of the consent dialogue: a state and its text.
  std::function<void(const std::string& state, const std::string& text)> OnConsent;
};

// The device-port server. Its settings and hooks are fixed at construction.
class Handler {
 public:
  Handler(Options options, Hooks hooks);
  // Ends the connections still open, as Serve's shutdown step does, and waits for the
  // handler's threads.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Runs the device port on addr until ctx is cancelled; returns the listen error when it
  // cannot listen and no error after cancellation. On cancellation it closes every open
  // recording with a final fsync, ends the connections and waits for their threads.
  base::Status Serve(const base::Context& ctx, const std::string& addr);
  // The same on a listener made by the caller.
  base::Status Serve(const base::Context& ctx, Listener listener);
  // Serves one device connection on fd, a connected stream socket that the handler now owns,
  // on a thread of its own: Serve hands every connection it accepts to this. At the
  // connection limit it makes room first or closes fd. Connections are handed over from one
  // thread only (while Serve runs, its own); Serve's shutdown step, or else the destructor,
  // ends them. Without Serve, the count of a frame warning is reported with the next one.
  void ServeConnection(const base::Context& ctx, int fd);

  // The AskConsent hook's answer; true when the hook is unset.
  bool askConsentEnabled() const;
  // {"ask_consent":<askConsentEnabled>,"type":"settings"}
  base::Json settingsPayload() const;
  // Writes an accepted consent answer as the consent sample in a new session directory.
  void savePatientConsentSample(const std::string& directory, std::span<const uint8_t> pcm);

 private:
  struct Conn;

  void handleConn(const base::Context& ctx, const std::shared_ptr<Conn>& c);
  // Handles one frame; false when the connection is to end.
  bool handleFrame(const base::Context& ctx, Conn& c, uint8_t type,
                   std::span<const uint8_t> payload);
  bool startRecording(const base::Context& ctx, Conn& c);
  // How a recording ends: by a stop frame, by the end of its connection, or by shutdown.
  enum class End { kStop, kDisconnect, kShutdown };
  void endRecording(const base::Context& ctx, Conn& c, End how);
  // How long the connection's read may wait before the recording's unsynced bytes fall due;
  // -1 when nothing waits to be synced.
  int syncWaitMs(const Conn& c) const;
  void handleControl(const base::Context& ctx, Conn& c, std::span<const uint8_t> payload);
  void finalizeOnDisconnect(Conn& c);
  void sendControl(Conn& c, const base::Json& msg);
  void notifyConsent(const std::string& state, const std::string& text);
  void startConn(const base::Context& ctx, int fd);
  void endConnections();

  // The connection limit. makeRoomLocked closes the connection that is best spared: the oldest
  // that never sent a frame, else the one idle longest without a recording; false when every
  // open connection records. connsMu_ is held.
  bool makeRoomLocked();
  // Marks the connection as recording, so that it is never closed to make room; false when it
  // was closed for that already.
  bool holdForRecording(Conn& c);
  void releaseRecordingHold(Conn& c);
  // Writes the limit warning when connections were closed or refused and the last warning is
  // old enough; limitWarningWaitMs is how long until then (-1 when nothing is waiting).
  void warnAtLimit();
  int limitWarningWaitMs() const;

  // A warning that a frame can provoke, with its budget of lines.
  struct FrameWarning {
    std::string_view msg;
    base::LogBudget lines{kFrameWarningLines, kFrameWarningWindow};
  };
  // Whether the frame warning w writes its line now. Writes the report of the warnings counted
  // before when it is due, and wakes Serve's loop when this one begins a count.
  bool admitWarning(FrameWarning& w);
  // Serve's loop: writes the reports of counted frame warnings that are due;
  // frameWarningWaitMs is how long until the next falls due (-1 when none is counted).
  void reportFrameWarnings();
  int frameWarningWaitMs() const;

  // The consent dialogue on a connection: an audio frame of the answer while no recording is
  // open (returns at once; checks run as tasks of their own), one check, and the verdict on a
  // transcript.
  // running counts the connection's consent checks running now.
  void handleConsentAudio(const base::Context& ctx, const std::shared_ptr<consentAttempt>& attempt,
                          std::span<const uint8_t> pcm, const ControlSender& send,
                          const std::shared_ptr<std::atomic<int>>& running);
  void checkConsent(const base::Context& ctx, const std::shared_ptr<consentAttempt>& attempt,
                    const std::vector<uint8_t>& sample, const ControlSender& send);
  // nothingHeard tells that the text is noise only or the prompt read back; the classifier is
  // not asked then.
  ConsentVerdict consentDecision(const base::Context& ctx, const std::string& text,
                                 bool nothingHeard) const;
  // A throw-away classification when a dialogue begins, so the model is loaded by the time the
  // answer arrives; warming tells whether the connection runs one already.
  void warmConsentClassifier(const base::Context& ctx,
                             const std::shared_ptr<std::atomic<bool>>& warming);
  std::chrono::nanoseconds consentTick() const;
  std::chrono::nanoseconds consentWait() const;

  // Runs fn on a thread of its own that Serve and the destructor wait for; false when no thread
  // could be started.
  bool startTask(std::function<void()> fn);
  void waitForTasks();

  const Options opts_;
  const Hooks hooks_;
  base::Logger* const log_;
  base::FileSystem& files_;
  const audio::WAL::Clock clock_;

  // Open connections, for the shutdown step of Serve.
  std::mutex connsMu_;
  std::condition_variable connsCv_;
  std::map<Conn*, std::shared_ptr<Conn>> conns_;

  // Consent tasks still running.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;

  // The connections counted against the limit: those in conns_ not closed to make room.
  size_t open_ = 0;
  // Counts accepts and frames, so that connections compare by age and by idleness.
  std::atomic<uint64_t> activity_{0};
  // Closed and refused connections not yet in a warning, and the time of the last warning; the
  // accepting thread's alone.
  int64_t limitClosed_ = 0, limitRefused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> limitWarnedAt_;

  FrameWarning badControl_{"bad control"}, unknownFrame_{"unknown frame"};
  // Serve's wake-up descriptor while Serve runs and may be woken, else -1.
  std::atomic<int> wake_{-1};
};

}  // namespace tolvex::ingest
