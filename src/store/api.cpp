// The read side used by the HTTP API: the session list and the history list, one session's
// detail, notes, exports, note review, and the JSON form of the views.
#include <cctype>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "store/db.h"
#include "store/store.h"

namespace tolvex::store {

using base::Code;
using base::Context;
using base::OrderedJson;
using base::Result;
using base::Status;
using db::Conn;
using db::Stmt;
using db::Tx;

namespace {

// A stored JSON text as a JSON value, written as stored (numbers, escapes and repeated
// members included); a text that is not valid JSON is sent as a JSON string, so the answer
// stays valid JSON.
OrderedJson RawValue(const std::string& text) {
  if (auto j = base::RawJson(text)) return std::move(*j);
  return OrderedJson(text);
}

void PutIfNotEmpty(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Walks s rune by rune; invalid bytes count as one rune each.
template <typename F>
void ForEachRune(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0xFFFD;
    size_t n = base::DecodeRune(s.substr(i), &r);
    if (n == 0) {
      n = 1;
      r = 0xFFFD;
    }
    f(s.substr(i, n), r);
    i += n;
  }
}

std::string TrimSpace(std::string_view s) {
  size_t begin = std::string_view::npos, end = 0, pos = 0;
  ForEachRune(s, [&](std::string_view bytes, char32_t r) {
    if (!base::IsSpaceRune(r)) {
      if (begin == std::string_view::npos) begin = pos;
      end = pos + bytes.size();
    }
    pos += bytes.size();
  });
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, end - begin));
}

bool IsTitleKey(std::string_view k) {
  static constexpr std::string_view kTitle = "title";
  if (k.size() != kTitle.size()) return false;
  for (size_t i = 0; i < k.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(k[i])) != kTitle[i]) return false;
  }
  return true;
}

// The "title" string of a sections JSON object; empty when there is none.
std::string SectionsTitle(std::string_view sections) {
  if (sections.empty()) return {};
  std::string repaired;
  if (!base::ValidUTF8(sections)) {
    repaired = base::ToValidUTF8(sections);
    sections = repaired;
  }
  auto j = base::ParseOrdered(sections);
  if (!j || !j->is_object()) return {};
  std::string title;
  for (const auto& [k, v] : j->items()) {
    if (!IsTitleKey(k) || v.is_null()) continue;
    if (!v.is_string()) return {};  // a title that is not a text makes the whole decode fail
    title = v.get<std::string>();
  }
  return TrimSpace(title);
}

NoteView ScanNote(const Stmt& q) {
  NoteView n;
  n.ID = q.Text(0);
  n.Model = q.Text(1);
  n.Status = q.Text(2);
  n.DraftText = q.Text(3);
  n.Sections = q.Text(4);
  n.ReviewedBy = q.Text(5);
  n.ReviewedAt = q.Text(6);
  n.UpdatedAt = q.Text(7);
  return n;
}

// The session's own columns of its detail.
SessionDetail ScanSession(const Stmt& q) {
  SessionDetail d;
  d.ID = q.Text(0);
  d.DeviceID = q.Text(1);
  d.Status = q.Text(2);
  d.StartedAt = q.Text(3);
  d.EndedAt = q.Text(4);
  d.Error = q.Text(5);
  return d;
}

#define NOTE_COLUMNS                                                    \
  "SELECT id, model, status, draft_text, COALESCE(sections_json, ''), " \
  "COALESCE(reviewed_by, ''), COALESCE(reviewed_at, ''), COALESCE(updated_at, '') "

Result<NoteView> NoteQuery(Conn& c, const char* sql, std::string_view arg) {
  return db::Found(c.QueryRow(sql, ScanNote, arg), ErrNotFound);
}

Result<NoteView> LatestNote(Conn& c, std::string_view session_id) {
  return NoteQuery(c,
                   NOTE_COLUMNS
                   "FROM notes WHERE session_id = ? AND status <> 'discarded' "
                   "ORDER BY julianday(updated_at) DESC, julianday(created_at) DESC LIMIT 1",
                   session_id);
}

#define EXPORT_COLUMNS                                                                  \
  "SELECT id, vendor, status, COALESCE(patient_ref, ''), COALESCE(encounter_ref, ''), " \
  "attempts, dry_run, COALESCE(remote_id, ''), COALESCE(location, ''), "                \
  "COALESCE(error, ''), COALESCE(created_at, ''), COALESCE(updated_at, '') "

ExportView ScanExport(const Stmt& q) {
  ExportView e;
  e.ID = q.Int(0);
  e.Vendor = q.Text(1);
  e.Status = q.Text(2);
  e.PatientRef = q.Text(3);
  e.EncounterRef = q.Text(4);
  e.Attempts = q.Int(5);
  e.DryRun = q.Int(6) != 0;
  e.RemoteID = q.Text(7);
  e.Location = q.Text(8);
  e.Error = q.Text(9);
  e.CreatedAt = q.Text(10);
  e.UpdatedAt = q.Text(11);
  return e;
}

// One view per row of an export query, in query order.
template <typename... A>
Result<std::vector<ExportView>> scanExports(Conn& c, const char* sql, const A&... args) {
  return c.QueryRows(sql, ScanExport, args...);
}

Result<std::vector<ExportView>> ExportsForSession(Conn& c, std::string_view session_id) {
  return scanExports(c, EXPORT_COLUMNS "FROM ehr_exports WHERE session_id=? ORDER BY id DESC",
                     session_id);
}

int64_t ListLimit(int64_t limit) { return limit < 1 || limit > 200 ? 50 : limit; }

// ---- The session list and the history list.

// The latest note of a listed session.
struct LatestNoteRow {
  std::string sections_json;  // "" when NULL
  std::string status;
  std::string draft_text;
};

constexpr int kNotesPerQuery = 200;

std::string LatestNotesSQL(const char* condition) {
  std::string marks;
  for (int i = 0; i < kNotesPerQuery; i++) marks += i == 0 ? "?" : ",?";
  return "SELECT session_id, COALESCE(sections_json, ''), status, draft_text FROM notes "
         "WHERE session_id IN (" +
         marks + ") AND " + condition +
         " ORDER BY session_id, julianday(updated_at) DESC, julianday(created_at) DESC";
}

// The latest note of each given session, chosen by updated_at, then created_at, as text:
// among its notes in "draft" when drafts_only, else among those not "discarded". Sessions
// without such a note are absent.
Result<std::unordered_map<std::string, LatestNoteRow>> LatestNotes(
    Conn& c, const std::vector<std::string>& session_ids, bool drafts_only) {
  // Fixed statement texts; the ids are bound, unused places are NULL and match nothing.
  static const std::string kAll = LatestNotesSQL("status <> 'discarded'");
  static const std::string kDrafts = LatestNotesSQL("status = 'draft'");
  std::unordered_map<std::string, LatestNoteRow> out;
  for (size_t from = 0; from < session_ids.size(); from += kNotesPerQuery) {
    auto q = c.Prepare(drafts_only ? kDrafts.c_str() : kAll.c_str());
    if (!q) return std::unexpected(q.error());
    for (int i = 0; i < kNotesPerQuery; i++) {
      size_t k = from + static_cast<size_t>(i);
      if (k < session_ids.size()) {
        q->BindAt(i + 1, session_ids[k]);
      } else {
        q->BindAt(i + 1, db::Null{});
      }
    }
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Rows come newest first within each session: the first one wins.
      out.try_emplace(q->Text(0), LatestNoteRow{q->Text(1), q->Text(2), q->Text(3)});
    }
  }
  return out;
}

// The two lists of sessions: the session list shows every session with its latest note that
// is not "discarded"; the history list leaves out sessions still "recording" and shows the
// latest note in "draft".
enum class SessionList { kAll, kHistory };

// One session of a list with its final transcript ("" when none) and its latest note.
struct ListRow {
  ListedSession session;  // Title and Excerpt still empty
  std::string transcript;
  std::optional<LatestNoteRow> note;
};

std::string NewestSessionsSQL(const char* condition) {
  return std::string(
             "SELECT s.id, s.status, s.started_at, COALESCE(s.ended_at, ''), "
             "COALESCE(t.text, '') "
             "FROM (SELECT id, status, started_at, ended_at FROM sessions ") +
         condition +
         "ORDER BY started_at DESC, id DESC LIMIT ?) s "
         "LEFT JOIN transcripts t ON t.session_id = s.id AND t.kind = 'final' "
         "ORDER BY s.started_at DESC, s.id DESC";
}

// The newest sessions of a list, at most limit, newest first. The sessions are chosen first,
// then the latest notes of just those sessions are read, so neither read grows with the
// number of visits stored.
Result<std::vector<ListRow>> NewestSessions(Conn& c, SessionList list, int64_t limit) {
  static const std::string kAll = NewestSessionsSQL("");
  static const std::string kHistory = NewestSessionsSQL("WHERE status <> 'recording' ");
  bool history = list == SessionList::kHistory;
  auto rows = c.QueryRows(
      history ? kHistory.c_str() : kAll.c_str(),
      [](const Stmt& q) {
        return ListRow{.session = {.ID = q.Text(0),
                                   .Status = q.Text(1),
                                   .StartedAt = q.Text(2),
                                   .EndedAt = q.Text(3)},
                       .transcript = q.Text(4)};
      },
      limit);
  if (!rows) return rows;
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const ListRow& r : *rows) ids.push_back(r.session.ID);
  auto notes = LatestNotes(c, ids, history);
  if (!notes) return std::unexpected(notes.error());
  for (ListRow& r : *rows) {
    if (auto n = notes->find(r.session.ID); n != notes->end()) r.note = std::move(n->second);
  }
  return rows;
}

// What a list shows of a row, taking the row's session: its title from the latest note's
// sections and the transcript, and the transcript cut to excerpt_limit.
ListedSession Listed(ListRow& r, int64_t excerpt_limit) {
  ListedSession s = std::move(r.session);
  s.Title = historyTitle(r.note ? r.note->sections_json : "", r.transcript, s.StartedAt);
  s.Excerpt = truncateText(r.transcript, excerpt_limit);
  return s;
}

void PutListed(OrderedJson& j, const ListedSession& v) {
  j["id"] = v.ID;
  j["status"] = v.Status;
  j["started_at"] = v.StartedAt;
  PutIfNotEmpty(j, "ended_at", v.EndedAt);
  j["title"] = v.Title;
  j["excerpt"] = v.Excerpt;
}

}  // namespace

bool IsNoteStatus(std::string_view s) {
  return s == note_status::kDraft || s == note_status::kEdited || s == note_status::kApproved ||
         s == note_status::kDiscarded;
}

// ---- Titles and excerpts.

std::string historyTitle(std::string_view sections_json, std::string_view transcript,
                         std::string_view started_at) {
  if (std::string t = SectionsTitle(sections_json); !t.empty()) return t;
  if (std::string t = truncateText(transcript, 64); !t.empty()) return t;
  if (!started_at.empty()) return "Conversation " + std::string(started_at);
  return "Conversation";
}

std::string truncateText(std::string_view text, int64_t limit) {
  std::string repaired;
  if (!base::ValidUTF8(text)) {
    repaired = base::ToValidUTF8(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size());
  int64_t runes = 0;
  bool gap = false;
  ForEachRune(text, [&](std::string_view bytes, char32_t r) {
    if (base::IsSpaceRune(r)) {
      gap = !out.empty();
      return;
    }
    if (gap) {
      out += ' ';
      runes++;
      gap = false;
    }
    out += bytes;
    runes++;
  });
  if (limit <= 0 || runes <= limit) return out;
  size_t cut = 0;
  int64_t kept = 0;
  ForEachRune(out, [&](std::string_view bytes, char32_t) {
    if (kept < limit - 1) {
      cut += bytes.size();
      kept++;
    }
  });
  out.resize(cut);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "...";
}

// ---- JSON forms.

void to_json(OrderedJson& j, const SessionSummary& v) {
  j = OrderedJson::object();
  PutListed(j, v);
  j["has_note"] = v.HasNote;
  PutIfNotEmpty(j, "note_status", v.NoteStatus);
}

void to_json(OrderedJson& j, const TranscriptView& v) {
  j = OrderedJson::object();
  PutIfNotEmpty(j, "model", v.Model);
  j["text"] = v.Text;
  if (!v.Segments.empty()) j["segments"] = RawValue(v.Segments);
}

void to_json(OrderedJson& j, const NoteView& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["model"] = v.Model;
  j["status"] = v.Status;
  j["draft_text"] = v.DraftText;
  if (!v.Sections.empty()) j["sections"] = RawValue(v.Sections);
  PutIfNotEmpty(j, "reviewed_by", v.ReviewedBy);
  PutIfNotEmpty(j, "reviewed_at", v.ReviewedAt);
  PutIfNotEmpty(j, "updated_at", v.UpdatedAt);
}

void to_json(OrderedJson& j, const ExportView& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["vendor"] = v.Vendor;
  j["status"] = v.Status;
  PutIfNotEmpty(j, "patient_ref", v.PatientRef);
  PutIfNotEmpty(j, "encounter_ref", v.EncounterRef);
  j["attempts"] = v.Attempts;
  j["dry_run"] = v.DryRun;
  PutIfNotEmpty(j, "remote_id", v.RemoteID);
  PutIfNotEmpty(j, "location", v.Location);
  PutIfNotEmpty(j, "error", v.Error);
  PutIfNotEmpty(j, "created_at", v.CreatedAt);
  PutIfNotEmpty(j, "updated_at", v.UpdatedAt);
}

void to_json(OrderedJson& j, const SessionDetail& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["status"] = v.Status;
  j["started_at"] = v.StartedAt;
  PutIfNotEmpty(j, "ended_at", v.EndedAt);
  PutIfNotEmpty(j, "error", v.Error);
  j["title"] = v.Title;
  if (v.Transcript) j["transcript"] = *v.Transcript;
  if (v.Note) j["note"] = *v.Note;
  j["exports"] = v.Exports;  // [] when there are none
}

void to_json(OrderedJson& j, const HistoryItem& v) {
  j = OrderedJson::object();
  PutListed(j, v);
  PutIfNotEmpty(j, "note", v.Note);
}

// ---- Reads.

Result<std::vector<SessionSummary>> Store::ListSessions(const Context& ctx, int64_t limit) {
  limit = ListLimit(limit);
  return WithConn(ctx, [&](Conn& c) -> Result<std::vector<SessionSummary>> {
    auto rows = NewestSessions(c, SessionList::kAll, limit);
    if (!rows) return std::unexpected(rows.error());
    std::vector<SessionSummary> out;
    out.reserve(rows->size());
    for (ListRow& r : *rows) {
      SessionSummary& s = out.emplace_back(SessionSummary{Listed(r, 220)});
      if (r.note) s.NoteStatus = r.note->status;
      s.HasNote = !s.NoteStatus.empty();
    }
    return out;
  });
}

Result<std::vector<HistoryItem>> Store::History(const Context& ctx, int64_t limit) {
  if (limit < 1 || limit > 50) limit = 10;
  return WithConn(ctx, [&](Conn& c) -> Result<std::vector<HistoryItem>> {
    auto rows = NewestSessions(c, SessionList::kHistory, limit);
    if (!rows) return std::unexpected(rows.error());
    std::vector<HistoryItem> out;
    out.reserve(rows->size());
    for (ListRow& r : *rows) {
      HistoryItem& h = out.emplace_back(HistoryItem{Listed(r, 260)});
      if (r.note) h.Note = r.note->draft_text;
    }
    return out;
  });
}

Result<SessionDetail> Store::GetSession(const Context& ctx, std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) -> Result<SessionDetail> {
    auto d = db::Found(c.QueryRow("SELECT id, device_id, status, started_at, "
                                  "COALESCE(ended_at, ''), COALESCE(error, '') "
                                  "FROM sessions WHERE id = ?",
                                  ScanSession, session_id),
                       ErrNotFound);
    if (!d) return d;
    auto transcript = c.QueryRow(
        "SELECT model, text, COALESCE(segments_json, '') FROM transcripts "
        "WHERE session_id = ? AND kind = 'final' LIMIT 1",
        [](const Stmt& q) {
          return TranscriptView{q.Text(0), q.Text(1), q.Text(2)};
        },
        session_id);
    if (!transcript) return std::unexpected(transcript.error());
    d->Transcript = std::move(*transcript);
    if (auto n = LatestNote(c, session_id)) {
      d->Note = std::move(*n);
    } else if (!n.error().Is(Code::kNotFound)) {
      return std::unexpected(n.error());
    }
    d->Title = historyTitle(d->Note ? d->Note->Sections : "",
                            d->Transcript ? d->Transcript->Text : "", d->StartedAt);
    auto exports = ExportsForSession(c, session_id);
    if (!exports) return std::unexpected(exports.error());
    d->Exports = std::move(*exports);
    return d;
  });
}

Result<NoteView> Store::GetLatestNote(const Context& ctx, std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) { return LatestNote(c, session_id); });
}

Result<NoteView> Store::GetNoteByID(const Context& ctx, std::string_view note_id) {
  return WithConn(
      ctx, [&](Conn& c) { return NoteQuery(c, NOTE_COLUMNS "FROM notes WHERE id = ?", note_id); });
}

Result<std::vector<ExportView>> Store::ListExportsForSession(const Context& ctx,
                                                             std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) { return ExportsForSession(c, session_id); });
}

Result<std::vector<ExportView>> Store::ListExports(const Context& ctx, int64_t limit) {
  limit = ListLimit(limit);
  return WithConn(ctx, [&](Conn& c) -> Result<std::vector<ExportView>> {
    return scanExports(c, EXPORT_COLUMNS "FROM ehr_exports ORDER BY id DESC LIMIT ?", limit);
  });
}

// ---- Note review.

Status Store::UpdateNoteStatus(const Context& ctx, std::string_view note_id,
                               std::string_view status, std::string_view reviewer,
                               std::string_view draft_text, std::string_view sections_json) {
  if (!IsNoteStatus(status)) {
    return base::Fail(Code::kInvalidArgument, "invalid note status: " + std::string(status));
  }
  return WithConn(ctx, [&](Conn& c) -> Status {
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto note =
        db::Found(c.QueryRow(
                      "SELECT session_id, status FROM notes WHERE id = ?",
                      [](const Stmt& q) { return std::pair(q.Text(0), q.Text(1)); }, note_id),
                  ErrNotFound);
    if (!note) return std::unexpected(note.error());
    const auto& [session_id, old] = *note;
    std::string now = db::ProgramTime(Now());
    bool record =
        !reviewer.empty() && (status == note_status::kApproved || status == note_status::kEdited);
    // An empty text keeps the stored one.
    TOLVEX_TRY(
        c.Run("UPDATE notes SET status = ?, draft_text = COALESCE(NULLIF(?, ''), draft_text), "
              "sections_json = COALESCE(NULLIF(?, ''), sections_json), "
              "reviewed_by = CASE WHEN ? THEN ? ELSE reviewed_by END, "
              "reviewed_at = CASE WHEN ? THEN ? ELSE reviewed_at END, updated_at = ? WHERE id = ?",
              status, draft_text, sections_json, record, reviewer, record, now, now, note_id));
    TOLVEX_TRY(c.Run("INSERT INTO status_events(session_id, from_status, to_status) VALUES(?,?,?)",
                     session_id, "note:" + old, "note:" + std::string(status)));
    return tx->Commit();
  });
}

}  // namespace tolvex::store
