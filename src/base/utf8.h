// UTF-8 text helpers: validation, repair, rune classes, trimming, cutting and quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::base {

// Decodes one rune at the start of s. Returns its byte length, or 0 when s starts with an
// invalid or truncated sequence (overlong forms and surrogates are invalid).
size_t DecodeRune(std::string_view s, char32_t* r);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Every byte that is not part of a valid sequence becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Graphic characters and the ASCII blank, as a printer would show them.
bool IsPrintRune(char32_t r);
// White space: Unicode category Z*, plus \t \n \v \f \r, U+0085.
bool IsSpaceRune(char32_t r);

// s without white space (IsSpaceRune) at either end. Invalid bytes are not white space.
std::string_view TrimSpace(std::string_view s);
// The fields of s, as views into it: its maximal runs of characters that are not white space
// (IsSpaceRune). Invalid bytes are not white space.
std::vector<std::string_view> Fields(std::string_view s);

// s unchanged when it has at most n bytes; otherwise its first n bytes, backed off to the start
// of a character so that no UTF-8 sequence is split, followed by suffix.
std::string CutBytes(std::string_view s, size_t n, std::string_view suffix);
// A peer's output as an error text quotes it: cut as CutBytes cuts it, then every byte of what
// is kept that is not part of a valid sequence becomes U+FFFD (ToValidUTF8). The limit counts
// the bytes as received, so output within it is quoted whole, however much its repair adds.
std::string CutRepaired(std::string_view s, size_t n, std::string_view suffix);

// s in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
// control bytes, DEL and bytes that are not UTF-8, \uHHHH or \UHHHHHHHH for characters that
// are not printable; printable characters as they are.
std::string Quote(std::string_view s);

}  // namespace tolvex::base
