/*
 * Pins the drafting prompts and schema text to their exact bytes and lines, walks the schema to
 * check its shape and array bounds, and exercises parseNote and Note::Render on literal answers.
 * Lines splits the prompt text into lines, and CheckSchemaNode recurses through the ordered
 * schema, collecting each array's maxItems for the schema test to compare. The parse tests cover
 * which answers count as a note, letter-case key matching, repeated keys and UTF-8 repair, and the
 * render tests fix the exact output text; none of them reach the runtime.
 */
#include "draft/draft.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tolvex::draft {
namespace {

// Splits at each line feed and keeps empty pieces, so "a\nb" gives {"a","b"}, "a\n" gives {"a",""}
// and an empty string gives {""}.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running up to i == s.size() pushes the last piece, which has no line feed after it.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '\n') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(NoteTexts, PromptsHaveTheirFixedBytes) {
  // These counts match the ones stated beside the declarations; any edit to a prompt or to the
  // schema text has to update them.
  EXPECT_EQ(kNotePrompt.size(), 1553u);
  EXPECT_EQ(kRetryPrompt.size(), 1750u);
  EXPECT_EQ(kNoteSchema.size(), 2872u);

  auto note = Lines(kNotePrompt);
  // Twelve pieces means exactly eleven line feeds; a trailing line feed would add an empty
  // thirteenth piece, so the prompt must not end with one.
  ASSERT_EQ(note.size(), 12u);
  EXPECT_EQ(note[0],
            "You are a clinical documentation assistant. From the visit transcript, produce "
            "structured post-processing JSON for clinician REVIEW and EHR staging. Rules:");
  EXPECT_EQ(note[3],
            "- The title should follow this style when possible: \"Patient <name> with <chief "
            "concern>\". If the patient name is not present, use \"Patient with <chief "
            "concern>\".");
  EXPECT_EQ(note[11], "- Return JSON only.");

  // The retry prompt is the note prompt followed by a 197-byte tail (1,750 minus 1,553) that
  // starts with its own line feed.
  ASSERT_TRUE(kRetryPrompt.starts_with(kNotePrompt));
  EXPECT_EQ(kRetryPrompt.substr(kNotePrompt.size()),
            "\n- CRITICAL: the previous attempt was cut off before the JSON closed. Be extremely "
            "brief: one short sentence per text field, and at most 2 items in any array, so the "
            "JSON stays short and completes.");
  EXPECT_EQ(kTranscriptPrefix, "Visit transcript:\n\n");
}

// Every object schema is type/properties/required with every property required in declaration
// order; every array schema is type/maxItems/items; every leaf is a bare string or number type.
void CheckSchemaNode(const base::OrderedJson& n, const std::string& path,
                     std::vector<std::pair<std::string, int>>& bounds) {
  // An ASSERT inside this void helper only returns from the current call, so a bad node stops its
  // own subtree while the caller's loop goes on with the siblings.
  ASSERT_TRUE(n.is_object()) << path;
  std::vector<std::string> keys;
  // OrderedJson keeps keys as written, so the comparisons below check the exact key order of the
  // schema text, not only the set of keys.
  for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
  // A node without "type" reads as "" and falls to the leaf branch, where it fails the type check.
  std::string type = n.value("type", "");
  if (type == "object") {
    ASSERT_EQ(keys, (std::vector<std::string>{"type", "properties", "required"})) << path;
    std::vector<std::string> props;
    for (auto it = n["properties"].begin(); it != n["properties"].end(); ++it) {
      props.push_back(it.key());
      // Paths grow as ".ehr_import.orders", and array items add "[]", so a property inside array
      // items shows as ".timestamps[].label".
      CheckSchemaNode(it.value(), path + "." + it.key(), bounds);
    }
    // "required" must list every property in the same order as "properties"; a missing or
    // reordered entry fails.
    EXPECT_EQ(n["required"].get<std::vector<std::string>>(), props) << path;
  } else if (type == "array") {
    ASSERT_EQ(keys, (std::vector<std::string>{"type", "maxItems", "items"})) << path;
    // Bounds are recorded before descending into items, so they come out in depth-first document
    // order.
    bounds.emplace_back(path, n["maxItems"].get<int>());
    CheckSchemaNode(n["items"], path + "[]", bounds);
  } else {
    EXPECT_TRUE(type == "string" || type == "number") << path;
    EXPECT_EQ(keys, std::vector<std::string>{"type"}) << path;
  }
}

TEST(NoteTexts, SchemaFollowsTheNoteShape) {
  // The ordered parser is needed here because CheckSchemaNode compares key sequences.
  auto schema = base::ParseOrdered(kNoteSchema);
  ASSERT_TRUE(schema) << schema.error().message();
  std::vector<std::pair<std::string, int>> bounds;
  CheckSchemaNode(*schema, "", bounds);
  // The root path is empty, so top-level arrays appear as ".name"; no "[]" path is listed, so no
  // array items may themselves hold an array.
  std::vector<std::pair<std::string, int>> want = {{".timestamps", 20},
                                                   {".possible_cpt_codes", 6},
                                                   {".suggested_follow_up", 8},
                                                   {".ehr_import.orders", 15},
                                                   {".ehr_import.diagnoses", 15},
                                                   {".ehr_import.medications", 20},
                                                   {".ehr_import.allergies", 15},
                                                   {".ehr_import.patient_instructions", 12},
                                                   {".ehr_import.missing_information", 8},
                                                   {".limitations", 6}};
  EXPECT_EQ(bounds, want);
  std::vector<std::string> top;
  for (auto it = (*schema)["properties"].begin(); it != (*schema)["properties"].end(); ++it) {
    top.push_back(it.key());
  }
  EXPECT_EQ(
      top, (std::vector<std::string>{"title", "summary", "timestamps", "soap", "possible_cpt_codes",
                                     "suggested_follow_up", "ehr_import", "limitations"}));
  // start_seconds is a plain number, which fits the double field, its -1 value and the integer
  // seconds accepted below.
  EXPECT_EQ((*schema)["properties"]["timestamps"]["items"]["properties"]["start_seconds"]["type"],
            "number");
}

TEST(ParseNote, AcceptsAndRejects) {
  struct Case {
    const char* name;
    std::string answer;
    bool is_note;
  };
  // Surrounding white space is accepted, and "null" as a whole yields a default Note; any other
  // text around the object, more than one value, a wrong type at any depth, a number past double
  // range such as 1e400, or a cut-off object makes the answer not a note.
  std::vector<Case> cases = {
      {"title only", R"({"title":"Patient with cough"})", true},
      {"white space around", " \n\t{\"title\":\"x\"}\r\n ", true},
      {"empty object", "{}", true},
      {"null as a whole", "null", true},
      {"unknown keys", R"({"title":"x","extra":{"deep":[1,2]},"n":5})", true},
      {"null values",
       R"({"title":null,"timestamps":null,"soap":null,"ehr_import":{"orders":null}})", true},
      {"null list elements", R"({"limitations":[null,"a"],"possible_cpt_codes":[null]})", true},
      {"integer seconds", R"({"timestamps":[{"start_seconds":-1,"end_seconds":12}]})", true},
      {"seven codes beyond the bound", R"({"possible_cpt_codes":[{},{},{},{},{},{},{}]})", true},
      {"code fence", "```json\n{\"title\":\"x\"}\n```", false},
      {"sentence before", "Here is the note: {\"title\":\"x\"}", false},
      {"two values", R"({"title":"x"} {"title":"y"})", false},
      {"empty answer", "", false},
      {"not JSON", "Patient with cough", false},
      {"array", R"([{"title":"x"}])", false},
      {"string", R"("title")", false},
      {"number title", R"({"title":5})", false},
      {"text timestamps", R"({"timestamps":"none"})", false},
      {"text seconds", R"({"timestamps":[{"start_seconds":"1"}]})", false},
      {"list soap", R"({"soap":["a"]})", false},
      {"object where list", R"({"suggested_follow_up":{"action":"x"}})", false},
      {"number in a text list", R"({"limitations":[1]})", false},
      {"bool in ehr_import", R"({"ehr_import":{"coding_notes":true}})", false},
      {"number overflow", R"({"timestamps":[{"start_seconds":1e400}]})", false},
      {"truncated", R"({"title":"x","summary":"cut of)", false},
  };
  // Only whether a note came back is compared; the case name labels each failure.
  for (const auto& c : cases) {
    EXPECT_EQ(parseNote(c.answer).has_value(), c.is_note) << c.name;
  }
}

TEST(ParseNote, ReadsEveryField) {
  // Keys such as "Title", "SUMMARY" and "Subjective" differ in letter case from the schema and are
  // still read into their fields.
  auto n = parseNote(R"({
    "Title": "T", "SUMMARY": "S",
    "timestamps": [{"label": "L", "start_seconds": 1.5, "end_seconds": -1, "evidence": "E"}],
    "soap": {"Subjective": "s", "objective": "o", "assessment": "a", "plan": "p"},
    "possible_cpt_codes": [{"code": "99213", "description": "d", "rationale": "r",
                            "confidence": "high", "evidence": "e"}],
    "suggested_follow_up": [{"action": "a", "timing": "t", "rationale": "r"}],
    "ehr_import": {"patient_name": "pn", "chief_complaint": "cc", "encounter_type": "et",
      "hpi": "h", "ros": "ro", "exam": "ex", "assessment": "as", "plan": "pl",
      "orders": ["o1"], "diagnoses": ["d1", "d2"], "medications": ["m1"], "allergies": ["a1"],
      "patient_instructions": ["pi"], "coding_notes": "cn", "missing_information": ["mi"]},
    "limitations": ["l1"]})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "T");  // keys match without regard to letter case
  EXPECT_EQ(n->Summary, "S");
  ASSERT_EQ(n->Timestamps.size(), 1u);
  EXPECT_EQ(n->Timestamps[0].Label, "L");
  EXPECT_EQ(n->Timestamps[0].StartSeconds, 1.5);
  EXPECT_EQ(n->Timestamps[0].EndSeconds, -1);
  EXPECT_EQ(n->Timestamps[0].Evidence, "E");
  EXPECT_EQ(n->SOAP.Subjective, "s");
  EXPECT_EQ(n->SOAP.Plan, "p");
  ASSERT_EQ(n->PossibleCPTCodes.size(), 1u);
  EXPECT_EQ(n->PossibleCPTCodes[0].Confidence, "high");
  EXPECT_EQ(n->SuggestedFollowUp[0].Timing, "t");
  const auto& e = n->EHRImport;
  // Nine string fields are compared in one string, concatenated in the struct's declaration order.
  EXPECT_EQ(e.PatientName + e.ChiefComplaint + e.EncounterType + e.HPI + e.ROS + e.Exam +
                e.Assessment + e.Plan + e.CodingNotes,
            "pnccethroexasplcn");
  EXPECT_EQ(e.Orders, std::vector<std::string>{"o1"});
  EXPECT_EQ(e.Diagnoses, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(e.Medications, std::vector<std::string>{"m1"});
  EXPECT_EQ(e.Allergies, std::vector<std::string>{"a1"});
  EXPECT_EQ(e.PatientInstructions, std::vector<std::string>{"pi"});
  EXPECT_EQ(e.MissingInformation, std::vector<std::string>{"mi"});
  EXPECT_EQ(n->Limitations, std::vector<std::string>{"l1"});
}

// A key given again takes its later value, in whatever letter case, except that a later null
// leaves the earlier value, a list's included.
TEST(ParseNote, RepeatedKeys) {
  // Traced: title goes "A", then "B", and the later null leaves "B"; limitations ["x"] survives
  // its null; plan "p" survives "PLAN":null; the second timestamps list wins.
  auto n = parseNote(R"({"title":"A","Title":"B","title":null,"limitations":["x"],)"
                     R"("limitations":null,"soap":{"plan":"p","PLAN":null},)"
                     R"("timestamps":[{}],"timestamps":[{},{}]})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "B");
  EXPECT_EQ(n->Limitations, std::vector<std::string>{"x"});
  EXPECT_EQ(n->SOAP.Plan, "p");
  // Two rather than three shows that a repeated list replaces the earlier one instead of appending
  // to it.
  EXPECT_EQ(n->Timestamps.size(), 2u);
}

TEST(ParseNote, RepairsInvalidUTF8) {
  // The lone byte 0xFF is not valid UTF-8 and is expected to come back as U+FFFD, encoded as three
  // bytes, with the text around it unchanged.
  auto n = parseNote("{\"title\":\"Patient \xff with cough\"}");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Patient \xEF\xBF\xBD with cough");
}

TEST(Render, FullNote) {
  // The input fills timestamps, the EHR block and the limitations, with marker texts like "HPI
  // TEXT", so the expected output proves they are left out.
  auto n = parseNote(R"({
    "title": "Patient Ann with cough", "summary": "Dry cough.",
    "timestamps": [{"label": "onset", "start_seconds": 3, "end_seconds": 9, "evidence": "ev"}],
    "soap": {"subjective": "Cough 3 days.\nNo fever.", "objective": "Not documented",
             "assessment": "Viral URI", "plan": "Fluids"},
    "possible_cpt_codes": [
      {"code": "99213", "description": "Office visit", "rationale": "established patient",
       "confidence": "high", "evidence": "follow-up for cough"},
      {"code": "94640", "description": "Nebulizer", "rationale": "treatment given",
       "confidence": "low", "evidence": "neb given"}],
    "suggested_follow_up": [{"action": "Recheck", "timing": "1 week", "rationale": "if worse"}],
    "ehr_import": {"patient_name": "Ann", "hpi": "HPI TEXT"},
    "limitations": ["LIMITATION TEXT"]})");
  ASSERT_TRUE(n);
  // Each code renders as "- code: description (rationale) Evidence: evidence" with its confidence
  // omitted, multi-line SOAP text is copied unchanged, and each list section ends with an empty
  // line.
  EXPECT_EQ(n->Render(),
            "TITLE\nPatient Ann with cough\n\n"
            "SUMMARY\nDry cough.\n\n"
            "SUBJECTIVE\nCough 3 days.\nNo fever.\n\n"
            "OBJECTIVE\nNot documented\n\n"
            "ASSESSMENT\nViral URI\n\n"
            "PLAN\nFluids\n\n"
            "POSSIBLE CPT CODES\n"
            "- 99213: Office visit (established patient) Evidence: follow-up for cough\n"
            "- 94640: Nebulizer (treatment given) Evidence: neb given\n\n"
            "SUGGESTED FOLLOW-UP\n"
            "- Recheck; timing: 1 week; rationale: if worse\n\n");
}

TEST(Render, EmptySectionsKeepTheirHeadings) {
  auto n = parseNote(R"({"title":"Patient with cough"})");
  ASSERT_TRUE(n);
  // An empty section still prints its heading, an empty text line and the separating empty line,
  // hence "SUMMARY\n\n\n"; a default Note gives the same six headings.
  EXPECT_EQ(n->Render(),
            "TITLE\nPatient with cough\n\nSUMMARY\n\n\nSUBJECTIVE\n\n\nOBJECTIVE\n\n\n"
            "ASSESSMENT\n\n\nPLAN\n\n\n");
  EXPECT_EQ(Note{}.Render(),
            "TITLE\n\n\nSUMMARY\n\n\nSUBJECTIVE\n\n\nOBJECTIVE\n\n\nASSESSMENT\n\n\nPLAN\n\n\n");
}

TEST(Render, FollowUpWithoutCodes) {
  Note n;
  n.Title = "T";
  // Brace order is Action, Timing, Rationale, so only the action is set.
  n.SuggestedFollowUp = {{"Call", "", ""}};
  EXPECT_TRUE(
      n.Render().ends_with("PLAN\n\n\nSUGGESTED FOLLOW-UP\n- Call; timing: ; rationale: \n\n"));
  // With no codes the whole CPT section, heading included, is left out.
  EXPECT_EQ(n.Render().find("POSSIBLE CPT CODES"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::draft
