/*
 * Checks Segmenter against hand-written scenarios, against ReferenceSegmenter, and against
 * invariants that must survive malformed input. In each scenario step Add runs once on a batch.
 * The step then compares the full bubble list, the change flag, a fresh Snapshot and the
 * reference's result for the same batch. Segmenter state carries across the steps of one scenario,
 * so every expected list is cumulative. The bad-input test gives each segmenter one sealed and one
 * open bubble, then applies each bad batch twice.
 */
#include "bubbles/bubbles.h"

#include <cctype>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "bubbles/reference.h"
#include "bubbles/text.h"

namespace tolvex::bubbles {

// gtest finds this by argument-dependent lookup in the bubble namespace and uses it to print
// bubbles in failure messages.
void PrintTo(const Bubble& b, std::ostream* os) {
  *os << "{" << b.ID << " " << b.Speaker << " \"" << b.Text << "\" " << b.StartMs << ".."
      << b.EndMs << " " << b.State << "}";
}

namespace {

// The speaker "doctor" matches the label every test segmenter is built with.
Bubble O(int n, std::string text, int64_t start, int64_t end) {
  return {"live-" + std::to_string(n), "doctor", std::move(text), start, end, "open"};
}
// Same as O, with the sealed state.
Bubble S(int n, std::string text, int64_t start, int64_t end) {
  return {"live-" + std::to_string(n), "doctor", std::move(text), start, end, "sealed"};
}

// One Add call: the batch, the expected change flag and the whole expected list after it.
struct Step {
  std::vector<Segment> batch;
  bool changed;
  std::vector<Bubble> want;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// Joins n copies with single blanks and adds no trailing blank. For example, 37 copies of "abcd"
// take 184 code points.
std::string words(int n, std::string_view word) {
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

// 189 code points without a sentence end.
const std::string k189 = words(37, "abcd") + " abcd";
// 180 code points in 360 bytes of letters and 58 blanks: the limit counts code points.
const std::string kAccented = words(59, "éé") + " ééé";

// Each scenario feeds overlapping windows as the live loop does and checks every step.
const Scenario kScenarios[] = {
    {"a batch that only repeats shown text changes nothing",
     {
         {{{0, 2000, "Good morning, how are you feeling"}},
          true,
          {O(1, "Good morning, how are you feeling", 0, 2000)}},
         {{{0, 2000, "Good morning, how are you feeling"}},
          false,
          {O(1, "Good morning, how are you feeling", 0, 2000)}},
         {{{300, 2500, "good morning how are you feeling"}},
          false,
          {O(1, "Good morning, how are you feeling", 0, 2000)}},
         {{{0, 4000, "Good morning, how are you feeling today?"}},
          true,
          {S(1, "Good morning, how are you feeling today?", 0, 4000)}},
         {{}, false, {S(1, "Good morning, how are you feeling today?", 0, 4000)}},
     }},
    {"numbers start at live-1 and rise with every bubble",
     {
         {{{0, 1000, "Hello there."}}, true, {S(1, "Hello there.", 0, 1000)}},
         {{{1200, 2000, "How are you?"}, {2100, 3000, "Fine"}},
          true,
          {S(1, "Hello there.", 0, 1000), S(2, "How are you?", 1200, 2000),
           O(3, "Fine", 2100, 3000)}},
     }},
    {"a piece splits at real sentence ends and shares its time",
     {
         {{{0, 3000, "Hi. How are you today?"}},
          true,
          {S(1, "Hi.", 0, 428), S(2, "How are you today?", 428, 3000)}},
         {{{3000, 4600, "Hello there. How are you? I went to the. store"}},
          true,
          {S(1, "Hi.", 0, 428), S(2, "How are you today?", 428, 3000),
           S(3, "Hello there.", 3000, 3436), S(4, "How are you?", 3436, 3872),
           O(5, "I went to the. store", 3872, 4600)}},
     }},
    {"a premature end mark after an incomplete word is dropped",
     {
         {{{0, 1500, "We went to the."}}, true, {O(1, "We went to the.", 0, 1500)}},
         // Only the end moves: no visible change.
         {{{1600, 1700, "."}}, false, {O(1, "We went to the.", 0, 1700)}},
         {{{1800, 2400, "store together."}}, true, {S(1, "We went to the store together.", 0, 2400)}},
     }},
    {"abbreviations do not end a sentence",
     {
         {{{0, 2000, "See Dr. Smith today. Use e.g. this one."}},
          true,
          {S(1, "See Dr. Smith today.", 0, 1052), S(2, "Use e.g. this one.", 1052, 2000)}},
         {{{2000, 3000, "Ask (Dr."}},
          true,
          {S(1, "See Dr. Smith today.", 0, 1052), S(2, "Use e.g. this one.", 1052, 2000),
           O(3, "Ask (Dr.", 2000, 3000)}},
         {{{3100, 4000, "Jones) now."}},
          true,
          {S(1, "See Dr. Smith today.", 0, 1052), S(2, "Use e.g. this one.", 1052, 2000),
           S(3, "Ask (Dr. Jones) now.", 2000, 4000)}},
     }},
    {"punctuation alone opens nothing but joins an open bubble",
     {
         {{{0, 500, "..."}}, false, {}},
         {{{500, 1500, "Are you okay"}}, true, {O(1, "Are you okay", 500, 1500)}},
         {{{1600, 2000, "?"}}, true, {S(1, "Are you okay?", 500, 2000)}},
         {{{2100, 3000, "I think"}, {3100, 3500, "..."}},
          true,
          {S(1, "Are you okay?", 500, 2000), S(2, "I think...", 2100, 3500)}},
     }},
    {"a piece ending 150 ms before the last end is stale, 149 ms is not",
     {
         {{{0, 5000, "We reviewed the lab results"}},
          true,
          {O(1, "We reviewed the lab results", 0, 5000)}},
         {{{3000, 4850, "something else entirely"}},
          false,
          {O(1, "We reviewed the lab results", 0, 5000)}},
         {{{3000, 4851, "and the scan"}},
          true,
          {O(1, "We reviewed the lab results and the scan", 0, 5000)}},
     }},
    {"a repeated caption is ignored up to 2500 ms after the last end",
     {
         {{{0, 2000, "Take two tablets daily."}}, true, {S(1, "Take two tablets daily.", 0, 2000)}},
         {{{4500, 5500, "take two tablets, daily"}}, false, {S(1, "Take two tablets daily.", 0, 2000)}},
         // The repeat moved the last end to 5500; 2501 ms later it is new speech.
         {{{8001, 9000, "Take two tablets daily."}},
          true,
          {S(1, "Take two tablets daily.", 0, 2000), S(2, "Take two tablets daily.", 8001, 9000)}},
         // Under four words a repeat is not recognised as one.
         {{{9500, 9800, "Yes, daily."}},
          true,
          {S(1, "Take two tablets daily.", 0, 2000), S(2, "Take two tablets daily.", 8001, 9000),
           S(3, "Yes, daily.", 9500, 9800)}},
     }},
    {"an overlap that only repeats shown words advances the last end",
     {
         {{{0, 3000, "The pain started last week"}},
          true,
          {O(1, "The pain started last week", 0, 3000)}},
         {{{1000, 6000, "last week"}}, false, {O(1, "The pain started last week", 0, 3000)}},
         // Stale only because the repeat above moved the last end to 6000.
         {{{4000, 5850, "unrelated words"}}, false, {O(1, "The pain started last week", 0, 3000)}},
     }},
    {"repeated leading words are trimmed; a new bubble keeps the piece's start",
     {
         {{{0, 2000, "The pain started last week."}},
          true,
          {S(1, "The pain started last week.", 0, 2000)}},
         {{{1000, 3500, "last week it gets worse"}},
          true,
          {S(1, "The pain started last week.", 0, 2000), O(2, "it gets worse", 1000, 3500)}},
         {{{2500, 4200, "it gets worse at night"}},
          true,
          {S(1, "The pain started last week.", 0, 2000),
           O(2, "it gets worse at night", 1000, 4200)}},
     }},
    {"190 code points seal a bubble in mid-sentence",
     {
         {{{0, 1000, k189}}, true, {O(1, k189, 0, 1000)}},
         {{{1000, 1100, ","}}, true, {S(1, k189 + ",", 0, 1100)}},
         {{{1100, 1200, "and more"}},
          true,
          {S(1, k189 + ",", 0, 1100), O(2, "and more", 1100, 1200)}},
         {{{1200, 1300, kAccented}},
          true,
          {S(1, k189 + ",", 0, 1100), O(2, "and more " + kAccented, 1100, 1300)}},
         {{{1300, 1400, ";"}},
          true,
          {S(1, k189 + ",", 0, 1100), S(2, "and more " + kAccented + ";", 1100, 1400)}},
     }},
    {"a span of 14000 ms seals a bubble in mid-sentence",
     {
         {{{0, 13999, "and then we"}}, true, {O(1, "and then we", 0, 13999)}},
         {{{13999, 14000, "talked"}}, true, {S(1, "and then we talked", 0, 14000)}},
     }},
    {"a pause of 900 ms starts a new bubble",
     {
         {{{0, 1000, "so the plan"}}, true, {O(1, "so the plan", 0, 1000)}},
         {{{1899, 2500, "is"}}, true, {O(1, "so the plan is", 0, 2500)}},
         {{{3400, 4000, "rest more"}},
          true,
          {S(1, "so the plan is", 0, 2500), O(2, "rest more", 3400, 4000)}},
     }},
};

// Printing only the name makes a failing parameter show its scenario title.
void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

class ScenarioTest : public testing::TestWithParam<Scenario> {};

// Each scenario starts from a fresh segmenter and reference, so numbering restarts at live-1.
TEST_P(ScenarioTest, EveryStep) {
  const Scenario& sc = GetParam();
  Segmenter seg = NewSegmenter("doctor");
  ReferenceSegmenter ref("doctor");
  for (size_t i = 0; i < sc.steps.size(); i++) {
    const Step& step = sc.steps[i];
    auto [got, changed] = seg.Add(step.batch);
    EXPECT_EQ(got, step.want) << "step " << i;
    EXPECT_EQ(changed, step.changed) << "step " << i;
    // The returned list must equal the segmenter's current state, not a partial view built during
    // the call.
    EXPECT_EQ(seg.Snapshot(), got) << "step " << i;
    // The reference gets the same batch and must meet the same expectations. A failure on only one
    // side points to that implementation.
    auto r = ref.Add(step.batch);
    EXPECT_EQ(r.Bubbles, step.want) << "reference, step " << i;
    EXPECT_EQ(r.Changed, step.changed) << "reference, step " << i;
  }
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'. For example, "a pause of 900 ms" becomes "a_pause_of_900_ms".
INSTANTIATE_TEST_SUITE_P(Segmenter, ScenarioTest, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

TEST(BubbleTest, JsonKeysInOrder) {
  base::OrderedJson j = std::vector<Bubble>{O(1, "a < b & \xff", 5, 9)};
  EXPECT_EQ(base::Dump(j),
            R"([{"id":"live-1","speaker":"doctor","text":"a \u003c b \u0026 )"
            "\xEF\xBF\xBD"
            R"(","start_ms":5,"end_ms":9,"state":"open"}])");
}

// Checks what must hold after any call, whatever the input.
void CheckInvariants(const std::vector<Bubble>& prev, const std::vector<Bubble>& cur,
                     bool changed) {
  // Bubbles are never removed, so a list can only grow.
  ASSERT_GE(cur.size(), prev.size());
  // Only the (state, text) pairs count as visible. Ids and times are ignored, so a moved end alone
  // must report no change.
  auto visible = [](const std::vector<Bubble>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& b : list) out.emplace_back(b.State, b.Text);
    return out;
  };
  EXPECT_EQ(changed, visible(prev) != visible(cur));
  for (size_t i = 0; i < cur.size(); i++) {
    const Bubble& b = cur[i];
    // A bubble sealed earlier must stay identical, times included.
    if (i < prev.size() && prev[i].State == "sealed") {
      EXPECT_EQ(b, prev[i]) << "a sealed bubble changed";
    }
    // Ids follow list position from 1, because every bubble made is kept in creation order.
    EXPECT_EQ(b.ID, "live-" + std::to_string(i + 1));
    EXPECT_EQ(b.Speaker, "doctor");
    // For the last element this compares the state with itself, so only the earlier elements are
    // forced to be sealed.
    EXPECT_EQ(b.State, i + 1 < cur.size() ? "sealed" : b.State);
    EXPECT_TRUE(b.State == "sealed" || b.State == "open") << b.State;
    EXPECT_FALSE(b.Text.empty());
    // Stored text must already be single-spaced, so cleaning it again leaves it the same.
    EXPECT_EQ(cleanText(b.Text), b.Text) << "not single-spaced";
    // Must hold even when the batch carried bad byte sequences.
    EXPECT_TRUE(base::ValidUTF8(b.Text));
    // Holds because newBubble clamps the start at 0, even for negative or minimum-value times.
    EXPECT_GE(b.StartMs, 0);
  }
}

TEST(SegmenterTest, BadInputNeverChangesSealedBubbles) {
  // Times at both ends of int64 exercise the subSat gaps and the stale subtraction at their
  // limits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::string longText;
  // 5000 words with a sentence end on every 13th word. One 60000 ms piece therefore splits into
  // many sentences, and the text far exceeds maxRunes.
  for (int i = 0; i < 5000; i++) longText += (i % 13 == 12) ? "word. " : "word ";
  // One batch per kind of input: an empty batch, empty and blank text (including a no-break
  // space), out-of-order pieces, reversed times, a piece spanning everything, negative times,
  // extreme times, bad byte sequences and one very long piece.
  const std::vector<std::vector<Segment>> bad = {
      {},
      {{2000, 2500, ""}},
      {{2000, 2500, " \t\r\n\u00a0 "}},
      {{9000, 9500, "later words"}, {1000, 1500, "earlier words here now"}},
      {{5000, 3000, "reversed times. And more."}},
      {{1500, 99999, "overlapping everything said so far"}},
      {{-5000, -1000, "negative times"}, {-100, 50, "Around zero."}},
      {{kMax - 1, kMax, "huge. Times."}, {kMin, kMax, "Whole. Range. Of. Time."}},
      {{kMin, kMin, "minimum"}, {kMax, kMin, "backwards. Huge."}},
      {{3000, 3500, "bad \xff\xfe bytes \xc3"}, {3500, 3600, "\xed\xa0\x80\xc0\xaf."}},
      {{3600, 3700, "\x80\x80\x80"}, {3700, 3800, "\xf4\x90\x80\x80 x"}},
      {{4000, 60000, longText}},
  };
  // A fresh pair of segmenters per batch keeps one bad batch from affecting the next.
  for (size_t i = 0; i < bad.size(); i++) {
    Segmenter seg = NewSegmenter("doctor");
    ReferenceSegmenter ref("doctor");
    // This piece splits into a sealed "Hello there." and an open "How are you", so sealed
    // preservation is checked from the first bad call.
    std::vector<Segment> start = {{0, 1500, "Hello there. How are you"}};
    auto [prev, c0] = seg.Add(start);
    // The reference gets the same start so both compare from the same state.
    ref.Add(start);
    ASSERT_EQ(prev.size(), 2u);
    // The second round repeats the batch after the first has moved lastEndMs. This sends the
    // pieces through the stale, repeat and trim paths.
    for (int round = 0; round < 2; round++) {
      auto [cur, changed] = seg.Add(bad[i]);
      SCOPED_TRACE("batch " + std::to_string(i) + " round " + std::to_string(round));
      CheckInvariants(prev, cur, changed);
      auto r = ref.Add(bad[i]);
      EXPECT_EQ(r.Bubbles, cur);
      EXPECT_EQ(r.Changed, changed);
      // Dumping must succeed even when the input carried bad bytes.
      EXPECT_NO_THROW(base::Dump(base::OrderedJson(cur)));
      prev = cur;
    }
  }
}

}  // namespace
}  // namespace tolvex::bubbles
