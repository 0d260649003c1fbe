// The diarization program's standard output and error. Reading the segments never crashes;
// every segment comes from one line, with times and a speaker number that are not negative;
// the last line of a text is a trimmed piece of it without a line feed.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/utf8.h"
#include "check.h"
#include "diarize/sherpa.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out = fuzz::AsText(data, size);
  auto segs = diarize::parseDiarizationOutput(out);
  if (segs) {
    size_t lines = size_t(std::count(out.begin(), out.end(), '\n')) + 1;
    FUZZ_CHECK(segs->size() <= lines);
    for (const auto& s : *segs) {
      FUZZ_CHECK(std::isfinite(s.Start) && s.Start >= 0);
      FUZZ_CHECK(std::isfinite(s.End) && s.End >= 0);
      FUZZ_CHECK(s.Speaker >= 0);
    }
  }
  std::string last = diarize::lastLine(out);
  FUZZ_CHECK(last.find('\n') == std::string::npos);
  FUZZ_CHECK(base::TrimSpace(last) == last);
  FUZZ_CHECK(out.find(last) != std::string_view::npos);
  return 0;
}
