// Text operations of the caption segmenter. Internal to the package: the segmenter, its
// reference form and the tests use them.
//
// White space is Unicode white space; the fields of a text are its maximal runs of characters
// that are not white space; letters and digits are Unicode letters and decimal digits; lengths
// count code points. A byte that is not part of valid UTF-8 reads as U+FFFD (one code point),
// and every text these operations build is valid UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bubbles/bubbles.h"

namespace tolvex::bubbles {

// text without white space at both ends.
std::string_view trimSpace(std::string_view text);
// Number of code points.
int64_t runeCount(std::string_view text);

// The fields joined by single blanks; invalid bytes become U+FFFD.
std::string cleanText(std::string_view text);
// Drops every character that is neither a letter nor a digit from both ends, then lower-cases.
std::string normalizeWord(std::string_view word);
// normalizeWord of every field; a field that normalizes to nothing stays as an empty token.
std::vector<std::string> wordTokens(std::string_view text);
// The non-empty tokens joined by single blanks.
std::string normalizedText(std::string_view text);
bool hasLetterOrDigit(std::string_view text);
// The last field is a known abbreviation ("dr.", "e.g.", ...) once brackets and quotes are gone.
bool abbreviationEnd(std::string_view text);
// The last word is one that cannot end a sentence ("the", "to", "and", ...).
bool incompleteEnding(std::string_view text);
// Ends in a sentence mark that is not part of an abbreviation.
bool terminalEnd(std::string_view text);
// terminalEnd and not incompleteEnding: a real sentence end.
bool sentenceEnd(std::string_view text);
// Starts with punctuation that attaches to the previous word.
bool noSpaceBefore(std::string_view text);
// Appends addition to current; a premature end mark after an incomplete last word is dropped.
std::string appendText(std::string_view current, std::string_view addition);
// Equal lengths and equal tokens; any empty token makes them unequal.
bool sameWords(std::span<const std::string> a, std::span<const std::string> b);

// The longest overlap of the shown history with the start of a new text that is trimmed.
inline constexpr size_t kMaxOverlapWords = 80;
// Removes from text (cleaned) its first k fields, for the largest k <= 80 whose tokens equal
// the last k tokens of the history.
std::string trimRepeatedPrefix(std::string_view history, std::string_view text);
// The same with the history given as its word tokens; only the last 80 tokens take part.
std::string trimRepeatedPrefixTokens(std::span<const std::string> history, std::string_view text);

// Cuts a text into sentences at real sentence ends followed by white space or the end.
std::vector<std::string> splitSemanticParts(std::string_view text);
// Splits a segment into sentence segments, sharing its time by code-point count.
std::vector<Segment> splitSegment(const Segment& segment);

// a - b, held at the int64 limits instead of overflowing.
int64_t subSat(int64_t a, int64_t b);

}  // namespace tolvex::bubbles
