// FHIR R4 DocumentReference documents and their write to a FHIR server.
//
// The records below model the resource; each member is written in the order declared, and a
// member noted "omitted when empty" is left out when its text or list is empty or it is absent.
// Documents are JSON indented by two spaces, with "<", ">" and "&" inside texts escaped.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "ehr/ehr.h"

namespace tolvex::ehr {

// Texts omitted when empty.
struct reference {
  std::string Reference;  // "reference"
  std::string Type;       // "type"
  std::string Display;    // "display"
};

// Texts omitted when empty.
struct coding {
  std::string System;   // "system"
  std::string Code;     // "code"
  std::string Display;  // "display"
};

struct codeableConcept {
  std::vector<coding> Coding;  // "coding", omitted when empty
  std::string Text;            // "text", omitted when empty
};

// Texts omitted when empty.
struct attachment {
  std::string ContentType;  // "contentType"
  std::string Data;         // "data": standard base64 with padding
  std::string Title;        // "title"
  std::string Creation;     // "creation"
};

struct docContent {
  attachment Attachment;  // "attachment", always written
};

struct docContext {
  std::vector<reference> Encounter;  // "encounter", omitted when empty
};

struct docExtension {
  std::string URL;                          // "url", always written
  std::string ValueDate;                    // "valueDate", omitted when empty
  std::string ValueCode;                    // "valueCode", omitted when empty
  std::optional<bool> ValueBoolean;         // "valueBoolean", written whenever present
  std::optional<reference> ValueReference;  // "valueReference", omitted when absent
};

struct documentReference {
  std::string ResourceType;                // "resourceType", always
  std::string Status;                      // "status", always
  std::string DocStatus;                   // "docStatus", omitted when empty
  std::vector<docExtension> Extension;     // "extension", omitted when empty
  codeableConcept Type;                    // "type", always
  std::vector<codeableConcept> Category;   // "category", omitted when empty
  reference Subject;                       // "subject", always (possibly {})
  std::string Date;                        // "date", omitted when empty
  std::vector<reference> Author;           // "author", omitted when empty
  std::optional<reference> Custodian;      // "custodian", omitted when absent
  std::string Description;                 // "description", omitted when empty
  std::vector<docContent> Content;         // "content", always
  std::optional<docContext> Context;       // "context", omitted when absent
};

// The document as JSON text; the only error is a failure of the encoder.
base::Result<std::string> encodeDocument(const documentReference& doc);

// The code-system URIs the documents use.
inline constexpr std::string_view kLOINCSystem = "http://loinc.org";
inline constexpr std::string_view kUSCoreCategorySystem =
    "http://hl7.org/fhir/us/core/CodeSystem/us-core-documentreference-category";

// Options of BuildDocumentReference; an empty value takes the default noted.
struct DocumentOptions {
  std::string TypeCode;       // LOINC "11506-3"
  std::string TypeDisplay;    // "Progress note"
  std::string ContentType;    // "text/plain"; "text/html" sends renderHTML(note)
  std::string Status;         // "current"
  std::string DocStatus;      // no default: "docStatus" omitted
  std::string AuthorDisplay;  // "TOLVEX AI Scribe"
  std::string AuthorRef;      // the author has no "reference"
  std::string CustodianRef;   // no "custodian"
  bool IncludeCategory = false;  // the US Core "clinical-note" category
  std::optional<std::chrono::system_clock::time_point> Date;  // the time the builder runs
};

// The generic DocumentReference of a note, as encoded JSON.
base::Result<std::string> BuildDocumentReference(const Note& note, const Target& target,
                                                 const DocumentOptions& opts);

// References: empty stays empty, a value holding "/" is used as it is, any other value is an id
// and gets the resource type's prefix. Nothing is trimmed.
std::string patientReference(std::string_view v);
std::string encounterReference(std::string_view v);
std::string practitionerReference(std::string_view v);

// The first text that is not blank, unchanged (untrimmed); empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The note as one HTML fragment: a div with the title in h1 (when not empty), each text line
// in p, and a br for each blank line.
std::string renderHTML(const Note& note);
// "&", "<" and ">" as entities; quotes unchanged.
std::string htmlEscape(std::string_view s);


// The time in UTC as RFC 3339 with whole seconds, e.g. 2025-03-05T04:30:00Z.
std::string formatDate(std::chrono::system_clock::time_point t);

// The outcome of postFHIR.
struct fhirWrite {
  int Status = 0;        // 0 when nothing was answered
  std::string Body;      // the whole answer body
  std::string RemoteID;  // on success: the created resource's id, possibly empty
  std::string Location;  // on success: the first "Location" header, possibly empty
  // Unset on a 2xx answer; a fhirError for any other answer; the HTTP client's error when the
  // request could not be built or sent (then every other field is empty).
  std::optional<ExportError> Err;
};

// POSTs body to <base without trailing "/">/<resourceType> with the access token, through the
// given HTTP client (the shared one by default). contentType empty means
// "application/fhir+json". Redirects are not followed: a 3xx is a rejected write.
fhirWrite postFHIR(const base::Context& ctx, std::string_view base, std::string_view resourceType,
                   std::string_view token, std::string_view contentType, std::string_view body,
                   const base::HttpClient& client = httpClient());

// The last step of an export: unless it is a dry run, obtains the access token from tokens
// and writes result.RequestJSON as a DocumentReference to
// fhirBase with contentType, filling result's HTTPStatus, ResponseJSON, RemoteID and Location.
// A write answered 401 drops the token from the cache, so the next attempt fetches a new one.
// Errors come back with the result: the token's unchanged, the write's as postFHIR gives them.
Outcome writeDocument(const base::Context& ctx, Result result, tokenCache& tokens,
                      std::string_view fhirBase, std::string_view contentType);

// The created resource's id: from the location when it yields one, else the "id" text of a JSON
// object body (the last "id" that is not null); otherwise empty.
std::string remoteIDFromResponse(std::string_view location, std::string_view body,
                                 std::string_view resourceType);
// The id in a location such as .../DocumentReference/abc123/_history/1; possibly empty.
std::string idFromLocation(std::string_view location, std::string_view resourceType);

}  // namespace tolvex::ehr
