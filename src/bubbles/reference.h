// The segmenter written step by step without any state kept between pieces: every piece walks
// the whole history (historyText, renderedDuplicate) and every call builds the signature of
// all bubbles. Segmenter gives the same output in time that does not grow with the recording;
// the tests and the benchmark run both and compare.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bubbles/bubbles.h"
#include "bubbles/text.h"

namespace tolvex::bubbles {

// Keeps the same fields and limits as Segmenter but no caches; each piece scans the whole history.
class ReferenceSegmenter {
 public:
  explicit ReferenceSegmenter(std::string speaker) : speaker(std::move(speaker)) {}

  AddResult Add(const std::vector<Segment>& segments) {
    // The change flag comes from comparing full signatures taken before and after the batch.
    std::string before = signature();
    for (const Segment& segment : segments) {
      for (const Segment& part : splitSegment(segment)) addOne(part);
    }
    std::string after = signature();
    return {Snapshot(), before != after};
  }

  std::vector<Bubble> Snapshot() const {
    // Copies every sealed bubble on every call, so the cost grows with the recording.
    std::vector<Bubble> out = sealed;
    if (open) out.push_back(*open);
    return out;
  }

 private:
  void addOne(const Segment& segment) {
    std::string text = cleanText(segment.Text);
    if (text.empty()) return;
    if (!open && !hasLetterOrDigit(text)) return;
    // 150 is written out here; it must stay equal to kStaleToleranceMs for the two to agree.
    if (segment.EndMs <= lastEndMs - 150) return;
    if (renderedDuplicate(segment, text)) {
      lastEndMs = std::max(lastEndMs, segment.EndMs);
      return;
    }
    if (segment.StartMs < lastEndMs) {
      // Trims against the whole joined history rather than a bounded token tail.
      text = trimRepeatedPrefix(historyText(), text);
      if (text.empty()) {
        lastEndMs = std::max(lastEndMs, segment.EndMs);
        return;
      }
    }
    if (!open) {
      newBubble(segment, text);
    } else if (shouldBreakBefore(subSat(segment.StartMs, open->EndMs))) {
      sealOpen();
      newBubble(segment, text);
    } else {
      open->Text = appendText(open->Text, text);
      open->EndMs = std::max(open->EndMs, segment.EndMs);
    }
    lastEndMs = std::max(lastEndMs, segment.EndMs);
    // The open test is repeated inside shouldSealOpen, so the extra check changes nothing.
    if (open && shouldSealOpen()) sealOpen();
  }

  void newBubble(const Segment& segment, const std::string& text) {
    seq++;
    open = Bubble{"live-" + std::to_string(seq), speaker, text,
                  std::max<int64_t>(segment.StartMs, 0), std::max(segment.EndMs, segment.StartMs),
                  "open"};
  }

  void sealOpen() {
    if (!open) return;
    open->State = "sealed";
    sealed.push_back(*open);
    open.reset();
  }

  bool shouldBreakBefore(int64_t gap) const {
    if (!open) return false;
    return gap >= pauseGapMs || sentenceEnd(open->Text) || runeCount(open->Text) >= maxRunes ||
           subSat(open->EndMs, open->StartMs) >= maxSpanMs;
  }

  bool shouldSealOpen() const {
    return open && (runeCount(open->Text) >= maxRunes ||
                    subSat(open->EndMs, open->StartMs) >= maxSpanMs || sentenceEnd(open->Text));
  }

  // Joins every bubble text with single blanks; it grows with the recording.
  std::string historyText() const {
    std::string out;
    bool first = true;
    auto join = [&](const std::string& text) {
      if (!first) out += ' ';
      first = false;
      out += text;
    };
    for (const Bubble& b : sealed) join(b.Text);
    if (open) join(open->Text);
    return out;
  }

  // The same 2500 ms window and four-word minimum as the Segmenter constants, but found by
  // scanning every sealed bubble.
  bool renderedDuplicate(const Segment& segment, const std::string& text) const {
    if (subSat(segment.StartMs, lastEndMs) > 2500) return false;
    if (base::Fields(text).size() < 4) return false;
    std::string normalized = normalizedText(text);
    for (const Bubble& b : sealed) {
      if (normalizedText(b.Text) == normalized) return true;
    }
    return open && normalizedText(open->Text) == normalized;
  }

  // Writes each sealed bubble as state, "|" and text on its own line, then the open one. Times are
  // left out, so a piece that only moves an end yields an equal signature.
  std::string signature() const {
    std::string out;
    for (const Bubble& b : sealed) out += b.State + "|" + b.Text + "\n";
    if (open) out += open->State + "|" + open->Text;
    return out;
  }

  std::string speaker;
  int64_t maxRunes = 190;
  int64_t maxSpanMs = 14000;
  int64_t pauseGapMs = 900;
  int64_t seq = 0;
  int64_t lastEndMs = 0;
  std::vector<Bubble> sealed;
  std::optional<Bubble> open;
};

}  // namespace tolvex::bubbles
