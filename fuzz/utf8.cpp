// The UTF-8 helpers on arbitrary bytes: the repair gives valid UTF-8 that keeps every valid
// character and puts one U+FFFD for each other byte; decoding and encoding a rune round-trip;
// trimming and byte cuts stay inside the text and never split a character of valid text; a
// quote of a peer's output is valid UTF-8, whole (only repaired) when the text is within the
// limit, and otherwise the repair of a cut prefix followed by the mark.
#include "base/utf8.h"

#include <string>

#include "check.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n = data[0];  // the byte limit of the cut
  std::string_view text = fuzz::AsText(data + 1, size - 1);

  bool valid = base::ValidUTF8(text);
  std::string fixed = base::ToValidUTF8(text);
  FUZZ_CHECK(base::ValidUTF8(fixed));
  FUZZ_CHECK(valid == (fixed == text));

  std::string rebuilt;
  bool every = true;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t k = base::DecodeRune(text.substr(i), &r);
    if (k == 0) {
      every = false;
      rebuilt += "\uFFFD";
      i++;
      continue;
    }
    FUZZ_CHECK(k <= 4 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF));
    std::string enc;
    base::AppendRune(enc, r);
    FUZZ_CHECK(enc == text.substr(i, k));
    (void)base::IsPrintRune(r);
    (void)base::IsSpaceRune(r);
    rebuilt += enc;
    i += k;
  }
  FUZZ_CHECK(every == valid);
  FUZZ_CHECK(rebuilt == fixed);

  // Trimming gives a part of the text that neither starts nor ends with white space.
  std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.empty()) {
    FUZZ_CHECK(trimmed.data() >= text.data() &&
               trimmed.data() + trimmed.size() <= text.data() + text.size());
    char32_t r = 0;
    size_t k = base::DecodeRune(trimmed, &r);
    FUZZ_CHECK(k == 0 || !base::IsSpaceRune(r));
    size_t last = trimmed.size() - 1;
    while (last > 0 && trimmed.size() - last < 4 && (uint8_t(trimmed[last]) & 0xC0) == 0x80) {
      last--;
    }
    k = base::DecodeRune(trimmed.substr(last), &r);
    FUZZ_CHECK(k != trimmed.size() - last || !base::IsSpaceRune(r));
  }
  FUZZ_CHECK(base::TrimSpace(trimmed) == trimmed);

  // A cut keeps a prefix of at most n bytes and, in valid text, whole characters only.
  std::string cut = base::CutBytes(text, n, "\u2026");
  if (text.size() <= n) {
    FUZZ_CHECK(cut == text);
  } else {
    FUZZ_CHECK(cut.ends_with("\u2026"));
    std::string_view kept = std::string_view(cut).substr(0, cut.size() - 3);
    FUZZ_CHECK(kept.size() <= n && text.starts_with(kept));
    if (valid) {
      FUZZ_CHECK(base::ValidUTF8(cut));
      FUZZ_CHECK(kept.size() + 3 >= n);
    }
  }

  std::string quoted = base::CutRepaired(text, n, "\u2026");
  FUZZ_CHECK(base::ValidUTF8(quoted));
  if (text.size() <= n) {
    FUZZ_CHECK(quoted == fixed);
  } else {
    std::string_view kept = std::string_view(cut).substr(0, cut.size() - 3);
    FUZZ_CHECK(quoted == base::ToValidUTF8(kept) + "\u2026");
  }
  return 0;
}
