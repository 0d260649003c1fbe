// The local JSON API under "/api/": the clinician's visits, note review and approval, export
// requests and their progress, the health report, user-interface settings, the EHR context
// and key set, and the assistant chat.
//
// Every route passes through the CORS wrapper, which sets the three CORS headers before the
// handler runs (so they stand on failures too) and answers OPTIONS with 204 itself. Successful
// answers are compact JSON documents followed by one line feed; records keep their field order
// and maps their sorted keys. Failures are plain text: a rejected request gets a message of its
// own and is not logged; a failed store call or chat exchange is answered with the step's name,
// ": " and the error, and logged at ERROR as "api: " and the step.
//
// The server runs on a trusted network without logins; it never trusts a request body: a body
// must be one JSON object in valid UTF-8, and a refused request changes nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentchat/agentchat.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "ehr/ehr.h"
#include "store/store.h"

namespace tolvex {

// The API record, built once at start-up and only read afterwards, so handlers share it
// without locking. It must outlive the router it registers on.
struct apiServer {
  std::shared_ptr<store::Store> st;
  std::shared_ptr<const ehr::Registry> reg;
  // A copy of the settings taken before start-up checks the diarization files; read by the
  // health report and the chat.
  config::Config cfg;
  std::string jwks;           // the signing key's key set document; empty when it could not be made
  std::string kid;            // the signing key's key id
  bool dryRunDefault = true;  // exports are dry runs unless a request says otherwise
  base::Logger* log = nullptr;

  // Attaches the eight routes, each through cors: "/api/health", "/api/sessions",
  // "/api/sessions/" (the subtree), "/api/exports", "/api/ehr/context", "/api/jwks",
  // "/api/settings", "/api/chat".
  void Register(base::Router& router) const;
  // The handler with the CORS headers set first; OPTIONS is answered 204 without it.
  base::HttpHandler cors(base::HttpHandler handler) const;
  // Logs ERROR "api: <step>" with err, and answers status with "<step>: <error text>".
  void fail(base::HttpResponseWriter& w, std::string_view step, const base::Error& err,
            int status) const;

  // GET: the health report, 20 keys in sorted order.
  void health(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  // GET: {"sessions": [...]}, newest first; query "limit" (the store bounds it).
  void listSessions(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  // "/api/sessions/<id>" (GET), ".../note/approve" (POST), ".../note/export" (POST).
  void sessionRouter(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  void getSession(const base::HttpServerRequest& r, base::HttpResponseWriter& w,
                  std::string_view id) const;
  void reviewNote(const base::HttpServerRequest& r, base::HttpResponseWriter& w,
                  std::string_view id) const;
  void exportNote(const base::HttpServerRequest& r, base::HttpResponseWriter& w,
                  std::string_view id) const;
  // GET: {"exports": [...]}, newest first; query "limit".
  void listExports(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  // Any method: the vendors, the dry-run default and the key id.
  void ehrContext(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  // Any method: the key set document exactly as computed at start-up.
  void serveJWKS(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  // GET: every setting; POST {"key", "value"}: saves one.
  void settings(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
  // POST {"messages": [...]}: the assistant's answer through the language-model runtime.
  void chat(const base::HttpServerRequest& r, base::HttpResponseWriter& w) const;
};

// Status, "Content-Type" "application/json", and the value as one compact JSON document
// followed by a line feed.
void writeJSON(base::HttpResponseWriter& w, int status, const base::OrderedJson& value);
void writeJSON(base::HttpResponseWriter& w, int status, const base::Json& value);

// Where readJSON puts the value of one member of a request body.
struct RawJSON {
  std::string text;  // the member's value exactly as sent; empty when the member is absent
};
struct JSONField {
  std::string_view key;  // matched without regard to ASCII letter case
  // A text, a boolean (absent until one is sent) or a list of chat messages: every member the
  // key names is read into it in the order sent, so the later value wins, except that null
  // leaves the field as it is (a later null keeps the earlier value). Or the raw value: the
  // text of the last member the key names, null included, which stands for itself there.
  std::variant<std::string*, std::optional<bool>*, RawJSON*, std::vector<agentchat::Message>*>
      target;
};

// Reads the request body into the fields. No body, only white space, or the value null leaves
// every field as it is. Otherwise the body must be valid UTF-8 and begin with one JSON object;
// whatever follows that object is ignored, as are members no field names. A value of the wrong
// type is an error. The error text follows "invalid body: " in the handlers' answers.
base::Status readJSON(const base::HttpServerRequest& r, std::initializer_list<JSONField> fields);

// The first value of the query parameter name as a decimal integer (an optional sign and
// digits, nothing else); def when it is absent, empty, anything else, or out of range.
int64_t queryInt(const base::HttpServerRequest& r, std::string_view name, int64_t def);

// text split at the first sep: the part before, the part after, and whether sep was found
// (when not, before is the whole text and after is empty).
struct Cut {
  std::string_view before, after;
  bool found = false;
};
Cut cut(std::string_view text, std::string_view sep);

// True when path names an existing file that is not a directory (links followed); false for
// an empty path and for a path that cannot be examined.
bool fileExists(const std::string& path);

}  // namespace tolvex
