// The consent phrase rules: the first, cheap judge of a patient's spoken answer to the consent
// prompt. Fixed phrase lists over a normalised transcript decide the clear answers at once and
// recognise the two traps of the setting: a transcript of non-speech captions only, and the
// device's own prompt picked up by the microphone and read back. Pure functions, safe on any
// thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "transcribe/whisper.h"

namespace tolvex::ingest {

// The verdict on a consent answer: "accept", "deny" or "unclear".
using ConsentDecision = std::string_view;
inline constexpr ConsentDecision kConsentAccept = "accept";
inline constexpr ConsentDecision kConsentDeny = "deny";
inline constexpr ConsentDecision kConsentUnclear = "unclear";

// The text the device speaks to the patient before a recording.
inline constexpr std::string_view consentPrompt =
    "Before we start, do you consent to this recording? It stays inside the practice and is not "
    "shared outside. It helps your doctor summarize the visit and draft notes. If that is okay, "
    "please say: I consent.";

// What the device says when the first answer stayed unclear.
inline constexpr std::string_view consentRetryPrompt =
    "Sorry, I didn't catch that. Please say: I consent, if you agree.";

// Fragments whose presence makes a normalised transcript prompt-like, in test order.
inline constexpr std::array<std::string_view, 14> consentPromptMarkers = {
    "before we start",
    "do you consent to this recording",
    "stays inside the practice",
    "inside the practice",
    "not shared outside",
    "shared on side",
    "shared on the side",
    "helps your doctor",
    "summarize the visit",
    "draft notes",
    "if that is okay",
    "if you have something",
    "please say",
    "say i consent",
};

// Fragments of the prompt removed from a transcript to see whether anything else is left, in
// removal order.
inline constexpr std::array<std::string_view, 18> consentPromptPhrases = {
    "before we start",
    "do you consent to this recording",
    "it stays inside the practice and is not shared outside",
    "it stays inside the practice",
    "stays inside the practice",
    "and is not shared outside",
    "is not shared outside",
    "not shared outside",
    "it helps your doctor summarize the visit and draft notes",
    "helps your doctor summarize the visit and draft notes",
    "helps your doctor summarize the visit",
    "summarize the visit",
    "draft notes",
    "if that is okay",
    "please say i consent",
    "say i consent",
    "please say",
    "i consent",
};

// Refusals, matched as plain substrings of the normalised text.
inline constexpr std::array<std::string_view, 9> consentDenyPhrases = {
    "i do not consent", "i did not consent", "do not consent", "not consent", "no consent",
    "do not record",    "do not record me",  "not record",     "i decline",
};

// Agreements, each matched with a space on each side.
inline constexpr std::array<std::string_view, 7> consentAcceptPhrases = {
    " i consent ",     " i consented ",   " i do consent ",     " i am consenting ",
    " im consenting ", " yes i consent ", " yes i do consent ",
};

// The text of a transcription result: its trimmed text, else its trimmed non-empty segment
// texts joined by single spaces; empty without a result.
std::string consentResultText(const std::optional<transcribe::Result>& result);

// Lower case; "don't", "dont" and "didn't" spelled out; every character other than a-z, 0-9
// and ASCII white space becomes a space; single spaces between words; "eye consent" and
// "iconsent" read as "i consent".
std::string normalizeConsentText(std::string_view text);

// Empty after trimming, or only non-speech captions.
bool consentNoiseOnly(std::string_view text);
// Holds one of the prompt markers.
bool consentPromptLike(std::string_view text);
// Holds "yes", "yeah", "yep" or "yup" as a word of its own.
bool hasStandaloneConsentYes(std::string_view text);
// Nothing but the device's prompt read back.
bool consentPromptEchoOnly(std::string_view text);

// The rules' verdict. Noise and prompt echoes are unclear; a refusal anywhere wins over every
// agreement; an agreement counts only when it is still there once the device's prompts read back
// are taken out, so an echoed "please say I consent" is never taken for the patient's own words.
ConsentDecision ConsentRuleDecision(std::string_view text);

}  // namespace tolvex::ingest
