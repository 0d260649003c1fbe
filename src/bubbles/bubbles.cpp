/*
 * Turns batches of timed text pieces into a growing list of caption bubbles. Add splits each
 * segment with splitSegment and passes every part to addOne. addOne drops empty, punctuation-only,
 * stale and repeated parts and trims words already shown; then it opens a bubble, seals the open
 * one and opens another, or appends to the open one. sealOpen moves the open bubble into sealed
 * and updates sealedNormalized and sealedTail, which renderedDuplicate and historyTail read
 * instead of walking every sealed bubble. lastEndMs carries across all calls and advances even for
 * parts that are ignored as repeats or fully trimmed.
 */
#include "bubbles/bubbles.h"

#include <algorithm>

#include "base/utf8.h"
#include "bubbles/text.h"

namespace tolvex::bubbles {
namespace {

// A piece ending this long or longer before the last piece's end is stale.
constexpr int64_t kStaleToleranceMs = 150;
// A piece repeating a shown bubble is ignored when it starts at most this long after the last
// piece's end and has at least this many words.
constexpr int64_t kRepeatWindowMs = 2500;
constexpr size_t kRepeatMinWords = 4;

}  // namespace

// Builds an ordered object so the keys are dumped in exactly the order listed here.
void to_json(base::OrderedJson& j, const Bubble& b) {
  j = base::OrderedJson{{"id", b.ID},           {"speaker", b.Speaker}, {"text", b.Text},
                        {"start_ms", b.StartMs}, {"end_ms", b.EndMs},     {"state", b.State}};
}

Segmenter::Segmenter(std::string speaker) : speaker(std::move(speaker)) {}

Segmenter NewSegmenter(std::string speaker) { return Segmenter(std::move(speaker)); }

AddResult Segmenter::Add(const std::vector<Segment>& segments) {
  // Sealed bubbles are only ever appended and never change, and no text holds a line feed, so
  // the visible state (every bubble's state and text) changed exactly when the number of
  // sealed bubbles or the open bubble's text (or its presence) changed.
  size_t sealedBefore = sealed.size();
  std::optional<std::string> openBefore;
  if (open) openBefore = open->Text;

  for (const Segment& segment : segments) {
    for (const Segment& part : splitSegment(segment)) addOne(part);
  }

  std::optional<std::string> openAfter;
  if (open) openAfter = open->Text;
  // Times are left out of the comparison: appending "." to an open "We went to the." that already
  // ends a sentence only moves EndMs, so Changed is false. Sealing always adds to sealed, so it
  // always reports a change.
  return {Snapshot(), sealed.size() != sealedBefore || openAfter != openBefore};
}

std::vector<Bubble> Segmenter::Snapshot() const {
  std::vector<Bubble> out;
  // One extra slot for the open bubble, if there is one.
  out.reserve(sealed.size() + 1);
  out.insert(out.end(), sealed.begin(), sealed.end());
  if (open) out.push_back(*open);
  return out;
}

void Segmenter::addOne(const Segment& segment) {
  std::string text = cleanText(segment.Text);
  if (text.empty()) return;
  // Text with no letter or digit, such as "...", may only join an open bubble; with none open it
  // is dropped and lastEndMs stays put.
  if (!open && !hasLetterOrDigit(text)) return;
  // lastEndMs starts at 0 and only grows through max, so the subtraction stays in range. With
  // lastEndMs 5000, a part ending at 4850 is dropped and one ending at 4851 is kept.
  if (segment.EndMs <= lastEndMs - kStaleToleranceMs) return;
  // An ignored repeat still advances lastEndMs, so the stale and repeat-window checks for later
  // parts measure from its end.
  if (renderedDuplicate(segment, text)) {
    lastEndMs = std::max(lastEndMs, segment.EndMs);
    return;
  }
  // Only a part that starts before the last end taken can overlap shown text. For example, after
  // "The pain started last week." a part "last week it gets worse" becomes "it gets worse".
  if (segment.StartMs < lastEndMs) {
    text = trimRepeatedPrefixTokens(historyTail(), text);
    // Everything in the part was already shown; only its end counts.
    if (text.empty()) {
      lastEndMs = std::max(lastEndMs, segment.EndMs);
      return;
    }
  }
  if (!open) {
    newBubble(segment, std::move(text));
  } else if (shouldBreakBefore(subSat(segment.StartMs, open->EndMs))) {
    sealOpen();
    newBubble(segment, std::move(text));
  } else {
    open->Text = appendText(open->Text, text);
    // The open bubble keeps its start; max keeps a part that ends earlier from shrinking the end.
    open->EndMs = std::max(open->EndMs, segment.EndMs);
  }
  lastEndMs = std::max(lastEndMs, segment.EndMs);
  // Sealing right after the text is added lets a finished sentence show as sealed in the same
  // call.
  if (shouldSealOpen()) sealOpen();
}

// seq only grows, so ids are live-1, live-2, ... in creation order and are never reused.
void Segmenter::newBubble(const Segment& segment, std::string text) {
  seq++;
  // The start is clamped at 0. For a reversed part the end is raised to the raw start, so a part
  // from -5000 to -1000 gets start 0 and end -1000.
  open = Bubble{"live-" + std::to_string(seq),
                speaker,
                std::move(text),
                std::max<int64_t>(segment.StartMs, 0),
                std::max(segment.EndMs, segment.StartMs),
                std::string(kOpen)};
}

// The caches are updated before the move, because the move leaves open's text unusable. sealedTail
// keeps only the last kMaxOverlapWords tokens of all sealed texts together.
void Segmenter::sealOpen() {
  if (!open) return;
  open->State = kSealed;
  sealedNormalized.insert(normalizedText(open->Text));
  for (std::string& token : wordTokens(open->Text)) sealedTail.push_back(std::move(token));
  while (sealedTail.size() > kMaxOverlapWords) sealedTail.pop_front();
  sealed.push_back(std::move(*open));
  open.reset();
}

bool Segmenter::shouldBreakBefore(int64_t gap) const {
  if (!open) return false;
  return gap >= pauseGapMs || sentenceEnd(open->Text) || runeCount(open->Text) >= maxRunes ||
         subSat(open->EndMs, open->StartMs) >= maxSpanMs;
}

bool Segmenter::shouldSealOpen() const {
  if (!open) return false;
  return runeCount(open->Text) >= maxRunes || subSat(open->EndMs, open->StartMs) >= maxSpanMs ||
         sentenceEnd(open->Text);
}

// The open bubble's last tokens come first in priority, and sealedTail fills the rest up to
// kMaxOverlapWords. With a limit of 80, 30 open tokens take the last 50 sealed tokens plus all 30;
// 100 open tokens take no sealed tokens and the open bubble's last 80.
std::vector<std::string> Segmenter::historyTail() const {
  std::vector<std::string> openTokens;
  if (open) openTokens = wordTokens(open->Text);
  size_t fromSealed = kMaxOverlapWords - std::min(openTokens.size(), kMaxOverlapWords);
  fromSealed = std::min(fromSealed, sealedTail.size());
  std::vector<std::string> tail(sealedTail.end() - fromSealed, sealedTail.end());
  size_t skip = openTokens.size() - std::min(openTokens.size(), kMaxOverlapWords);
  tail.insert(tail.end(), std::make_move_iterator(openTokens.begin() + skip),
              std::make_move_iterator(openTokens.end()));
  return tail;
}

// A part starting before lastEndMs gives a negative gap, so it stays inside the window. Matching
// goes through normalizedText, so "take two tablets, daily" matches the sealed "Take two tablets
// daily.". The set lookup keeps the cost from growing with the number of sealed bubbles.
bool Segmenter::renderedDuplicate(const Segment& segment, std::string_view text) const {
  if (subSat(segment.StartMs, lastEndMs) > kRepeatWindowMs) return false;
  if (base::Fields(text).size() < kRepeatMinWords) return false;
  std::string normalized = normalizedText(text);
  return sealedNormalized.contains(normalized) ||
         (open && normalizedText(open->Text) == normalized);
}

// A line feed goes only between kept texts, so an empty or blank bubble adds neither a line nor a
// separator.
std::string Text(const std::vector<Bubble>& bubbles) {
  std::string out;
  for (const Bubble& b : bubbles) {
    std::string_view text = trimSpace(b.Text);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace tolvex::bubbles
