// Random sequences of overlapping windows cut from one fixed conversation, re-timed and
// re-punctuated the way a speech server does it from tick to tick.
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "bubbles/bubbles.h"
#include "bubbles/reference.h"
#include "bubbles/text.h"

namespace tolvex::bubbles {
namespace {

// The fixed script holds abbreviations such as "Mrs.", "e.g." and "Dr.", decimals like "37.8", a
// non-ASCII word and questions. Splitting, abbreviation handling and code-point counting all get
// exercised.
constexpr std::string_view kConversation =
    "Good morning, Mrs. Alvarez. How have you been since the last visit? Honestly, not great. "
    "The cough came back about two weeks ago and it gets worse at night. Any fever? A little, "
    "maybe 37.8 at most, e.g. on Tuesday and again on Thursday. Are you still taking the "
    "lisinopril, 10 mg once a day? Yes, every morning with breakfast. Good. Any shortness of "
    "breath when you climb stairs or walk to the store? Sometimes, when I carry the groceries "
    "up to the third floor. I'd like to listen to your lungs now. Take a deep breath in. And "
    "out. Again, please. There are some crackles at the right base. We will get a chest X-ray "
    "today, and Dr. Okafor will review it this afternoon. Is that serious? It could be a mild "
    "pneumonia, so let's confirm before we decide on antibiotics. Should I stay home from work? "
    "For now, rest and drink plenty of fluids, and call us if the fever goes above 38.5. What "
    "about my blood pressure? It was 128 over 82 today, which is fine. Keep the same dose. "
    "Café au lait spots on the arm are unchanged, nothing to worry about there. Any questions "
    "before we finish? No, I think that covers it. Thank you, doctor. You're welcome. The nurse "
    "will take you to radiology, and we'll call you with the results by five o'clock.";

// One script word with its spoken interval in ms.
struct Word {
  std::string text;
  int64_t start, end;
};

// The conversation with a time for every word: about 150 words a minute, a short pause after
// most sentences and a long one after every third.
std::vector<Word> TimedWords() {
  std::vector<Word> out;
  // The first word starts at 500 ms.
  int64_t t = 500;
  int sentences = 0;
  for (std::string_view f : base::Fields(kConversation)) {
    // Duration grows with byte length: "Good" takes 200 + 30*4 = 320 ms, then an 80 ms gap
    // follows.
    int64_t len = 200 + 30 * int64_t(f.size());
    out.push_back({std::string(f), t, t + len});
    t += len + 80;
    // Abbreviation ends do not count as sentence ends. Every third sentence is followed by 1400 +
    // 80 ms, above pauseGapMs. The others are followed by 300 + 80 ms, below it.
    if (terminalEnd(f) && !abbreviationEnd(f)) t += (++sentences % 3 == 0) ? 1400 : 300;
  }
  return out;
}

// A seeded generator of tick batches. windowEnd_ is the only state that changes between calls;
// each Next moves it and cuts words around it.
class WindowCutter {
 public:
  explicit WindowCutter(uint64_t seed) : rng_(seed) {}

  // Runs 8000 ms past the last word's end, so late ticks see only trailing speech and then none.
  bool Done() const { return windowEnd_ > words_.back().end + 8000; }

  // The next tick's segments: words of the trailing window grouped into pieces, with jittered
  // times, dropped or swapped words and moved sentence ends.
  std::vector<Segment> Next() {
    // The window end advances 400 to 4000 ms per tick.
    windowEnd_ += Uniform(400, 4000);
    // The move back stays in windowEnd_, so later ticks continue from the earlier point.
    if (Chance(0.08)) windowEnd_ -= Uniform(0, 5000);  // an answer for an older window
    // Windows are 3000 to 12000 ms long and clamped at 0.
    int64_t windowStart = std::max<int64_t>(0, windowEnd_ - Uniform(3000, 12000));
    std::vector<const Word*> in;
    for (const Word& w : words_) {
      bool inside = w.start >= windowStart && w.end <= windowEnd_;
      // A word straddling the window end is included 30% of the time, the way a cut-off word is
      // heard.
      bool edge = w.start < windowEnd_ && w.end > windowEnd_ && Chance(0.3);
      if (inside || edge) in.push_back(&w);
    }
    std::vector<Segment> out;
    size_t i = 0;
    while (i < in.size()) {
      // A piece takes 1 to 14 words, capped at the words left.
      size_t n = std::min<size_t>(in.size() - i, Uniform(1, 14));
      // Pieces usually end at a sentence end when one comes up.
      for (size_t k = 0; k < n; k++) {
        // At a sentence end the piece is cut there with 70% chance.
        if (terminalEnd(in[i + k]->text) && Chance(0.7)) {
          n = k + 1;
          break;
        }
      }
      std::string text;
      for (size_t k = 0; k < n; k++) {
        std::string w = in[i + k]->text;
        if (Chance(0.03)) continue;                                  // a word not heard
        if (Chance(0.03)) w = words_[Uniform(0, words_.size() - 1)].text;  // misheard
        // w is never empty here, because the script words come from Fields.
        if (Chance(0.05) && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 'a' + 'A');
        if (Chance(0.1)) {
          // Dropping end marks 10% of the time shifts where sentences end from tick to tick.
          while (!w.empty() && (w.back() == '.' || w.back() == '?' || w.back() == ',')) {
            w.pop_back();
          }
        }
        // A word of only punctuation can end up empty and is skipped.
        if (w.empty()) continue;
        // Occasional double blanks check that stored text is cleaned to single blanks.
        if (!text.empty()) text += Chance(0.05) ? "  " : " ";
        text += w;
      }
      // If every word was dropped, the piece becomes just "." and exercises the punctuation-only
      // path.
      if (Chance(0.15)) text += ".";  // a premature sentence end
      // Times are jittered by up to 250 ms and kept inside the window.
      int64_t start = std::max(windowStart, in[i]->start + Uniform(-250, 250));
      int64_t end = std::min(windowEnd_, in[i + n - 1]->end + Uniform(-250, 250));
      // Pieces whose jittered interval is empty or reversed are not sent.
      if (start < end) {
        out.push_back({start, end, text});
        // An identical second copy exercises the repeat and overlap-trim paths within one batch.
        if (Chance(0.04)) out.push_back({start, end, text});  // said twice
      }
      i += n;
    }
    return out;
  }

  // Occasionally, input no speech server should send.
  void AddBadInput(std::vector<Segment>& batch) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    static const std::string kTexts[] = {
        "", "  \t ", "...", "?", "\xff\xfe\xfd", "ok \xc3 then. Fine", "\xed\xa0\x80 x.",
        "We went to the.", "Hello there. How are you?"};
    static const int64_t kTimes[] = {kMin, -1, 0, 1, kMax - 1, kMax};
    // Only about one tick in five gets a bad segment.
    if (!Chance(0.2)) return;
    Segment s;
    s.Text = kTexts[Uniform(0, std::size(kTexts) - 1)];
    // Each time is either an extreme value or a point 5000 or 6000 ms before the window end, so
    // the end often lies before the start.
    s.StartMs = Chance(0.5) ? kTimes[Uniform(0, std::size(kTimes) - 1)] : windowEnd_ - 5000;
    s.EndMs = Chance(0.5) ? kTimes[Uniform(0, std::size(kTimes) - 1)] : windowEnd_ - 6000;
    // The position ranges up to size, so the segment can also go last.
    batch.insert(batch.begin() + Uniform(0, batch.size()), s);
  }

 private:
  // Both bounds are inclusive.
  int64_t Uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::mt19937_64 rng_;
  std::vector<Word> words_ = TimedWords();
  int64_t windowEnd_ = 0;
};

// Matches the reference first, then checks the invariants independently and recomputes the change
// flag from sizes, states and texts.
void CheckStep(const std::vector<Bubble>& prev, const AddResult& got, const AddResult& want) {
  const std::vector<Bubble>& cur = got.Bubbles;
  ASSERT_EQ(cur, want.Bubbles) << "differs from the reference";
  ASSERT_EQ(got.Changed, want.Changed) << "change flag differs from the reference";
  ASSERT_GE(cur.size(), prev.size());
  // A change in size is a visible change even if no existing bubble differs.
  bool visibleChange = cur.size() != prev.size();
  for (size_t i = 0; i < cur.size(); i++) {
    const Bubble& b = cur[i];
    if (i < prev.size()) {
      if (prev[i].State == "sealed") {
        ASSERT_EQ(b, prev[i]) << "a sealed bubble changed";
      }
      visibleChange = visibleChange || b.State != prev[i].State || b.Text != prev[i].Text;
    }
    ASSERT_EQ(b.ID, "live-" + std::to_string(i + 1));
    ASSERT_EQ(b.Speaker, "doctor");
    if (i + 1 < cur.size()) {
      ASSERT_EQ(b.State, "sealed") << "only the last may be open";
    }
    ASSERT_TRUE(b.State == "sealed" || b.State == "open");
    ASSERT_FALSE(b.Text.empty());
    ASSERT_EQ(cleanText(b.Text), b.Text) << "not single-spaced";
    ASSERT_TRUE(base::ValidUTF8(b.Text));
  }
  ASSERT_EQ(got.Changed, visibleChange);
}

// prev starts empty, so the first step's flag must be true exactly when a bubble appears.
void RunSeed(uint64_t seed, bool badInput) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  WindowCutter cutter(seed);
  Segmenter seg = NewSegmenter("doctor");
  ReferenceSegmenter ref("doctor");
  std::vector<Bubble> prev;
  for (int step = 0; !cutter.Done(); step++) {
    std::vector<Segment> batch = cutter.Next();
    if (badInput) cutter.AddBadInput(batch);
    AddResult got = seg.Add(batch);
    AddResult want = ref.Add(batch);
    // A fatal failure inside CheckStep stops this seed at the failing step.
    ASSERT_NO_FATAL_FAILURE(CheckStep(prev, got, want)) << "step " << step;
    prev = std::move(got.Bubbles);
  }
  // The script must yield at least one bubble for every seed.
  ASSERT_FALSE(prev.empty());
}

TEST(SegmenterPropertyTest, OverlappingWindows) {
  // 300 fixed seeds make every failure reproducible.
  for (uint64_t seed = 1; seed <= 300; seed++) {
    ASSERT_NO_FATAL_FAILURE(RunSeed(seed, false));
  }
}

TEST(SegmenterPropertyTest, OverlappingWindowsWithBadInput) {
  // A separate seed range, so bad-input runs do not reuse the plain runs' sequences.
  for (uint64_t seed = 1001; seed <= 1200; seed++) {
    ASSERT_NO_FATAL_FAILURE(RunSeed(seed, true));
  }
}

}  // namespace
}  // namespace tolvex::bubbles
