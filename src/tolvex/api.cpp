/*
 * Serves the HTTP JSON API for sessions, note review, exports, settings, the EHR context and key
 * set, health and chat. Register wraps each handler in cors. Handlers read numbers from the query
 * with queryInt and request bodies with readJSON. readJSON parses only the body's first JSON value
 * and hands each requested field to DecodeField. The small scanners (SkipSpace, StringEnd,
 * ValueEnd, Members) only find where values begin and end, so a member's raw text can be taken
 * exactly as sent. Errors go through fail or base::HttpError; success goes through writeJSON,
 * which ends every document with a newline.
 */
#include "tolvex/api.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <utility>

#include "base/utf8.h"
#include "ehr/fhir.h"
#include "llm/json_decode.h"
#include "tolvex/startup.h"

namespace tolvex {

using base::Code;
using base::HttpResponseWriter;
using base::HttpServerRequest;
using base::Json;
using base::OrderedJson;

namespace {

// ServeList uses this when the query has no usable limit; the store bounds whatever value is
// passed on.
constexpr int64_t kDefaultListLimit = 50;

void MethodNotAllowed(HttpResponseWriter& w) { base::HttpError(w, 405, "method not allowed"); }

// ---- Request bodies.

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips only the four JSON whitespace characters and returns s.size() when nothing but space
// remains.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) i++;
  return i;
}

// The index just past the string that starts with the quote at s[i] (s.size() when it does
// not end).
size_t StringEnd(std::string_view s, size_t i) {
  // Starts one past the opening quote. A backslash skips the character after it, so an escaped
  // quote does not end the string: for the text "a\"b" (six characters) the quote at index 3 is
  // skipped and 6 is returned.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string, or one whose last character is a lone backslash, runs to the end of
  // the text.
  return s.size();
}

// The index just past the JSON value that starts at s[i]: a string, a container (brackets
// matched outside strings), or a bare word up to the next delimiter. Only delimits; the
// parser judges the text.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return StringEnd(s, i);
  // Both bracket kinds share one depth counter. Whole strings are skipped, so brackets inside them
  // are not counted. For {"a":[1]}, depth is 1 at the brace, 2 at [, 1 at ], and 0 at the closing
  // brace, so 9 is returned.
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return s.size();
  }
  // A bare word (number, literal or stray text) ends at whitespace, a structural character or a
  // quote. If s[i] is itself one of these, i comes back unchanged and the span is empty.
  while (i < s.size() && !IsJSONSpace(s[i]) &&
         std::string_view(",:{}[]\"").find(s[i]) == std::string_view::npos) {
    i++;
  }
  return i;
}

// Both fields are views into the object text, so they are valid only while that text lives.
struct Member {
  std::string_view key;    // the key as written, quotes included
  std::string_view value;  // the value as written
};

// The members of a JSON object text that the parser has accepted, in the order written.
std::vector<Member> Members(std::string_view obj) {
  std::vector<Member> out;
  // Starts at 1 to step over the opening brace. The character after the key and its spaces is
  // taken to be the colon without checking, which relies on the parser having accepted obj first.
  size_t i = SkipSpace(obj, 1);
  while (i < obj.size() && obj[i] == '"') {
    size_t key_end = StringEnd(obj, i);
    size_t v = SkipSpace(obj, SkipSpace(obj, key_end) + 1);  // past the colon
    size_t v_end = ValueEnd(obj, v);
    out.push_back({obj.substr(i, key_end - i), obj.substr(v, v_end - v)});
    i = SkipSpace(obj, v_end);
    // The loop stops at the closing brace or at anything that is not a quoted key, as in an empty
    // object.
    if (i < obj.size() && obj[i] == ',') i = SkipSpace(obj, i + 1);
  }
  return out;
}

// The parser's message without its exception tag ("[json.exception.parse_error.101] ").
std::string ParserMessage(const base::Error& e) {
  std::string_view m = e.message();
  // A message without the tag, or with the tag but no "] " after it, is returned unchanged.
  if (m.starts_with("[json.exception.")) {
    size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// The raw text of the last member of obj that key names (as the lenient decoder matches
// names), or nothing.
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view key) {
  // Every member is checked and found is overwritten on each match, so for a repeated key the last
  // one wins.
  std::optional<std::string_view> found;
  for (const Member& m : Members(obj)) {
    // The key text still has its quotes and escapes; parsing it as JSON gives the plain name.
    // MatchField returns 0 when the name matches the single candidate.
    auto name = base::Parse(m.key);
    if (name && name->is_string() &&
        llm::MatchField(name->get_ref<const std::string&>(), {key}) == 0) {
      found = m.value;
    }
  }
  return found;
}

// Every member that names the field, in the order sent, into it: texts, the boolean and the
// chat messages by the lenient decoder's rules (null leaves the field as it is), or the raw
// text of the last one.
base::Status DecodeField(std::string_view obj, const llm::JsonValue& doc, const JSONField& f) {
  // A RawJSON target skips the parsed document and gets the member's text as sent, spacing
  // included. It is left untouched when no member matches.
  if (auto* raw = std::get_if<RawJSON*>(&f.target)) {
    if (auto text = RawMember(obj, f.key)) (*raw)->text = std::string(*text);
    return {};
  }
  // Every other target walks the parsed document with the field's key as the only candidate. The
  // callback runs once for each matching member in the order sent, so a later member can overwrite
  // an earlier one.
  return llm::DecodeObject(doc, "", {f.key}, [&](size_t, const llm::JsonValue& v) -> base::Status {
    if (auto* text = std::get_if<std::string*>(&f.target)) {
      return llm::DecodeString(v, f.key, **text);
    }
    if (auto* flag = std::get_if<std::optional<bool>*>(&f.target)) {
      // A value of another type, such as the number 1, is refused with a type error naming the key
      // rather than read as true.
      if (v.is_null()) return {};
      if (!v.is_boolean()) return std::unexpected(llm::JsonTypeError(v, f.key, "bool"));
      **flag = v.get<bool>();
      return {};
    }
    // Text and flag targets have returned by this point, so the variant is taken to hold the
    // message list.
    auto* messages = std::get<std::vector<agentchat::Message>*>(f.target);
    return llm::DecodeList(
        v, f.key, *messages, [&](const llm::JsonValue& e, agentchat::Message& m) {
          return llm::DecodeObject(e, f.key, {"role", "content"},
                                   [&](size_t i, const llm::JsonValue& x) -> base::Status {
                                     // Index 0 is role and 1 is content, following the order of
                                     // the candidate list just above.
                                     return i == 0 ? llm::DecodeString(x, "role", m.Role)
                                                   : llm::DecodeString(x, "content", m.Content);
                                   });
        });
  });
}

// ---- Answers.

OrderedJson ExportAccepted(bool dry_run, const std::string& encounter_ref, int64_t id,
                           const std::string& patient_ref, const std::string& vendor) {
  // OrderedJson keeps insertion order, so the keys are set alphabetically to give a sorted
  // document. Status is pending because the export has only been queued here.
  OrderedJson j;
  j["dry_run"] = dry_run;
  j["encounter_ref"] = encounter_ref;
  j["export_id"] = id;
  j["patient_ref"] = patient_ref;
  j["status"] = store::export_status::kPending;
  j["vendor"] = vendor;
  return j;
}

}  // namespace

// ---- Frame.

namespace {

void WriteDocument(HttpResponseWriter& w, int status, std::string document) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  document += '\n';
  w.Write(document);
}

}  // namespace

void writeJSON(HttpResponseWriter& w, int status, const OrderedJson& value) {
  WriteDocument(w, status, base::Dump(value));
}

void writeJSON(HttpResponseWriter& w, int status, const Json& value) {
  WriteDocument(w, status, base::Dump(value));
}

// Only the first JSON value in the body is parsed; any text after it is not read by the parser.
base::Status readJSON(const HttpServerRequest& r, std::initializer_list<JSONField> fields) {
  std::string_view body = r.body;
  size_t start = SkipSpace(body, 0);
  // An empty or all-space body sets no fields and leaves every target as it was.
  if (start == body.size()) return {};
  // The UTF-8 check covers the whole body, including anything after the first value.
  if (!base::ValidUTF8(body)) return base::Fail(Code::kInvalidArgument, "body is not valid UTF-8");
  // A body that begins with a delimiter ("}", ",", ...) gives the parser that character, so
  // its message names it instead of an end of input.
  size_t end = std::max(ValueEnd(body, start), start + 1);
  // Positions in errors count from 1. Every member is kept, a repeated key where it stands.
  auto doc = base::ParseEveryMember(body.substr(0, end));
  if (!doc) return base::Fail(Code::kInvalidArgument, ParserMessage(doc.error()));
  // A literal null body is treated like an empty one.
  if (doc->is_null()) return {};  // no value: nothing to read
  if (!doc->is_object()) {
    return base::Failf(Code::kInvalidArgument, "body must be a JSON object, got {}",
                       llm::JsonTypeName(*doc));
  }
  // The object's text, starting at its first non-space character, is what DecodeField scans for
  // raw members.
  std::string_view object = body.substr(start, end - start);
  // Fields are decoded in the order listed. The first failure stops the rest, and targets already
  // filled keep their values.
  for (const JSONField& f : fields) TOLVEX_TRY(DecodeField(object, *doc, f));
  return {};
}

// Returns def for an empty value, a lone sign, any non-digit, or a number outside int64_t. For
// example, "-12" gives -12, "+7" gives 7, and "1e3", "12 " and "9223372036854775808" give def.
int64_t queryInt(const HttpServerRequest& r, std::string_view name, int64_t def) {
  std::string text = r.Query(name);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
  }
  // Parsed with its minus sign, so that the most negative value fits too.
  std::string number = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Overflow shows up here as result_out_of_range and falls back to def.
  if (ec != std::errc() || end != number.data() + number.size()) return def;
  return v;
}

// Splits at the first sep only. Without sep it returns the whole text, an empty rest and false.
// For example, cut("s1/note/approve", "/") gives s1 and note/approve.
Cut cut(std::string_view text, std::string_view sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, at), text.substr(at + sep.size()), true};
}

// Anything stat finds that is not a directory counts as present. A failed stat, such as a missing
// path or no permission, reads as absent.
bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

void apiServer::Register(base::Router& router) const {
  // Each handler captures this, so the apiServer must outlive every use of the handlers by the
  // router.
  auto route = [&](const char* path,
                   void (apiServer::*h)(const HttpServerRequest&, HttpResponseWriter&) const) {
    router.Handle(path, cors([this, h](const HttpServerRequest& r, HttpResponseWriter& w) {
                    (this->*h)(r, w);
                  }));
  };
  route("/api/health", &apiServer::health);
  route("/api/sessions", &apiServer::listSessions);
  route("/api/sessions/", &apiServer::sessionRouter);
  route("/api/exports", &apiServer::listExports);
  route("/api/ehr/context", &apiServer::ehrContext);
  route("/api/jwks", &apiServer::serveJWKS);
  route("/api/settings", &apiServer::settings);
  route("/api/chat", &apiServer::chat);
}

base::HttpHandler apiServer::cors(base::HttpHandler handler) const {
  // Headers are set before the handler runs, so every answer, errors included, carries them. An
  // OPTIONS request never reaches the handler.
  return [handler = std::move(handler)](const HttpServerRequest& r, HttpResponseWriter& w) {
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    handler(r, w);
  };
}

void apiServer::fail(HttpResponseWriter& w, std::string_view step, const base::Error& err,
                     int status) const {
  // The log entry is skipped when log is null. The client still gets the same step prefix, for
  // example "load note: " followed by the error message.
  if (log != nullptr) log->Error(fmt::format("api: {}", step), {{"err", err}});
  base::HttpError(w, status, fmt::format("{}: {}", step, err.message()));
}

// ---- Sessions, note review and exports.

namespace {

// Reads the request body into the fields; a refused body is answered 400 and false returned.
bool ReadBody(const HttpServerRequest& r, HttpResponseWriter& w,
              std::initializer_list<JSONField> fields) {
  if (auto s = readJSON(r, fields); !s) {
    base::HttpError(w, 400, "invalid body: " + s.error().message());
    return false;
  }
  return true;
}

// The session's latest note; nullopt once the request is answered: 404 when the session has
// no note, 500 when it could not be loaded.
std::optional<store::NoteView> LatestNote(const apiServer& api, const HttpServerRequest& r,
                                          HttpResponseWriter& w, std::string_view id) {
  auto note = api.st->GetLatestNote(r.ctx, id);
  if (note) return std::move(*note);
  if (note.error().Is(Code::kNotFound)) {
    base::HttpError(w, 404, "no note for session");
  } else {
    api.fail(w, "load note", note.error(), 500);
  }
  return std::nullopt;
}

// A list endpoint: GET only, "limit" from the query (the store bounds it), the list under key.
template <typename Fetch>
void ServeList(const apiServer& api, const HttpServerRequest& r, HttpResponseWriter& w,
               const char* key, const char* step, Fetch fetch) {
  // Any method other than GET gets a 405 before fetch runs.
  if (r.method != "GET") return MethodNotAllowed(w);
  auto list = fetch(queryInt(r, "limit", kDefaultListLimit));
  if (!list) return api.fail(w, step, list.error(), 500);
  OrderedJson j;
  j[key] = *list;
  writeJSON(w, 200, j);
}

}  // namespace

void apiServer::listSessions(const HttpServerRequest& r, HttpResponseWriter& w) const {
  ServeList(*this, r, w, "sessions", "list sessions",
            [&](int64_t limit) { return st->ListSessions(r.ctx, limit); });
}

void apiServer::sessionRouter(const HttpServerRequest& r, HttpResponseWriter& w) const {
  // Strips the prefix. For /api/sessions/s1/note/export, rest is s1/note/export, id is s1 and sub
  // is note/export.
  std::string_view rest =
      std::string_view(r.path).substr(std::string_view("/api/sessions/").size());
  if (rest.empty()) return base::HttpNotFound(w);
  auto [id, sub, found] = cut(rest, "/");
  // A trailing slash (s1/) also leaves sub empty and is served as a GET of s1. A known sub-path
  // with the wrong method falls through to 404, not 405.
  if (sub.empty() && r.method == "GET") return getSession(r, w, id);
  if (sub == "note/approve" && r.method == "POST") return reviewNote(r, w, id);
  if (sub == "note/export" && r.method == "POST") return exportNote(r, w, id);
  base::HttpError(w, 404, "not found");
}

void apiServer::getSession(const HttpServerRequest& r, HttpResponseWriter& w,
                           std::string_view id) const {
  auto detail = st->GetSession(r.ctx, id);
  if (!detail) {
    if (detail.error().Is(Code::kNotFound)) return base::HttpError(w, 404, "session not found");
    return fail(w, "get session", detail.error(), 500);
  }
  writeJSON(w, 200, OrderedJson(*detail));
}

void apiServer::reviewNote(const HttpServerRequest& r, HttpResponseWriter& w,
                           std::string_view id) const {
  std::string reviewer, status, draft_text;
  RawJSON sections;
  if (!ReadBody(r, w,
                {{"reviewer", &reviewer},
                 {"status", &status},
                 {"draft_text", &draft_text},
                 {"sections", &sections}})) {
    return;
  }
  // An omitted or empty status means approval.
  if (status.empty()) status = store::note_status::kApproved;
  auto note = LatestNote(*this, r, w, id);
  if (!note) return;
  // Always updates the session's latest note. sections.text stays empty when the body had no
  // sections member.
  if (auto s = st->UpdateNoteStatus(r.ctx, note->ID, status, reviewer, draft_text, sections.text);
      !s) {
    // The store refuses a status outside its vocabulary before touching anything: the
    // request's fault. Anything else is the system's.
    return fail(w, "update note", s.error(), store::IsNoteStatus(status) ? 500 : 400);
  }
  // Answers with the session reloaded after the update, so the client sees what was stored.
  auto detail = st->GetSession(r.ctx, id);
  if (!detail) return fail(w, "reload session", detail.error(), 500);
  writeJSON(w, 200, OrderedJson(*detail));
}

void apiServer::exportNote(const HttpServerRequest& r, HttpResponseWriter& w,
                           std::string_view id) const {
  std::string vendor, patient_ref, encounter_ref;
  std::optional<bool> dry_run;
  if (!ReadBody(r, w,
                {{"vendor", &vendor},
                 {"patient_ref", &patient_ref},
                 {"encounter_ref", &encounter_ref},
                 {"dry_run", &dry_run}})) {
    return;
  }
  // With no registry, every vendor is unknown. The vendor text is looked up exactly as sent, even
  // when empty.
  const ehr::Exporter* exporter = reg != nullptr ? reg->Get(vendor) : nullptr;
  if (exporter == nullptr) return base::HttpError(w, 400, "unknown EHR vendor: " + vendor);
  if (!exporter->Configured()) {
    return base::HttpError(w, 503, "EHR vendor not configured: " + vendor);
  }
  auto note = LatestNote(*this, r, w, id);
  if (!note) return;
  // Only an approved latest note can be exported; any other status gets a 409 that names it.
  if (note->Status != store::note_status::kApproved) {
    return base::HttpError(
        w, 409, fmt::format("note must be approved before export (status={})", note->Status));
  }
  ehr::Target defaults = exporter->DefaultTarget();
  // The refs from the body are combined with the exporter's defaults, and the resolved pair is
  // what gets queued and echoed back.
  ehr::Target target =
      ehr::resolveTarget({.PatientRef = patient_ref, .EncounterRef = encounter_ref},
                         defaults.PatientRef, defaults.EncounterRef);
  // When dry_run is absent or null in the body, the server default applies.
  bool dry = dry_run.value_or(dryRunDefault);
  // The exporter's own vendor name is stored and returned, not the text the client sent.
  std::string key = exporter->Vendor();
  auto export_id =
      st->EnqueueExport(r.ctx, id, note->ID, key, target.PatientRef, target.EncounterRef, dry);
  if (!export_id) return fail(w, "enqueue export", export_id.error(), 500);
  // Answers 202 because the export is only queued here, not carried out.
  writeJSON(w, 202, ExportAccepted(dry, target.EncounterRef, *export_id, target.PatientRef, key));
}

void apiServer::listExports(const HttpServerRequest& r, HttpResponseWriter& w) const {
  ServeList(*this, r, w, "exports", "list exports",
            [&](int64_t limit) { return st->ListExports(r.ctx, limit); });
}

// ---- Health, settings, EHR context, key set, chat.

void apiServer::health(const HttpServerRequest& r, HttpResponseWriter& w) const {
  if (r.method != "GET") return MethodNotAllowed(w);
  Json j;  // sorted keys
  j["artifact_store_safe"] = true;
  j["chat_model"] = cfg.ChatModel;
  j["data_dir"] = cfg.DataDir;
  j["diarization_enabled"] = cfg.Diarize;
  j["draft_model"] = cfg.DraftModel;
  j["draft_runtime"] = cfg.DraftRuntime;
  j["draft_url"] = cfg.DraftURL;
  j["ehr_dry_run_default"] = dryRunDefault;
  j["final_model"] = cfg.FinalModel;
  // Both presence flags stat the configured paths on every health request; an empty path reads
  // false.
  j["final_model_present"] = fileExists(cfg.FinalModel);
  j["ingest_addr"] = cfg.IngestAddr;
  j["live_model"] = cfg.LiveModel;
  j["live_whisper_url"] = cfg.LiveWhisperURL;
  j["mode"] = "local";
  j["ok"] = true;
  j["sse_addr"] = cfg.SSEAddr;
  j["version"] = kVersion;
  j["whisper_cli"] = cfg.WhisperCLI;
  j["whisper_cli_present"] = fileExists(cfg.WhisperCLI);
  j["whisper_model"] = cfg.WhisperModel;
  writeJSON(w, 200, j);
}

void apiServer::settings(const HttpServerRequest& r, HttpResponseWriter& w) const {
  if (r.method == "GET") {
    auto all = st->GetAppSettings(r.ctx);
    if (!all) return fail(w, "get settings", all.error(), 500);
    Json j;
    j["settings"] = Json::object();
    // Every stored setting is copied under settings. With none stored, an empty object is still
    // sent.
    for (const auto& [k, v] : *all) j["settings"][k] = v;
    return writeJSON(w, 200, j);
  }
  if (r.method != "POST") return MethodNotAllowed(w);
  std::string key, value;
  if (!ReadBody(r, w, {{"key", &key}, {"value", &value}})) return;
  // Only the key is required; an empty value is accepted and stored.
  if (key.empty()) return base::HttpError(w, 400, "key required");
  if (auto s = st->SetAppSetting(r.ctx, key, value); !s) {
    return fail(w, "set setting", s.error(), 500);
  }
  writeJSON(w, 200, Json{{"ok", true}});
}

// Answers for any method. vendors is an empty array when there is no registry.
void apiServer::ehrContext(const HttpServerRequest&, HttpResponseWriter& w) const {
  OrderedJson j;  // keys in sorted order
  j["dry_run_default"] = dryRunDefault;
  j["jwks_kid"] = kid;
  j["vendors"] = OrderedJson::array();
  if (reg != nullptr) {
    for (const ehr::VendorInfo& v : reg->Info()) j["vendors"].push_back(ehr::ToJSON(v));
  }
  writeJSON(w, 200, j);
}

void apiServer::serveJWKS(const HttpServerRequest&, HttpResponseWriter& w) const {
  // The key set is written verbatim, without the trailing newline that writeJSON adds.
  if (jwks.empty()) return base::HttpError(w, 404, "no signing key configured");
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(jwks);
}

void apiServer::chat(const HttpServerRequest& r, HttpResponseWriter& w) const {
  if (r.method != "POST") return MethodNotAllowed(w);
  std::vector<agentchat::Message> messages;
  if (!ReadBody(r, w, {{"messages", &messages}})) return;
  // The measured time covers building the client and waiting for the reply, not reading the body.
  auto start = std::chrono::steady_clock::now();
  agentchat::Client client = agentchat::New(
      cfg.DraftURL, ehr::firstNonEmpty({cfg.ChatModel, cfg.DraftModel}), cfg.LLMToken);
  auto reply = client.Reply(r.ctx, messages);
  // A failed reply is answered 502.
  if (!reply) return fail(w, "chat", reply.error(), 502);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  OrderedJson j;  // keys in sorted order
  j["elapsed_ms"] = elapsed.count();
  j["message"] = OrderedJson{{"content", *reply}, {"role", "assistant"}};
  writeJSON(w, 200, j);
}

}  // namespace tolvex
