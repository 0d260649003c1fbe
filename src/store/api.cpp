// The read side used by the HTTP API: session list and detail, notes, exports, note review,
// and the JSON form of the views.
#include <cctype>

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

// A stored JSON text as a JSON value; a text that is not valid JSON is sent as a JSON string,
// so the answer stays valid JSON.
OrderedJson RawValue(const std::string& text) {
  if (auto j = base::ParseOrdered(text)) return std::move(*j);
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

#define NOTE_COLUMNS                                                              \
  "SELECT id, model, status, draft_text, COALESCE(sections_json, ''), "           \
  "COALESCE(reviewed_by, ''), COALESCE(reviewed_at, ''), COALESCE(updated_at, '') "

Result<NoteView> NoteQuery(Conn& c, const char* sql, std::string_view arg) {
  auto q = c.Query(sql, arg);
  if (!q) return std::unexpected(q.error());
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrNotFound);
  return ScanNote(*q);
}

Result<NoteView> LatestNote(Conn& c, std::string_view session_id) {
  return NoteQuery(c,
                   NOTE_COLUMNS
                   "FROM notes WHERE session_id = ? AND status <> 'discarded' "
                   "ORDER BY julianday(updated_at) DESC, julianday(created_at) DESC LIMIT 1",
                   session_id);
}

#define EXPORT_COLUMNS                                                                 \
  "SELECT id, vendor, status, COALESCE(patient_ref, ''), COALESCE(encounter_ref, ''), " \
  "attempts, dry_run, COALESCE(remote_id, ''), COALESCE(location, ''), "               \
  "COALESCE(error, ''), COALESCE(created_at, ''), COALESCE(updated_at, '') "

// One view per row of an export query, in query order.
Result<std::vector<ExportView>> scanExports(Stmt& q) {
  std::vector<ExportView> out;
  for (;;) {
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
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
    out.push_back(std::move(e));
  }
}

Result<std::vector<ExportView>> ExportsForSession(Conn& c, std::string_view session_id) {
  auto q = c.Query(EXPORT_COLUMNS "FROM ehr_exports WHERE session_id=? ORDER BY id DESC",
                   session_id);
  if (!q) return std::unexpected(q.error());
  return scanExports(*q);
}

int64_t ListLimit(int64_t limit) { return limit < 1 || limit > 200 ? 50 : limit; }

}  // namespace

bool IsNoteStatus(std::string_view s) {
  return s == "draft" || s == "edited" || s == "approved" || s == "discarded";
}

namespace db {

namespace {

constexpr int kNotesPerQuery = 200;

std::string LatestNotesSQL(const char* condition) {
  std::string marks;
  for (int i = 0; i < kNotesPerQuery; i++) marks += i == 0 ? "?" : ",?";
  return "SELECT session_id, COALESCE(sections_json, ''), status, draft_text FROM notes "
         "WHERE session_id IN (" + marks + ") AND " + condition +
         " ORDER BY session_id, julianday(updated_at) DESC, julianday(created_at) DESC";
}

}  // namespace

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
        q->BindAt(i + 1, Null{});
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

}  // namespace db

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
  j["id"] = v.ID;
  j["status"] = v.Status;
  j["started_at"] = v.StartedAt;
  PutIfNotEmpty(j, "ended_at", v.EndedAt);
  j["title"] = v.Title;
  j["excerpt"] = v.Excerpt;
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
  j["id"] = v.ID;
  j["status"] = v.Status;
  j["started_at"] = v.StartedAt;
  PutIfNotEmpty(j, "ended_at", v.EndedAt);
  j["title"] = v.Title;
  j["excerpt"] = v.Excerpt;
  PutIfNotEmpty(j, "note", v.Note);
}

// ---- Reads.

Result<std::vector<SessionSummary>> Store::ListSessions(const Context& ctx, int64_t limit) {
  limit = ListLimit(limit);
  return WithConn(ctx, [&](Conn& c) -> Result<std::vector<SessionSummary>> {
    // The newest sessions first; then the latest notes of just those sessions.
    auto q = c.Query(
        "SELECT s.id, s.status, s.started_at, COALESCE(s.ended_at, ''), COALESCE(t.text, '') "
        "FROM (SELECT id, status, started_at, ended_at FROM sessions "
        "ORDER BY started_at DESC, id DESC LIMIT ?) s "
        "LEFT JOIN transcripts t ON t.session_id = s.id AND t.kind = 'final' "
        "ORDER BY s.started_at DESC, s.id DESC",
        limit);
    if (!q) return std::unexpected(q.error());
    std::vector<SessionSummary> out;
    std::vector<std::string> ids, transcripts;
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      SessionSummary s;
      s.ID = q->Text(0);
      s.Status = q->Text(1);
      s.StartedAt = q->Text(2);
      s.EndedAt = q->Text(3);
      ids.push_back(s.ID);
      transcripts.push_back(q->Text(4));
      out.push_back(std::move(s));
    }
    auto notes = db::LatestNotes(c, ids, false);
    if (!notes) return std::unexpected(notes.error());
    for (size_t i = 0; i < out.size(); i++) {
      SessionSummary& s = out[i];
      auto n = notes->find(s.ID);
      s.Title = historyTitle(n != notes->end() ? n->second.sections_json : "", transcripts[i],
                             s.StartedAt);
      s.Excerpt = truncateText(transcripts[i], 220);
      if (n != notes->end()) s.NoteStatus = n->second.status;
      s.HasNote = !s.NoteStatus.empty();
    }
    return out;
  });
}

Result<SessionDetail> Store::GetSession(const Context& ctx, std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) -> Result<SessionDetail> {
    SessionDetail d;
    {
      auto q = c.Query(
          "SELECT id, device_id, status, started_at, COALESCE(ended_at, ''), "
          "COALESCE(error, '') FROM sessions WHERE id = ?",
          session_id);
      if (!q) return std::unexpected(q.error());
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(ErrNotFound);
      d.ID = q->Text(0);
      d.DeviceID = q->Text(1);
      d.Status = q->Text(2);
      d.StartedAt = q->Text(3);
      d.EndedAt = q->Text(4);
      d.Error = q->Text(5);
    }
    {
      auto q = c.Query(
          "SELECT model, text, COALESCE(segments_json, '') FROM transcripts "
          "WHERE session_id = ? AND kind = 'final' LIMIT 1",
          session_id);
      if (!q) return std::unexpected(q.error());
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (*row) d.Transcript = TranscriptView{q->Text(0), q->Text(1), q->Text(2)};
    }
    if (auto n = LatestNote(c, session_id)) {
      d.Note = std::move(*n);
    } else if (!n.error().Is(Code::kNotFound)) {
      return std::unexpected(n.error());
    }
    d.Title = historyTitle(d.Note ? d.Note->Sections : "", d.Transcript ? d.Transcript->Text : "",
                           d.StartedAt);
    auto exports = ExportsForSession(c, session_id);
    if (!exports) return std::unexpected(exports.error());
    d.Exports = std::move(*exports);
    return d;
  });
}

Result<NoteView> Store::GetLatestNote(const Context& ctx, std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) { return LatestNote(c, session_id); });
}

Result<NoteView> Store::GetNoteByID(const Context& ctx, std::string_view note_id) {
  return WithConn(ctx, [&](Conn& c) {
    return NoteQuery(c, NOTE_COLUMNS "FROM notes WHERE id = ?", note_id);
  });
}

Result<std::vector<ExportView>> Store::ListExportsForSession(const Context& ctx,
                                                             std::string_view session_id) {
  return WithConn(ctx, [&](Conn& c) { return ExportsForSession(c, session_id); });
}

Result<std::vector<ExportView>> Store::ListExports(const Context& ctx, int64_t limit) {
  limit = ListLimit(limit);
  return WithConn(ctx, [&](Conn& c) -> Result<std::vector<ExportView>> {
    auto q = c.Query(EXPORT_COLUMNS "FROM ehr_exports ORDER BY id DESC LIMIT ?", limit);
    if (!q) return std::unexpected(q.error());
    return scanExports(*q);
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
    std::string session_id, old;
    {
      auto q = c.Query("SELECT session_id, status FROM notes WHERE id = ?", note_id);
      if (!q) return std::unexpected(q.error());
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(ErrNotFound);
      session_id = q->Text(0);
      old = q->Text(1);
    }
    std::string now = db::ProgramTime(Now());
    bool record = !reviewer.empty() && (status == "approved" || status == "edited");
    // An empty text keeps the stored one.
    TOLVEX_TRY(c.Run(
        "UPDATE notes SET status = ?, draft_text = COALESCE(NULLIF(?, ''), draft_text), "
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
