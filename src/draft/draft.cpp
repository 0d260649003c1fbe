#include "draft/draft.h"

#include <fmt/format.h>

#include "llm/json_decode.h"

namespace tolvex::draft {

namespace {

// The retry prompt is the note prompt, a line feed and one more rule.
constexpr std::string_view kRetryPromptText =
    R"txt(You are a clinical documentation assistant. From the visit transcript, produce structured post-processing JSON for clinician REVIEW and EHR staging. Rules:
- Use only information present in the transcript. Do not invent findings, vitals, medications, or history.
- If a section has no supporting content, write "Not documented" or use an empty array.
- The title should follow this style when possible: "Patient <name> with <chief concern>". If the patient name is not present, use "Patient with <chief concern>".
- Timestamps must use seconds from the recording only when explicit timing is available in the prompt; otherwise use -1.
- CPT codes are possible charting/coding candidates only, never billing advice.
- possible_cpt_codes: list only real numeric CPT or HCPCS procedure and E/M codes that clearly apply (for example 99213), usually 1 to 3. These are NOT ICD-10 diagnosis codes; diagnoses (for example I10, E11.9, J02.9) belong in the diagnoses array, never here. If no code clearly applies, use an empty array.
- For each CPT code, confidence must be exactly one of: high, medium, or low.
- Be concise and clinical. This is a draft for clinician review and EHR staging, not a final record.
- Keep every field terse. Use short clinical phrases, not paragraphs.
- Keep arrays minimal. Include only items clearly supported by this visit, and do not pad any array to reach a number; many arrays will have 0 to 3 items. For missing_information, list at most 5 items that genuinely affect this visit's documentation or coding.
- Return JSON only.
- CRITICAL: the previous attempt was cut off before the JSON closed. Be extremely brief: one short sentence per text field, and at most 2 items in any array, so the JSON stays short and completes.)txt";

}  // namespace

// The whole text, including the final CRITICAL rule, is the system message of the second attempt.
const std::string_view kRetryPrompt = kRetryPromptText;
// rfind finds the line feed before "- CRITICAL", so the note prompt ends at "- Return JSON only."
// with no trailing line feed. If the last rule were split over two lines, its first line would
// leak into kNotePrompt.
const std::string_view kNotePrompt = kRetryPromptText.substr(0, kRetryPromptText.rfind('\n'));

// Sent as the response schema on every request. The client test expects it compacted with keys in
// exactly this order, so reordering keys here changes the bytes on the wire.
const std::string_view kNoteSchema = R"txt({
	"type": "object",
	"properties": {
		"title": {"type": "string"},
		"summary": {"type": "string"},
		"timestamps": {
			"type": "array",
			"maxItems": 20,
			"items": {
				"type": "object",
				"properties": {
					"label": {"type": "string"},
					"start_seconds": {"type": "number"},
					"end_seconds": {"type": "number"},
					"evidence": {"type": "string"}
				},
				"required": ["label","start_seconds","end_seconds","evidence"]
			}
		},
		"soap": {
			"type": "object",
			"properties": {
				"subjective": {"type": "string"},
				"objective": {"type": "string"},
				"assessment": {"type": "string"},
				"plan": {"type": "string"}
			},
			"required": ["subjective","objective","assessment","plan"]
		},
		"possible_cpt_codes": {
			"type": "array",
			"maxItems": 6,
			"items": {
				"type": "object",
				"properties": {
					"code": {"type": "string"},
					"description": {"type": "string"},
					"rationale": {"type": "string"},
					"confidence": {"type": "string"},
					"evidence": {"type": "string"}
				},
				"required": ["code","description","rationale","confidence","evidence"]
			}
		},
		"suggested_follow_up": {
			"type": "array",
			"maxItems": 8,
			"items": {
				"type": "object",
				"properties": {
					"action": {"type": "string"},
					"timing": {"type": "string"},
					"rationale": {"type": "string"}
				},
				"required": ["action","timing","rationale"]
			}
		},
		"ehr_import": {
			"type": "object",
			"properties": {
				"patient_name": {"type": "string"},
				"chief_complaint": {"type": "string"},
				"encounter_type": {"type": "string"},
				"hpi": {"type": "string"},
				"ros": {"type": "string"},
				"exam": {"type": "string"},
				"assessment": {"type": "string"},
				"plan": {"type": "string"},
				"orders": {
					"type": "array",
					"maxItems": 15,
					"items": {"type": "string"}
				},
				"diagnoses": {
					"type": "array",
					"maxItems": 15,
					"items": {"type": "string"}
				},
				"medications": {
					"type": "array",
					"maxItems": 20,
					"items": {"type": "string"}
				},
				"allergies": {
					"type": "array",
					"maxItems": 15,
					"items": {"type": "string"}
				},
				"patient_instructions": {
					"type": "array",
					"maxItems": 12,
					"items": {"type": "string"}
				},
				"coding_notes": {"type": "string"},
				"missing_information": {
					"type": "array",
					"maxItems": 8,
					"items": {"type": "string"}
				}
			},
			"required": ["patient_name","chief_complaint","encounter_type","hpi","ros","exam","assessment","plan","orders","diagnoses","medications","allergies","patient_instructions","coding_notes","missing_information"]
		},
		"limitations": {
			"type": "array",
			"maxItems": 6,
			"items": {"type": "string"}
		}
	},
	"required": ["title","summary","timestamps","soap","possible_cpt_codes","suggested_follow_up","ehr_import","limitations"]
})txt";

namespace {

using base::Status;
using llm::DecodeList;
using llm::DecodeNumber;
using llm::DecodeObject;
using llm::DecodeString;
using llm::JsonValue;

// Decodes a JSON array whose elements must all be strings. An error in any element is reported
// under the list's own field name.
Status DecodeStrings(const JsonValue& v, std::string_view field, std::vector<std::string>& out) {
  return DecodeList(v, field, out,
                    [&](const JsonValue& e, std::string& s) { return DecodeString(e, field, s); });
}

// Keys are matched by position in the list, so index 3, "evidence", is reached through the default
// case. The two seconds fields must be numbers, not strings.
Status DecodeTimestamp(const JsonValue& v, Timestamp& t) {
  return DecodeObject(v, "timestamps", {"label", "start_seconds", "end_seconds", "evidence"},
                      [&](size_t i, const JsonValue& x) -> Status {
                        switch (i) {
                          case 0:
                            return DecodeString(x, "timestamps.label", t.Label);
                          case 1:
                            return DecodeNumber(x, "timestamps.start_seconds", t.StartSeconds);
                          case 2:
                            return DecodeNumber(x, "timestamps.end_seconds", t.EndSeconds);
                          default:
                            return DecodeString(x, "timestamps.evidence", t.Evidence);
                        }
                      });
}

// fields follows the key list index for index. Every error here is reported as "soap", whichever
// member failed.
Status DecodeSOAP(const JsonValue& v, SOAP& s) {
  std::string* fields[] = {&s.Subjective, &s.Objective, &s.Assessment, &s.Plan};
  return DecodeObject(
      v, "soap", {"subjective", "objective", "assessment", "plan"},
      [&](size_t i, const JsonValue& x) { return DecodeString(x, "soap", *fields[i]); });
}

// The five pointers match the five keys in order, and all of them are decoded as strings.
Status DecodeCPTCode(const JsonValue& v, CPTCode& c) {
  std::string* fields[] = {&c.Code, &c.Description, &c.Rationale, &c.Confidence, &c.Evidence};
  return DecodeObject(v, "possible_cpt_codes",
                      {"code", "description", "rationale", "confidence", "evidence"},
                      [&](size_t i, const JsonValue& x) {
                        return DecodeString(x, "possible_cpt_codes", *fields[i]);
                      });
}

// Same shape as DecodeCPTCode: three string members indexed by key position.
Status DecodeFollowUp(const JsonValue& v, FollowUp& f) {
  std::string* fields[] = {&f.Action, &f.Timing, &f.Rationale};
  return DecodeObject(v, "suggested_follow_up", {"action", "timing", "rationale"},
                      [&](size_t i, const JsonValue& x) {
                        return DecodeString(x, "suggested_follow_up", *fields[i]);
                      });
}

// The first eight keys are plain strings, and indexes 8 to 14 are handled by the switch. The
// default case is therefore reached only for indexes 0 to 7, which keeps texts[i] in range as long
// as the eight text keys stay first in the list.
Status DecodeEHRImport(const JsonValue& v, EHRImport& e) {
  return DecodeObject(
      v, "ehr_import",
      {"patient_name", "chief_complaint", "encounter_type", "hpi", "ros", "exam", "assessment",
       "plan", "orders", "diagnoses", "medications", "allergies", "patient_instructions",
       "coding_notes", "missing_information"},
      [&](size_t i, const JsonValue& x) -> Status {
        // Rebuilt on each callback call; its order must match the first eight keys.
        std::string* texts[] = {&e.PatientName, &e.ChiefComplaint, &e.EncounterType, &e.HPI,
                                &e.ROS,         &e.Exam,           &e.Assessment,    &e.Plan};
        switch (i) {
          case 8:
            return DecodeStrings(x, "ehr_import.orders", e.Orders);
          case 9:
            return DecodeStrings(x, "ehr_import.diagnoses", e.Diagnoses);
          case 10:
            return DecodeStrings(x, "ehr_import.medications", e.Medications);
          case 11:
            return DecodeStrings(x, "ehr_import.allergies", e.Allergies);
          case 12:
            return DecodeStrings(x, "ehr_import.patient_instructions", e.PatientInstructions);
          case 13:
            return DecodeString(x, "ehr_import.coding_notes", e.CodingNotes);
          case 14:
            return DecodeStrings(x, "ehr_import.missing_information", e.MissingInformation);
          default:
            return DecodeString(x, "ehr_import", *texts[i]);
        }
      });
}

// Per the client test, a note that lacks keys still decodes, while a key of the wrong type, such
// as timestamps given as "none", makes the whole answer unusable.
Status DecodeNote(const JsonValue& v, Note& n) {
  return DecodeObject(
      v, "note",
      {"title", "summary", "timestamps", "soap", "possible_cpt_codes", "suggested_follow_up",
       "ehr_import", "limitations"},
      [&](size_t i, const JsonValue& x) -> Status {
        switch (i) {
          case 0:
            return DecodeString(x, "title", n.Title);
          case 1:
            return DecodeString(x, "summary", n.Summary);
          case 2:
            return DecodeList(x, "timestamps", n.Timestamps, DecodeTimestamp);
          case 3:
            return DecodeSOAP(x, n.SOAP);
          case 4:
            return DecodeList(x, "possible_cpt_codes", n.PossibleCPTCodes, DecodeCPTCode);
          case 5:
            return DecodeList(x, "suggested_follow_up", n.SuggestedFollowUp, DecodeFollowUp);
          case 6:
            return DecodeEHRImport(x, n.EHRImport);
          default:
            return DecodeStrings(x, "limitations", n.Limitations);
        }
      });
}

// An empty text still writes its heading; for example, an empty plan gives "PLAN\n\n\n".
void Section(std::string& out, std::string_view heading, std::string_view text) {
  out += heading;
  out += '\n';
  out += text;
  out += "\n\n";
}

}  // namespace

// nullopt when the answer is not JSON or does not fit the Note shape. Per the client test, white
// space around the JSON passes, but an answer wrapped in a code fence does not.
std::optional<Note> parseNote(std::string_view answer) {
  auto doc = llm::ParsePeerJson(answer);
  if (!doc) return std::nullopt;
  Note n;
  if (!DecodeNote(*doc, n)) return std::nullopt;
  return n;
}

// The first six sections are always written, even when empty. Timestamps, ehr_import, limitations
// and each code's confidence are decoded but never rendered.
std::string Note::Render() const {
  std::string out;
  Section(out, "TITLE", Title);
  Section(out, "SUMMARY", Summary);
  Section(out, "SUBJECTIVE", SOAP.Subjective);
  Section(out, "OBJECTIVE", SOAP.Objective);
  Section(out, "ASSESSMENT", SOAP.Assessment);
  Section(out, "PLAN", SOAP.Plan);
  if (!PossibleCPTCodes.empty()) {
    out += "POSSIBLE CPT CODES\n";
    // Each code gives one line; for example, Code "99213", Description "Office visit", Rationale
    // "cough", Evidence "3 days" gives "- 99213: Office visit (cough) Evidence: 3 days".
    for (const auto& c : PossibleCPTCodes) {
      out += fmt::format("- {}: {} ({}) Evidence: {}\n", c.Code, c.Description, c.Rationale,
                         c.Evidence);
    }
    out += '\n';
  }
  if (!SuggestedFollowUp.empty()) {
    out += "SUGGESTED FOLLOW-UP\n";
    for (const auto& f : SuggestedFollowUp) {
      out += fmt::format("- {}; timing: {}; rationale: {}\n", f.Action, f.Timing, f.Rationale);
    }
    out += '\n';
  }
  return out;
}

// Each attempt is one call with the same model, temperature, token limit and schema; only the
// messages differ.
base::Result<std::string> Client::chat(const base::Context& ctx,
                                       std::vector<chatMessage> messages) const {
  llm::ChatRequest req{.Model = Model,
                       .Messages = std::move(messages),
                       .Temperature = kDraftTemperature,
                       .MaxTokens = kDraftMaxTokens,
                       .ResponseSchema = kNoteSchema};
  // HTTP is passed by address, so the call uses this client's HttpClient and its timeout. The
  // pointer is needed only for the duration of the call.
  llm::ChatEndpoint ep{
      .BaseURL = BaseURL, .Token = Token, .HTTP = &HTTP, .CutSuffix = kDraftCutSuffix};
  return llm::ChatCompletion(ctx, ep, req);
}

base::Result<DraftResult> Client::Draft(const base::Context& ctx,
                                        std::string_view transcript) const {
  // Built once and shared by both attempts; for example, "cough" becomes "Visit
  // transcript:\n\ncough" in the client test.
  std::string user = std::string(kTranscriptPrefix) + std::string(transcript);
  // Captures user by reference and copies it into each new message list.
  auto ask = [&](std::string_view system) {
    return chat(ctx, {{"system", std::string(system)}, {"user", user}});
  };

  auto first = ask(kNotePrompt);
  // Only a failure of the first request is returned as an error: cancellation, timeout, an error
  // status or no choices.
  TOLVEX_TRY(first);
  // Raw keeps the answer exactly as received, including any white space that parsing ignored.
  if (auto note = parseNote(*first)) return DraftResult{note->Render(), std::move(*first)};

  auto second = ask(kRetryPrompt);
  // A failed retry is not an error: the unusable first answer becomes both Text and Raw.
  if (!second) return DraftResult{*first, *first};
  if (auto note = parseNote(*second)) return DraftResult{note->Render(), std::move(*second)};
  // Neither answer decodes, so the second answer is returned unrendered as both fields.
  return DraftResult{*second, *second};
}

}  // namespace tolvex::draft
