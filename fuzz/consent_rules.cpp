// The consent phrase rules on any transcript: a verdict is always one of the three, the
// normalised text is lower-case ASCII words joined by single spaces and normalising it again
// changes nothing, and a text the rules call an echo of the prompt is never taken as agreement.
#include "ingest/consent_rules.h"

#include <string>

#include "check.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::string norm = ingest::normalizeConsentText(text);
  FUZZ_CHECK(ingest::normalizeConsentText(norm) == norm);
  FUZZ_CHECK(norm.empty() || (norm.front() != ' ' && norm.back() != ' '));
  FUZZ_CHECK(norm.find("  ") == std::string::npos);
  for (char c : norm) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ');

  ingest::ConsentDecision d = ingest::ConsentRuleDecision(text);
  FUZZ_CHECK(d == ingest::kConsentAccept || d == ingest::kConsentDeny ||
             d == ingest::kConsentUnclear);
  FUZZ_CHECK(ingest::ConsentRuleDecision(norm) == d);
  if (ingest::consentPromptEchoOnly(text) || ingest::consentNoiseOnly(text)) {
    FUZZ_CHECK(d == ingest::kConsentUnclear);
  }
  // The device's own prompt in front of an answer never turns a refusal into agreement.
  std::string echoed = std::string(ingest::consentPrompt) + " " + std::string(text);
  if (d == ingest::kConsentDeny) FUZZ_CHECK(ingest::ConsentRuleDecision(echoed) == d);
  return 0;
}
