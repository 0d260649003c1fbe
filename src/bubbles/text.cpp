/*
 * Tokenizes, compares and splits caption text by Unicode code point. Each operation turns its
 * input into a sequence of code points through nextRune, which reads an invalid byte as U+FFFD,
 * and writes any new text back as UTF-8. The word predicates are built in layers: lastWord feeds
 * abbreviationEnd and incompleteEnding, those two feed terminalEnd and sentenceEnd, and
 * sentenceEnd decides where splitSemanticParts cuts. splitSegment then divides a segment's time
 * among those sentences. trimRepeatedPrefixTokens compares normalizeWord tokens but returns the
 * cleaned text with its original case and punctuation.
 */
#include "bubbles/text.h"

#include <algorithm>
#include <array>
#include <limits>

#include <utf8proc.h>

#include "base/utf8.h"

namespace tolvex::bubbles {
namespace {

// Decodes the rune at s[i] and moves i past it; an invalid byte reads as U+FFFD.
char32_t nextRune(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    i++;
    return c;
  }
  char32_t r;
  size_t n = base::DecodeRune(s.substr(i), &r);
  // DecodeRune returns a length of 0 for a byte that does not start valid UTF-8. Only that one
  // byte is skipped, so the next byte is read as a possible start of a character. Each bad byte
  // then counts as one U+FFFD.
  if (n == 0) {
    i++;
    return 0xFFFD;
  }
  i += n;
  return r;
}

// ASCII first: almost every character of a caption is ASCII.
bool isSpace(char32_t r) {
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return base::IsSpaceRune(r);
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Letters of every case, modifier letters, other letters and decimal digits (Nd) count.
  // Letter-like numbers such as Roman numerals (Nl) do not.
  switch (utf8proc_category(utf8proc_int32_t(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return char32_t(utf8proc_tolower(utf8proc_int32_t(r)));
}

bool isSentenceMark(char32_t r) { return r == '.' || r == '!' || r == '?'; }

std::u32string decode(std::string_view s) {
  std::u32string out;
  // This is an upper bound, because every code point takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += nextRune(s, i);
  return out;
}

std::string encode(std::u32string_view runes) {
  std::string out;
  // This is a lower bound only. Any character outside ASCII takes 2 to 4 bytes.
  out.reserve(runes.size());
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

// s without leading and trailing characters for which drop is true.
template <typename Pred>
std::u32string_view trimRunes(std::u32string_view s, Pred drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view trimSpace(std::u32string_view s) { return trimRunes(s, isSpace); }

// The last field, with the characters of cutset removed from both ends and lower-cased.
std::string lastWord(std::string_view text, std::u32string_view cutset) {
  // The fields come from the raw bytes, so text that is empty or all white space yields an empty
  // word.
  auto f = base::Fields(text);
  if (f.empty()) return {};
  std::u32string word = decode(f.back());
  // Only the ends are trimmed, so inner cut characters stay. For example, "e.g.)" becomes "e.g.".
  auto trimmed = trimRunes(word, [&](char32_t r) { return cutset.find(r) != cutset.npos; });
  std::string out;
  for (char32_t r : trimmed) base::AppendRune(out, toLower(r));
  return out;
}

template <size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Returns a - b when it fits. On overflow, a negative b means the true result is above the maximum
// and a positive b means it is below the minimum. For example, subSat(INT64_MAX, -1) gives
// INT64_MAX.
int64_t subSat(int64_t a, int64_t b) {
  int64_t d;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string_view trimSpace(std::string_view text) {
  auto f = base::Fields(text);
  if (f.empty()) return {};
  // Returns a view from the start of the first field to the end of the last one. It points into
  // text, so it is only valid while text is.
  return std::string_view(f.front().data(), f.back().data() + f.back().size() - f.front().data());
}

int64_t runeCount(std::string_view text) {
  int64_t n = 0;
  // n grows once per decoded code point. An invalid byte counts as one, matching cleanText's
  // U+FFFD.
  for (size_t i = 0; i < text.size(); n++) nextRune(text, i);
  return n;
}

std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view f : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    // Decoding and re-encoding each rune is what turns invalid bytes into U+FFFD.
    for (size_t i = 0; i < f.size();) base::AppendRune(out, nextRune(f, i));
  }
  return out;
}

std::string normalizeWord(std::string_view word) {
  std::u32string runes = decode(word);
  // Only the ends are trimmed. For example, "3.5" keeps its inner dot and "(q.i.d.)" becomes
  // "q.i.d".
  auto kept = trimRunes(runes, [](char32_t r) { return !isLetterOrDigit(r); });
  std::string out;
  out.reserve(kept.size());
  for (char32_t r : kept) base::AppendRune(out, toLower(r));
  return out;
}

std::vector<std::string> wordTokens(std::string_view text) {
  std::vector<std::string> out;
  // Empty tokens are kept so that a field of pure punctuation such as "..." stays in place.
  // sameWords then refuses to match across it.
  for (std::string_view f : base::Fields(text)) out.push_back(normalizeWord(f));
  return out;
}

std::string normalizedText(std::string_view text) {
  std::string out;
  for (std::string_view f : base::Fields(text)) {
    std::string w = normalizeWord(f);
    // Fields that normalize to nothing are dropped here, unlike in wordTokens. For example, "a ...
    // b" gives "a b".
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool hasLetterOrDigit(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (isLetterOrDigit(nextRune(text, i))) return true;
  }
  return false;
}

bool abbreviationEnd(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kAbbreviations = {
      "dr.", "mr.", "ms.", "st.", "vs.", "e.g.", "i.e.", "mrs."};
  // The cutset has no '.', so the period must be part of the last word. "Dr." matches but "Dr"
  // does not.
  return oneOf(lastWord(text, U"\"'()[]{} "), kAbbreviations);
}

bool incompleteEnding(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kIncomplete = {
      "a", "an", "of", "or", "so", "to", "and", "but", "for", "the", "with", "because"};
  // Lower-casing never makes or removes white space or a cut character, so lower-casing the
  // last word alone gives the same word as lower-casing the whole text first.
  return oneOf(lastWord(text, U".,;:!?\"'()[]{} "), kIncomplete);
}

bool terminalEnd(std::string_view text) {
  std::string_view t = trimSpace(text);
  // An abbreviation such as "Dr." rules out a sentence end even though it ends with '.'.
  if (t.empty() || abbreviationEnd(t)) return false;
  // The marks are ASCII, so the last byte is the last character (an invalid byte is not one).
  return isSentenceMark(char32_t(static_cast<unsigned char>(t.back())));
}

bool sentenceEnd(std::string_view text) { return terminalEnd(text) && !incompleteEnding(text); }

bool noSpaceBefore(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '!': case ',': case '.': case ':': case ';': case '?':
      return true;
    default:
      return false;
  }
}

std::string appendText(std::string_view current, std::string_view addition) {
  std::string_view cur = trimSpace(current);
  // A text that ends in a mark right after a word like "the" has its marks removed before joining.
  // For example, "Is it the?!" plus "left one" gives "Is it the left one".
  if (terminalEnd(cur) && incompleteEnding(cur)) {
    // All trailing marks are removed, not just one, so "?!" goes away completely.
    while (!cur.empty() && isSentenceMark(char32_t(static_cast<unsigned char>(cur.back())))) {
      cur.remove_suffix(1);
    }
  }
  // When the current text is empty, addition is returned exactly as given, without trimming.
  if (cur.empty()) return std::string(addition);
  if (addition.empty()) return std::string(cur);
  std::string out(cur);
  // Punctuation such as "..." or "?" is joined without a blank. For example, "Hello" plus "..."
  // gives "Hello...".
  if (!noSpaceBefore(addition)) out += ' ';
  out += addition;
  return out;
}

bool sameWords(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // An empty token never equals anything, including another empty token.
    if (a[i].empty() || b[i].empty() || a[i] != b[i]) return false;
  }
  return true;
}

std::string trimRepeatedPrefix(std::string_view history, std::string_view text) {
  // With no history there is nothing to trim, so the text is only cleaned.
  if (history.empty()) return cleanText(text);
  return trimRepeatedPrefixTokens(wordTokens(history), text);
}

std::string trimRepeatedPrefixTokens(std::span<const std::string> history, std::string_view text) {
  std::string cleaned = cleanText(text);
  if (history.empty() || cleaned.empty()) return cleaned;
  std::vector<std::string_view> words = base::Fields(cleaned);
  std::vector<std::string> tokens;
  // Only the last kMaxOverlapWords history tokens can take part.
  size_t limit = std::min({history.size(), words.size(), kMaxOverlapWords});
  tokens.reserve(limit);
  for (size_t i = 0; i < limit; i++) tokens.push_back(normalizeWord(words[i]));
  size_t best = 0;
  // Every k is tried and the largest match wins. For example, with history "a b a b" and text "a b
  // a b c", k=2 and k=4 both match, best is 4, and "c" remains.
  for (size_t k = 1; k <= limit; k++) {
    if (sameWords(history.last(k), std::span<const std::string>(tokens).first(k))) best = k;
  }
  if (best == 0) return cleaned;
  // When every field of the text repeats the history, nothing is left.
  if (best == words.size()) return {};
  // The remaining fields are already single-spaced in the cleaned text.
  return std::string(cleaned.substr(words[best].data() - cleaned.data()));
}

std::vector<std::string> splitSemanticParts(std::string_view text) {
  std::u32string runes = decode(cleanText(text));
  std::u32string_view all = runes;
  std::vector<std::string> parts;
  size_t start = 0;
  // A mark only counts when white space or the end of the text follows it. This is why
  // "Hello!Again" and the dot in "3.5" do not cut.
  for (size_t i = 0; i < all.size(); i++) {
    if (!isSentenceMark(all[i])) continue;
    if (i + 1 < all.size() && !isSpace(all[i + 1])) continue;
    std::string piece = encode(trimSpace(all.substr(start, i + 1 - start)));
    // A candidate that fails, such as "to the." or "Dr.", is not cut. The piece keeps growing from
    // the same start until a real end is found.
    if (sentenceEnd(piece)) {
      parts.push_back(std::move(piece));
      start = i + 1;
    }
  }
  // What follows the last accepted end becomes the final part, even when it has no end mark. For
  // example, "Then rest" is kept as a part.
  std::u32string_view rest = trimSpace(all.substr(std::min(start, all.size())));
  if (!rest.empty()) parts.push_back(encode(rest));
  return parts;
}

std::vector<Segment> splitSegment(const Segment& segment) {
  std::string cleaned = cleanText(segment.Text);
  if (cleaned.empty()) return {};
  std::vector<std::string> parts = splitSemanticParts(cleaned);
  int64_t total = 0;
  for (const auto& p : parts) total += runeCount(p);
  // A single part keeps the whole time range, but its text is cleaned.
  if (parts.size() < 2 || total == 0) return {{segment.StartMs, segment.EndMs, std::move(cleaned)}};
  // In 128 bits: the span of extreme times and its product with a count would overflow.
  __int128 span = std::max<__int128>(__int128(segment.EndMs) - segment.StartMs, 0);
  std::vector<Segment> out;
  out.reserve(parts.size());
  int64_t start = segment.StartMs;
  int64_t cum = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    cum += runeCount(parts[i]);
    // The final end is always EndMs, so rounding never loses time. For the others, a time range of
    // 0..3000 split into "Hi." (3) and "How are you today?" (18) gives 3000*3/21 = 428.
    int64_t end = i + 1 == parts.size() ? segment.EndMs
                                        : int64_t(segment.StartMs + span * cum / total);
    out.push_back({start, end, std::move(parts[i])});
    start = end;
  }
  return out;
}

}  // namespace tolvex::bubbles
