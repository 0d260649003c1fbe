// The DocumentReference builder and the note's HTML on arbitrary notes, targets and options.
// The document must be valid UTF-8 JSON without raw "<", ">" or "&", begin with its resource
// type and status, carry the note (or its HTML) whole in base64, reference the patient and the
// encounter as given, and date its content as an RFC 3339 time in UTC.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "ehr/fhir.h"

using namespace tolvex;

namespace {

// Picks one of four shapes: 0 gives empty, 1 gives a fixed well-formed reference, and 2 or 3 give
// up to 64 arbitrary bytes. Empty and well-formed values therefore each come up about a quarter of
// the time.
std::string Text(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return "";
    case 1:
      return "Patient/123";
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

// In the pattern, 'd' stands for any digit and every other character must match exactly. A time
// with fractional seconds or an offset such as "+01:00" has a different length and fails at once.
bool IsDate(std::string_view d) {
  if (d.size() != 20) return false;
  for (size_t i = 0; i < d.size(); i++) {
    char want = "dddd-dd-ddTdd:dd:ddZ"[i];
    if (want == 'd' ? (d[i] < '0' || d[i] > '9') : d[i] != want) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A braced initializer evaluates left to right, so PatientRef always takes its bytes before
  // EncounterRef.
  ehr::Target target{Text(in), Text(in)};
  ehr::DocumentOptions opts;
  opts.TypeCode = Text(in);
  opts.TypeDisplay = Text(in);
  // "" checks the default type, and "x" stands for a type the builder does not know.
  opts.ContentType = in.PickValueInArray<std::string>({"", "text/plain", "text/html", "x"});
  opts.Status = Text(in);
  opts.DocStatus = Text(in);
  opts.AuthorDisplay = Text(in);
  opts.AuthorRef = Text(in);
  opts.CustodianRef = Text(in);
  opts.IncludeCategory = in.ConsumeBool();
  // Any time the clock can hold (1677 to 2262).
  opts.Date = std::chrono::system_clock::time_point(
      std::chrono::seconds(in.ConsumeIntegralInRange<int64_t>(-9223372036, 9223372036)));
  ehr::Note note;
  note.SessionID = "s1";
  note.Title = in.ConsumeRandomLengthString(200);
  note.Sections = in.ConsumeRandomLengthString(200);
  // The note text takes all remaining input, so it can be far longer than the title and sections,
  // which are capped at 200 bytes each.
  note.Text = in.ConsumeRemainingBytesAsString();

  std::string html = ehr::renderHTML(note);
  FUZZ_CHECK(html.starts_with("<div>") && html.ends_with("</div>"));
  // Only "<" and ">" are checked, because the escapes themselves contain "&".
  std::string escaped = ehr::htmlEscape(note.Text);
  FUZZ_CHECK(escaped.find_first_of("<>") == std::string::npos);

  auto doc = ehr::BuildDocumentReference(note, target, opts);
  FUZZ_CHECK(doc.has_value());
  FUZZ_CHECK(base::ValidUTF8(*doc));
  // No raw "<", ">" or "&" may appear anywhere, so any such byte in options or note fields must
  // come out as a JSON escape.
  FUZZ_CHECK(doc->find_first_of("<>&") == std::string::npos);
  // The ordered parse keeps the written key order, which the two checks on the first keys below
  // depend on.
  auto j = base::ParseOrdered(*doc);
  FUZZ_CHECK(j && j->is_object());
  FUZZ_CHECK(j->begin().key() == "resourceType" && (*j)["resourceType"] == "DocumentReference");
  FUZZ_CHECK(std::next(j->begin()).key() == "status");

  const auto& content = (*j)["content"];
  FUZZ_CHECK(content.is_array() && content.size() == 1);
  const auto& a = content[0]["attachment"];
  std::string type = opts.ContentType.empty() ? "text/plain" : opts.ContentType;
  FUZZ_CHECK(a["contentType"] == base::ToValidUTF8(type));
  // A missing "data" field reads as empty, which decodes to nothing and can match only an empty
  // note.
  auto bytes = base::Base64Decode(a.value("data", std::string()));
  FUZZ_CHECK(bytes.has_value());
  // Only "text/html" carries the rendered HTML. Every other type, including "x" and the default,
  // carries the raw note text.
  FUZZ_CHECK(*bytes == (type == "text/html" ? html : note.Text));
  std::string date = (*j)["date"].get<std::string>();
  // The document date and the attachment's creation time must be the same string.
  FUZZ_CHECK(IsDate(date) && a["creation"] == date);

  const auto& subject = (*j)["subject"];
  // A patient reference with invalid UTF-8 is not compared, so only references of valid UTF-8 are
  // checked against patientReference.
  if (target.PatientRef.empty()) {
    FUZZ_CHECK(subject.empty());
  } else if (base::ValidUTF8(target.PatientRef)) {
    FUZZ_CHECK(subject["reference"] == ehr::patientReference(target.PatientRef));
  }
  // The context's presence depends only on whether the encounter reference is empty, whatever
  // bytes it holds.
  FUZZ_CHECK(j->contains("context") == !target.EncounterRef.empty());
  if (!target.EncounterRef.empty() && base::ValidUTF8(target.EncounterRef)) {
    FUZZ_CHECK((*j)["context"]["encounter"][0]["reference"] ==
               ehr::encounterReference(target.EncounterRef));
  }
  return 0;
}
