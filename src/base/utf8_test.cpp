#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tolvex::base {
namespace {

TEST(Utf8, ValidationAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                 // truncated
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(Utf8, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(TrimSpace("\u3000\u00a0x\u2028\u0085"), "x");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // an invalid byte is not white space
  EXPECT_EQ(TrimSpace(" \u2003 "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Utf8, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  one two\tthree\r\n", {"one", "two", "three"}},
      {"a\u00a0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},  // Unicode white space
      {"caf\u00e9 \u20ac", {"caf\u00e9", "\u20ac"}},
      {"\xff \xC2 x\xE2\x80", {"\xff", "\xC2", "x\xE2\x80"}},  // invalid bytes are not white space
      {"\u200bzero", {"\u200bzero"}},                          // not white space (Cf)
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

TEST(Utf8, QuoteAlwaysQuotesAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\u00e9 \u20ac", "\"caf\u00e9 \u20ac\""},  // printable characters as they are
      {"bad\xFF", "\"bad\\xff\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"\U000E0001", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Utf8, CutBytesNeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},                  // fits: no suffix
      {"abcd", 3, "abc~"},                // plain ASCII cut
      {"a\u00e9b", 2, "a~"},              // é is 2 bytes; its first byte alone is dropped
      {"a\u00e9b", 3, "a\u00e9~"},        // the whole é fits
      {"\u20ac\u20ac", 4, "\u20ac~"},     // € is 3 bytes: 1 byte of the second would split it
      {"\U0001F600x", 3, "~"},            // a 4-byte character that does not fit at all
      {"ab\x80\x80\x80\x80\x80z", 6, "ab\x80\x80\x80\x80~"},  // stray continuation bytes
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string got = CutBytes(c.in, c.n, "~");
    EXPECT_EQ(got, c.want) << c.in << " / " << c.n;
  }
}

// The limit counts the bytes as received: output within it is quoted whole, however much the
// repair of its invalid bytes adds, and a longer one is cut first and repaired after.
TEST(Utf8, CutRepairedCutsBeforeItRepairs) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"ab\xff\xfe", 4, "ab\uFFFD\uFFFD"},     // 8 bytes once repaired, still whole
      {"ab\xc3", 3, "ab\uFFFD"},               // a sequence cut short by the peer
      {"ab\xff\xfeyz", 4, "ab\uFFFD\uFFFD~"},  // cut after the invalid bytes
      {"ab\xff\xfeyz", 3, "ab\uFFFD~"},
      {"a\u00e9\xff", 2, "a~"},  // the cut still keeps whole characters
      {std::string(297, 'x') + "\xff\xfe", 300, std::string(297, 'x') + "\uFFFD\uFFFD"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutRepaired(c.in, c.n, "~"), c.want) << Quote(c.in) << " / " << c.n;
  }
}

}  // namespace
}  // namespace tolvex::base
