// Note drafting: a visit transcript becomes a structured clinical note through the local
// language-model runtime, with one stricter retry when the first answer is not a note, and the
// note is rendered as plain text for the clinician.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "llm/openai.h"

namespace tolvex::draft {

// The system message of the first request (twelve lines, 1,553 bytes).
extern const std::string_view kNotePrompt;
// The system message of the retry: the note prompt, a line feed and one more rule (1,750 bytes).
extern const std::string_view kRetryPrompt;
// The JSON schema of a note, as formatted text (2,872 bytes); sent compact.
extern const std::string_view kNoteSchema;
// The user message is this followed by the transcript.
inline constexpr std::string_view kTranscriptPrefix = "Visit transcript:\n\n";

// The suffix of a cut error body in drafting errors (U+2026).
inline constexpr std::string_view kDraftCutSuffix = "\u2026";

inline constexpr double kDraftTemperature = 0.2;
inline constexpr int64_t kDraftMaxTokens = 4096;
inline constexpr std::chrono::seconds kDraftTimeout{1200};

// One message of the conversation with the runtime.
using chatMessage = llm::ChatMessage;

// Field names are the note's JSON keys in snake case, in the same order.
struct Timestamp {
  std::string Label;        // "label"
  double StartSeconds = 0;  // "start_seconds"; -1 when no timing is known
  double EndSeconds = 0;    // "end_seconds"
  std::string Evidence;     // "evidence"
};

struct SOAP {
  std::string Subjective;  // "subjective"
  std::string Objective;   // "objective"
  std::string Assessment;  // "assessment"
  std::string Plan;        // "plan"
};

struct CPTCode {
  std::string Code;         // "code"
  std::string Description;  // "description"
  std::string Rationale;    // "rationale"
  std::string Confidence;   // "confidence": "high", "medium" or "low" (not checked)
  std::string Evidence;     // "evidence"
};

struct FollowUp {
  std::string Action;     // "action"
  std::string Timing;     // "timing"
  std::string Rationale;  // "rationale"
};

// The block meant for staging in an EHR.
struct EHRImport {
  std::string PatientName;                       // "patient_name"
  std::string ChiefComplaint;                    // "chief_complaint"
  std::string EncounterType;                     // "encounter_type"
  std::string HPI;                               // "hpi"
  std::string ROS;                               // "ros"
  std::string Exam;                              // "exam"
  std::string Assessment;                        // "assessment"
  std::string Plan;                              // "plan"
  std::vector<std::string> Orders;               // "orders"
  std::vector<std::string> Diagnoses;            // "diagnoses"
  std::vector<std::string> Medications;          // "medications"
  std::vector<std::string> Allergies;            // "allergies"
  std::vector<std::string> PatientInstructions;  // "patient_instructions"
  std::string CodingNotes;                       // "coding_notes"
  std::vector<std::string> MissingInformation;   // "missing_information"
};

struct Note {
  std::string Title;                        // "title"
  std::string Summary;                      // "summary"
  std::vector<Timestamp> Timestamps;        // "timestamps"
  draft::SOAP SOAP;                         // "soap"
  std::vector<CPTCode> PossibleCPTCodes;    // "possible_cpt_codes"
  std::vector<FollowUp> SuggestedFollowUp;  // "suggested_follow_up"
  draft::EHRImport EHRImport;               // "ehr_import"
  std::vector<std::string> Limitations;     // "limitations"

  // The plain-text note: TITLE, SUMMARY and the four SOAP sections, each a heading, its text
  // and an empty line; then, when present, the CPT codes and the follow-ups. Timestamps, the
  // EHR block and the limitations are not shown.
  std::string Render() const;
};

// The answer as a note, or nothing when it is not one: the whole answer must be one JSON
// object (or null) whose declared keys have values of their declared types. Unknown keys,
// missing keys and null values are accepted; array bounds and confidence words are not checked.
std::optional<Note> parseNote(std::string_view answer);

// What Draft gives the job runner: the text for the clinician and the model's raw answer
// (stored as the note's sections JSON, whether or not it is a note).
struct DraftResult {
  std::string Text;
  std::string Raw;
};

// The note-drafting client; built once at start-up and shared read-only.
struct Client {
  std::string BaseURL;  // the runtime; trailing "/" are removed before the path is appended
  std::string Model;
  std::string Token;  // bearer token for the runtime; never logged
  base::HttpClient HTTP{kDraftTimeout};

  // Drafts a note from the transcript. Fails only when the first exchange fails. When the
  // first answer is not a note, the runtime is asked once more with kRetryPrompt; when that
  // exchange fails, the first answer stands as both text and raw answer, and when its answer is
  // not a note either, that second answer does.
  base::Result<DraftResult> Draft(const base::Context& ctx, std::string_view transcript) const;

  // One exchange of these messages with this client's model, temperature, token limit and
  // the note schema; the first choice's content unchanged.
  base::Result<std::string> chat(const base::Context& ctx, std::vector<chatMessage> messages) const;
};

}  // namespace tolvex::draft
