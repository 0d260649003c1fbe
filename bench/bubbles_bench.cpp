// One live tick of the caption segmenter after 1, 10 and 60 minutes of captions, for the
// segmenter and for its step-by-step reference form. A tick is what the live loop hands over
// every 3 s: the speech server's segments for the trailing 10 s window.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bubbles/bubbles.h"
#include "bubbles/reference.h"

namespace tolvex::bubbles {
namespace {

constexpr int64_t kTickMs = 3000;
constexpr int64_t kWindowMs = 10000;

struct Word {
  std::string text;
  int64_t start, end;
};

// Deterministic speech at about 150 words a minute: sentences of 5 to 19 words with commas,
// a short pause after each sentence and a longer one after every fourth.
std::vector<Word> Speech(int64_t durationMs) {
  static const std::array<std::string_view, 48> kVocabulary = {
      "the",      "patient", "reports",  "pain",     "in",      "her",     "left",    "knee",
      "since",    "last",    "week",     "and",      "it",      "gets",    "worse",   "when",
      "climbing", "stairs",  "no",       "fever",    "or",      "chills",  "she",     "takes",
      "ibuprofen", "twice",  "a",        "day",      "with",    "food",    "we",      "will",
      "order",    "an",      "x-ray",    "today",    "follow",  "up",      "in",      "two",
      "weeks",    "blood",   "pressure", "is",       "normal",  "sleep",   "appetite", "fine"};
  std::vector<Word> out;
  uint64_t state = 88172645463325252ull;
  auto next = [&] {  // xorshift64
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int64_t t = 0;
  int sentence = 0;
  while (t < durationMs) {
    int n = 5 + int(next() % 15);
    for (int i = 0; i < n; i++) {
      std::string w(kVocabulary[next() % kVocabulary.size()]);
      if (i == 0) w[0] = char(w[0] - 'a' + 'A');
      if (i + 1 == n) w += (next() % 5 == 0) ? "?" : ".";
      else if (next() % 9 == 0) w += ",";
      int64_t len = 180 + 25 * int64_t(w.size());
      out.push_back({std::move(w), t, t + len});
      t += len + 60;
    }
    t += (++sentence % 4 == 0) ? 1300 : 300;
  }
  return out;
}

// The speech server's answer for the window ending at windowEnd: pieces that end at a sentence
// end or after about 5 s, with boundaries that shift a little from tick to tick and now and
// then a premature full stop.
std::vector<Segment> Tick(const std::vector<Word>& words, int64_t windowEnd) {
  int64_t windowStart = std::max<int64_t>(0, windowEnd - kWindowMs);
  int64_t jitter = (windowEnd / kTickMs * 37) % 200 - 100;
  std::vector<Segment> out;
  Segment cur;
  for (const Word& w : words) {
    if (w.start < windowStart || w.end > windowEnd) continue;
    if (cur.Text.empty()) cur.StartMs = std::max(windowStart, w.start + jitter);
    else cur.Text += ' ';
    cur.Text += w.text;
    cur.EndMs = std::min(windowEnd, w.end + jitter);
    bool sentenceEnd = w.text.back() == '.' || w.text.back() == '?';
    if (sentenceEnd || cur.EndMs - cur.StartMs >= 5000) {
      if (!sentenceEnd && (windowEnd / kTickMs) % 3 == 0) cur.Text += '.';
      if (cur.StartMs < cur.EndMs) out.push_back(cur);
      cur = Segment{};
    }
  }
  if (!cur.Text.empty() && cur.StartMs < cur.EndMs) out.push_back(cur);
  return out;
}

template <typename S>
void OneTick(benchmark::State& state) {
  const int64_t shownMs = state.range(0) * 60000;
  std::vector<Word> words = Speech(shownMs + 2 * kWindowMs);
  S prepared("doctor");
  // The segmenter is checked against the reference at every tick up to the measured one
  // included; a difference fails the run.
  constexpr bool kCheck = std::is_same_v<S, Segmenter>;
  ReferenceSegmenter reference("doctor");
  auto same = [](const AddResult& a, const AddResult& b) {
    return a.Bubbles == b.Bubbles && a.Changed == b.Changed;
  };
  int64_t t = kTickMs;
  for (; t <= shownMs; t += kTickMs) {
    std::vector<Segment> tick = Tick(words, t);
    AddResult got = prepared.Add(tick);
    if (kCheck && !same(got, reference.Add(tick))) {
      state.SkipWithError("output differs from the reference");
      return;
    }
  }
  std::vector<Segment> tick = Tick(words, t);
  if (kCheck && !same(S(prepared).Add(tick), ReferenceSegmenter(reference).Add(tick))) {
    state.SkipWithError("output differs from the reference");
    return;
  }
  size_t bubbles = 0;
  std::optional<S> seg;  // copied and destroyed outside the timed part
  for (auto _ : state) {
    state.PauseTiming();
    seg.emplace(prepared);
    state.ResumeTiming();
    AddResult r = seg->Add(tick);
    bubbles = r.Bubbles.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bubbles"] = double(bubbles);
}

void Minutes(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(OneTick<Segmenter>)->Name("Segmenter/tick_after_minutes")->Apply(Minutes);
BENCHMARK(OneTick<ReferenceSegmenter>)
    ->Name("ReferenceSegmenter/tick_after_minutes")
    ->Apply(Minutes);

}  // namespace
}  // namespace tolvex::bubbles
