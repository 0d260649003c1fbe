// The consent classifier: the second judge of a patient's spoken answer, asked only when the
// phrase rules leave it unclear. It asks the local language-model runtime whether the answer
// accepts or refuses the recording and is built to be conservative: a low confidence, and every
// failure, count as unclear.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "ingest/consent_rules.h"

namespace tolvex::ingest {

// A classifier's verdict on one transcript.
struct ConsentClassification {
  ConsentDecision Decision = kConsentUnclear;  // "decision"
  double Confidence = 0;                       // "confidence"; 0 when not given
  std::string Reason;                          // "reason"; carried, not used
};

// Below this confidence (and above 0) a decision counts as unclear.
inline constexpr double kConsentConfidenceFloor = 0.55;

class ConsentClassifier {
 public:
  virtual ~ConsentClassifier() = default;
  // The verdict on transcript. An error always means "unclear": the caller logs it and treats
  // the answer as unclear. ctx bounds the request.
  virtual base::Result<ConsentClassification> ClassifyConsent(
      const base::Context& ctx, std::string_view transcript) const = 0;
};

// The system message of a classification (470 bytes).
extern const std::string_view consentClassifierSystemPrompt;
// The response schema as stored (219 bytes); it goes on the wire compact.
extern const std::string_view consentResponseSchema;
// "Consent prompt:\n" + the prompt + "\n\nPatient transcript:\n" (242 bytes); the user message is
// this followed by the trimmed transcript.
std::string_view consentClassifierUserPrefix();

// The classifier on the local language-model runtime's chat completions. Immutable once made;
// safe for concurrent calls.
class LocalLLMConsentClassifier : public ConsentClassifier {
 public:
  base::Result<ConsentClassification> ClassifyConsent(const base::Context& ctx,
                                                      std::string_view transcript) const override;

  std::string BaseURL;  // without trailing "/"
  std::string Model;
  std::string Token;  // the bearer token of the runtime; never logged
  std::shared_ptr<const base::HttpClient> HTTP;
};

// baseURL without its trailing "/" characters, the model as given, and an HTTP client whose
// time-out is timeout, or 1800 ms when that is not positive.
std::shared_ptr<LocalLLMConsentClassifier> NewLocalLLMConsentClassifier(
    std::string_view baseURL, std::string_view model, std::chrono::milliseconds timeout,
    std::string_view token);

// The verdict in a model's answer text; never fails. A JSON object gives its "decision",
// "confidence" and "reason" (keys in exactly this case; other keys and null values are
// ignored). An object with a field of the wrong type is judged as other text, keeping a
// "confidence" and "reason" of the right type. Other text is judged conservatively: a "decision"
// value written in it decides (with a "confidence" written beside it), otherwise the whole word
// "accept" or "deny" does, and both together are unclear. A confidence above 0 and below the floor
// makes the decision unclear.
ConsentClassification parseConsentClassification(std::string_view content);

// "accept" or "deny" (trimmed, any case), else "unclear".
ConsentDecision normalizeConsentDecision(std::string_view text);

}  // namespace tolvex::ingest
