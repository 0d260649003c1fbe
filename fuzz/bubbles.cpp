// The caption segmenter on arbitrary timed pieces, against its step-by-step reference. The
// input is a series of ticks, each a few pieces with fuzzed times and text. After every tick
// the segmenter must give exactly what the reference gives (the bubbles and whether anything
// changed), its snapshot must equal what it returned, bubbles already sealed must stay as they
// were, ids must count up from "live-1", only the last bubble may be open, times must be
// ordered (for pieces at times of zero or later, as the live loop sends them), and every text must
// be valid UTF-8 without line feeds or white space at its ends.
#include "bubbles/bubbles.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "bubbles/reference.h"
#include "bubbles/text.h"
#include "check.h"

using namespace tolvex;
using bubbles::Bubble;
using bubbles::Segment;

namespace {

// a + b, held at the int64 limits.
int64_t AddSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t Time(FuzzedDataProvider& in, int64_t base) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return in.ConsumeIntegral<int64_t>();  // anything, the limits included
    case 1:
      return -in.ConsumeIntegralInRange<int64_t>(0, 5000);
    default:
      return AddSat(base, in.ConsumeIntegralInRange<int64_t>(-3000, 6000));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bubbles::Segmenter seg("speaker");
  bubbles::ReferenceSegmenter ref("speaker");
  std::vector<Bubble> before;
  int64_t clock = 0;
  bool negative = false;  // a piece had a negative time: the live loop never sends one
  for (int tick = 0; tick < 40 && in.remaining_bytes() > 0; tick++) {
    std::vector<Segment> pieces(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& p : pieces) {
      p.StartMs = Time(in, clock);
      p.EndMs = in.ConsumeBool() ? Time(in, p.StartMs) : AddSat(p.StartMs, 400);
      p.Text = in.ConsumeRandomLengthString(300);
    }
    for (const auto& p : pieces) negative = negative || p.StartMs < 0 || p.EndMs < 0;
    clock = AddSat(clock, in.ConsumeIntegralInRange<int64_t>(0, 4000));

    bubbles::AddResult got = seg.Add(pieces);
    bubbles::AddResult want = ref.Add(pieces);
    FUZZ_CHECK(got.Bubbles == want.Bubbles);
    FUZZ_CHECK(got.Changed == want.Changed);
    FUZZ_CHECK(seg.Snapshot() == got.Bubbles);

    const auto& now = got.Bubbles;
    FUZZ_CHECK(now.size() >= before.size());  // bubbles are never removed
    for (size_t i = 0; i < now.size(); i++) {
      const Bubble& b = now[i];
      FUZZ_CHECK(b.ID == "live-" + std::to_string(i + 1));
      FUZZ_CHECK(b.Speaker == "speaker");
      FUZZ_CHECK(b.State == bubbles::kSealed || (b.State == bubbles::kOpen && i + 1 == now.size()));
      FUZZ_CHECK(b.StartMs >= 0 && (negative || b.EndMs >= b.StartMs));
      FUZZ_CHECK(!b.Text.empty() && base::ValidUTF8(b.Text));
      FUZZ_CHECK(b.Text.find('\n') == std::string::npos);
      FUZZ_CHECK(base::TrimSpace(b.Text) == b.Text);
      if (i < before.size() && before[i].State == bubbles::kSealed) FUZZ_CHECK(b == before[i]);
    }
    if (!got.Changed) {
      FUZZ_CHECK(now.size() == before.size());
      for (size_t i = 0; i < now.size(); i++) {
        FUZZ_CHECK(now[i].Text == before[i].Text && now[i].State == before[i].State);
      }
    }
    std::string text = bubbles::Text(now);
    FUZZ_CHECK(base::ValidUTF8(text));
    before = now;
  }
  return 0;
}
