// The read side: views and their JSON, note review, history, titles and excerpts, settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/store.h"
#include "store/testing.h"

namespace tolvex::store {
namespace {

using base::OrderedJson;
using ::testing::ElementsAre;
using testing::kNull;
using testing::Rows;

// Converts a view to OrderedJson through its to_json overload and dumps it, so the expected
// strings below must list keys in the order each to_json inserts them and leave out keys skipped
// for empty values.
template <typename T>
std::string JSON(const T& v) {
  return base::Dump(OrderedJson(v));
}

// truncateText first collapses each run of white space between words into one blank and drops
// leading and trailing space. Then, when a positive limit is exceeded, it keeps limit-1 runes,
// strips a trailing blank and appends "...". For example, "abcdefgh" with limit 5 keeps "abcd" and
// returns "abcd...". With limit 1 no rune is kept, giving "...". A zero or negative limit only
// normalizes the spacing.
TEST(TruncateTextTest, Cases) {
  struct Case {
    std::string in;
    int64_t limit;
    std::string want;
  };
  // In "abc defgh" with limit 5, the four kept runes are "abc " and the trailing blank is removed.
  // The invalid byte in the last case is repaired before counting, so "ab" survives as the first
  // two of five runes.
  const std::vector<Case> cases = {
      {"a  b\n\tc", 10, "a b c"},
      {"abcdefgh", 5, "abcd..."},
      {"abc defgh", 5, "abc..."},  // the blank at the cut goes
      {"  a \u00a0 b\u2003c \r\n", 0, "a b c"},
      {"  a   b  ", -3, "a b"},
      {"abcde", 5, "abcde"},
      {"abcdef", 1, "..."},
      {"h\u00e9ll\u00f6 w\u00f6rld", 6, "h\u00e9ll\u00f6..."},  // code points, not bytes
      {"", 10, ""},
      {"ab\xff" "cd", 3, "ab..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateText(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
}

// historyTitle tries the trimmed "title" of the sections object first, then the transcript cut to
// 64 runes, then "Conversation" followed by the start time. The key is matched without regard to
// ASCII case, and the last non-null match wins. A non-string match yields no title at all, which
// is why {"title":"ok","Title":[1]} falls through to the transcript.
TEST(HistoryTitleTest, Cases) {
  // This title is longer than the 64 runes used for transcript titles, so it shows that a title
  // taken from sections is never truncated.
  std::string long_title(100, 'x');
  struct Case {
    std::string sections, transcript, started, want;
  };
  // In the 70-rune transcript case, the result is 63 runes plus "..." because truncateText keeps
  // limit-1 runes when it cuts.
  const std::vector<Case> cases = {
      {R"({"title":"  Knee pain follow-up \n"})", "t", "s", "Knee pain follow-up"},
      {"{\"title\":\"" + long_title + "\"}", "", "", long_title},  // never cut
      {R"({"TITLE":"Upper"})", "t", "", "Upper"},
      {R"({"Title":"a","title":"b"})", "t", "", "b"},  // the last match wins
      {R"({"title":"   "})", "the transcript", "", "the transcript"},
      {R"({"title":null})", "the transcript", "", "the transcript"},
      {R"({"title":5})", "the transcript", "", "the transcript"},
      {R"({"title":"ok","Title":[1]})", "the transcript", "", "the transcript"},
      {R"(["title"])", "the transcript", "", "the transcript"},
      {"not json", "the transcript", "", "the transcript"},
      {"", std::string(70, 'w'), "", std::string(63, 'w') + "..."},
      {"{}", "  ", "2024-05-06T07:08:09Z", "Conversation 2024-05-06T07:08:09Z"},
      {"", "", "", "Conversation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historyTitle(c.sections, c.transcript, c.started), c.want) << c.sections;
  }
}

class ReadTest : public testing::StoreFixture {
 protected:
  // A session with a fixed start time.
  void Session(const std::string& id, const std::string& started, const std::string& status) {
    // A fatal assertion inside a void helper returns only from the helper, so a failed insert here
    // does not stop the calling test by itself.
    ASSERT_EQ(raw_->Exec("INSERT INTO sessions(id, device_id, status, started_at) VALUES(?,?,?,?)",
                         {id, "dev", status, started}),
              SQLITE_OK);
  }
  // Orders by rowid DESC, so if a session has several notes from the same model, the most recently
  // inserted one is returned.
  std::string NoteOf(const std::string& session, const std::string& model) {
    return raw_->One("SELECT id FROM notes WHERE session_id=? AND model=? ORDER BY rowid DESC",
                     {session, model});
  }
};

// Every list read on an empty database gives an empty JSON array rather than an error, and
// ListExportsForSession on an unknown session does the same.
TEST_F(ReadTest, EmptyDatabase) {
  EXPECT_EQ(JSON(*st_->ListSessions(ctx_, 50)), "[]");
  EXPECT_EQ(JSON(*st_->ListExports(ctx_, 50)), "[]");
  EXPECT_EQ(JSON(*st_->History(ctx_, 10)), "[]");
  EXPECT_TRUE(st_->GetAppSettings(ctx_)->empty());
  EXPECT_EQ(JSON(*st_->ListExportsForSession(ctx_, "x")), "[]");
}

TEST_F(ReadTest, Limits) {
  // Creates sessions s1 to s210 with start times one second apart. The printf splits i into
  // minutes i/60 and seconds i%60, so s210 starts at 00:03:30, the latest fixed time.
  ASSERT_EQ(raw_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<210) "
                       "INSERT INTO sessions(id, device_id, status, started_at) "
                       "SELECT 's' || i, 'd', 'ready', printf('2024-01-01T00:%02d:%02dZ', i/60, i%60) FROM n"),
            SQLITE_OK);
  NewSession("live");
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m", "n", "").has_value());
  std::string note = NoteOf("s1", "m");
  for (int i = 0; i < 210; i++) {
    // Enqueues 210 exports on one note, so ListExports also has more rows than any accepted limit
    // to cap.
    ASSERT_TRUE(st_->EnqueueExport(ctx_, "s1", note, "epic", "", "", true).has_value());
  }
  struct Case {
    int64_t limit;
    size_t sessions, history;
  };
  // ListSessions and ListExports share ListLimit, which maps values outside 1..200 to 50. History
  // maps values outside 1..50 to 10. So 201 gives 50 and 10, while 51 gives 51 for the lists but
  // 10 for history.
  for (const Case& c : std::vector<Case>{{0, 50, 10}, {-1, 50, 10}, {201, 50, 10}, {200, 200, 10},
                                         {51, 51, 10}, {50, 50, 50}, {3, 3, 3}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(st_->ListSessions(ctx_, c.limit)->size(), c.sessions);
    EXPECT_EQ(st_->ListExports(ctx_, c.limit)->size(), c.sessions);
    EXPECT_EQ(st_->History(ctx_, c.limit)->size(), c.history);
  }
  // Newest first: the recording session started now, after every fixed start time.
  auto list = st_->ListSessions(ctx_, 3);
  EXPECT_EQ((*list)[0].ID, "live");
  EXPECT_EQ((*list)[1].ID, "s210");
  auto exports = st_->ListExports(ctx_, 2);
  // ListExports orders by id DESC, so the first export has the larger id.
  EXPECT_GT((*exports)[0].ID, (*exports)[1].ID);
  // ListExportsForSession takes no limit and returns all 210 rows.
  EXPECT_EQ(st_->ListExportsForSession(ctx_, "s1")->size(), 210u);
}

// Session b has no transcript and no note. Its title therefore falls back to "Conversation " plus
// its start time, its excerpt is empty, and has_note is false. PutIfNotEmpty drops note_status and
// ended_at because they are empty.
TEST_F(ReadTest, SessionListAndDetailJSON) {
  Session("a", "2024-03-01T10:00:00Z", "ready");
  ASSERT_EQ(raw_->Exec("UPDATE sessions SET ended_at='2024-03-01T10:20:00Z', error='old <error> & more' WHERE id='a'"),
            SQLITE_OK);
  // The transcript's newline and indentation become a single blank in the list excerpt but are
  // kept as stored in the detail text.
  ASSERT_TRUE(st_->SaveTranscript(ctx_, "a", "base.en", "Doctor: hello\n  Patient: hi", R"([{"t": 1.5}])").has_value());
  ASSERT_TRUE(st_->SaveNote(ctx_, "a", "med", "S: cough", R"({"title": " Cough ", "soap": {"s": "x"}})").has_value());
  std::string note = NoteOf("a", "med");
  // Sets updated_at in database form, with a space instead of "T"; the detail JSON writes it back
  // unchanged.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2024-03-01 10:30:00' WHERE id=?", {note}), SQLITE_OK);
  auto ex = st_->EnqueueExport(ctx_, "a", note, "epic", "Patient/1", "Encounter/2", true);
  ASSERT_TRUE(ex.has_value());
  // Pins the export timestamps to fixed texts so the expected detail JSON does not depend on the
  // clock.
  ASSERT_EQ(raw_->Exec("UPDATE ehr_exports SET created_at='c', updated_at='u'"), SQLITE_OK);

  Session("b", "2024-03-01T09:00:00Z", "recording");

  EXPECT_EQ(JSON(*st_->ListSessions(ctx_, 50)),
            R"([{"id":"a","status":"ready","started_at":"2024-03-01T10:00:00Z",)"
            R"("ended_at":"2024-03-01T10:20:00Z","title":"Cough","excerpt":"Doctor: hello Patient: hi",)"
            R"("has_note":true,"note_status":"draft"},)"
            R"({"id":"b","status":"recording","started_at":"2024-03-01T09:00:00Z",)"
            R"("title":"Conversation 2024-03-01T09:00:00Z","excerpt":"","has_note":false}])");

  auto d = st_->GetSession(ctx_, "a");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The title is trimmed to "Cough", but the sections keep " Cough " because RawValue writes
  // stored JSON as it was stored. Remote_id, location and error are absent because the export has
  // none.
  EXPECT_EQ(JSON(*d),
            R"({"id":"a","device_id":"dev","status":"ready","started_at":"2024-03-01T10:00:00Z",)"
            R"("ended_at":"2024-03-01T10:20:00Z","error":"old \u003cerror\u003e \u0026 more","title":"Cough",)"
            R"("transcript":{"model":"base.en","text":"Doctor: hello\n  Patient: hi","segments":[{"t":1.5}]},)"
            R"("note":{"id":")" + note + R"(","model":"med","status":"draft","draft_text":"S: cough",)"
            R"("sections":{"title":" Cough ","soap":{"s":"x"}},"updated_at":"2024-03-01 10:30:00"},)"
            R"("exports":[{"id":)" + std::to_string(*ex) + R"(,"vendor":"epic","status":"pending",)"
            R"("patient_ref":"Patient/1","encounter_ref":"Encounter/2","attempts":0,"dry_run":true,)"
            R"("created_at":"c","updated_at":"u"}]})");

  auto bare = st_->GetSession(ctx_, "b");
  ASSERT_TRUE(bare.has_value());
  // Without a transcript or note the detail omits both keys, but "exports" is always written, here
  // as an empty array.
  EXPECT_EQ(JSON(*bare),
            R"({"id":"b","device_id":"dev","status":"recording","started_at":"2024-03-01T09:00:00Z",)"
            R"("title":"Conversation 2024-03-01T09:00:00Z","exports":[]})");
}

// Stored JSON is written as it was stored, only without the white space between its tokens:
// numbers, escapes and repeated members keep their written form. A stored text that is not
// valid JSON is sent as a string, so the answer stays valid JSON.
TEST_F(ReadTest, StoredJSONWrittenAsStored) {
  struct Case {
    std::string stored, written;
  };
  // 2E+400 and the 30-digit integer keep their written form, which converting them to a double
  // would not. The 600-deep nesting is expected to be sent as a string like the other non-JSON
  // cases.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {" {\"z\" : [ 1.50, 1e2, -0, 2E+400, 123456789012345678901234567890 ] ,\n"
       " \"a\":\"\\u00e9\\/ <b> \\\" \\\\\",\t\"e\":{ },\"l\":[ ],\"b\":[true,false,null]} ",
       R"({"z":[1.50,1e2,-0,2E+400,123456789012345678901234567890],)"
       R"("a":"\u00e9\/ \u003cb\u003e \" \\","e":{},"l":[],"b":[true,false,null]})"},
      {R"({"d":1,"D":2,"d":3})", R"({"d":1,"D":2,"d":3})"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {"-12.5e-3", "-12.5e-3"},
      // Not JSON: sent as a string.
      {"[1, 2", R"("[1, 2")"},
      {"Sure! Here is the note: {\"title\":", R"("Sure! Here is the note: {\"title\":")"},
      {R"({"a":01})", R"("{\"a\":01}")"},
      {R"({"a":1.})", R"("{\"a\":1.}")"},
      {R"({"a":1} {"b":2})", R"("{\"a\":1} {\"b\":2}")"},
      {R"({"a":"\x"})", R"("{\"a\":\"\\x\"}")"},
      {R"({"a":"\u12"})", R"("{\"a\":\"\\u12\"}")"},
      {"{\"a\":\"tab\there\"}", R"("{\"a\":\"tab\there\"}")"},
      {"{\"a\":\"\xff\"}", "\"{\\\"a\\\":\\\"\xEF\xBF\xBD\\\"}\""},
      {"{'a':1}", R"("{'a':1}")"},
      {"[tru]", R"("[tru]")"},
      {std::string(600, '[') + std::string(600, ']'),
       "\"" + std::string(600, '[') + std::string(600, ']') + "\""},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.stored.substr(0, 80));
    // Gives each case its own session, so GetSession sees only that case's transcript and note.
    std::string id = "s" + std::to_string(i);
    NewSession(id);
    ASSERT_TRUE(st_->SaveTranscript(ctx_, id, "", "t", c.stored).has_value());
    ASSERT_TRUE(st_->SaveNote(ctx_, id, "m", "d", c.stored).has_value());
    auto d = st_->GetSession(ctx_, id);
    ASSERT_TRUE(d.has_value());
    std::string text = JSON(*d);
    // Parses the whole answer back, checking that the output is a single valid JSON value even
    // when the stored text was not.
    EXPECT_TRUE(base::RawJson(text).has_value()) << text;  // one JSON value
    EXPECT_THAT(text,
                ::testing::HasSubstr(R"("transcript":{"text":"t","segments":)" + c.written + "},"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("draft_text":"d","sections":)" + c.written + ","));
  }
  // An empty stored text leaves the key out.
  ASSERT_TRUE(st_->SaveNote(ctx_, "s0", "m", "d", "").has_value());
  EXPECT_THAT(JSON(*st_->GetLatestNote(ctx_, "s0")),
              ::testing::Not(::testing::HasSubstr("sections")));
}

TEST_F(ReadTest, DiscardedNotesDropOut) {
  NewSession("s1");
  ASSERT_TRUE(st_->SaveTranscript(ctx_, "s1", "m", "the transcript", "").has_value());
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m", "d", R"({"title":"Note title"})").has_value());
  std::string note = NoteOf("s1", "m");
  // An empty text and empty sections keep the stored ones through COALESCE(NULLIF(...)), and an
  // empty reviewer records nothing.
  ASSERT_TRUE(st_->UpdateNoteStatus(ctx_, note, "discarded", "", "", "").has_value());

  auto list = st_->ListSessions(ctx_, 10);
  ASSERT_EQ(list->size(), 1u);
  // LatestNote and LatestNotes both skip "discarded" notes. NoteStatus therefore stays empty,
  // which makes HasNote false, and the title falls back to the transcript.
  EXPECT_FALSE((*list)[0].HasNote);
  EXPECT_EQ((*list)[0].Title, "the transcript");
  EXPECT_THAT(JSON((*list)[0]), ::testing::Not(::testing::HasSubstr("note_status")));
  auto d = st_->GetSession(ctx_, "s1");
  EXPECT_FALSE(d->Note.has_value());
  EXPECT_EQ(d->Title, "the transcript");
  EXPECT_EQ(st_->GetLatestNote(ctx_, "s1").error().code(), base::Code::kNotFound);
  // By id, a discarded note is still found.
  EXPECT_EQ(st_->GetNoteByID(ctx_, note)->Status, "discarded");
}

TEST_F(ReadTest, NotFound) {
  NewSession("s1");
  // Every missing row maps to ErrNotFound. Session s1 exists but has no note, so GetLatestNote
  // fails as well.
  std::vector<base::Error> errs = {
      st_->GetSession(ctx_, "nope").error(),
      st_->GetLatestNote(ctx_, "s1").error(),
      st_->GetNoteByID(ctx_, "nope").error(),
      st_->UpdateNoteStatus(ctx_, "nope", "approved", "dr", "", "").error(),
  };
  for (const auto& e : errs) {
    EXPECT_EQ(e.code(), base::Code::kNotFound);
    EXPECT_EQ(e.message(), "not found");
  }
  // The failed review returns before its INSERT into status_events, so it adds nothing to this
  // count.
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM status_events"), "1");
}

// The latest note compares updated_at, then created_at, as times: a draft saved late in the
// day (database form, " ") is later than a review that morning (program form, "T"), though
// it sorts below it as text.
TEST_F(ReadTest, LatestNoteOrder) {
  Session("s1", "2024-01-01T09:00:00Z", "ready");
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "a", "A", R"({"title":"A"})").has_value());
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "b", "B", R"({"title":"B"})").has_value());
  std::string a = NoteOf("s1", "a"), b = NoteOf("s1", "b");
  // The detail, the session list and the history list all agree on the latest note.
  auto expect_latest = [&](const std::string& id, const std::string& title) {
    EXPECT_EQ(st_->GetLatestNote(ctx_, "s1")->ID, id);
    EXPECT_EQ(st_->GetSession(ctx_, "s1")->Title, title);
    EXPECT_EQ((*st_->ListSessions(ctx_, 10))[0].Title, title);
    EXPECT_EQ((*st_->History(ctx_, 10))[0].Title, title);
  };
  // created_at is set to '1', '2' and '3' only to break updated_at ties in a known order.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2024-01-01 10:00:00', created_at='1' WHERE id=?", {a}), SQLITE_OK);
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2024-01-01 10:00:00', created_at='2' WHERE id=?", {b}), SQLITE_OK);
  expect_latest(b, "B");  // tie on updated_at: the newer created_at
  // Note a is at 01:00 in "T" form and note b is at 23:00 in space form. As text, a would sort
  // higher, but compared as julianday times b is 22 hours later.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2024-01-01T01:00:00Z' WHERE id=?", {a}), SQLITE_OK);
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2024-01-01 23:00:00' WHERE id=?", {b}), SQLITE_OK);
  expect_latest(b, "B");
  // Moving a to 23:30 makes it 30 minutes later than b.
  ASSERT_EQ(raw_->Exec("UPDATE notes SET updated_at='2024-01-01T23:30:00Z' WHERE id=?", {a}),
            SQLITE_OK);
  expect_latest(a, "A");
  // A tie across the two forms falls to created_at.
  ASSERT_EQ(
      raw_->Exec("UPDATE notes SET updated_at='2024-01-01 23:30:00', created_at='3' WHERE id=?",
                 {b}),
      SQLITE_OK);
  expect_latest(b, "B");
}

TEST_F(ReadTest, NoteReview) {
  NewSession("s1");
  ASSERT_TRUE(st_->SaveNote(ctx_, "s1", "m", "draft text", R"({"a":1})").has_value());
  std::string id = NoteOf("s1", "m");
  auto note = [&] {
    return raw_->Query("SELECT status, draft_text, sections_json, reviewed_by, reviewed_at, updated_at "
                       "FROM notes WHERE id=?", {id})[0];
  };
  struct Step {
    std::string status, reviewer, text, sections;
    std::vector<std::string> want;  // status, text, sections, reviewed_by, reviewed_at, updated_at
  };
  const std::string t1 = "2031-02-03T04:05:06Z", t2 = "2031-02-03T04:05:16Z",
                    t3 = "2031-02-03T04:05:26Z", t4 = "2031-02-03T04:05:36Z",
                    t5 = "2031-02-03T04:05:46Z";
  // Sets the clock to t1. Each step then advances it by 10 seconds, so the steps run at t1 to t5
  // in order.
  now_ = std::chrono::sys_days{std::chrono::year{2031} / 2 / 3} + std::chrono::hours(4) +
         std::chrono::minutes(5) + std::chrono::seconds(6);
  // A review records reviewed_by and reviewed_at only when the reviewer is non-empty and the
  // status is "approved" or "edited". In that case both reviewed_at and updated_at get the same
  // Now() text, as with t4.
  const std::vector<Step> steps = {
      // Only new sections: the text stays.
      {"edited", "dr a", "", R"({"b":2})", {"edited", "draft text", R"({"b":2})", "dr a", t1, t1}},
      // Approving without a reviewer keeps the earlier reviewer and time.
      {"approved", "", "new text", "", {"approved", "new text", R"({"b":2})", "dr a", t1, t2}},
      // "draft" never records the reviewer.
      {"draft", "dr b", "", "", {"draft", "new text", R"({"b":2})", "dr a", t1, t3}},
      {"approved", "dr c", "", "", {"approved", "new text", R"({"b":2})", "dr c", t4, t4}},
      // Repeating the status still counts as a review.
      {"approved", "", "", "", {"approved", "new text", R"({"b":2})", "dr c", t4, t5}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status + "/" + s.reviewer);
    ASSERT_TRUE(st_->UpdateNoteStatus(ctx_, id, s.status, s.reviewer, s.text, s.sections).has_value());
    EXPECT_EQ(note(), s.want);
    Advance(std::chrono::seconds(10));
  }
  // Each call logs one event, "note:" plus the old status to "note:" plus the new one. The old
  // status is read inside the same transaction, so approved to approved is logged too.
  EXPECT_THAT(raw_->Query("SELECT from_status, to_status FROM status_events WHERE session_id='s1' "
                          "AND to_status LIKE 'note:%' ORDER BY id"),
              ElementsAre(ElementsAre("note:draft", "note:edited"), ElementsAre("note:edited", "note:approved"),
                          ElementsAre("note:approved", "note:draft"), ElementsAre("note:draft", "note:approved"),
                          ElementsAre("note:approved", "note:approved")));
  // The session's own status is not touched by a review.
  EXPECT_EQ(raw_->One("SELECT status FROM sessions WHERE id='s1'"), "recording");

  // IsNoteStatus rejects "final" before any connection is used, so the stored status and text
  // remain.
  auto bad = st_->UpdateNoteStatus(ctx_, id, "final", "dr", "x", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid note status: final");
  EXPECT_EQ(note()[0], "approved");
  EXPECT_EQ(note()[1], "new text");

  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The cancelled review changes neither the status nor the count of five note events.
  ASSERT_FALSE(st_->UpdateNoteStatus(cancelled, id, "discarded", "", "", "").has_value());
  EXPECT_EQ(note()[0], "approved");
  EXPECT_EQ(raw_->One("SELECT COUNT(*) FROM status_events WHERE to_status LIKE 'note:%'"), "5");
}

// "rec" is left out because history skips sessions still recording. Session b is failed, so it is
// listed without a note key. With an excerpt limit of 260, the 300-rune transcript becomes 259
// runes plus "...".
TEST_F(ReadTest, History) {
  Session("rec", "2024-01-01T12:00:00Z", "recording");
  Session("a", "2024-01-01T11:00:00Z", "ready");
  Session("b", "2024-01-01T10:00:00Z", "failed");
  ASSERT_TRUE(st_->SaveTranscript(ctx_, "a", "m", std::string(300, 'x'), "").has_value());
  ASSERT_TRUE(st_->SaveNote(ctx_, "a", "m", "the draft", R"({"title":"Draft title"})").has_value());

  EXPECT_EQ(JSON(*st_->History(ctx_, 10)),
            R"([{"id":"a","status":"ready","started_at":"2024-01-01T11:00:00Z","title":"Draft title",)"
            R"("excerpt":")" + std::string(259, 'x') + R"(...","note":"the draft"},)"
            R"({"id":"b","status":"failed","started_at":"2024-01-01T10:00:00Z",)"
            R"("title":"Conversation 2024-01-01T10:00:00Z","excerpt":""}])");

  // Once the note is approved, history shows no note and takes its title from the transcript,
  // while the session list keeps the note's title.
  ASSERT_TRUE(st_->UpdateNoteStatus(ctx_, NoteOf("a", "m"), "approved", "dr", "", "").has_value());
  // History reads only the latest "draft" note, so after approval no draft remains. The note text
  // is empty and the title comes from the transcript: 63 runes plus "..." under the limit of 64.
  auto h = st_->History(ctx_, 10);
  EXPECT_EQ((*h)[0].Note, "");
  EXPECT_EQ((*h)[0].Title, std::string(63, 'x') + "...");
  // The session list is at index one because "rec" starts later. It still reads the approved note,
  // and its excerpt limit of 220 keeps 219 runes.
  EXPECT_EQ((*st_->ListSessions(ctx_, 10))[1].Title, "Draft title");
  EXPECT_EQ((*st_->ListSessions(ctx_, 10))[1].Excerpt, std::string(219, 'x') + "...");
}

TEST_F(ReadTest, AppSettings) {
  // Setting a key again overwrites its value and refreshes its updated_at, while the untouched key
  // "a" keeps 'old'. An empty value is stored as a real entry.
  ASSERT_TRUE(st_->SetAppSetting(ctx_, "onboarding_done", "true").has_value());
  ASSERT_TRUE(st_->SetAppSetting(ctx_, "a", "").has_value());
  ASSERT_EQ(raw_->Exec("UPDATE app_settings SET updated_at='old'"), SQLITE_OK);
  ASSERT_TRUE(st_->SetAppSetting(ctx_, "onboarding_done", "false").has_value());
  auto m = st_->GetAppSettings(ctx_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", ""}, {"onboarding_done", "false"}}));
  EXPECT_NE(raw_->One("SELECT updated_at FROM app_settings WHERE key='onboarding_done'"), "old");
  EXPECT_EQ(raw_->One("SELECT updated_at FROM app_settings WHERE key='a'"), "old");
  // std::map orders keys, so "a" comes before "onboarding_done" in both the map and its JSON.
  EXPECT_EQ(base::Dump(base::Json(*m)), R"({"a":"","onboarding_done":"false"})");
}

}  // namespace
}  // namespace tolvex::store
