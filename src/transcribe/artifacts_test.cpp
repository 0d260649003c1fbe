#include "transcribe/artifacts.h"

#include <gtest/gtest.h>

namespace tolvex::transcribe {
namespace {

TEST(IsArtifactText, Table) {
  struct Case {
    std::string text;
    bool caption;
  } cases[] = {
      // nothing at all, or only punctuation and blanks
      {"", true},
      {"...", true},
      {" - ", true},
      {"\t\n", true},
      // captions in their usual dress
      {"Water running.", true},
      {"(Water running)", true},
      {"*coughing*", true},
      {"[MUSIC]", true},
      {"Background noise, coughing", true},
      {"SOUND OF WATER", true},
      {"(laughter) (applause)", true},
      // a phrase repeated back to back needs several passes
      {"noise noise noise", true},
      {"cough cough cough cough", true},
      // phrases only match whole words
      {"water", false},
      {"the water is running", false},
      {"(laughs)", false},
      {"music therapy", false},
      {"noisemaker", false},
      {"waters running", false},
      // table order decides overlaps: "water running" goes first and leaves "running"
      {"running water running", false},
      // Unicode lower-casing, and non-ASCII letters are separators
      {"MÚSIC", false},
      {"ＭＵＳＩＣ", true},     // full-width letters are not a-z: nothing is left
      {"\u212Aitchen", false},  // the Kelvin sign lower-cases to an ASCII k
      {"silence\vsilence", true},
      {std::string("noise \xff noise"), true},
      {"Hello", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsArtifactText(c.text), c.caption) << "text: " << c.text;
  }
}

TEST(NormalizeArtifactText, LowerCasesAndSeparates) {
  EXPECT_EQ(normalizeArtifactText("  Élan, VITAL!\tx\u00a0y "), "lan vital x y");
  EXPECT_EQ(normalizeArtifactText("\u212A"), "k");
  EXPECT_EQ(normalizeArtifactText("a\xff"
                                  "b"),
            "a b");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(StripBracketedArtifacts, Table) {
  std::string long_inside(81, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Okay (coughing) let's start", "Okay let's start"},
      {"(speaking Spanish)", "(speaking Spanish)"},
      {"Yes [MUSIC]", "Yes [MUSIC]"},
      {" (water running)", ""},
      {"Okay (coughing) yes", "Okay yes"},
      // white space is collapsed even when nothing is removed
      {"Hello\n  world", "Hello world"},
      {" \u3000Hello\u2028world\u00a0", "Hello world"},
      // the match runs from the first "(" to the first ")"; its inside "(cough" is a caption
      {"((cough))", ")"},
      // more than 80 characters inside, or a ")" inside: never removed
      {"a (" + long_inside + ") b", "a (" + long_inside + ") b"},
      {"a (noise" + std::string(75, ' ') + ") b", "a b"},
      // a kept match has its white space collapsed like the rest
      {"a (noise" + std::string(73, ' ') + "x) b", "a (noise x) b"},
      // 80 characters counted as code points, not bytes
      {"x (noise" + Repeat("\u00e9", 75) + ") y", "x y"},
      {"x (noise" + Repeat("\u00e9", 76) + ") y", "x (noise" + Repeat("\u00e9", 76) + ") y"},
      {"() (noise)", "()"},
      {"(a(noise) b", "(a(noise) b"},
      {"Dose (noise) 5\u00b5g", "Dose 5\u00b5g"},
      // unmatched parentheses stay
      {"(noise", "(noise"},
      {"noise)", "noise)"},
      // invalid bytes outside matches are left alone
      {std::string("ok \xff (music)"), std::string("ok \xff")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripBracketedArtifacts(c.in), c.out) << "in: " << c.in;
  }
}

}  // namespace
}  // namespace tolvex::transcribe
