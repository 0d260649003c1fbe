/*
 * Asks a language model for a consent verdict and reads its answer. ClassifyConsent sends the
 * system prompt, the prefixed transcript and a response schema as one chat completion, then hands
 * the answer text to parseConsentClassification. That parser reads the answer as a JSON object
 * when it can and otherwise falls back to JudgeText's pattern reading. Either way
 * normalizeConsentDecision maps the decision to accept, deny or unclear, and a positive confidence
 * under the floor turns it unclear.
 */
#include "ingest/consent_classifier.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdlib>

#include "base/json.h"
#include "base/utf8.h"
#include "llm/openai.h"

namespace tolvex::ingest {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{1800};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The verdict of an answer that is not a JSON object of the expected shape.
void JudgeText(std::string_view content, ConsentClassification& out) {
  // The decision value is captured up to the next quote and never across a backslash.
  static const RE2 decision(R"re("decision"\s*:\s*"([^"\\]*)")re");
  static const RE2 confidence(
      R"re("confidence"\s*:\s*(-?[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?))re");
  // An answer that ends inside its confidence was cut off by the token limit: the number read
  // so far ("0." of "0.3") is not the model's confidence.
  static const RE2 cutConfidence(R"re("confidence"\s*:\s*[-+.0-9eE]*$)re");
  std::string value;
  if (RE2::PartialMatch(content, decision, &value)) {
    // An answer such as {"decision":"accept","confidence":0. ends mid-number; it is judged unclear
    // rather than accepted with a guessed confidence.
    if (RE2::PartialMatch(content, cutConfidence)) {
      out.Decision = kConsentUnclear;
      return;
    }
    out.Decision = normalizeConsentDecision(value);
    std::string number;
    // A confidence already taken from a well-typed JSON field is kept; only a 0 is filled from the
    // text.
    if (out.Confidence == 0 && RE2::PartialMatch(content, confidence, &number)) {
      out.Confidence = std::strtod(number.c_str(), nullptr);
    }
    return;
  }
  // Whole words in any case: "unacceptable" matches neither, and "accept or deny?" matches both,
  // which is unclear.
  static const RE2 acceptWord(R"re((?i)\baccept\b)re");
  static const RE2 denyWord(R"re((?i)\bdeny\b)re");
  bool accept = RE2::PartialMatch(content, acceptWord);
  bool deny = RE2::PartialMatch(content, denyWord);
  out.Decision = accept == deny ? kConsentUnclear : accept ? kConsentAccept : kConsentDeny;
}

}  // namespace

const std::string_view consentClassifierSystemPrompt =
    "You classify a patient's answer to a recording consent question.\n"
    "Return JSON only.\n"
    "Decision rules:\n"
    "- accept: the patient clearly agrees to being recorded, including natural affirmations like "
    "\"yes, that's fine\", \"sure\", \"go ahead\", or \"yeah I consent\".\n"
    "- deny: the patient refuses, says no, asks not to record, or withdraws consent.\n"
    "- unclear: silence, unrelated speech, uncertainty, questions, or garbled text.\n"
    "Be conservative. Do not infer consent from ambiguous noise.";

const std::string_view consentResponseSchema = R"({
  "type":"object",
  "properties":{
    "decision":{"type":"string","enum":["accept","deny","unclear"]},
    "confidence":{"type":"number"},
    "reason":{"type":"string"}
  },
  "required":["decision","confidence"]
})";

std::string_view consentClassifierUserPrefix() {
  // Built once, on first use.
  static const std::string prefix =
      "Consent prompt:\n" + std::string(consentPrompt) + "\n\nPatient transcript:\n";
  return prefix;
}

ConsentDecision normalizeConsentDecision(std::string_view text) {
  // " DENY " becomes "deny"; anything else, the empty string included, is unclear.
  std::string d = Lower(base::TrimSpace(text));
  if (d == kConsentAccept) return kConsentAccept;
  if (d == kConsentDeny) return kConsentDeny;
  return kConsentUnclear;
}

ConsentClassification parseConsentClassification(std::string_view content) {
  content = base::TrimSpace(content);
  ConsentClassification out;
  // Every member in the order written: a key given again takes its later value, except that a
  // later null leaves the earlier one. The value null is an answer with nothing in it.
  auto doc = base::ParseEveryMember(content);
  // A top-level null decodes with no members and yields unclear with confidence 0; an array or
  // text that does not parse goes to JudgeText.
  bool decoded = doc && (doc->is_object() || doc->is_null());
  std::string decision;
  if (decoded) {
    // Fields of the right type are kept even when another one has the wrong type.
    for (const auto& [key, value] : doc->items()) {
      if (key == "decision") {
        if (value.is_string())
          decision = value.get<std::string>();
        else if (!value.is_null())
          decoded = false;
      } else if (key == "confidence") {
        if (value.is_number())
          out.Confidence = value.get<double>();
        else if (!value.is_null())
          decoded = false;
      } else if (key == "reason") {
        if (value.is_string())
          out.Reason = value.get<std::string>();
        else if (!value.is_null())
          decoded = false;
      }
    }
  }
  // A wrong-typed field drops the JSON decision. With decision accept, confidence "high" and
  // reason ok, Confidence stays 0 and Reason is ok, and JudgeText reads accept from the raw text.
  if (decoded) {
    out.Decision = normalizeConsentDecision(decision);
  } else {
    JudgeText(content, out);
  }
  // 0 means not given, and negatives pass, so only 0 < c < 0.55 forces unclear; 0.55 itself keeps
  // its decision.
  if (out.Confidence > 0 && out.Confidence < kConsentConfidenceFloor) {
    out.Decision = kConsentUnclear;
  }
  return out;
}

std::shared_ptr<LocalLLMConsentClassifier> NewLocalLLMConsentClassifier(
    std::string_view baseURL, std::string_view model, std::chrono::milliseconds timeout,
    std::string_view token) {
  auto c = std::make_shared<LocalLLMConsentClassifier>();
  c->BaseURL = std::string(llm::TrimTrailingSlashes(baseURL));
  c->Model = std::string(model);
  c->Token = std::string(token);
  c->HTTP = std::make_shared<base::HttpClient>(
      timeout > std::chrono::milliseconds(0) ? timeout : kDefaultTimeout);
  return c;
}

base::Result<ConsentClassification> LocalLLMConsentClassifier::ClassifyConsent(
    const base::Context& ctx, std::string_view transcript) const {
  std::string_view text = base::TrimSpace(transcript);
  // A blank transcript is unclear, with no request and no error.
  if (text.empty()) return ConsentClassification{};
  if (BaseURL.empty() || Model.empty()) {
    return base::Fail(base::Code::kInvalidArgument, "consent classifier not configured");
  }
  // Used when HTTP is null; being static, it lasts across every call.
  static const base::HttpClient fallback(kDefaultTimeout);
  llm::ChatEndpoint ep{.BaseURL = BaseURL,
                       .Token = Token,
                       .HTTP = HTTP ? HTTP.get() : &fallback,
                       .CutSuffix = "..."};
  // The 40-token limit can cut an answer mid-field, which JudgeText handles.
  llm::ChatRequest req{
      .Model = Model,
      .Messages = {{"system", std::string(consentClassifierSystemPrompt)},
                   {"user", std::string(consentClassifierUserPrefix()) + std::string(text)}},
      .Temperature = 0,
      .MaxTokens = 40,
      .ResponseSchema = consentResponseSchema};
  auto content = llm::ChatCompletion(ctx, ep, req);
  // Transport and status errors pass up unchanged.
  if (!content) return std::unexpected(content.error());
  return parseConsentClassification(*content);
}

}  // namespace tolvex::ingest
