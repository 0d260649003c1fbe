/*
 * Checks the consent phrase rules piece by piece with table-driven cases: normalisation and its
 * stability, the full decision table, the four predicates, and how a transcription result becomes
 * text. The decision cases pair the device's own prompt and retry prompt with patient answers to
 * test echo handling.
 */
#include "ingest/consent_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::ingest {
namespace {

TEST(ConsentRules, Normalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  I CONSENT!! ", "i consent"},
      {"I don't consent", "i do not consent"},
      {"I dont consent", "i do not consent"},
      {"I didn't consent.", "i did not consent"},
      {"I don\u2019t consent", "i don t consent"},  // a typographic apostrophe is no apostrophe
      {"Eye consent", "i consent"},
      {"iconsent", "i consent"},
      {"Ça va\tbien\n", "a va bien"},
      {"\xff yes \xfe", "yes"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeConsentText(c.in), c.want) << c.in;
    // Each expected output is fed back in, so every case also checks that normalising an already
    // normalised text leaves it unchanged.
    EXPECT_EQ(normalizeConsentText(c.want), c.want) << "normalising twice changes nothing";
  }
}

TEST(ConsentRules, Decisions) {
  // Copied into strings so the cases can append a patient's answer to the prompt read back.
  const std::string prompt(consentPrompt);
  const std::string retry(consentRetryPrompt);
  struct Case {
    std::string in;
    ConsentDecision want;
  } cases[] = {
      // Agreement.
      {"Yes", kConsentAccept},
      {"yes.", kConsentAccept},
      {"YEAH, sure", kConsentAccept},
      {"yep", kConsentAccept},
      {"I consent.", kConsentAccept},
      {"iconsent", kConsentAccept},
      {"eye consent", kConsentAccept},
      {"Yes, I do consent", kConsentAccept},
      {"Im consenting", kConsentAccept},
      {"I'm consenting", kConsentUnclear},  // the apostrophe splits "i m"
      {"I can send", kConsentAccept},
      {"I can sent.", kConsentAccept},
      // Refusal, which wins over agreement.
      {"I do not consent", kConsentDeny},
      {"No, I don't consent", kConsentDeny},
      {"Please do not record me", kConsentDeny},
      {"I decline", kConsentDeny},
      {"yes, I do not consent", kConsentDeny},
      {"I cannot consent", kConsentDeny},  // "cannot consent" holds "not consent"
      {"I dont consent", kConsentDeny},
      // Unclear.
      {"", kConsentUnclear},
      {"   ", kConsentUnclear},
      {"No", kConsentUnclear},
      {"yesterday was fine", kConsentUnclear},
      {"I don\u2019t consent", kConsentUnclear},
      {"well I can send it later", kConsentUnclear},
      {"(coughing)", kConsentUnclear},
      {"[MUSIC] (water running)", kConsentUnclear},
      {"what is this for?", kConsentUnclear},
      // The device's own voice read back.
      {prompt, kConsentUnclear},
      {"please say I consent", kConsentUnclear},
      {"say I consent", kConsentUnclear},
      {retry, kConsentUnclear},
      {prompt + " " + retry, kConsentUnclear},
      {"please say I consent. No.", kConsentUnclear},
      {prompt + " No.", kConsentUnclear},
      {retry + " no thanks", kConsentUnclear},
      // Taking the device's words out never makes an agreement: the end of the prompt heard as
      // "I can send", and words that meet across a removed fragment.
      {"Please say: I can send.", kConsentUnclear},
      {"I, before we start, consent? No.", kConsentUnclear},
      // The prompt read back and the patient's own answer.
      {prompt + " I consent.", kConsentAccept},
      {prompt + " Yes.", kConsentAccept},
      {retry + " I consent", kConsentAccept},
      {prompt + " I do not consent.", kConsentDeny},
  };
  // Each case runs only through ConsentRuleDecision, so refusal, noise, echo and agreement
  // handling are all seen from the caller's side.
  for (const Case& c : cases) {
    EXPECT_EQ(ConsentRuleDecision(c.in), c.want) << "\"" << c.in << "\"";
  }
}

TEST(ConsentRules, Predicates) {
  EXPECT_TRUE(consentPromptEchoOnly(consentPrompt));
  EXPECT_FALSE(consentPromptEchoOnly(std::string(consentPrompt) + " I consent"));
  EXPECT_FALSE(consentPromptEchoOnly(std::string(consentPrompt) + " yes"));
  EXPECT_FALSE(consentPromptEchoOnly(""));
  // "i consent" alone matches no prompt marker; only "say i consent" does, so the echo check stops
  // at the prompt-like test.
  EXPECT_FALSE(consentPromptEchoOnly("I consent"));  // not prompt-like

  // "if you have something" is one of the markers, so this counts as prompt-like although it is
  // not in the prompt text.
  EXPECT_TRUE(consentPromptLike("If you have something to add"));
  EXPECT_FALSE(consentPromptLike("hello there"));
  EXPECT_FALSE(consentPromptLike(""));

  EXPECT_TRUE(consentNoiseOnly(" \t"));
  EXPECT_TRUE(consentNoiseOnly("(silence)"));
  EXPECT_FALSE(consentNoiseOnly("yes"));

  EXPECT_TRUE(hasStandaloneConsentYes("oh, yup!"));
  // Yes-words match only with a space on each side: the padded " yessir " holds no " yes ".
  EXPECT_FALSE(hasStandaloneConsentYes("yessir"));
}

TEST(ConsentRules, ResultText) {
  EXPECT_EQ(consentResultText(std::nullopt), "");
  transcribe::Result r;
  r.Text = "  I consent \n";
  EXPECT_EQ(consentResultText(r), "I consent");
  r.Text = "   ";
  // The top-level text trims to empty, so the segments are used: " I " and "consent " are trimmed
  // and joined, and the blank middle segment is skipped.
  r.Segments = {{0, 1, " I "}, {1, 2, "   "}, {2, 3, "consent "}};
  EXPECT_EQ(consentResultText(r), "I consent");
  // Every segment trims to empty, so nothing is joined and the result is "".
  r.Segments = {{0, 1, " "}};
  EXPECT_EQ(consentResultText(r), "");
}

}  // namespace
}  // namespace tolvex::ingest
