// The caption filter runs on every live window and every final segment; the turn merge on every
// diarized visit (an hour of speech is about 9000 words and a few hundred speaker segments).
#include <benchmark/benchmark.h>

#include "jobs/merge.h"
#include "transcribe/artifacts.h"

namespace tolvex::transcribe {
namespace {

void BM_IsArtifactText(benchmark::State& state) {
  const std::string speech =
      " So how long have you had this cough, and does it get worse at night?";
  const std::string caption = " [Background noise, coughing, water running]";
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsArtifactText(speech));
    benchmark::DoNotOptimize(IsArtifactText(caption));
  }
}
BENCHMARK(BM_IsArtifactText);

void BM_StripLiveWindow(benchmark::State& state) {
  std::string window;
  for (int i = 0; i < 4; i++) {
    window +=
        " I have been taking the tablets twice a day (coughing) but the pain comes back"
        " (speaking quietly) in the evening.";
  }
  for (auto _ : state) benchmark::DoNotOptimize(StripBracketedArtifacts(window));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(window.size()));
}
BENCHMARK(BM_StripLiveWindow);

void BM_MergeTurnsHourVisit(benchmark::State& state) {
  const int n_words = int(state.range(0));
  std::vector<Word> words;
  std::vector<diarize::Segment> segs;
  double t = 0;
  for (int i = 0; i < n_words; i++) {
    words.push_back({t, t + 0.3, " word"});
    t += 0.4;
  }
  for (double s = 0, k = 0; s < t; s += 6, k++) segs.push_back({s, s + 6.2, int64_t(k) % 2});
  for (auto _ : state) benchmark::DoNotOptimize(jobs::MergeTurns(words, segs));
  state.counters["segments"] = double(segs.size());
}
BENCHMARK(BM_MergeTurnsHourVisit)->Arg(1000)->Arg(9000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvex::transcribe
