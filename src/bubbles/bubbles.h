// Caption bubbles: turns the overlapping, re-timed pieces of text that the live loop gets from
// re-transcribing the trailing audio window into a stable list of captions. Each bubble is one
// sentence or a bounded run of speech; complete bubbles are sealed and never change again, only
// the newest one stays open and grows.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"

namespace tolvex::bubbles {

// A timed piece of live text, in ms since the start of the recording.
struct Segment {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
};

inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kSealed = "sealed";

// One caption. JSON keys, in this order: "id", "speaker", "text", "start_ms", "end_ms", "state".
struct Bubble {
  std::string ID;       // "live-1", "live-2", ... per segmenter
  std::string Speaker;  // the segmenter's speaker label
  std::string Text;     // single-spaced
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string State;  // "open" while it may still grow, "sealed" once complete

  bool operator==(const Bubble&) const = default;
};

void to_json(base::OrderedJson& j, const Bubble& b);

struct AddResult {
  std::vector<Bubble> Bubbles;  // the sealed bubbles in order, then the open one if any
  bool Changed = false;         // a bubble's text or state changed, or a bubble was added
};

// One per recording, used from one thread only. Bubbles are never removed.
class Segmenter {
 public:
  explicit Segmenter(std::string speaker);

  // Applies the segments in order. The returned list is a copy: later calls do not change it.
  AddResult Add(const std::vector<Segment>& segments);
  std::vector<Bubble> Snapshot() const;

 private:
  void addOne(const Segment& segment);
  void newBubble(const Segment& segment, std::string text);
  void sealOpen();
  bool shouldBreakBefore(int64_t gap) const;
  bool shouldSealOpen() const;
  bool renderedDuplicate(const Segment& segment, std::string_view text) const;
  // The last tokens (at most 80) of everything shown: the only ones an overlap trim can use.
  std::vector<std::string> historyTail() const;

  std::string speaker;
  int64_t maxRunes = 190;      // a bubble of this many code points or more is complete
  int64_t maxSpanMs = 14000;   // a bubble spanning this many ms or more is complete
  int64_t pauseGapMs = 900;    // a piece starting this long after the open bubble starts anew
  int64_t seq = 0;             // bubbles made so far
  int64_t lastEndMs = 0;       // the largest piece end taken into account so far
  std::vector<Bubble> sealed;  // in the order they were sealed
  std::optional<Bubble> open;

  // Kept as bubbles are sealed, so a tick costs the same after an hour as after a minute.
  std::unordered_set<std::string> sealedNormalized;  // normalizedText of every sealed bubble
  std::deque<std::string> sealedTail;                 // last 80 word tokens of the sealed texts
};

Segmenter NewSegmenter(std::string speaker);

// The trimmed, non-empty bubble texts joined by line feeds.
std::string Text(const std::vector<Bubble>& bubbles);

}  // namespace tolvex::bubbles
