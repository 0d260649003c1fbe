/*
 * Table-driven tests for the caption text operations. Each test lists inputs with their expected
 * results and attaches the input or case name to failures. The cases cover Unicode white space and
 * letters, invalid UTF-8, sentence-end rules, prefix trimming and time sharing, including extreme
 * and reversed times.
 */
#include "bubbles/text.h"

#include <limits>

#include <gtest/gtest.h>

namespace tolvex::bubbles {
namespace {

using Strings = std::vector<std::string>;

// The inputs include no-break space, ideographic space and line separator, which all count as
// white space. A truncated lead byte gives one U+FFFD, and each of the three bytes of an encoded
// surrogate gives its own U+FFFD.
TEST(TextTest, CleanText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \t b\n\nc  ", "a b c"},
      {"no\u00a0break\u3000ideographic\u2028line", "no break ideographic line"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"cut \xc3", "cut \uFFFD"},
      {"surrogate \xed\xa0\x80!", "surrogate \uFFFD\uFFFD\uFFFD!"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.want) << c.in;
}

// A field of pure punctuation or an invalid byte becomes an empty token, and normalizedText drops
// it. Arabic-Indic digits count as decimal digits.
TEST(TextTest, Words) {
  struct Case {
    std::string in;
    Strings tokens;
    std::string normalized;
  } cases[] = {
      {"Hello, there!", {"hello", "there"}, "hello there"},
      {"a ... b", {"a", "", "b"}, "a b"},
      {"¿Árbol? ÉCOLE Straße!", {"árbol", "école", "straße"}, "árbol école straße"},
      {"3.5 mg, (q.i.d.)", {"3.5", "mg", "q.i.d"}, "3.5 mg q.i.d"},
      {"٣ tablets", {"٣", "tablets"}, "٣ tablets"},
      {"\xff \"quoted\"", {"", "quoted"}, "quoted"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wordTokens(c.in), c.tokens) << c.in;
    EXPECT_EQ(normalizedText(c.in), c.normalized) << c.in;
  }
  EXPECT_TRUE(hasLetterOrDigit("...7"));
  EXPECT_TRUE(hasLetterOrDigit("¿é?"));
  // An invalid byte reads as U+FFFD, which is not a letter or digit.
  EXPECT_FALSE(hasLetterOrDigit("... ?! \xff"));
}

// The case "MRS." shows that matching is done after lower-casing. The case "etc." is not in the
// abbreviation list, so it still ends a sentence. The case "(and)?" is both terminal and
// incomplete, so it is not a sentence end.
TEST(TextTest, SentenceEnds) {
  struct Case {
    std::string in;
    bool abbreviation, incomplete, terminal;
  } cases[] = {
      {"Hi.", false, false, true},
      {"Hi", false, false, false},
      {"Wait?!  ", false, false, true},
      {"See Dr.", true, false, false},
      {"ask (Dr.", true, false, false},
      {"for example e.g.)", true, false, false},
      {"MRS.", true, false, false},
      {"Dr", false, false, false},
      {"etc.", false, false, true},
      {"we went to the.", false, true, true},
      {"AND THE", false, true, false},
      {"because,", false, true, false},
      {"(and)?", false, true, true},
      {"them.", false, false, true},
      {"", false, false, false},
      {"   ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abbreviationEnd(c.in), c.abbreviation) << c.in;
    EXPECT_EQ(incompleteEnding(c.in), c.incomplete) << c.in;
    EXPECT_EQ(terminalEnd(c.in), c.terminal) << c.in;
    // sentenceEnd is checked against its definition instead of a separate column.
    EXPECT_EQ(sentenceEnd(c.in), c.terminal && !c.incomplete) << c.in;
  }
}

// These cases cover dropping a premature mark after a word like "the" or "so", joining punctuation
// without a blank, and keeping the period after "Dr.".
TEST(TextTest, AppendText) {
  struct Case {
    std::string current, addition, want;
  } cases[] = {
      {"we went to the.", "store", "we went to the store"},
      {"  so?  ", "what", "so what"},
      {"Is it the?!", "left one", "Is it the left one"},
      {"Hello", "...", "Hello..."},
      {"Are you okay", "?", "Are you okay?"},
      {"Hello", "there", "Hello there"},
      {"See Dr.", "Smith", "See Dr. Smith"},
      {"", "x", "x"},
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendText(c.current, c.addition), c.want) << c.current;
}

// Matching uses normalized tokens, but the output keeps the new text's own case and punctuation.
// In the last case, 86 fields allow at most 80 to be trimmed, so five "x" remain before "end".
TEST(TextTest, TrimRepeatedPrefix) {
  std::string xs85, xs80;
  // This builds 85 fields of "x", five more than the 80-token overlap limit.
  for (int i = 0; i < 85; i++) xs85 += "x ";
  struct Case {
    std::string name, history, text, want;
  } cases[] = {
      {"overlap", "I went to the store", "the  store and then home", "and then home"},
      {"all repeated", "one two three", "Two, THREE!", ""},
      {"keeps case and punctuation", "the store", "The STORE, and Home.", "and Home."},
      {"largest match wins", "a b a b", "a b a b c", "c"},
      {"no match", "hello there", "general kenobi", "general kenobi"},
      {"empty token never matches", "yes ... no", "... no more", "... no more"},
      {"empty history", "", " spaced   text ", "spaced text"},
      {"at most 80 words", xs85, xs85 + "end", "x x x x x end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimRepeatedPrefix(c.history, c.text), c.want) << c.name;
  }
}

// The cases cover a false end after "the.", abbreviations, a decimal point, an ellipsis, a mark
// with no white space after it, and a bare "." that counts as its own sentence.
TEST(TextTest, SplitSemanticParts) {
  struct Case {
    std::string in;
    Strings want;
  } cases[] = {
      {"Hello there. How are you? I went to the. store",
       {"Hello there.", "How are you?", "I went to the. store"}},
      {"See Dr. Smith today. Use e.g. this one.", {"See Dr. Smith today.", "Use e.g. this one."}},
      {"Take 3.5 mg. Then rest", {"Take 3.5 mg.", "Then rest"}},
      {"Wait...  what?", {"Wait...", "what?"}},
      {"Hello!Again", {"Hello!Again"}},
      {". Hello", {".", "Hello"}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSemanticParts(c.in), c.want) << c.in;
}

// The case "Hi." has 3 code points and "How are you today?" has 18, so the first part ends at
// 3000*3/21 = 428. Reversed times give a span of 0. At the extreme times, 3 of 9 code points take
// a third of the 128-bit span.
TEST(TextTest, SplitSegmentSharesTime) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    Segment in;
    std::vector<Segment> want;
  } cases[] = {
      {"by code points", {0, 3000, "Hi. How are you today?"},
       {{0, 428, "Hi."}, {428, 3000, "How are you today?"}}},
      {"one part keeps its times", {100, 900, "  just  words "}, {{100, 900, "just words"}}},
      {"empty", {0, 1000, " \n "}, {}},
      {"reversed times share nothing", {1000, 500, "A b. C d."},
       {{1000, 1000, "A b."}, {1000, 500, "C d."}}},
      {"extreme times", {kMin, kMax, "Hi. There."},
       {{kMin, kMin + int64_t((__int128(kMax) - kMin) * 3 / 9), "Hi."},
        {kMin + int64_t((__int128(kMax) - kMin) * 3 / 9), kMax, "There."}}},
  };
  for (const auto& c : cases) {
    auto got = splitSegment(c.in);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].StartMs, c.want[i].StartMs) << c.name << " " << i;
      EXPECT_EQ(got[i].EndMs, c.want[i].EndMs) << c.name << " " << i;
      EXPECT_EQ(got[i].Text, c.want[i].Text) << c.name << " " << i;
    }
  }
}

// The expected output shows leading and trailing blanks trimmed, the middle bubble with empty text
// left out, and lines joined by newlines.
TEST(TextTest, BubblesText) {
  std::vector<Bubble> list(3);
  list[0].Text = " a ";
  list[2].Text = "b";
  EXPECT_EQ(Text(list), "a\nb");
  EXPECT_EQ(Text({}), "");
}

}  // namespace
}  // namespace tolvex::bubbles
