// Live captions: while a recording runs, its loop re-transcribes the trailing window of the
// growing recording file every tick through whisper-server, cuts the answer into caption
// bubbles and, whenever the rendered text changed, updates the session's live transcript row,
// publishes an event on the session's live stream and hands the bubbles (or the text) to the
// display hooks.
//
// The live path never holds up the recording: the loop only reads the file, Stop never waits,
// and a speech server that fails, hangs or answers garbage costs one tick's captions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "bubbles/bubbles.h"
#include "live/clock.h"
#include "live/hub.h"
#include "store/store.h"
#include "transcribe/whisper.h"

namespace tolvex::live {

// The cadence of the live loops for the live-tick-ms setting: zero or less means the default
// 3 s, and more than a day is held at a day.
std::chrono::milliseconds TickOf(int64_t tickMilliseconds);

// PCM of the recordings: 16 kHz, 16-bit, one channel.
inline constexpr int64_t kBytesPerSecond = 32000;
inline constexpr int64_t kBytesPerMs = 32;

class Manager {
 public:
  // Everything the manager works with, given once; nothing of it changes afterwards.
  struct Config {
    std::shared_ptr<const transcribe::Client> client;  // shared with the consent gate
    std::shared_ptr<store::Store> store;
    std::shared_ptr<Hub> hub;
    std::string model;  // label of the live transcript row; not sent to the speech server
    // Trailing audio transcribed per tick; less than zero counts as zero.
    std::chrono::seconds window{10};
    // Cadence of the loops; zero or less means the default 3 s (see TickOf).
    std::chrono::milliseconds tick{3000};
    base::Logger* log = nullptr;  // required
    // The rendered live text changed and there are no bubbles (or no BubbleSink).
    std::function<void(const std::string& sessionID, const std::string& text)> Sink;
    // The rendered live text changed and there are bubbles.
    std::function<void(const std::string& sessionID, const std::vector<bubbles::Bubble>&)>
        BubbleSink;
    // Makes each loop's ticker; unset: a ClockTicker on the system clock.
    TickerFactory newTicker;
  };

  explicit Manager(Config config);
  // Stops every loop and waits for them. The process's manager is never destroyed.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the session's loop on a thread of its own, under a context derived from ctx. A
  // session that has an entry already (running, or ended by itself and not yet stopped) is
  // left alone.
  void Start(const base::Context& ctx, const std::string& sessionID, const std::string& pcmPath);
  // Removes the session's entry and cancels its loop, with a request in flight; never waits.
  void Stop(const std::string& sessionID);

 private:
  struct Loop {
    std::thread thread;
    base::Context ctx;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run(const base::Context& ctx, const std::string& sessionID, const std::string& pcmPath);
  void publish(const std::string& sessionID, const std::string& text,
               const std::vector<bubbles::Bubble>& bubbles, int64_t windowEndMs);

  const Config cfg_;
  std::mutex mu;                                  // guards sessions and loops_
  std::map<std::string, base::Context> sessions;  // the cancel handle of each session's loop
  std::list<Loop> loops_;                         // every loop thread not yet joined
};

// The live text of an answer: its whole text with parenthesised non-speech captions removed,
// unless that is empty or a caption; then the segments' texts treated the same way, joined by
// single blanks. No answer: "".
std::string liveResultText(const transcribe::Result* result);

// The answer's segments as timed pieces for the segmenter: texts cleaned as above (empty and
// caption-only ones dropped), times in whole ms moved by offsetMs and clipped into
// [offsetMs, windowEndMs]; pieces whose start is not before their end are dropped.
std::vector<bubbles::Segment> liveBubbleSegments(const transcribe::Result* result, int64_t offsetMs,
                                                 int64_t windowEndMs);

// The JSON of one live event: {"text":...,"window_end_ms":...,"live_bubbles":[...]}, the last
// key left out without bubbles.
std::string livePayload(const std::string& text, int64_t windowEndMs,
                        const std::vector<bubbles::Bubble>& bubbles);

}  // namespace tolvex::live
