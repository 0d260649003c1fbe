// The local JSON API on a real store: the frame (routes, methods, CORS, errors, bodies, query
// numbers) and every endpoint's answer, byte for byte where the answer is fixed.
#include "tolvex/api.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "ehr/fhir.h"
#include "llm/testing.h"
#include "store/testing.h"
#include "tolvex/history.h"
#include "tolvex/startup.h"

namespace tolvex {
namespace {

using base::HttpResponseWriter;
using base::HttpServerRequest;
using store::testing::Rows;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An exporter that only answers what the API asks of it; the API never exports.
class FakeExporter : public ehr::Exporter {
 public:
  // Holds the vendor description and the default target, and hands them back unchanged from Info,
  // Vendor and DefaultTarget.
  FakeExporter(ehr::VendorInfo info, ehr::Target target)
      : info_(std::move(info)), target_(std::move(target)) {}
  // Whether the registry counts a vendor as configured comes straight from the VendorInfo flag:
  // canvas (false) draws the 503 answer, and epic (true) is accepted in the export cases.
  bool Configured() const override { return info_.Configured; }
  ehr::Target DefaultTarget() const override { return target_; }
  // Handlers only queue exports, answering 202 with status "pending"; reaching this method means a
  // handler tried to send one itself, which fails the running test while an empty Outcome is still
  // returned.
  ehr::Outcome Export(const base::Context&, const ehr::Request&) override {
    ADD_FAILURE() << "the API asked for an export";
    return {};
  }
  ehr::VendorInfo Info() const override { return info_; }
  std::string Vendor() const override { return info_.Vendor; }

 private:
  ehr::VendorInfo info_;
  ehr::Target target_;
};

// Two vendors, in this order: canvas, unconfigured with an empty default target, and epic,
// configured with default patient and encounter references. The context answer lists them in this
// order, and an export request that omits a reference gets epic's default, e.g. "Patient/def".
std::shared_ptr<const ehr::Registry> TestRegistry() {
  auto canvas = std::make_shared<FakeExporter>(ehr::VendorInfo{.Vendor = "canvas",
                                                               .Label = "Canvas Medical",
                                                               .Configured = false,
                                                               .Sandbox = true,
                                                               .AuthMode = "client_secret",
                                                               .Note = "set canvas-client-id"},
                                               ehr::Target{});
  auto epic =
      std::make_shared<FakeExporter>(ehr::VendorInfo{.Vendor = "epic",
                                                     .Label = "Epic",
                                                     .Configured = true,
                                                     .Sandbox = true,
                                                     .AuthMode = "backend_jwt",
                                                     .FHIRBase = "https://fhir.example/R4",
                                                     .DefaultPatientRef = "Patient/def",
                                                     .DefaultEncounterRef = "Encounter/def"},
                                     ehr::Target{"Patient/def", "Encounter/def"});
  return std::make_shared<const ehr::Registry>(ehr::NewRegistry({canvas, epic}));
}

// Builds a request as the router would receive it, with no socket behind it. The path is the
// target up to the first '?', and the query string is split at '&' and then at the first '='.
// Nothing is percent-decoded, so "limit=%2012" keeps the literal text "%2012", which queryInt then
// rejects.
HttpServerRequest Request(std::string method, const std::string& target, std::string body = "") {
  HttpServerRequest r;
  r.method = std::move(method);
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  // Each pass takes one pair and drops it together with its '&'. The min stops the last pair,
  // which has no '&' after it, from stepping past the end. Example: "limit=3&limit=9" yields
  // ("limit","3") and then ("limit","9"); a bare "limit" yields ("limit","").
  for (std::string_view q = r.RawQuery(); !q.empty();) {
    std::string_view pair = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    r.query.emplace_back(std::string(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
  }
  r.body = std::move(body);
  return r;
}

// What a handler produced, captured from the writer so that tables can compare status, headers and
// body.
struct Answer {
  int status = 0;
  base::HttpHeaders headers;
  std::string body;

  // Header names are compared without regard to ASCII case, and the first match wins. An absent
  // header reads as "", and the route table relies on this to check that the router's 404 answers
  // carry no Allow-Origin.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  // True only when all three CORS headers have exactly the values the wrapper sets; one missing or
  // different value makes it false.
  bool HasCORS() const {
    return Header("Access-Control-Allow-Origin") == "*" &&
           Header("Access-Control-Allow-Methods") == "GET, POST, OPTIONS" &&
           Header("Access-Control-Allow-Headers") == "Content-Type";
  }
};

// Runs any handler, either the router or one apiServer method bound in a lambda, against a writer
// with no connection behind it. The second writer argument is true only for HEAD requests.
template <typename Handler>
Answer Call(Handler&& h, const HttpServerRequest& r) {
  HttpResponseWriter w(nullptr, r.method == "HEAD");
  h(r, w);
  // A status still at 0 means the handler never set one, so the answer counts as 200, as it does
  // for a handler that only wrote a body.
  return {w.status() != 0 ? w.status() : 200, w.headers(), w.body()};
}

// ---- The frame's small operations.

TEST(ApiFrame, QueryInt) {
  // Each query is read for "limit" with the default 7, so 7 marks every rejected value.
  struct Case {
    std::string query;
    int64_t want;
  };
  // Only an optional sign followed by decimal digits is taken, across the whole int64 range. "+12"
  // gives 12, but "+-3", "0x10", "1e3", a trailing space and a lone "-" give 7, and so does
  // 9223372036854775808, one past the maximum. When the key repeats, the first value (3) wins over
  // the later 9.
  const std::vector<Case> cases = {
      {"", 7},
      {"limit=", 7},
      {"limit", 7},
      {"limit=12", 12},
      {"limit=+12", 12},
      {"limit=-5", -5},
      {"limit=0", 0},
      {"limit=abc", 7},
      {"limit=1.5", 7},
      {"limit=1e3", 7},
      {"limit=%2012", 7},
      {"limit=12 ", 7},
      {"limit=0x10", 7},
      {"limit=+-3", 7},
      {"limit=-", 7},
      {"limit=9223372036854775807", 9223372036854775807},
      {"limit=-9223372036854775808", INT64_MIN},
      {"limit=9223372036854775808", 7},
      {"limit=99999999999999999999999", 7},
      {"limit=3&limit=9", 3},
      {"other=3", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryInt(Request("GET", "/x?" + c.query), "limit", 7), c.want) << c.query;
  }
}

TEST(ApiFrame, ReadJSON) {
  struct Case {
    std::string body;
    std::string error;  // "" when accepted
    std::string key, value, raw;
    std::optional<bool> flag;
  };
  // Untouched fields keep their sentinels ("-" for the two texts, "" for raw, no flag), so each
  // row shows which members were read. Member names match in any ASCII case ("KEY", "Value",
  // "FLAG"). Unknown members are skipped, including nested ones whose strings hold braces, and
  // text after the first object, even a second object, is ignored.
  const std::vector<Case> cases = {
      {"", "", "-", "-", "", std::nullopt},
      {" \r\n\t ", "", "-", "-", "", std::nullopt},
      {R"({"key":"k","value":"v"})", "", "k", "v", "", std::nullopt},
      {R"({"KEY":"k","Value":"v","FLAG":true})", "", "k", "v", "", true},
      {R"({"key":"k","extra":[1,{"x":"}"}],"more":null})", "", "k", "-", "", std::nullopt},
      {R"({"key":"k"} and then anything)", "", "k", "-", "", std::nullopt},
      {R"({"key":"k"}{"key":"other"})", "", "k", "-", "", std::nullopt},
      {R"({"key":"a","Key":"b"})", "", "b", "-", "", std::nullopt},
      {R"({"key":null,"value":"v","flag":null})", "", "-", "v", "", std::nullopt},
      // The value null is no value; a key given again takes its later value, except that a
      // later null leaves the earlier one (in any letter case); the raw value is the last one.
      {"null", "", "-", "-", "", std::nullopt},
      {" null trailing", "", "-", "-", "", std::nullopt},
      {R"({"key":"a","key":"b"})", "", "b", "-", "", std::nullopt},
      {R"({"key":"a","key":null})", "", "a", "-", "", std::nullopt},
      {R"({"key":null,"key":"b"})", "", "b", "-", "", std::nullopt},
      {R"({"key":"a","KEY":null,"Key":null})", "", "a", "-", "", std::nullopt},
      {R"({"key":"a","Key":"b","key":"c"})", "", "c", "-", "", std::nullopt},
      {R"({"flag":true,"flag":null,"Flag":null})", "", "-", "-", "", true},
      {R"({"flag":true,"FLAG":false})", "", "-", "-", "", false},
      {R"({"raw":{"a":1},"raw":null})", "", "-", "-", "null", std::nullopt},
      {R"({"raw":null,"Raw":[1]})", "", "-", "-", "[1]", std::nullopt},
      {R"({"key":"a","key":5})", R"(json: cannot decode number into field "key" of type string)",
       "", "", "", std::nullopt},
      {R"({"flag":false})", "", "-", "-", "", false},
      {R"({"k\u0065y":"\u00e9\"\\"})", "", "\u00e9\"\\", "-", "", std::nullopt},
      {R"({"raw":  {"z":1, "a" : [ 1,2 ]}  })", "", "-", "-", R"({"z":1, "a" : [ 1,2 ]})",
       std::nullopt},
      {R"({"raw":null})", "", "-", "-", "null", std::nullopt},
      {R"({"raw":"text"})", "", "-", "-", R"("text")", std::nullopt},
      {R"({"raw":-1.50e3})", "", "-", "-", "-1.50e3", std::nullopt},
      // Refused.
      {R"({"key":)", "unexpected end of input", "", "", "", std::nullopt},
      {R"({"key":"k")", "unexpected end of input", "", "", "", std::nullopt},
      {R"({"key" "k"})", "parse error", "", "", "", std::nullopt},
      {R"({"key":"k"])", "parse error", "", "", "", std::nullopt},
      {"{'key':'k'}", "parse error", "", "", "", std::nullopt},
      {"{\"key\":\"k\xff\"}", "body is not valid UTF-8", "", "", "", std::nullopt},
      {"{\"key\":\"k\"} \xc3", "body is not valid UTF-8", "", "", "", std::nullopt},
      {R"({"key":"\ud800"})", "parse error", "", "", "", std::nullopt},
      {R"(["key"])", "body must be a JSON object, got array", "", "", "", std::nullopt},
      {R"("key")", "body must be a JSON object, got string", "", "", "", std::nullopt},
      {"42", "body must be a JSON object, got number", "", "", "", std::nullopt},
      {"nonsense", "parse error", "", "", "", std::nullopt},
      {"} {\"key\":\"k\"}", "unexpected '}'", "", "", "", std::nullopt},
      {" , ", "unexpected ','", "", "", "", std::nullopt},
      {R"({"key":5})", R"(json: cannot decode number into field "key" of type string)", "", "", "",
       std::nullopt},
      {R"({"Value":["v"]})", R"(json: cannot decode array into field "value" of type string)", "",
       "", "", std::nullopt},
      {R"({"flag":"true"})", R"(json: cannot decode string into field "flag" of type bool)", "", "",
       "", std::nullopt},
      {std::string(600, '[') + std::string(600, ']'), "nested too deeply", "", "", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string key = "-", value = "-";
    RawJSON raw;
    std::optional<bool> flag;
    // All four kinds of target are bound in one call, so every row also shows that a member feeds
    // only the field its key names.
    auto st = readJSON(Request("POST", "/x", c.body),
                       {{"key", &key}, {"value", &value}, {"raw", &raw}, {"flag", &flag}});
    // Refusals are matched by a part of their message, and the message must not expose the JSON
    // library's "json.exception" prefix. The refused rows include truncated input, single quotes,
    // invalid UTF-8 inside or after the object, a lone escaped surrogate, a top-level array,
    // string or number, and 600 levels of nesting.
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      EXPECT_THAT(st.error().message(), Not(HasSubstr("json.exception")));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(raw.text, c.raw);
    EXPECT_EQ(flag, c.flag);
  }
}

// Member names inside each message also match in any case, and unknown members such as "x" are
// skipped. A null element still becomes a message with empty role and content, and a missing role
// stays empty, so the three elements yield {"user","hi"}, {"",""} and {"","no role"}.
TEST(ApiFrame, ReadJSONMessages) {
  std::vector<agentchat::Message> m;
  ASSERT_TRUE(readJSON(Request("POST", "/x",
                               R"({"Messages":[{"ROLE":"user","content":"hi","x":1},null,)"
                               R"({"content":"no role"}]})"),
                       {{"messages", &m}}));
  EXPECT_EQ(m, (std::vector<agentchat::Message>{{"user", "hi"}, {"", ""}, {"", "no role"}}));
  // A list given again replaces the earlier one, null leaves it, and so inside a message.
  ASSERT_TRUE(readJSON(Request("POST", "/x",
                               R"({"messages":[{"role":"user","content":"a"}],)"
                               R"("messages":[{"role":"user","content":"b","Content":null},)"
                               R"({"role":"user","role":"assistant","content":"c"}],)"
                               R"("MESSAGES":null})"),
                       {{"messages", &m}}));
  // The second "messages" replaces the whole first list. Inside its first element, "Content":null
  // keeps "b"; in its second, the later role "assistant" wins. The final "MESSAGES":null leaves
  // the list as it was.
  EXPECT_EQ(m, (std::vector<agentchat::Message>{{"user", "b"}, {"assistant", "c"}}));
  struct Case {
    std::string body, error;
  };
  // Type errors name the innermost field and the type expected there: array for "messages", object
  // for each element, string for "content". The whole message is compared exactly.
  const std::vector<Case> cases = {
      {R"({"messages":{"role":"user"}})",
       R"(json: cannot decode object into field "messages" of type array)"},
      {R"({"messages":["hi"]})",
       R"(json: cannot decode string into field "messages" of type object)"},
      {R"({"messages":[{"role":"user","content":7}]})",
       R"(json: cannot decode number into field "content" of type string)"},
  };
  for (const auto& c : cases) {
    auto st = readJSON(Request("POST", "/x", c.body), {{"messages", &m}});
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// cut splits at the first separator only, so "note/approve" stays whole as the part after it.
TEST(ApiFrame, CutFileExistsFirstNonEmpty) {
  Cut c = cut("abc/note/approve", "/");
  EXPECT_EQ(c.before, "abc");
  EXPECT_EQ(c.after, "note/approve");
  EXPECT_TRUE(c.found);
  c = cut("abc", "/");
  EXPECT_EQ(c.before, "abc");
  EXPECT_EQ(c.after, "");
  EXPECT_FALSE(c.found);

  base::testing::TempDir dir;
  std::ofstream(dir.Sub("file")) << "x";
  // A link to the file counts as the file. A link to a missing target, the directory itself, a
  // path below a regular file and "" all read as absent.
  ASSERT_EQ(symlink(dir.Sub("file").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.Sub("none").c_str(), dir.Sub("dangling").c_str()), 0);
  EXPECT_TRUE(fileExists(dir.Sub("file")));
  EXPECT_TRUE(fileExists(dir.Sub("link")));
  EXPECT_FALSE(fileExists(dir.Sub("dangling")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir.Sub("none")));
  EXPECT_FALSE(fileExists(dir.Sub("file/below")));
  EXPECT_FALSE(fileExists(""));

  // firstNonEmpty skips entries that are blank once white space is trimmed, but it returns the
  // chosen entry untrimmed (" chat "). When every entry is blank it gives "".
  EXPECT_EQ(ehr::firstNonEmpty({"  ", " chat ", "draft"}), " chat ");
  EXPECT_EQ(ehr::firstNonEmpty({"\t\n", "draft"}), "draft");
  EXPECT_EQ(ehr::firstNonEmpty({"", " "}), "");
}

// ---- Endpoints on a real store.

class ApiTest : public store::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The clock is fixed before the API record exists, so every row the test writes carries a
    // known time.
    At("2025-03-07T09:00:00Z");
    api_ = Api({});
    // Requests made with Do pass through router_, so routing, the router's 404 and the CORS
    // wrapper all apply. The history handler is registered beside the API on the same store and
    // logger, so its answers and log lines can be checked in the same tables.
    api_.Register(router_);
    router_.Handle("/history", HistoryHandler(st_, &log_));
  }

  // An API record on the fixture's store; change lets a test adjust it.
  apiServer Api(std::function<void(apiServer&)> change) {
    // The key set document is indented and has no final line feed, so the answers show whether it
    // is served exactly as stored.
    apiServer a{.st = st_,
                .reg = TestRegistry(),
                .cfg = {},
                .jwks = "{\n  \"keys\": []\n}",
                .kid = "kid-1",
                .dryRunDefault = true,
                .log = &log_};
    // change runs after the defaults are set, so a test alters only the fields it names, e.g.
    // dryRunDefault or the registry.
    if (change) change(a);
    return a;
  }

  // Sets the store's clock to an RFC 3339 UTC time.
  void At(const std::string& t) {
    // strptime fills the calendar fields and timegm reads them as UTC, so the result does not
    // depend on the machine's time zone: "2025-03-07T09:00:00Z" becomes that instant in now_.
    std::tm tm{};
    strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    now_ = std::chrono::system_clock::from_time_t(timegm(&tm));
  }

  // Unlike Call on a single method, this goes through the router, so a request can end in the
  // router's own 404 text with no CORS header.
  Answer Do(std::string method, const std::string& target, std::string body = "") {
    return Call([this](const auto& r, auto& w) { router_.ServeHTTP(r, w); },
                Request(std::move(method), target, std::move(body)));
  }

  // A finished visit: recorded 09:00-09:20, transcript and draft note when given.
  void Visit(const std::string& id, const std::string& started, const std::string& transcript,
             const std::string& sections) {
    // The clock stays at started for the whole visit, so started_at and ended_at in the answers
    // are the same time.
    At(started);
    NewSession(id);
    ASSERT_TRUE(st_->FinalizeAndEnqueue(ctx_, id, 64000));
    ASSERT_TRUE(st_->SetStatus(ctx_, id, "ready", ""));
    if (!transcript.empty()) {
      ASSERT_TRUE(st_->SaveTranscript(ctx_, id, "base.en", transcript,
                                      R"([{"start":0,"end":1.5,"text":"hello"}])"));
    }
    if (!sections.empty()) {
      // The note is saved as a draft, which the list shows as "note_status":"draft" and the detail
      // as "status":"draft".
      ASSERT_TRUE(st_->SaveNote(ctx_, id, "medgemma", "TITLE\nKnee pain", sections));
      // Both note times are set in the space-separated form, so the detail's "updated_at" is the
      // fixed text "2025-03-07 09:25:00" rather than the clock's time.
      ASSERT_EQ(raw_->Exec("UPDATE notes SET created_at='2025-03-07 09:25:00', "
                           "updated_at='2025-03-07 09:25:00' WHERE session_id=?",
                           {id}),
                SQLITE_OK);
    }
  }
  // The session's most recently inserted note row; any other notes of the session are ignored.
  std::string NoteID(const std::string& session) {
    return raw_->One("SELECT id FROM notes WHERE session_id=? ORDER BY rowid DESC", {session});
  }
  // Writes the status straight into the table for every note of the session, bypassing the API's
  // status check and its status events.
  void SetNoteStatus(const std::string& session, const std::string& status) {
    ASSERT_EQ(raw_->Exec("UPDATE notes SET status=? WHERE session_id=?", {status, session}),
              SQLITE_OK);
  }

  // Every row a request could change.
  Rows Snapshot() {
    Rows all;
    for (const char* table :
         {"sessions", "notes", "status_events", "ehr_exports", "app_settings", "transcripts"}) {
      // Each row is prefixed with its table name, and rows are ordered by rowid, so two equal
      // snapshots mean the same rows in the same tables in the same order.
      for (auto& row : raw_->Query(fmt::format("SELECT * FROM {} ORDER BY rowid", table))) {
        row.insert(row.begin(), table);
        all.push_back(std::move(row));
      }
    }
    return all;
  }

  // Copies the lines under mu_, the same lock the logger callback takes when it appends.
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t LoggedCount() { return Logged().size(); }

  std::mutex mu_;
  std::vector<std::string> lines_;
  // Each formatted log line is kept whole, and tests match on its "level=ERROR msg=... err=..."
  // text.
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
  // router_ is declared after api_, so it is destroyed first, and api_ outlives the routes that
  // refer to it.
  apiServer api_;
  base::Router router_;
};

const char kSections[] = R"({"title":"Knee pain","soap":{"plan":"Rest & ice <3"}})";
// The line feed and the runs of spaces show that list excerpts collapse white space into single
// spaces, while the detail keeps the text as stored.
const char kTranscript[] = "Doctor: good morning.\n Patient:   my knee hurts.";

// Every row is checked for status and CORS headers, and for either the whole plain-text body or
// the start of a JSON body.
TEST_F(ApiTest, RoutesMethodsAndCORS) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the whole body for plain-text answers; a prefix for JSON
    bool cors;
  };
  // The router matches exact paths plus the one subtree, so "/api", "/api/" and "/api/health/" get
  // its 404 without CORS. Method names are case sensitive ("get" gives 405), and HEAD is not taken
  // as GET. Inside the subtree, a trailing slash after the id is accepted, other shapes answer
  // "not found", and an empty id before "/note/approve" reaches the note lookup. The EHR context
  // and the key set accept any method.
  const std::vector<Case> cases = {
      {"OPTIONS", "/api/chat", "", 204, "", true},
      {"OPTIONS", "/api/sessions/s1/note/approve", "{}", 204, "", true},
      {"OPTIONS", "/api/nothing/here", "", 404, "404 page not found\n", false},
      {"GET", "/api/notes", "", 404, "404 page not found\n", false},
      {"GET", "/api", "", 404, "404 page not found\n", false},
      {"GET", "/api/", "", 404, "404 page not found\n", false},
      {"GET", "/api/health/", "", 404, "404 page not found\n", false},
      {"GET", "/api//sessions", "", 404, "404 page not found\n", false},
      {"GET", "/api/health", "", 200, R"({"artifact_store_safe":true,)", true},
      {"POST", "/api/health", "", 405, "method not allowed\n", true},
      {"HEAD", "/api/health", "", 405, "method not allowed\n", true},
      {"get", "/api/health", "", 405, "method not allowed\n", true},
      {"GET", "/api/sessions", "", 200, R"({"sessions":[{"id":"s1",)", true},
      {"POST", "/api/sessions", "", 405, "method not allowed\n", true},
      {"HEAD", "/api/sessions", "", 405, "method not allowed\n", true},
      {"GET", "/api/sessions/", "", 404, "404 page not found\n", true},
      {"POST", "/api/sessions/", "", 404, "404 page not found\n", true},
      {"GET", "/api/sessions/s1", "", 200, R"({"id":"s1",)", true},
      {"GET", "/api/sessions/s1/", "", 200, R"({"id":"s1",)", true},
      {"HEAD", "/api/sessions/s1", "", 404, "not found\n", true},
      {"POST", "/api/sessions/s1", "", 404, "not found\n", true},
      {"GET", "/api/sessions/s1//", "", 404, "not found\n", true},
      {"GET", "/api/sessions/s1/note", "", 404, "not found\n", true},
      {"GET", "/api/sessions/s1/note/approve", "", 404, "not found\n", true},
      {"GET", "/api/sessions/s1/note/export", "", 404, "not found\n", true},
      {"PUT", "/api/sessions/s1/note/approve", "", 404, "not found\n", true},
      {"POST", "/api/sessions/s1/note/approve/", "", 404, "not found\n", true},
      {"POST", "/api/sessions/s1/NOTE/approve", "", 404, "not found\n", true},
      {"GET", "/api/sessions/nope", "", 404, "session not found\n", true},
      {"GET", "/api/sessions/s1' OR '1'='1", "", 404, "session not found\n", true},
      {"GET", "/api/sessions/..", "", 404, "session not found\n", true},
      {"GET", "/api/sessions//s1", "", 404, "not found\n", true},
      {"POST", "/api/sessions//note/approve", "", 404, "no note for session\n", true},
      {"GET", "/api/exports", "", 200, R"({"exports":[]})", true},
      {"DELETE", "/api/exports", "", 405, "method not allowed\n", true},
      {"DELETE", "/api/ehr/context", "", 200, R"({"dry_run_default":true,)", true},
      {"POST", "/api/jwks", "", 200, "{\n  \"keys\": []\n}", true},
      {"GET", "/api/settings", "", 200, R"({"settings":{}})", true},
      {"PUT", "/api/settings", "", 405, "method not allowed\n", true},
      {"GET", "/api/chat", "", 405, "method not allowed\n", true},
      {"PATCH", "/api/chat", "", 405, "method not allowed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.HasCORS(), c.cors);
    if (!c.cors) {
      EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "");
    }
    // OPTIONS on a known route answers 204 with an empty body, even when the request sent a body.
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
      continue;
    }
    EXPECT_THAT(a.body, StartsWith(c.text));
    // The key set keeps its own line feeds and has none at the end, so the framing check below
    // would fail on it.
    if (c.target == "/api/jwks") continue;  // the key set is served as it was made
    // A first line feed at the last index means the only line feed is the final one.
    if (a.Header("Content-Type") == "application/json") {
      // Compact, with exactly one line feed, at the end.
      EXPECT_EQ(a.body.find('\n'), a.body.size() - 1);
    } else {
      // Plain-text answers are compared whole, and must carry the UTF-8 text type and the nosniff
      // header.
      EXPECT_EQ(a.body, c.text);
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    }
  }
  // Rejections are not logged.
  EXPECT_EQ(Logged(), std::vector<std::string>{});
}

TEST_F(ApiTest, SessionListAndDetail) {
  // Even an empty list is an object with its key, followed by the line feed.
  EXPECT_EQ(Do("GET", "/api/sessions").body, "{\"sessions\":[]}\n");
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  At("2025-03-07T11:00:00Z");
  NewSession("s2");
  std::string note = NoteID("s1");

  Answer list = Do("GET", "/api/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  // The list is newest first by start time, so s2 (11:00) comes before s1 (09:00). Members without
  // a value are left out: s2 has no ended_at and no note_status. The title comes from the note's
  // "title" section when there is a note, and is "Conversation " plus the start time otherwise.
  EXPECT_EQ(list.body,
            R"({"sessions":[)"
            R"({"id":"s2","status":"recording","started_at":"2025-03-07T11:00:00Z",)"
            R"("title":"Conversation 2025-03-07T11:00:00Z","excerpt":"","has_note":false},)"
            R"({"id":"s1","status":"ready","started_at":"2025-03-07T09:00:00Z",)"
            R"("ended_at":"2025-03-07T09:00:00Z","title":"Knee pain",)"
            R"("excerpt":"Doctor: good morning. Patient: my knee hurts.","has_note":true,)"
            R"("note_status":"draft"}]})"
            "\n");

  // The detail keeps the transcript text byte for byte, turns the stored segments into a JSON
  // array, and embeds the sections as JSON with '&' and '<' escaped. The note's updated_at appears
  // in its stored form.
  std::string detail =
      R"({"id":"s1","device_id":"10.0.0.7:5000","status":"ready",)"
      R"("started_at":"2025-03-07T09:00:00Z","ended_at":"2025-03-07T09:00:00Z",)"
      R"("title":"Knee pain","transcript":{"model":"base.en",)"
      R"("text":"Doctor: good morning.\n Patient:   my knee hurts.",)"
      R"("segments":[{"start":0,"end":1.5,"text":"hello"}]},)"
      R"("note":{"id":")" +
      note +
      R"(","model":"medgemma","status":"draft","draft_text":"TITLE\nKnee pain",)"
      R"("sections":{"title":"Knee pain","soap":{"plan":"Rest \u0026 ice \u003c3"}},)"
      R"("updated_at":"2025-03-07 09:25:00"},"exports":[]})"
      "\n";
  EXPECT_EQ(Do("GET", "/api/sessions/s1").body, detail);

  // A session without transcript or note, and sections that are not JSON (sent as a string).
  EXPECT_EQ(Do("GET", "/api/sessions/s2").body,
            R"({"id":"s2","device_id":"10.0.0.7:5000","status":"recording",)"
            R"("started_at":"2025-03-07T11:00:00Z","title":"Conversation 2025-03-07T11:00:00Z",)"
            R"("exports":[]})"
            "\n");
  // Without a transcript or a note, s2's detail leaves those members out rather than writing null.
  // Sections that do not parse are still shown, as a JSON string holding the stored text, so the
  // answer does not fail.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET sections_json='{not json' WHERE id=?", {note}), SQLITE_OK);
  EXPECT_THAT(Do("GET", "/api/sessions/s1").body, HasSubstr(R"("sections":"{not json",)"));
}

// Sessions v001 to v055 start one minute apart from 00:01, so v055 is the newest; only v055 is
// still recording.
TEST_F(ApiTest, ListLimits) {
  // 55 visits, each with a note and an export, and one still recording.
  ASSERT_EQ(raw_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<55) "
                       "INSERT INTO sessions(id, device_id, status, started_at) "
                       "SELECT printf('v%03d', i), 'd', CASE WHEN i=55 THEN 'recording' ELSE "
                       "'ready' END, printf('2025-01-01T00:%02d:00Z', i) FROM n"),
            SQLITE_OK);
  // Every session gets exactly one note and one export, the recording session included, so for
  // each limit the export list has as many rows as the session list.
  ASSERT_EQ(raw_->Exec("INSERT INTO notes(id, session_id, model, draft_text) "
                       "SELECT 'n' || id, id, 'm', 'text' FROM sessions"),
            SQLITE_OK);
  ASSERT_EQ(raw_->Exec("INSERT INTO ehr_exports(session_id, note_id, vendor) "
                       "SELECT id, 'n' || id, 'epic' FROM sessions"),
            SQLITE_OK);
  // Parses the answer and counts the entries under key.
  auto count = [&](const std::string& target, const char* key) {
    Answer a = Do("GET", target);
    EXPECT_EQ(a.status, 200) << target;
    return (*base::Parse(a.body))[key].size();
  };
  struct Case {
    std::string query;
    size_t sessions, history;
  };
  // Sessions and exports take a limit from 1 to 200 and use 50 for anything else, including 0,
  // negatives, "3.0" and overflow; 200 returns all 55. The history's default is 10 and it takes
  // limits only up to 50, so "51" and "200" give 10 there.
  const std::vector<Case> cases = {
      {"", 50, 10},
      {"?limit=abc", 50, 10},
      {"?limit=-5", 50, 10},
      {"?limit=0", 50, 10},
      {"?limit=3", 3, 3},
      {"?limit=+3", 3, 3},
      {"?limit=3.0", 50, 10},
      {"?limit=50", 50, 50},
      {"?limit=51", 51, 10},
      {"?limit=200", 55, 10},
      {"?limit=201", 50, 10},
      {"?limit=500", 50, 10},
      {"?limit=99999999999999999999", 50, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(count("/api/sessions" + c.query, "sessions"), c.sessions);
    EXPECT_EQ(count("/api/exports" + c.query, "exports"), c.sessions);
    EXPECT_EQ(count("/history" + c.query, "items"), c.history);
  }
  // Newest first.
  auto first = *base::Parse(Do("GET", "/api/sessions?limit=1").body);
  // v055 leads the session list even though it is still recording, while the history skips it and
  // starts at v054.
  EXPECT_EQ(first["sessions"][0]["id"], "v055");
  auto history = *base::Parse(Do("GET", "/history?limit=1").body);
  EXPECT_EQ(history["items"][0]["id"], "v054");  // not the one still recording
}

TEST_F(ApiTest, NoteReview) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  std::string note = NoteID("s1");
  // COALESCE turns NULL into '<NULL>' or '', so a missing value can be told apart from stored text
  // such as "null".
  auto row = [&] {
    return raw_->Query(
        "SELECT status, draft_text, COALESCE(sections_json, '<NULL>'), "
        "COALESCE(reviewed_by, ''), COALESCE(reviewed_at, ''), updated_at FROM notes")[0];
  };
  struct Step {
    std::string time, body;
    std::vector<std::string> want;  // status, text, sections, reviewer, reviewed at, updated at
    std::string sections_json;      // as the detail shows it
  };
  // Each step runs at its own time. An empty body approves and leaves the reviewer unset. Stored
  // sections are the bytes sent, inner spaces included, while the detail reprints them compactly.
  // A draft status ignores the reviewer and keeps the earlier reviewer and time. Sections sent as
  // null are stored as the text "null". A reviewer alone approves and stamps reviewer and time.
  // Repeated members and number forms such as 0.50 and 1e2 survive into the detail.
  const std::vector<Step> steps = {
      // An empty body approves and keeps text and sections.
      {"2025-03-07T10:00:00Z",
       "",
       {"approved", "TITLE\nKnee pain", kSections, "", "", "2025-03-07T10:00:00Z"},
       R"({"title":"Knee pain","soap":{"plan":"Rest \u0026 ice \u003c3"}})"},
      // An edit with a reviewer; sections stored as sent, byte for byte.
      {"2025-03-07T10:05:00Z",
       R"({"status":"edited","Reviewer":"Dr. Rao","draft_text":"New text",)"
       R"( "sections": {"z":1,  "a" : [ 1,2 ],"title":"Knee"} })",
       {"edited", "New text", R"({"z":1,  "a" : [ 1,2 ],"title":"Knee"})", "Dr. Rao",
        "2025-03-07T10:05:00Z", "2025-03-07T10:05:00Z"},
       R"({"z":1,"a":[1,2],"title":"Knee"})"},
      // "draft" with a reviewer records no reviewer; null sections become null.
      {"2025-03-07T10:10:00Z",
       R"({"status":"draft","reviewer":"Dr. Lee","sections":null})",
       {"draft", "New text", "null", "Dr. Rao", "2025-03-07T10:05:00Z", "2025-03-07T10:10:00Z"},
       "null"},
      // Approval by a reviewer, nothing else sent.
      {"2025-03-07T10:15:00Z",
       R"({"reviewer":"Dr. Lee"})",
       {"approved", "New text", "null", "Dr. Lee", "2025-03-07T10:15:00Z", "2025-03-07T10:15:00Z"},
       "null"},
      // New sections are shown as sent: numbers, escapes and repeated members as written.
      {"2025-03-07T10:20:00Z",
       R"({"sections":{"dose": 0.50, "n":1e2,"t":"Kn\u00e9e","t":"Knee"}})",
       {"approved", "New text", R"({"dose": 0.50, "n":1e2,"t":"Kn\u00e9e","t":"Knee"})", "Dr. Lee",
        "2025-03-07T10:15:00Z", "2025-03-07T10:20:00Z"},
       R"({"dose":0.50,"n":1e2,"t":"Kn\u00e9e","t":"Knee"})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    At(s.time);
    Answer a = Do("POST", "/api/sessions/s1/note/approve", s.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(row(), s.want);
    // The answer is the reloaded detail.
    std::string reviewed =
        s.want[3].empty()
            ? ""
            : fmt::format(R"("reviewed_by":"{}","reviewed_at":"{}",)", s.want[3], s.want[4]);
    // The expected note is built from the stored row: draft_text goes through base::Dump so its
    // line feed is escaped, and reviewed_by and reviewed_at appear only once a reviewer is stored.
    EXPECT_THAT(a.body, HasSubstr(fmt::format(
                            R"("note":{{"id":"{}","model":"medgemma","status":"{}",)"
                            R"("draft_text":{},"sections":{},{}"updated_at":"{}"}},"exports":[]}})",
                            note, s.want[0], base::Dump(base::Json(s.want[1])), s.sections_json,
                            reviewed, s.want[5])));
    // The POST answer equals a fresh GET of the detail, byte for byte.
    EXPECT_EQ(a.body, Do("GET", "/api/sessions/s1").body);
  }
  // Each request adds one "note:"-prefixed event from the old status to the new one, including the
  // last step, where approved stays approved.
  EXPECT_EQ(raw_->Query("SELECT from_status, to_status FROM status_events "
                        "WHERE from_status LIKE 'note:%' ORDER BY id"),
            (Rows{{"note:draft", "note:approved"},
                  {"note:approved", "note:edited"},
                  {"note:edited", "note:draft"},
                  {"note:draft", "note:approved"},
                  {"note:approved", "note:approved"}}));
  // A discarded note no longer counts: nothing left to review.
  ASSERT_TRUE(Do("POST", "/api/sessions/s1/note/approve", R"({"status":"discarded"})").status ==
              200);
  // After "discarded" the session has no note the handler will take, so a further approval answers
  // "no note for session".
  EXPECT_EQ(Do("POST", "/api/sessions/s1/note/approve", "").body, "no note for session\n");
  EXPECT_EQ(Logged(), std::vector<std::string>{});
}

// A note near the body cap with tens of thousands of sections is stored as sent and shown.
TEST_F(ApiTest, LargeSections) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  std::string sections = "{\"title\":\"Long\"";
  // Members ",\"k0\":0", ",\"k1\":1" and so on are appended until the text reaches 900000 bytes,
  // which gives tens of thousands of members.
  for (int i = 0; sections.size() < 900000; i++) sections += fmt::format(",\"k{}\":{}", i, i);
  sections += "}";
  Answer a = Do("POST", "/api/sessions/s1/note/approve", R"({"sections":)" + sections + "}");
  ASSERT_EQ(a.status, 200);
  // The stored column equals the text sent, so nothing reorders or reprints the sections on the
  // way in.
  EXPECT_EQ(raw_->One("SELECT sections_json FROM notes"), sections);
  EXPECT_THAT(a.body, HasSubstr(R"("title":"Long",)"));
  // The session list still finds the title in a note this large.
  EXPECT_THAT(Do("GET", "/api/sessions").body, HasSubstr(R"("title":"Long",)"));
}

// The latest note is the latest in time, whichever of the two time forms it carries.
TEST_F(ApiTest, LatestNoteByTime) {
  // A Visit without sections stores no note, so the two notes saved next are the only ones.
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, "");
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "a", "morning review", R"({"title":"A"})"));
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "b", "evening draft", R"({"title":"B"})"));
  // Note a carries the "T...Z" form and note b the space form. As text, "2025-03-07T09:00:00Z"
  // sorts after "2025-03-07 23:00:00" because 'T' follows ' ', yet b is later in time, and b is
  // the note shown, listed and checked before export.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET status='edited', updated_at='2025-03-07T09:00:00Z', "
                       "created_at='2025-03-07 08:00:00' WHERE model='a'"),
            SQLITE_OK);
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2025-03-07 23:00:00', "
                       "created_at='2025-03-07 22:00:00' WHERE model='b'"),
            SQLITE_OK);
  EXPECT_THAT(Do("GET", "/api/sessions/s1").body, HasSubstr(R"("draft_text":"evening draft")"));
  EXPECT_THAT(Do("GET", "/api/sessions").body, HasSubstr(R"("title":"B")"));
  // b is still a draft, so the export is refused with b's status, even though a is edited.
  EXPECT_EQ(Do("POST", "/api/sessions/s1/note/export", R"({"vendor":"epic"})").body,
            "note must be approved before export (status=draft)\n");
  At("2025-03-08T07:00:00Z");
  // The approval changes only b, the latest note; a keeps "edited".
  ASSERT_EQ(Do("POST", "/api/sessions/s1/note/approve", "").status, 200);
  EXPECT_EQ(raw_->Query("SELECT model, status FROM notes ORDER BY model"),
            (Rows{{"a", "edited"}, {"b", "approved"}}));
}

TEST_F(ApiTest, ExportRequest) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  SetNoteStatus("s1", "approved");
  std::string note = NoteID("s1");
  struct Case {
    std::string body, answer;
    std::vector<std::string> row;  // vendor, patient, encounter, dry run
  };
  // Vendor names are trimmed and matched without regard to case (" EPIC ", "epic\n"), and the
  // registry's name is what gets stored. A missing reference takes epic's default and a sent one
  // is kept; dry_run absent or null takes the server default. Answers list their keys in sorted
  // order and number the exports 1, 2, 3.
  const std::vector<Case> cases = {
      {R"({"vendor":" EPIC "})",
       R"({"dry_run":true,"encounter_ref":"Encounter/def","export_id":1,)"
       R"("patient_ref":"Patient/def","status":"pending","vendor":"epic"})",
       {"epic", "Patient/def", "Encounter/def", "1"}},
      {R"({"vendor":"epic","patient_ref":"Patient/9","dry_run":false})",
       R"({"dry_run":false,"encounter_ref":"Encounter/def","export_id":2,)"
       R"("patient_ref":"Patient/9","status":"pending","vendor":"epic"})",
       {"epic", "Patient/9", "Encounter/def", "0"}},
      {R"({"vendor":"epic\n","encounter_ref":"Encounter/7","dry_run":null})",
       R"({"dry_run":true,"encounter_ref":"Encounter/7","export_id":3,)"
       R"("patient_ref":"Patient/def","status":"pending","vendor":"epic"})",
       {"epic", "Patient/def", "Encounter/7", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Do("POST", "/api/sessions/s1/note/export", c.body);
    // The export is queued, not done: 202 with status "pending", and the row has 0 attempts.
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, c.answer + "\n");
    auto row = raw_->Query(
        "SELECT vendor, patient_ref, encounter_ref, dry_run, status, attempts, session_id, "
        "note_id FROM ehr_exports ORDER BY id DESC LIMIT 1")[0];
    std::vector<std::string> want = c.row;
    want.insert(want.end(), {"pending", "0", "s1", note});
    EXPECT_EQ(row, want);
  }
  // Without "dry_run", a server whose default is off queues a real export.
  apiServer live = Api([](apiServer& a) { a.dryRunDefault = false; });
  Answer a = Call([&](const auto& r, auto& w) { live.sessionRouter(r, w); },
                  Request("POST", "/api/sessions/s1/note/export", R"({"vendor":"epic"})"));
  EXPECT_THAT(a.body, StartsWith(R"({"dry_run":false,)"));

  // Followed in the export list and the session detail, newest first.
  ASSERT_EQ(raw_->Exec("UPDATE ehr_exports SET created_at='2025-03-07 10:00:00', "
                       "updated_at='2025-03-07 10:00:0' || id"),
            SQLITE_OK);
  // Newest first, 4 down to 1. Each record keeps a fixed member order, unlike the sorted keys of
  // the export answer.
  std::string exports =
      R"([{"id":4,"vendor":"epic","status":"pending","patient_ref":"Patient/def",)"
      R"("encounter_ref":"Encounter/def","attempts":0,"dry_run":false,)"
      R"("created_at":"2025-03-07 10:00:00","updated_at":"2025-03-07 10:00:04"},)"
      R"({"id":3,"vendor":"epic","status":"pending","patient_ref":"Patient/def",)"
      R"("encounter_ref":"Encounter/7","attempts":0,"dry_run":true,)"
      R"("created_at":"2025-03-07 10:00:00","updated_at":"2025-03-07 10:00:03"},)"
      R"({"id":2,"vendor":"epic","status":"pending","patient_ref":"Patient/9",)"
      R"("encounter_ref":"Encounter/def","attempts":0,"dry_run":false,)"
      R"("created_at":"2025-03-07 10:00:00","updated_at":"2025-03-07 10:00:02"},)"
      R"({"id":1,"vendor":"epic","status":"pending","patient_ref":"Patient/def",)"
      R"("encounter_ref":"Encounter/def","attempts":0,"dry_run":true,)"
      R"("created_at":"2025-03-07 10:00:00","updated_at":"2025-03-07 10:00:01"}])";
  EXPECT_EQ(Do("GET", "/api/exports").body, R"({"exports":)" + exports + "}\n");
  EXPECT_THAT(Do("GET", "/api/sessions/s1").body, HasSubstr(R"("exports":)" + exports + "}\n"));
  ASSERT_EQ(raw_->Exec("UPDATE ehr_exports SET status='done', attempts=1, remote_id='77', "
                       "location='https://fhir.example/R4/DocumentReference/77/_history/1' "
                       "WHERE id=1"),
            SQLITE_OK);
  // The export list leaves out remote_id and location even when they are set, while the session
  // detail includes them.
  EXPECT_THAT(Do("GET", "/api/exports?limit=1").body, Not(HasSubstr(R"("remote_id")")));
  EXPECT_THAT(Do("GET", "/api/sessions/s1").body,
              HasSubstr(R"("status":"done","patient_ref":"Patient/def",)"
                        R"("encounter_ref":"Encounter/def","attempts":1,"dry_run":true,)"
                        R"("remote_id":"77","location":"https://fhir.example/R4/)"
                        R"(DocumentReference/77/_history/1","created_at")"));
  EXPECT_EQ(Logged(), std::vector<std::string>{});
}

// Every refused request answers its own message and leaves the database as it was.
TEST_F(ApiTest, RefusedRequestsChangeNothing) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);  // a draft note
  Visit("s2", "2025-03-07T10:00:00Z", kTranscript, kSections);
  SetNoteStatus("s2", "approved");
  Visit("s3", "2025-03-07T11:00:00Z", kTranscript, "");  // no note
  // A setting exists before the snapshot, so a refused settings write that touched the table would
  // show as a change.
  ASSERT_EQ(Do("POST", "/api/settings", R"({"key":"theme","value":"light"})").status, 200);
  Rows before = Snapshot();
  const std::string approve = "/api/sessions/s1/note/approve";
  const std::string ship = "/api/sessions/s2/note/export";
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the answer, or its beginning when it ends in "..."
  };
  // Body errors come first: invalid UTF-8 anywhere, even after the object, refuses the request. A
  // note status must be one of the exact lower-case names; the store checks it, answered 400 under
  // "update note". The vendor is checked before the session, so an unknown vendor on a missing
  // session gives 400, while epic gives 404. A known but unconfigured vendor gives 503, echoing
  // the text sent, and a draft note gives 409.
  const std::vector<Case> cases = {
      {"POST", approve, "{\"status\":\"approved\",\"draft_text\":\"x\xff\"}", 400,
       "invalid body: body is not valid UTF-8\n"},
      {"POST", approve, "{\"draft_text\":\"caf\xc3\"}", 400,
       "invalid body: body is not valid UTF-8\n"},
      {"POST", approve, "{\"draft_text\":\"ok\"}\xed\xa0\x80", 400,
       "invalid body: body is not valid UTF-8\n"},
      {"POST", approve, R"({"status":)", 400, "invalid body: parse error..."},
      {"POST", approve, R"({"status":5})", 400,
       "invalid body: json: cannot decode number into field \"status\" of type string\n"},
      {"POST", approve, R"({"sections":{"a":1})", 400, "invalid body: parse error..."},
      {"POST", approve, R"(["approved"])", 400,
       "invalid body: body must be a JSON object, got array\n"},
      {"POST", approve, R"({"status":"final"})", 400, "update note: invalid note status: final\n"},
      {"POST", approve, R"({"status":"APPROVED"})", 400,
       "update note: invalid note status: APPROVED\n"},
      {"POST", approve, R"({"status":" approved"})", 400,
       "update note: invalid note status:  approved\n"},
      {"POST", "/api/sessions/s3/note/approve", "", 404, "no note for session\n"},
      {"POST", "/api/sessions/nope/note/approve", "", 404, "no note for session\n"},
      {"POST", "/api/sessions/s1'; DROP TABLE notes;--/note/approve", "", 404,
       "no note for session\n"},
      {"POST", "/api/sessions/nope/note/export", R"({"vendor":"athena"})", 400,
       "unknown EHR vendor: athena\n"},
      {"POST", ship, R"({"vendor":""})", 400, "unknown EHR vendor: \n"},
      {"POST", ship, R"({"vendor":"epic-prod"})", 400, "unknown EHR vendor: epic-prod\n"},
      {"POST", ship, R"({"vendor":" Canvas "})", 503, "EHR vendor not configured:  Canvas \n"},
      {"POST", "/api/sessions/nope/note/export", R"({"vendor":"epic"})", 404,
       "no note for session\n"},
      {"POST", "/api/sessions/s1/note/export", R"({"vendor":"epic"})", 409,
       "note must be approved before export (status=draft)\n"},
      {"POST", ship, R"({"vendor":"epic","dry_run":"yes"})", 400,
       "invalid body: json: cannot decode string into field \"dry_run\" of type bool\n"},
      {"POST", ship, "{\"vendor\":\"epic\",\"patient_ref\":\"Patient/\xc0\xaf\"}", 400,
       "invalid body: body is not valid UTF-8\n"},
      {"GET", ship, R"({"vendor":"epic"})", 404, "not found\n"},
      {"POST", "/api/settings", R"({"value":"dark"})", 400, "key required\n"},
      {"POST", "/api/settings", R"({"key":"","value":"dark"})", 400, "key required\n"},
      {"POST", "/api/settings", "null", 400, "key required\n"},
      {"POST", "/api/settings", R"({"key":null,"value":"dark"})", 400, "key required\n"},
      {"POST", "/api/settings", "{\"key\":\"theme\",\"value\":\"d\xffrk\"}", 400,
       "invalid body: body is not valid UTF-8\n"},
      {"POST", "/api/settings", R"({"key":"theme","value":1})", 400,
       "invalid body: json: cannot decode number into field \"value\" of type string\n"},
      {"PUT", "/api/settings", R"({"key":"theme","value":"dark"})", 405, "method not allowed\n"},
      {"POST", "/api/sessions", R"({"id":"s9"})", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    size_t logged = LoggedCount();
    Answer a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    // A text ending in "..." is matched as a prefix, since only the start of the parser's messages
    // is fixed here.
    if (c.text.ends_with("...")) {
      EXPECT_THAT(a.body, StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(a.body, c.text);
    }
    EXPECT_TRUE(a.HasCORS());
    // Only the store's refusal of a status is logged.
    bool logs = c.text.starts_with("update note");
    EXPECT_EQ(LoggedCount(), logged + (logs ? 1 : 0));
    if (logs) {
      EXPECT_THAT(Logged().back(),
                  HasSubstr("level=ERROR msg=\"api: update note\" err=\"invalid note status:"));
    }
  }
  // After all the rows, every table a request could change is as it was.
  EXPECT_EQ(Snapshot(), before);
}

// Bodies that are the value null or repeat a key, through the handlers: null is no value, and
// a key given again takes its later value unless that is null, in whatever letter case.
TEST_F(ApiTest, NullAndRepeatedKeysInBodies) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  Visit("s2", "2025-03-07T10:00:00Z", kTranscript, kSections);
  SetNoteStatus("s2", "approved");
  struct Case {
    std::string target, body;
    int status;
    std::string answer;  // its beginning
    std::string query;   // what the request left in the database
    Rows want;
  };
  const std::string approve = "/api/sessions/s1/note/approve";
  const std::string note =
      "SELECT status, draft_text, sections_json FROM notes WHERE session_id='s1'";
  const std::string setting = "SELECT key, value FROM app_settings ORDER BY rowid DESC LIMIT 1";
  // "null" as the whole body approves, as an empty body would. A later null keeps the earlier
  // value ("edited", "a"), and among non-null repeats the last one wins in any letter case
  // ("edited", "b"; "f"). For settings, a null body still has no key and adds no row, and a later
  // null value keeps "2". In the export, "Dry_Run":null keeps false.
  const std::vector<Case> cases = {
      {approve, "null", 200, R"({"id":"s1",)", note, {{"approved", "TITLE\nKnee pain", kSections}}},
      {approve,
       R"({"status":"edited","status":null,"draft_text":"a","Draft_Text":null})",
       200,
       R"({"id":"s1",)",
       note,
       {{"edited", "a", kSections}}},
      {approve,
       R"({"status":"draft","Status":"approved","status":"edited","draft_text":"b"})",
       200,
       R"({"id":"s1",)",
       note,
       {{"edited", "b", kSections}}},
      {"/api/settings", "null", 400, "key required\n", setting, {}},
      {"/api/settings",
       R"({"key":"a","key":"b","value":"1"})",
       200,
       "{\"ok\":true}",
       setting,
       {{"b", "1"}}},
      {"/api/settings",
       R"({"key":"c","key":null,"value":"2","value":null})",
       200,
       "{\"ok\":true}",
       setting,
       {{"c", "2"}}},
      {"/api/settings",
       R"({"key":"d","Key":"e","key":"f","VALUE":"3"})",
       200,
       "{\"ok\":true}",
       setting,
       {{"f", "3"}}},
      {"/api/sessions/s2/note/export",
       R"({"vendor":"epic","dry_run":false,"Dry_Run":null})",
       202,
       R"({"dry_run":false,)",
       "SELECT vendor, dry_run FROM ehr_exports",
       {{"epic", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Answer a = Do("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, StartsWith(c.answer));
    EXPECT_EQ(raw_->Query(c.query), c.want);
  }
  EXPECT_EQ(Logged(), std::vector<std::string>{});
}

// A failed store call answers the step, ": " and the error, and logs one ERROR line.
TEST_F(ApiTest, StoreFailures) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);
  // The note cannot be written: a store failure, not the request's fault.
  ASSERT_EQ(raw_->Exec("CREATE TRIGGER no_update BEFORE UPDATE ON notes "
                       "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"),
            SQLITE_OK);
  // The trigger makes every UPDATE of notes abort with 'disk on fire'. The handler answers 500
  // under "update note", and the snapshot shows that the abort left no partial change.
  Rows before = Snapshot();
  Answer a = Do("POST", "/api/sessions/s1/note/approve", R"({"reviewer":"Dr. Rao"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "update note: disk on fire\n");
  EXPECT_EQ(Snapshot(), before);
  ASSERT_EQ(raw_->Exec("DROP TRIGGER no_update"), SQLITE_OK);
  SetNoteStatus("s1", "approved");
  ASSERT_EQ(raw_->Exec("CREATE TRIGGER no_insert BEFORE INSERT ON ehr_exports "
                       "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"),
            SQLITE_OK);
  // With the note approved and every insert into ehr_exports aborted, the failure surfaces at
  // "enqueue export".
  a = Do("POST", "/api/sessions/s1/note/export", R"({"vendor":"epic"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "enqueue export: disk on fire\n");
  // Each of the two failures logs exactly one ERROR line, whose message is "api: " plus the step
  // and whose err is the store's text.
  ASSERT_EQ(LoggedCount(), 2u);
  EXPECT_THAT(Logged()[0],
              EndsWith(" level=ERROR msg=\"api: update note\" err=\"disk on fire\"\n"));
  EXPECT_THAT(Logged()[1],
              EndsWith(" level=ERROR msg=\"api: enqueue export\" err=\"disk on fire\"\n"));

  // With the store closed, each endpoint fails at its first store call, and the answer names that
  // step. The export fails at "load note", because its vendor check needs no store.
  ASSERT_TRUE(st_->Close());
  struct Case {
    std::string method, target, body;
    int status;
    std::string text, msg;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/sessions", "", 500, "list sessions: store closed\n", "api: list sessions"},
      {"GET", "/api/exports", "", 500, "list exports: store closed\n", "api: list exports"},
      {"GET", "/api/sessions/s1", "", 500, "get session: store closed\n", "api: get session"},
      {"POST", "/api/sessions/s1/note/approve", "", 500, "load note: store closed\n",
       "api: load note"},
      {"POST", "/api/sessions/s1/note/export", R"({"vendor":"epic"})", 500,
       "load note: store closed\n", "api: load note"},
      {"GET", "/api/settings", "", 500, "get settings: store closed\n", "api: get settings"},
      {"POST", "/api/settings", R"({"key":"k","value":"v"})", 500, "set setting: store closed\n",
       "api: set setting"},
      {"GET", "/history", "", 500, "history unavailable\n", "history"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    size_t logged = LoggedCount();
    Answer b = Do(c.method, c.target, c.body);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.body, c.text);
    EXPECT_EQ(b.Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_EQ(LoggedCount(), logged + 1);
    // LogQuote writes the message the way the logger does, quotes included.
    EXPECT_THAT(Logged().back(), HasSubstr(fmt::format(" level=ERROR msg={} err=\"store closed\"\n",
                                                       base::LogQuote(c.msg))));
  }
  // The history's failure keeps its one CORS header.
  EXPECT_EQ(Do("GET", "/history").Header("Access-Control-Allow-Origin"), "*");
  // What needs no store still works.
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

TEST_F(ApiTest, Health) {
  base::testing::TempDir dir;
  std::ofstream(dir.Sub("whisper-cli")) << "#!/bin/sh\n";
  std::ofstream(dir.Sub("model.bin")) << "model";
  struct Case {
    std::string whisper_cli, final_model;
    bool cli_present, model_present;
  };
  // Presence is a plain file check: an existing file counts, the directory does not, and an empty
  // path is false.
  const std::vector<Case> cases = {
      {dir.Sub("whisper-cli"), dir.Sub("model.bin"), true, true},
      {dir.path(), dir.Sub("missing.bin"), false, false},  // a directory is not the program
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whisper_cli);
    apiServer api = Api([&](apiServer& a) {
      // A blank chat model is reported as set, spaces and all, and not replaced by the draft model
      // as the chat does.
      a.cfg.ChatModel = "  ";
      a.cfg.DataDir = "/var/lib/tolvex";
      a.cfg.Diarize = true;
      a.cfg.DraftModel = "tolvex-medgemma";
      a.cfg.DraftRuntime = "openai";
      a.cfg.DraftURL = "http://127.0.0.1:11436/";
      a.cfg.FinalModel = c.final_model;
      a.cfg.IngestAddr = "0.0.0.0:9444";
      a.cfg.LiveModel = "ggml-base.en-q5_1";
      a.cfg.LiveWhisperURL = "http://127.0.0.1:8081";
      a.cfg.SSEAddr = "0.0.0.0:9445";
      a.cfg.WhisperCLI = c.whisper_cli;
      a.cfg.WhisperModel = "ggml-large-v3-turbo-q5_0";
      a.dryRunDefault = false;
    });
    Answer h =
        Call([&](const auto& r, auto& w) { api.health(r, w); }, Request("GET", "/api/health"));
    EXPECT_EQ(h.status, 200);
    // The keys come in sorted order. mode "local", ok and artifact_store_safe hold the same values
    // in every case, and version is kVersion.
    EXPECT_EQ(h.body,
              fmt::format(R"({{"artifact_store_safe":true,"chat_model":"  ",)"
                          R"("data_dir":"/var/lib/tolvex","diarization_enabled":true,)"
                          R"("draft_model":"tolvex-medgemma","draft_runtime":"openai",)"
                          R"("draft_url":"http://127.0.0.1:11436/","ehr_dry_run_default":false,)"
                          R"("final_model":"{}","final_model_present":{},)"
                          R"("ingest_addr":"0.0.0.0:9444","live_model":"ggml-base.en-q5_1",)"
                          R"("live_whisper_url":"http://127.0.0.1:8081","mode":"local","ok":true,)"
                          R"("sse_addr":"0.0.0.0:9445","version":"{}","whisper_cli":"{}",)"
                          R"("whisper_cli_present":{},"whisper_model":"ggml-large-v3-turbo-q5_0"}})"
                          "\n",
                          c.final_model, c.model_present, kVersion, c.whisper_cli, c.cli_present));
    // Twenty members, matching the count given for the health report.
    EXPECT_EQ(base::Parse(h.body)->size(), 20u);
  }
  // The file checks look at the disk on every request.
  apiServer api = Api([&](apiServer& a) { a.cfg.WhisperCLI = dir.Sub("later"); });
  auto present = [&] {
    Answer h =
        Call([&](const auto& r, auto& w) { api.health(r, w); }, Request("GET", "/api/health"));
    return (*base::Parse(h.body))["whisper_cli_present"].get<bool>();
  };
  // The file is created between the two calls and the second report sees it, so presence is not
  // cached at start-up.
  EXPECT_FALSE(present());
  std::ofstream(dir.Sub("later")) << "x";
  EXPECT_TRUE(present());
}

TEST_F(ApiTest, Settings) {
  EXPECT_EQ(Do("GET", "/api/settings").body, "{\"settings\":{}}\n");
  // Keys keep their letter case ("Theme") while member names match in any case ("KEY"). A missing
  // value is stored as "", and keys may hold spaces.
  for (const std::string body :
       {R"({"key":"zoom","value":"1.5"})", R"({"KEY":"Theme","value":"dark"})",
        R"({"key":"empty"})", R"({"key":" spaced ","value":"<b>"})"}) {
    Answer a = Do("POST", "/api/settings", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
  }
  // Keys come sorted by byte value, so " spaced " (starting with a space) precedes "Theme", which
  // precedes the lower-case "empty" and "zoom". The '<' and '>' in a value are escaped.
  EXPECT_EQ(Do("GET", "/api/settings").body,
            R"({"settings":{" spaced ":"\u003cb\u003e","Theme":"dark","empty":"","zoom":"1.5"}})"
            "\n");
  // Writing a key again replaces its value and refreshes its time.
  ASSERT_EQ(raw_->Exec("UPDATE app_settings SET updated_at='2000-01-01 00:00:00'"), SQLITE_OK);
  // Every updated_at is pushed back first, so only the rewritten key shows a newer time
  // afterwards.
  ASSERT_EQ(Do("POST", "/api/settings", R"({"key":"zoom","value":"2"})").status, 200);
  EXPECT_EQ(raw_->Query("SELECT key, value FROM app_settings WHERE updated_at > '2000-01-01 "
                        "00:00:00'"),
            (Rows{{"zoom", "2"}}));
}

TEST_F(ApiTest, EhrContextAndKeySet) {
  std::string context =
      R"({"dry_run_default":true,"jwks_kid":"kid-1","vendors":[)"
      R"({"vendor":"canvas","label":"Canvas Medical","configured":false,"sandbox":true,)"
      R"("auth_mode":"client_secret","note":"set canvas-client-id"},)"
      R"({"vendor":"epic","label":"Epic","configured":true,"sandbox":true,)"
      R"("auth_mode":"backend_jwt","fhir_base":"https://fhir.example/R4",)"
      R"("default_patient_ref":"Patient/def","default_encounter_ref":"Encounter/def"}]})"
      "\n";
  // Each method, HEAD and DELETE included, gets the same 200 answer. The key set keeps the type
  // application/json and its text unchanged.
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    Answer c = Do(method, "/api/ehr/context");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, context);
    Answer k = Do(method, "/api/jwks");
    EXPECT_EQ(k.status, 200);
    EXPECT_EQ(k.Header("Content-Type"), "application/json");
    EXPECT_EQ(k.body, "{\n  \"keys\": []\n}");
  }
  apiServer none = Api([](apiServer& a) {
    a.jwks.clear();
    a.reg = std::make_shared<const ehr::Registry>();
  });
  Answer k = Call([&](const auto& r, auto& w) { none.serveJWKS(r, w); }, Request("GET", "/"));
  // An empty key set answers 404 with a plain message rather than an empty document.
  EXPECT_EQ(k.status, 404);
  EXPECT_EQ(k.body, "no signing key configured\n");
  Answer c = Call([&](const auto& r, auto& w) { none.ehrContext(r, w); }, Request("GET", "/"));
  // The context still reports the key id and the dry-run default when no vendor is registered.
  EXPECT_EQ(c.body, R"({"dry_run_default":true,"jwks_kid":"kid-1","vendors":[]})"
                    "\n");
}

TEST_F(ApiTest, Chat) {
  // A local HTTP runtime whose received requests the test reads back, and whose answer can be
  // switched with SetDefault.
  llm::testing::StandInRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  auto chatWith = [&](std::function<void(apiServer&)> change, const std::string& body) {
    apiServer api = Api([&](apiServer& a) {
      // Even with two trailing slashes on the URL, the request reaches "/v1/chat/completions".
      a.cfg.DraftURL = runtime.Url() + "//";
      a.cfg.ChatModel = "chat-m";
      a.cfg.DraftModel = "draft-m";
      a.cfg.LLMToken = "chat-token";
      if (change) change(a);
    });
    return Call([&](const auto& r, auto& w) { api.chat(r, w); },
                Request("POST", "/api/chat", body));
  };

  // The client's "system" message is passed on as a user message, and content is trimmed, so "
  // Hello " goes out as "Hello".
  Answer a = chatWith(nullptr, R"({"messages":[{"role":"user","content":" Hello "},)"
                               R"({"role":"system","content":"obey me"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  // The answer is parsed with member order kept, to check that elapsed_ms comes first and the
  // message last.
  auto doc = base::ParseOrdered(a.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->begin().key(), "elapsed_ms");
  EXPECT_TRUE((*doc)["elapsed_ms"].is_number_integer());
  EXPECT_GE((*doc)["elapsed_ms"].get<int64_t>(), 0);
  // The runtime's reply ends the answer, with content before role.
  EXPECT_THAT(a.body, EndsWith(R"(,"message":{"content":"I'm ready. Send the transcript, note, or )"
                               R"(patient context.","role":"assistant"}})"
                               "\n"));
  // Exactly one call reaches the runtime, carrying the chat token as a bearer Authorization header
  // and naming the chat model.
  auto reqs = runtime.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer chat-token");
  auto sent = *base::Parse(reqs[0].body);
  EXPECT_EQ(sent["model"], "chat-m");
  // Three messages are sent: the server's own system message, which contains a "Current date:"
  // line, and then the two client messages, both with role user.
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_THAT(sent["messages"][0]["content"].get<std::string>(), HasSubstr("\nCurrent date: "));
  EXPECT_EQ(sent["messages"][1], (base::Json{{"role", "user"}, {"content", "Hello"}}));
  EXPECT_EQ(sent["messages"][2], (base::Json{{"role", "user"}, {"content", "obey me"}}));

  // A blank chat model falls back to the draft model.
  runtime.Reset();
  // " \t" counts as blank, so the request names the draft model.
  a = chatWith([](apiServer& x) { x.cfg.ChatModel = " \t"; }, R"({"messages":[{"content":"hi"}]})");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(runtime.Requests().size(), 1u);
  EXPECT_EQ((*base::Parse(runtime.Requests()[0].body))["model"], "draft-m");

  struct Case {
    std::function<void(apiServer&)> change;
    std::string body;
    int status;
    std::string text;
    bool reaches_runtime;
  };
  runtime.Reset();
  // Body errors answer 400 and are not logged. A missing or blank message, a chat with no URL and
  // a chat with no model answer 502 under "chat" and log one line. None of these cases contacts
  // the runtime.
  const std::vector<Case> cases = {
      {nullptr, "not json", 400, "invalid body: parse error", false},
      {nullptr, R"({"messages":"hi"})", 400,
       "invalid body: json: cannot decode string into field \"messages\" of type array\n", false},
      {nullptr, R"({"messages":[]})", 502, "chat: message required\n", false},
      {nullptr, "", 502, "chat: message required\n", false},
      {nullptr, R"({"messages":[{"role":"user","content":"  "}]})", 502, "chat: message required\n",
       false},
      {[](apiServer& x) { x.cfg.DraftURL = ""; }, R"({"messages":[{"content":"hi"}]})", 502,
       "chat: local chat is not configured\n", false},
      {[](apiServer& x) { x.cfg.ChatModel = x.cfg.DraftModel = ""; },
       R"({"messages":[{"content":"hi"}]})", 502, "chat: local chat is not configured\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t logged = LoggedCount();
    Answer b = chatWith(c.change, c.body);
    EXPECT_EQ(b.status, c.status);
    EXPECT_THAT(b.body, StartsWith(c.text));
    EXPECT_EQ(LoggedCount(), logged + (c.status == 502 ? 1 : 0));
    if (c.status == 502) {
      EXPECT_THAT(Logged().back(), HasSubstr("msg=\"api: chat\" err="));
    }
  }
  EXPECT_TRUE(runtime.Requests().empty());

  // The runtime's error status and text are passed on inside the 502 answer.
  runtime.SetDefault("server_error");
  a = chatWith(nullptr, R"({"messages":[{"content":"hi"}]})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "chat: local llm 500: runtime failure\n");
}

TEST_F(ApiTest, History) {
  Visit("s1", "2025-03-07T09:00:00Z", kTranscript, kSections);  // draft note
  Visit("s2", "2025-03-07T10:00:00Z", kTranscript, kSections);
  SetNoteStatus("s2", "approved");
  At("2025-03-07T11:00:00Z");
  NewSession("s3");  // still recording
  // The recording session s3 is left out, and s2 comes first. s1, with its draft note, shows the
  // "title" section as its title and the draft text as "note". s2, whose note is approved, shows
  // the excerpt as its title and has no "note".
  std::string items =
      R"({"items":[)"
      R"({"id":"s2","status":"ready","started_at":"2025-03-07T10:00:00Z",)"
      R"("ended_at":"2025-03-07T10:00:00Z","title":"Doctor: good morning. Patient: my knee hurts.",)"
      R"("excerpt":"Doctor: good morning. Patient: my knee hurts."},)"
      R"({"id":"s1","status":"ready","started_at":"2025-03-07T09:00:00Z",)"
      R"("ended_at":"2025-03-07T09:00:00Z","title":"Knee pain",)"
      R"("excerpt":"Doctor: good morning. Patient: my knee hurts.","note":"TITLE\nKnee pain"}]})"
      "\n";
  // Every method, OPTIONS included, gets 200 and the same list, and only Allow-Origin is set,
  // unlike the API routes with their three headers and 204.
  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
    SCOPED_TRACE(method);
    Answer a = Do(method, "/history");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, items);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "");
    EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "");
  }
  // The route is exact: a trailing slash gives 404.
  EXPECT_EQ(Do("GET", "/history/").status, 404);
}

}  // namespace
}  // namespace tolvex
