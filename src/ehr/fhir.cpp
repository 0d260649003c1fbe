/*
 * Turns DocumentReference records into JSON text, builds the generic note document from a Note, a
 * Target and DocumentOptions, and sends documents to a FHIR server. BuildDocumentReference fills a
 * documentReference with defaults, prefixed references, one formatted time and a base64
 * attachment, then hands it to encodeDocument, which converts it through the ToJSON overloads in
 * the anonymous namespace. writeDocument takes a token from the tokenCache, calls postFHIR, and
 * copies status, body, remote id and location into the Result. postFHIR fills RemoteID through
 * remoteIDFromResponse, which tries idFromLocation first and falls back to the body's "id".
 */
#include "base/base64.h"
#include "base/utf8.h"
#include "ehr/fhir.h"

#include <exception>

#include <fmt/format.h>

#include "base/json.h"

namespace tolvex::ehr {

namespace {

using base::OrderedJson;

// Declared before List because the ToJSON call inside the template needs these overloads visible
// where the template is defined; the record types live in the enclosing namespace, so lookup by
// argument type would not reach this unnamed one.
OrderedJson ToJSON(const reference& r);
OrderedJson ToJSON(const coding& c);
OrderedJson ToJSON(const codeableConcept& c);
OrderedJson ToJSON(const docExtension& e);
OrderedJson ToJSON(const docContent& c);

// An empty vector still gives [], so each caller that wants a member omitted checks emptiness
// before calling List.
template <typename T>
OrderedJson List(const std::vector<T>& v) {
  OrderedJson j = OrderedJson::array();
  for (const auto& x : v) j.push_back(ToJSON(x));
  return j;
}

// Only an empty string is skipped; whitespace-only text is still written.
void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

OrderedJson ToJSON(const reference& r) {
  OrderedJson j = OrderedJson::object();
  PutText(j, "reference", r.Reference);
  PutText(j, "type", r.Type);
  PutText(j, "display", r.Display);
  return j;
}

OrderedJson ToJSON(const coding& c) {
  OrderedJson j = OrderedJson::object();
  PutText(j, "system", c.System);
  PutText(j, "code", c.Code);
  PutText(j, "display", c.Display);
  return j;
}

// OrderedJson keeps insertion order, so the order of the assignments in each ToJSON is the member
// order of the output text.
OrderedJson ToJSON(const codeableConcept& c) {
  OrderedJson j = OrderedJson::object();
  if (!c.Coding.empty()) j["coding"] = List(c.Coding);
  PutText(j, "text", c.Text);
  return j;
}

// "url" is written even when empty, and a present false is written because only presence of
// ValueBoolean is tested.
OrderedJson ToJSON(const docExtension& e) {
  OrderedJson j = OrderedJson::object();
  j["url"] = e.URL;
  PutText(j, "valueDate", e.ValueDate);
  PutText(j, "valueCode", e.ValueCode);
  if (e.ValueBoolean) j["valueBoolean"] = *e.ValueBoolean;
  if (e.ValueReference) j["valueReference"] = ToJSON(*e.ValueReference);
  return j;
}

// "attachment" is always written, as {} when all four texts are empty.
OrderedJson ToJSON(const docContent& c) {
  OrderedJson a = OrderedJson::object();
  PutText(a, "contentType", c.Attachment.ContentType);
  PutText(a, "data", c.Attachment.Data);
  PutText(a, "title", c.Attachment.Title);
  PutText(a, "creation", c.Attachment.Creation);
  OrderedJson j = OrderedJson::object();
  j["attachment"] = std::move(a);
  return j;
}

// "type", "subject" and "content" are unconditional, so an empty Subject is written as {}; a set
// Context gives "context" even when it has no encounters.
OrderedJson ToJSON(const documentReference& d) {
  OrderedJson j = OrderedJson::object();
  j["resourceType"] = d.ResourceType;
  j["status"] = d.Status;
  PutText(j, "docStatus", d.DocStatus);
  if (!d.Extension.empty()) j["extension"] = List(d.Extension);
  j["type"] = ToJSON(d.Type);
  if (!d.Category.empty()) j["category"] = List(d.Category);
  j["subject"] = ToJSON(d.Subject);
  PutText(j, "date", d.Date);
  if (!d.Author.empty()) j["author"] = List(d.Author);
  if (d.Custodian) j["custodian"] = ToJSON(*d.Custodian);
  PutText(j, "description", d.Description);
  j["content"] = List(d.Content);
  if (d.Context) {
    OrderedJson c = OrderedJson::object();
    if (!d.Context->Encounter.empty()) c["encounter"] = List(d.Context->Encounter);
    j["context"] = std::move(c);
  }
  return j;
}

// Example: with "Patient/", "123" gives "Patient/123"; "Patient/123" or a full URL comes back
// unchanged because it holds '/'; " 123" gives "Patient/ 123" since nothing is trimmed.
std::string PrefixedReference(std::string_view prefix, std::string_view v) {
  if (v.empty() || v.find('/') != std::string_view::npos) return std::string(v);
  return std::string(prefix) + std::string(v);
}

// Removes every leading and trailing '/', so "/abc//" gives "abc" and "/" gives "".
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> encodeDocument(const documentReference& doc) {
  try {
    // Any std::exception raised while converting or dumping becomes a kUnknown error instead of
    // escaping to the caller.
    return base::DumpIndent(ToJSON(doc), 2);
  } catch (const std::exception& e) {
    return base::Fail(base::Code::kUnknown, fmt::format("encode document: {}", e.what()));
  }
}

std::string patientReference(std::string_view v) { return PrefixedReference("Patient/", v); }
std::string encounterReference(std::string_view v) { return PrefixedReference("Encounter/", v); }
std::string practitionerReference(std::string_view v) {
  return PrefixedReference("Practitioner/", v);
}

// Blankness is judged on the trimmed text but the untrimmed text is returned: {"", " \t", " a "}
// gives " a ".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!base::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // Only a lower bound, since each escape lengthens the output.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lines are split on '\n' only, so a '\r' stays inside its paragraph. A trailing newline leaves a
// final empty piece, so "z\n" ends in "<p>z</p><br/>", and empty text gives a single "<br/>". The
// title is tested for emptiness, not blankness, so "   " still gets an h1.
std::string renderHTML(const Note& note) {
  std::string out = "<div>";
  if (!note.Title.empty()) out += "<h1>" + htmlEscape(note.Title) + "</h1>";
  std::string_view text = note.Text;
  while (true) {
    size_t nl = text.find('\n');
    // When no newline is left, nl is npos, substr takes the rest, and the loop ends after this
    // piece.
    std::string_view piece = text.substr(0, nl);
    if (base::TrimSpace(piece).empty()) {
      out += "<br/>";
    } else {
      out += "<p>" + htmlEscape(piece) + "</p>";
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out + "</div>";
}

std::string formatDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor drops the sub-second part, so a time 789 ms past a whole second prints that second; days
  // are then taken from the floored seconds so the time of day stays in range.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss hms(secs - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

base::Result<std::string> BuildDocumentReference(const Note& note, const Target& target,
                                                 const DocumentOptions& opts) {
  auto orDefault = [](const std::string& v, std::string_view def) {
    return v.empty() ? std::string(def) : v;
  };
  // Read once, so "date" and the attachment's "creation" always carry the same text.
  auto when = opts.Date.value_or(std::chrono::system_clock::now());
  std::string typeCode = orDefault(opts.TypeCode, "11506-3");
  std::string typeDisplay = orDefault(opts.TypeDisplay, "Progress note");
  std::string contentType = orDefault(opts.ContentType, "text/plain");
  // Only the exact text "text/html" selects the rendering; any other type sends the raw note text.
  // Either way the bytes travel base64-encoded, so control bytes in the note never appear inside a
  // JSON string.
  std::string source = contentType == "text/html" ? renderHTML(note) : note.Text;
  std::string date = formatDate(when);

  documentReference doc;
  doc.ResourceType = "DocumentReference";
  doc.Status = orDefault(opts.Status, "current");
  doc.DocStatus = opts.DocStatus;
  doc.Type = {.Coding = {{std::string(kLOINCSystem), typeCode, typeDisplay}}, .Text = typeDisplay};
  if (opts.IncludeCategory) {
    doc.Category = {
        {.Coding = {{std::string(kUSCoreCategorySystem), "clinical-note", "Clinical Note"}}}};
  }
  doc.Subject.Reference = patientReference(target.PatientRef);
  doc.Date = date;
  // There is always one author; an empty AuthorRef only drops its "reference" member, and a blank
  // AuthorDisplay falls back.
  doc.Author = {{.Reference = opts.AuthorRef,
                 .Display = firstNonEmpty({opts.AuthorDisplay, "TOLVEX AI Scribe"})}};
  if (!opts.CustodianRef.empty()) doc.Custodian = reference{.Reference = opts.CustodianRef};
  // A blank title falls back to the type display here and to a fixed title in the attachment.
  doc.Description = firstNonEmpty({note.Title, typeDisplay});
  doc.Content = {{.Attachment = {.ContentType = contentType,
                                 .Data = base::Base64Encode(source),
                                 .Title = firstNonEmpty({note.Title, "TOLVEX clinical note"}),
                                 .Creation = date}}};
  // An empty encounter leaves Context unset, so the whole "context" member is omitted.
  if (!target.EncounterRef.empty()) {
    doc.Context = docContext{.Encounter = {{.Reference = encounterReference(target.EncounterRef)}}};
  }
  return encodeDocument(doc);
}

fhirWrite postFHIR(const base::Context& ctx, std::string_view base, std::string_view resourceType,
                   std::string_view token, std::string_view contentType, std::string_view body,
                   const base::HttpClient& client) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base::HttpRequest req{
      .method = "POST",
      .url = fmt::format("{}/{}", base, resourceType),
      .headers = {{"Content-Type",
                   contentType.empty() ? "application/fhir+json" : std::string(contentType)},
                  {"Accept", "application/fhir+json"},
                  {"Authorization", fmt::format("Bearer {}", token)}},
      .body = std::string(body),
  };
  auto resp = client.Do(ctx, req);
  // A request that could not be sent leaves Status 0 and Body empty.
  if (!resp) return fhirWrite{.Err = ExportError(resp.error())};
  fhirWrite w{.Status = int(resp->status), .Body = std::move(resp->body)};
  // Any non-2xx answer, 3xx included, keeps its status and body but returns before Location and
  // RemoteID are read, so both stay empty.
  if (w.Status < 200 || w.Status > 299) {
    w.Err = ExportError(fhirError{.Status = w.Status, .Body = w.Body});
    return w;
  }
  w.Location = resp->Header("Location");
  w.RemoteID = remoteIDFromResponse(w.Location, w.Body, resourceType);
  return w;
}

Outcome writeDocument(const base::Context& ctx, Result result, tokenCache& tokens,
                      std::string_view fhirBase, std::string_view contentType) {
  // A dry run returns before asking for a token, so it never touches the network.
  if (result.DryRun) return {.result = std::move(result)};
  auto token = tokens.Get(ctx);
  if (!token) return {.result = std::move(result), .error = ExportError(token.error())};
  fhirWrite w = postFHIR(ctx, fhirBase, "DocumentReference", *token, contentType,
                         result.RequestJSON, tokens.client());
  // Drops exactly the token that was refused, so the next Get fetches a new one; the 401 still
  // comes back as an error through w.Err.
  if (w.Status == 401) tokens.Drop(*token);
  result.HTTPStatus = w.Status;
  result.ResponseJSON = std::move(w.Body);
  result.RemoteID = std::move(w.RemoteID);
  result.Location = std::move(w.Location);
  return {.result = std::move(result), .error = std::move(w.Err)};
}

std::string remoteIDFromResponse(std::string_view location, std::string_view body,
                                 std::string_view resourceType) {
  if (std::string id = idFromLocation(location, resourceType); !id.empty()) return id;
  // The loop below sees repeated keys, so the parsed object keeps each "id" member.
  // {"id":"7","id":null} gives "7", while {"id":"7","id":8} gives "" because the last non-null one
  // is not a string.
  auto j = base::ParseEveryMember(body);
  if (!j || !j->is_object()) return "";
  // A key given again takes its later value, except that a later null leaves the earlier one.
  const base::OrderedJson* id = nullptr;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() == "id" && !it.value().is_null()) id = &it.value();
  }
  if (id == nullptr || !id->is_string()) return "";
  return id->get<std::string>();
}

std::string idFromLocation(std::string_view location, std::string_view resourceType) {
  if (location.empty()) return "";
  // Cutting at "/_history/" first makes ".../abc123/_history/1" and ".../abc123" yield the same
  // id.
  location = location.substr(0, location.find("/_history/"));
  std::string marker = fmt::format("/{}/", resourceType);
  // Everything after "/<type>/" is kept, with slashes trimmed, so ".../DocumentReference/a/b"
  // gives "a/b".
  if (size_t at = location.find(marker); at != std::string_view::npos) {
    return std::string(TrimSlashes(location.substr(at + marker.size())));
  }
  std::string_view rest = TrimSlashes(location);
  // Without the marker, the last segment is taken: ".../Binary/77" gives "77"; a text with no '/'
  // is returned whole because rfind's npos plus one is 0.
  return std::string(rest.substr(rest.rfind('/') + 1));
}

}  // namespace tolvex::ehr
