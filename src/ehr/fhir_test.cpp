/*
 * Tests the DocumentReference builder, reference prefixing, HTML rendering, time formatting and
 * base64 by comparing built documents with exact text and with parsed values. The FHIRSchema
 * fixture writes built documents into a temporary directory and hands them all to one node run of
 * the ajv validator against the FHIR R4 JSON schema. The Location and PostFHIR tests cover id
 * extraction and postFHIR against a peers::FakeEHR server: each queued reply sets the next
 * answer's status, body, headers or delay, and Requests() shows what arrived. Documents share the
 * fixed visit time kVisit so their time texts are predictable.
 */
#include "ehr/fhir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/testing.h"
#include "peers/fake_ehr.h"

namespace tolvex::ehr {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 23:30 on 4 March 2025 at UTC-5, with a fraction of a second that the documents drop.
const system_clock::time_point kVisit = sys_days{2025y / March / 4} + 23h + 30min + 5h + 789ms;

// The date is pinned to kVisit so exact output is stable, and docStatus and category are set so
// both optional members appear.
DocumentOptions EpicOptions() {
  return {.ContentType = "text/plain", .Status = "current", .DocStatus = "final",
          .AuthorDisplay = "TOLVEX AI Scribe", .IncludeCategory = true, .Date = kVisit};
}

// ParseOrdered keeps member order, which Keys relies on to check the order of the output.
base::OrderedJson Doc(const Note& note, const Target& target, const DocumentOptions& opts) {
  auto text = BuildDocumentReference(note, target, opts);
  EXPECT_TRUE(text) << text.error().message();
  auto j = base::ParseOrdered(*text);
  EXPECT_TRUE(j) << *text;
  return *j;
}

std::vector<std::string> Keys(const base::OrderedJson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(DocumentReference, EpicDocumentExact) {
  Note note{.SessionID = "s1", .Title = "Knee pain < 3 days & swelling", .Text = "Hello"};
  auto doc = BuildDocumentReference(note, {.PatientRef = "123", .EncounterRef = "E9"},
                                    EpicOptions());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({
  "resourceType": "DocumentReference",
  "status": "current",
  "docStatus": "final",
  "type": {
    "coding": [
      {
        "system": "http://loinc.org",
        "code": "11506-3",
        "display": "Progress note"
      }
    ],
    "text": "Progress note"
  },
  "category": [
    {
      "coding": [
        {
          "system": "http://hl7.org/fhir/us/core/CodeSystem/us-core-documentreference-category",
          "code": "clinical-note",
          "display": "Clinical Note"
        }
      ]
    }
  ],
  "subject": {
    "reference": "Patient/123"
  },
  "date": "2025-03-05T04:30:00Z",
  "author": [
    {
      "display": "TOLVEX AI Scribe"
    }
  ],
  "description": "Knee pain \u003c 3 days \u0026 swelling",
  "content": [
    {
      "attachment": {
        "contentType": "text/plain",
        "data": "SGVsbG8=",
        "title": "Knee pain \u003c 3 days \u0026 swelling",
        "creation": "2025-03-05T04:30:00Z"
      }
    }
  ],
  "context": {
    "encounter": [
      {
        "reference": "Encounter/E9"
      }
    ]
  }
})");
}

TEST(DocumentReference, Fallbacks) {
  // Empty, spaces only, and tab with newline all count as blank for the fallback.
  for (const char* title : {"", "   ", "\t\n"}) {
    auto j = Doc({.Title = title, .Text = "x"}, {.PatientRef = "1"}, EpicOptions());
    EXPECT_EQ(j["description"], "Progress note");
    EXPECT_EQ(j["content"][0]["attachment"]["title"], "TOLVEX clinical note");
  }
  // Empty patient: an empty subject; empty encounter: no context; empty text: no data.
  auto j = Doc({.Text = ""}, {}, EpicOptions());
  // An empty patient omits "reference", leaving subject as {}.
  EXPECT_EQ(j["subject"], base::OrderedJson::object());
  EXPECT_FALSE(j.contains("context"));
  // Empty text encodes to empty base64, which PutText omits, so "data" is missing and three keys
  // remain.
  EXPECT_EQ(Keys(j["content"][0]["attachment"]),
            (std::vector<std::string>{"contentType", "title", "creation"}));
  // All options empty: every default, no docStatus, no category, no custodian.
  j = Doc({.Title = "T", .Text = "x"}, {.PatientRef = "p"}, {.Date = kVisit});
  // With only Date set, the keys show that docStatus, category, custodian and context are all left
  // out.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"resourceType", "status", "type", "subject", "date",
                                               "author", "description", "content"}));
  EXPECT_EQ(j["status"], "current");
  EXPECT_EQ(j["type"]["coding"][0]["code"], "11506-3");
  EXPECT_EQ(j["content"][0]["attachment"]["contentType"], "text/plain");
  EXPECT_EQ(j["author"], base::OrderedJson::parse(R"([{"display":"TOLVEX AI Scribe"}])"));
}

TEST(DocumentReference, OptionsAndReferences) {
  // A blank AuthorDisplay takes the default, and the blank note title makes "description" use
  // TypeDisplay "Note".
  DocumentOptions opts{.TypeCode = "34109-9", .TypeDisplay = "Note", .Status = "preliminary",
                       .AuthorDisplay = "  ", .AuthorRef = "Practitioner/7",
                       .CustodianRef = "Organization/1", .Date = kVisit};
  auto j = Doc({.Title = " ", .Text = "x"},
               {.PatientRef = "https://fhir.example/Patient/9", .EncounterRef = "Encounter/3"},
               opts);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"resourceType", "status", "type", "subject", "date",
                                               "author", "custodian", "description", "content",
                                               "context"}));
  EXPECT_EQ(j["status"], "preliminary");
  EXPECT_EQ(j["type"], base::OrderedJson::parse(
                           R"({"coding":[{"system":"http://loinc.org","code":"34109-9",)"
                           R"("display":"Note"}],"text":"Note"})"));
  EXPECT_EQ(j["subject"]["reference"], "https://fhir.example/Patient/9");
  EXPECT_EQ(j["author"], base::OrderedJson::parse(
                             R"([{"reference":"Practitioner/7","display":"TOLVEX AI Scribe"}])"));
  EXPECT_EQ(j["custodian"], base::OrderedJson::parse(R"({"reference":"Organization/1"})"));
  EXPECT_EQ(j["description"], "Note");
  EXPECT_EQ(j["context"]["encounter"][0]["reference"], "Encounter/3");

  // A value holding '/' is kept as given even when it names another resource type, as
  // "Patient/123" passed to encounterReference shows.
  struct Case {
    std::string in, patient, encounter, practitioner;
  } refs[] = {
      {"", "", "", ""},
      {"123", "Patient/123", "Encounter/123", "Practitioner/123"},
      {" 123", "Patient/ 123", "Encounter/ 123", "Practitioner/ 123"},
      {"Patient/123", "Patient/123", "Patient/123", "Patient/123"},
      {"https://x/R4/Patient/1", "https://x/R4/Patient/1", "https://x/R4/Patient/1",
       "https://x/R4/Patient/1"},
  };
  for (const auto& c : refs) {
    EXPECT_EQ(patientReference(c.in), c.patient);
    EXPECT_EQ(encounterReference(c.in), c.encounter);
    EXPECT_EQ(practitionerReference(c.in), c.practitioner);
  }

  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({"", " \t", " a ", "b"}), " a ");
  // That two-byte sequence counts as blank for TrimSpace, so "b" is chosen.
  EXPECT_EQ(firstNonEmpty({"\xC2\xA0", "b"}), "b");
}

TEST(DocumentReference, HTML) {
  // Already-escaped "&amp;" is escaped again, and both quote kinds pass through.
  EXPECT_EQ(htmlEscape(R"(a&amp; <b> "q" 'x')"), R"(a&amp;amp; &lt;b&gt; "q" 'x')");
  struct Case {
    Note note;
    std::string want;
  } cases[] = {
      {{.Title = "A", .Text = "x < y\n\nz\n"},
       "<div><h1>A</h1><p>x &lt; y</p><br/><p>z</p><br/></div>"},
      {{.Title = "   ", .Text = ""}, "<div><h1>   </h1><br/></div>"},
      {{.Title = "", .Text = "  keep  \r\n\t"}, "<div><p>  keep  \r</p><br/></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderHTML(c.note), c.want);

  // text/html sends the rendering; the blank title still falls back in "description".
  Note note{.Title = "   ", .Text = "a & b"};
  auto j = Doc(note, {.PatientRef = "1"}, {.ContentType = "text/html", .Date = kVisit});
  EXPECT_EQ(j["content"][0]["attachment"]["contentType"], "text/html");
  // With text/html the attachment carries the base64 of renderHTML, not of the raw text.
  EXPECT_EQ(j["content"][0]["attachment"]["data"], base::Base64Encode(renderHTML(note)));
  EXPECT_EQ(j["description"], "Progress note");
}

TEST(DocumentReference, Encodings) {
  struct Case {
    std::string in, want;
  } b64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
             {std::string("\xFF\xFE\x00\x3F", 4), "//4APw=="}};
  for (const auto& c : b64) EXPECT_EQ(base::Base64Encode(c.in), c.want) << c.in;

  EXPECT_EQ(formatDate(kVisit), "2025-03-05T04:30:00Z");
  EXPECT_EQ(formatDate(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms),
            "1999-12-31T23:59:59Z");
  EXPECT_EQ(formatDate(system_clock::time_point{}), "1970-01-01T00:00:00Z");

  // The date is read when the builder runs when none is given.
  auto before = floor<seconds>(system_clock::now());
  auto j = Doc({.Text = "x"}, {}, {});
  auto after = system_clock::now();
  std::string date = j["date"];
  EXPECT_GE(date, formatDate(before));
  EXPECT_LE(date, formatDate(after));
  EXPECT_EQ(j["content"][0]["attachment"]["creation"], date);
}

TEST(DocumentReference, HostileTextStaysWellFormed) {
  std::string junk;
  for (int i = 0; i < 4096; i++) junk += char((i * 37) % 256);
  // 3 << 20 is 3,145,728 bytes.
  std::string huge(3 << 20, 'n');
  for (const std::string& text : {junk, huge, std::string("\0\x01\x1b\n", 4)}) {
    Note note{.Title = junk.substr(0, 200), .Text = text};
    auto doc = BuildDocumentReference(note, {.PatientRef = junk.substr(0, 50)}, EpicOptions());
    ASSERT_TRUE(doc);
    auto j = base::ParseOrdered(*doc);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["content"][0]["attachment"]["data"], base::Base64Encode(text));
    // No raw "<", ">" or "&" may appear anywhere: the encoder escapes them in titles and the
    // patient reference, and the base64 alphabet lacks them.
    EXPECT_EQ(doc->find_first_of("<>&"), std::string::npos);
  }
}

// Validation against the official FHIR R4 JSON schema with ajv under node (tests/fhir).
class FHIRSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails at once with the install hint when ajv is absent, rather than reporting every document
    // invalid.
    ASSERT_TRUE(std::filesystem::exists(std::string(TOLVEX_SOURCE_DIR) +
                                        "/tests/fhir/node_modules/ajv"))
        << "tests/fhir/node_modules is missing: run ./scripts/install-deps";
  }

  std::string Write(const std::string& name, const std::string& doc) {
    std::string path = dir_.Sub(name + ".json");
    // Binary mode writes the bytes unchanged; the path waits for the next Validate.
    std::ofstream(path, std::ios::binary) << doc;
    files_.push_back(path);
    return path;
  }

  // Runs the validator on the files written; returns its exit status and output.
  int Validate(std::string* out) {
    std::vector<std::string> args = {std::string(TOLVEX_SOURCE_DIR) + "/tests/fhir/validate.js"};
    // The script comes first, then the files; std::exchange empties files_ so a later Validate
    // sees only newer files.
    for (auto& f : std::exchange(files_, {})) args.push_back(std::move(f));
    auto [status, text] = base::testing::RunTool("node", std::move(args));
    *out += text;
    return status;
  }

  base::testing::TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(FHIRSchema, BuiltDocumentsAreValidR4) {
  auto build = [](const Note& n, const Target& t, const DocumentOptions& o) {
    auto d = BuildDocumentReference(n, t, o);
    EXPECT_TRUE(d);
    // A failed build still writes an empty file, so the validator fails as well.
    return d.value_or("");
  };
  std::string junk;
  for (int i = 0; i < 600; i++) junk += char((i * 37) % 256);
  // Each file covers a branch: the full shared options, all defaults at the current time, HTML
  // content, given references, and hostile title and text.
  Write("epic", build({.Title = "Knee < & >", .Text = "Hello\nworld"},
                      {.PatientRef = "123", .EncounterRef = "E9"}, EpicOptions()));
  Write("minimal", build({}, {}, {}));
  Write("html", build({.Title = "   ", .Text = "x < y\n\nz\n"}, {.PatientRef = "Patient/1"},
                      {.ContentType = "text/html", .Date = kVisit}));
  Write("refs", build({.Title = "T", .Text = "x"},
                      {.PatientRef = "https://x/R4/Patient/9", .EncounterRef = "Encounter/3"},
                      {.AuthorRef = "Practitioner/7", .CustodianRef = "Organization/1",
                       .Date = kVisit}));
  // Any note text travels as base64; a non-ASCII title, invalid UTF-8 repaired, is a valid
  // FHIR string. (Control characters other than tab, CR and LF in a title are not: FHIR
  // strings forbid them, and a server rejecting such a document is a recorded failure.)
  Write("hostile", build({.Title = "Caf\xC3\xA9 \xE2\x80\x93 <&> \"q\" \xFF\tend", .Text = junk},
                         {.PatientRef = "p"}, EpicOptions()));
  // A document of the other shape the records carry: extensions of every kind, a category
  // without display, an attachment without creation.
  documentReference other{
      .ResourceType = "DocumentReference",
      .Status = "current",
      .Extension = {{.URL = "https://vendor.example/fhir/clinical-date", .ValueDate = "2025-03-05"},
                    {.URL = "https://vendor.example/fhir/reviewer",
                     .ValueReference = reference{.Reference = "Practitioner/1",
                                                 .Type = "Practitioner"}},
                    {.URL = "https://vendor.example/fhir/requires-signature",
                     .ValueBoolean = false},
                    {.URL = "https://vendor.example/fhir/code", .ValueCode = "x"}},
      .Type = {.Coding = {{std::string(kLOINCSystem), "34109-9", "Note"}}, .Text = "Note"},
      .Category = {{.Coding = {{.System = "https://vendor.example/fhir/category",
                                .Code = "uncategorizedclinicaldocument"}}}},
      .Subject = {.Reference = "Patient/1"},
      .Description = "T",
      .Content = {{.Attachment = {.ContentType = "application/pdf",
                                  .Data = base::Base64Encode("%PDF-1.4\n"),
                                  .Title = "T"}}},
      .Context = docContext{.Encounter = {{.Reference = "Encounter/2"}}}};
  auto otherText = encodeDocument(other);
  ASSERT_TRUE(otherText);
  // A false valueBoolean must still be written, since only presence is tested.
  EXPECT_NE(otherText->find("\"valueBoolean\": false"), std::string::npos);
  Write("extensions", *otherText);

  std::string out;
  // All six files are checked in one run, and any invalid one makes the exit status nonzero.
  EXPECT_EQ(Validate(&out), 0) << out;
}

TEST_F(FHIRSchema, InvalidDocumentIsRejected) {
  // The validator is not a formality: a wrong status, an unknown member and a bad date fail.
  auto j = base::ParseOrdered(*BuildDocumentReference({.Text = "x"}, {}, EpicOptions()));
  (*j)["status"] = "done";
  (*j)["note"] = "x";
  (*j)["date"] = "2025-03-05 04:30";
  Write("bad", base::DumpIndent(*j, 2));
  std::string out;
  EXPECT_EQ(Validate(&out), 1) << out;
  EXPECT_NE(out.find("should be equal to one of the allowed values"), std::string::npos) << out;
  EXPECT_NE(out.find("should NOT have additional properties"), std::string::npos) << out;
  EXPECT_NE(out.find(".date should match pattern"), std::string::npos) << out;
}

TEST(Location, IdFromLocation) {
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"https://x/R4/DocumentReference/abc123/_history/1", "abc123"},
      {"DocumentReference/abc123/_history/2", "abc123"},
      {"https://x/R4/DocumentReference/abc123/", "abc123"},
      {"https://x/R4/DocumentReference/abc123", "abc123"},
      {"https://x/R4/DocumentReference/a/b", "a/b"},
      {"https://x/R4/Binary/77", "77"},
      {"77", "77"},
      {"/_history/1", ""},
      {"https://x/R4/DocumentReference//_history/3", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idFromLocation(c.location, "DocumentReference"), c.want) << c.location;
  }

  struct IdCase {
    const char* location;
    const char* body;
    const char* want;
  } ids[] = {
      {"https://x/DocumentReference/77/_history/1", R"({"id":"99"})", "77"},
      {"", R"({"id":"99"})", "99"},
      {"", R"({"id":99})", ""},
      {"", R"({"id":""})", ""},
      {"", R"([{"id":"99"}])", ""},
      {"", R"({"resource":{"id":"99"}})", ""},
      {"", "", ""},
      {"", "<html>created</html>", ""},
      {"/", R"({"id":"5"})", "5"},
      {"", R"({"id":"7","id":null})", "7"},  // a later null leaves the earlier value
      {"", R"({"id":"7","id":8})", ""},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(remoteIDFromResponse(c.location, c.body, "DocumentReference"), c.want)
        << c.location << " " << c.body;
  }
}

// The write client against the stand-in FHIR server.
class PostFHIR : public ::testing::Test {
 protected:
  fhirWrite Post(std::string_view base, std::string_view contentType = "",
                 const base::HttpClient& client = httpClient()) {
    return postFHIR(base::Context::Background(), base, "DocumentReference", "tok-1", contentType,
                    R"({"resourceType":"DocumentReference"})", client);
  }
  peers::FakeEHR ehr_;
};

TEST_F(PostFHIR, CreatedWithLocation) {
  // Base with zero, one and three trailing slashes; all three must reach the same path.
  for (std::string base : {ehr_.FHIRBase(), ehr_.FHIRBase() + "/", ehr_.FHIRBase() + "///"}) {
    auto w = Post(base);
    EXPECT_FALSE(w.Err) << w.Err->message();
    EXPECT_EQ(w.Status, 201);
  }
  auto reqs = ehr_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/fhir/R4/DocumentReference");
    EXPECT_EQ(r.Header("Content-Type"), "application/fhir+json");
    EXPECT_EQ(r.Header("Accept"), "application/fhir+json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.body, R"({"resourceType":"DocumentReference"})");
  }

  // A given content type is sent unchanged instead of the FHIR default.
  auto w = Post(ehr_.FHIRBase(), "application/json");
  ASSERT_FALSE(w.Err);
  EXPECT_EQ(ehr_.Requests().back().Header("Content-Type"), "application/json");
  EXPECT_EQ(w.RemoteID, "4");
  EXPECT_EQ(w.Location, ehr_.FHIRBase() + "/DocumentReference/4/_history/1");
  EXPECT_EQ(w.Body, R"({"resourceType":"DocumentReference","id":"4"})");
}

TEST_F(PostFHIR, RemoteIdSources) {
  struct Case {
    const char* name;
    peers::FakeEHR::Reply reply;
    std::string id, location;
  } cases[] = {
      {"location wins over body",
       {.status = 201, .body = R"({"id":"99"})",
        .headers = {{"Location", "https://x/R4/DocumentReference/77/_history/1"}}},
       "77", "https://x/R4/DocumentReference/77/_history/1"},
      {"body id", {.status = 200, .body = R"({"id":"99"})"}, "99", ""},
      {"numeric id is no id", {.status = 200, .body = R"({"id":99})"}, "", ""},
      {"body not JSON", {.status = 201, .body = "created", .content_type = "text/plain"}, "", ""},
      {"no body", {.status = 204}, "", ""},
  };
  for (const auto& c : cases) {
    // Each queued reply answers the next Post; 200 and 204 count as success too.
    ehr_.QueueFHIR(c.reply);
    auto w = Post(ehr_.FHIRBase());
    EXPECT_FALSE(w.Err) << c.name;
    EXPECT_EQ(w.Status, c.reply.status) << c.name;
    EXPECT_EQ(w.RemoteID, c.id) << c.name;
    EXPECT_EQ(w.Location, c.location) << c.name;
    EXPECT_EQ(w.Body, c.reply.body) << c.name;
  }
}

TEST_F(PostFHIR, RejectedAnswers) {
  std::string big(2000, 'e');
  struct Case {
    int status;
    std::string body;
    bool retry;
  } cases[] = {{400, big, false},        {401, R"({"resourceType":"OperationOutcome"})", true},
               {403, "", false},         {404, "no such type", false},
               {409, "conflict", false}, {422, R"({"issue":[]})", false},
               {429, "slow down", true}, {500, "<html>oops</html>", true},
               {503, "busy", true}};
  for (const auto& c : cases) {
    // A Location header is sent with every rejection to show it is ignored when the status is not
    // 2xx.
    ehr_.QueueFHIR({.status = c.status, .body = c.body,
                    .headers = {{"Location", "https://x/R4/DocumentReference/1"}}});
    auto w = Post(ehr_.FHIRBase());
    ASSERT_TRUE(w.Err) << c.status;
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(w.RemoteID, "");
    EXPECT_EQ(w.Location, "");
    EXPECT_EQ(w.Err->message(), (fhirError{.Status = c.status, .Body = c.body}.Error()));
    // The table expects retryable() to hold for 401, 429 and the 5xx answers only.
    EXPECT_EQ(retryable(*w.Err), c.retry) << c.status;
    fhirError f;
    ASSERT_TRUE(asFHIRError(*w.Err, &f));
    EXPECT_EQ(f.Body, c.body);
  }
}

TEST_F(PostFHIR, RedirectIsNotFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    size_t before = ehr_.Requests().size();
    ehr_.QueueFHIR({.status = status,
                    .headers = {{"Location", ehr_.FHIRBase() + "/DocumentReference"}}});
    auto w = Post(ehr_.FHIRBase());
    ASSERT_TRUE(w.Err) << status;
    EXPECT_EQ(w.Status, status);
    EXPECT_EQ(w.Location, "");
    EXPECT_FALSE(retryable(*w.Err));
    // Exactly one request per redirect status shows the client never followed the Location.
    EXPECT_EQ(ehr_.Requests().size(), before + 1) << "the redirect was followed";
  }
}

TEST_F(PostFHIR, NotSent) {
  // Time-out: the stand-in holds its answer longer than the client waits.
  ehr_.QueueFHIR({.status = 201, .body = R"({"id":"late"})", .delay = 10s});
  base::HttpClient quick(200ms);
  auto w = Post(ehr_.FHIRBase(), "", quick);
  ASSERT_TRUE(w.Err);
  EXPECT_TRUE(w.Err->error().Is(base::Code::kDeadlineExceeded)) << w.Err->message();
  EXPECT_EQ(w.Status, 0);
  EXPECT_EQ(w.Body, "");
  EXPECT_EQ(w.RemoteID, "");
  EXPECT_TRUE(retryable(*w.Err));

  // A context already cancelled, a refused connection and a malformed URL send nothing.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  size_t before = ehr_.Requests().size();
  auto c = postFHIR(ctx, ehr_.FHIRBase(), "DocumentReference", "t", "", "{}");
  ASSERT_TRUE(c.Err);
  EXPECT_TRUE(c.Err->error().Is(base::Code::kCancelled));
  // The request count is unchanged, showing a cancelled context stops the request before it is
  // sent.
  EXPECT_EQ(ehr_.Requests().size(), before);

  std::string closed;
  {
    // The server lives only in this scope, so its address no longer answers afterwards.
    peers::FakeEHR gone;
    closed = gone.FHIRBase();
  }
  for (const std::string& base : {closed, std::string("::not a url"), std::string("")}) {
    auto r = Post(base);
    ASSERT_TRUE(r.Err) << base;
    EXPECT_EQ(r.Status, 0);
    // These failures are not fhirErrors, since no answer arrived, yet each one is expected to be
    // retryable.
    EXPECT_FALSE(asFHIRError(*r.Err, nullptr));
    EXPECT_TRUE(retryable(*r.Err));
  }
}

}  // namespace
}  // namespace tolvex::ehr
