#include "ingest/consent_rules.h"

#include <utf8proc.h>

#include <vector>

#include "base/utf8.h"
#include "transcribe/artifacts.h"

namespace tolvex::ingest {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t r = 0xFFFD;
    size_t n = base::DecodeRune(text, &r);
    if (n == 0) {
      n = 1;
      r = 0xFFFD;
    }
    text.remove_prefix(n);
    base::AppendRune(out, char32_t(utf8proc_tolower(utf8proc_int32_t(r))));
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

size_t CountNonOverlapping(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos;
       at = s.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// Words of s joined by single spaces, with one space at each end.
std::string Padded(std::string_view s) {
  std::string out = " ";
  for (size_t a = 0; a < s.size();) {
    size_t b = s.find(' ', a);
    if (b == std::string_view::npos) b = s.size();
    if (b > a) {
      out.append(s.substr(a, b - a));
      out += ' ';
    }
    a = b + 1;
  }
  return out;
}

// Removes every whole-word occurrence of the fragments from the normalised text, over and over
// until nothing changes; gives the rest with one space at each end (" " when nothing is left).
template <typename Fragments>
std::string RemoveFragments(std::string_view norm, const Fragments& fragments) {
  std::string s = Padded(norm);
  for (;;) {
    std::string before = s;
    for (std::string_view f : fragments) {
      std::string padded = " " + std::string(f) + " ";
      ReplaceAll(s, padded, " ");
    }
    s = Padded(s);
    if (s == before) return s;
  }
}

// What the device itself says, without the patient's own "i consent": the prompt's fragments
// but the last, and the retry prompt's.
const std::vector<std::string_view>& DeviceSpeechFragments() {
  static const std::vector<std::string_view> fragments = [] {
    std::vector<std::string_view> v(consentPromptPhrases.begin(), consentPromptPhrases.end() - 1);
    v.insert(v.end(),
             {"sorry i did not catch that", "please say i consent if you agree", "if you agree"});
    return v;
  }();
  return fragments;
}

// Standalone agreement words, each with a space on each side.
constexpr std::string_view kYesWords[] = {" yes ", " yeah ", " yep ", " yup "};

bool Blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// An agreement in padded, a normalised text with one space at each end: the whole text "i can
// send" or "i can sent" (as the transcriber hears "I consent"), a standalone agreement word, or
// a consent phrase.
bool Agrees(std::string_view padded) {
  if (padded == " i can send " || padded == " i can sent ") return true;
  for (std::string_view word : kYesWords) {
    if (Contains(padded, word)) return true;
  }
  for (std::string_view phrase : consentAcceptPhrases) {
    if (Contains(padded, phrase)) return true;
  }
  return false;
}

}  // namespace

std::string consentResultText(const std::optional<transcribe::Result>& result) {
  if (!result) return "";
  std::string_view text = base::TrimSpace(result->Text);
  if (!text.empty()) return std::string(text);
  std::string out;
  for (const transcribe::Segment& seg : result->Segments) {
    std::string_view t = base::TrimSpace(seg.Text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(t);
  }
  return out;
}

std::string normalizeConsentText(std::string_view text) {
  std::string s = Lower(text);
  ReplaceAll(s, "don't", "do not");
  ReplaceAll(s, "dont", "do not");
  ReplaceAll(s, "didn't", "did not");
  // Everything but a-z, 0-9 and ASCII white space becomes a space; single spaces between words.
  s = transcribe::normalizeArtifactText(s);
  ReplaceAll(s, "eye consent", "i consent");
  ReplaceAll(s, "iconsent", "i consent");
  std::string padded = Padded(s);
  return padded.size() <= 1 ? "" : padded.substr(1, padded.size() - 2);
}

bool consentNoiseOnly(std::string_view text) {
  return base::TrimSpace(text).empty() || transcribe::IsArtifactText(text);
}

bool consentPromptLike(std::string_view text) {
  std::string norm = normalizeConsentText(text);
  if (norm.empty()) return false;
  for (std::string_view marker : consentPromptMarkers) {
    if (Contains(norm, marker)) return true;
  }
  return false;
}

bool hasStandaloneConsentYes(std::string_view text) {
  std::string s = " " + normalizeConsentText(text) + " ";
  for (std::string_view word : kYesWords) {
    if (Contains(s, word)) return true;
  }
  return false;
}

bool consentPromptEchoOnly(std::string_view text) {
  std::string norm = normalizeConsentText(text);
  if (norm.empty() || !consentPromptLike(norm)) return false;
  if (CountNonOverlapping(norm, "i consent") > 1) return false;
  if (hasStandaloneConsentYes(norm)) return false;
  return Blank(RemoveFragments(norm, consentPromptPhrases));
}

ConsentDecision ConsentRuleDecision(std::string_view text) {
  std::string norm = normalizeConsentText(text);
  if (norm.empty()) return kConsentUnclear;
  if (consentNoiseOnly(norm)) return kConsentUnclear;
  if (consentPromptEchoOnly(norm)) return kConsentUnclear;
  for (std::string_view deny : consentDenyPhrases) {
    if (Contains(norm, deny)) return kConsentDeny;
  }
  // An agreement counts only when the answer holds one and it is still there once the device's
  // prompt and retry prompt read back are taken out (the patient's own "i consent" stays).
  // Taking them out never makes an agreement: words on either side of a removed fragment, or
  // what is left of an echoed "please say i consent", are no answer of the patient's.
  if (Agrees(Padded(norm)) && Agrees(RemoveFragments(norm, DeviceSpeechFragments()))) {
    return kConsentAccept;
  }
  return kConsentUnclear;
}

}  // namespace tolvex::ingest
