// The metadata store: the system's one SQLite database of sessions, recording files,
// transcripts, notes, post-processing artifacts, the status trail, the post-visit job queue,
// the EHR export outbox and the user-interface settings.
//
// One Store is opened at start-up and shared by every component. It holds the process's one
// database connection; each operation holds the store's lock from start to end, so no statement
// of another thread lands inside an open transaction. Every operation takes the caller's
// context first: a context cancelled before or during the operation ends it with the
// cancellation error and no change. The store never logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvex::store {

namespace db {
class Conn;
}

// The lookups' missing-row error: code kNotFound, text "not found". Test the code.
inline const base::Error ErrNotFound{base::Code::kNotFound, "not found"};

// The texts the store keeps in its status and kind columns, whose CHECK lists hold exactly
// these, and the job runner's artifact keys.

// A session's status, in the order a visit passes through them; "failed" may follow any.
namespace session_status {
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kTranscribing = "transcribing";
inline constexpr std::string_view kDrafting = "drafting";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kFailed = "failed";
}  // namespace session_status

// The kinds of post-visit job.
namespace job_kind {
inline constexpr std::string_view kTranscribe = "transcribe";
inline constexpr std::string_view kDraft = "draft";
}  // namespace job_kind

// A job's status in the queue.
namespace job_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
}  // namespace job_status

// The names of a session's post-processing artifacts, written by the job runner.
namespace artifact_key {
inline constexpr std::string_view kPatientVoiceprint = "patient_voiceprint";
inline constexpr std::string_view kFinalTranscript = "final_transcript";
inline constexpr std::string_view kFinalWhisperJSON = "final_whisper_json";
inline constexpr std::string_view kDiarizedTurns = "diarized_turns";
inline constexpr std::string_view kClinicalJSON = "clinical_json";
}  // namespace artifact_key

// A post-processing artifact's status.
namespace artifact_status {
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
}  // namespace artifact_status

// A note's review status; a new note is a "draft".
namespace note_status {
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kEdited = "edited";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDiscarded = "discarded";
}  // namespace note_status

// An export's status in the outbox.
namespace export_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
}  // namespace export_status

// A new text id: Unix time in nanoseconds, "-", and 20 lower-case hex digits of 10 random bytes.
std::string NewID();

// A claimed post-visit job.
struct Job {
  int64_t ID = 0;
  std::string SessionID;
  std::string Kind;  // a job_kind
  int Attempts = 0;  // counting the attempt now starting
};

// An export's attempts before it fails for good.
inline constexpr int kExportAttempts = 4;

// A claimed export of the outbox.
struct Export {
  int64_t ID = 0;
  std::string SessionID;
  std::string NoteID;
  std::string Vendor;
  std::string PatientRef;
  std::string EncounterRef;
  int Attempts = 0;  // counting the attempt now starting
  bool DryRun = false;
};

// Views of the read side, encoded as JSON objects in field order (to_json below). Texts left
// empty are omitted where the view allows it; the raw JSON fields (Segments, Sections) are
// inserted as JSON values, or as a JSON string when the stored text is not valid JSON.

// What the session list and the history list both show of a session, first in their views.
struct ListedSession {
  std::string ID;
  std::string Status;
  std::string StartedAt;
  std::string EndedAt;  // omitted when empty
  std::string Title;
  std::string Excerpt;
};

struct SessionSummary : ListedSession {
  bool HasNote = false;
  std::string NoteStatus;  // omitted when empty
};

struct TranscriptView {
  std::string Model;  // omitted when empty
  std::string Text;
  std::string Segments;  // raw JSON; omitted when empty
};

struct NoteView {
  std::string ID;
  std::string Model;
  std::string Status;
  std::string DraftText;
  std::string Sections;    // raw JSON; omitted when empty
  std::string ReviewedBy;  // omitted when empty
  std::string ReviewedAt;  // omitted when empty
  std::string UpdatedAt;   // omitted when empty
};

struct ExportView {
  int64_t ID = 0;
  std::string Vendor;
  std::string Status;
  std::string PatientRef;    // omitted when empty
  std::string EncounterRef;  // omitted when empty
  int64_t Attempts = 0;
  bool DryRun = false;
  std::string RemoteID;   // omitted when empty
  std::string Location;   // omitted when empty
  std::string Error;      // omitted when empty
  std::string CreatedAt;  // omitted when empty
  std::string UpdatedAt;  // omitted when empty
};

struct SessionDetail {
  std::string ID;
  std::string DeviceID;
  std::string Status;
  std::string StartedAt;
  std::string EndedAt;  // omitted when empty
  std::string Error;    // omitted when empty
  std::string Title;
  std::optional<TranscriptView> Transcript;  // omitted when absent
  std::optional<NoteView> Note;              // omitted when absent
  std::vector<ExportView> Exports;           // always present, [] when none
};

struct HistoryItem : ListedSession {
  std::string Note;  // omitted when empty
};

void to_json(base::OrderedJson& j, const SessionSummary& v);
void to_json(base::OrderedJson& j, const TranscriptView& v);
void to_json(base::OrderedJson& j, const NoteView& v);
void to_json(base::OrderedJson& j, const ExportView& v);
void to_json(base::OrderedJson& j, const SessionDetail& v);
void to_json(base::OrderedJson& j, const HistoryItem& v);

// A session's title: the "title" string of the note's sections JSON (member name in any
// letter case, trimmed, never cut), else the transcript cut to 64, else "Conversation " and
// the start time, else "Conversation".
std::string historyTitle(std::string_view sections_json, std::string_view transcript,
                         std::string_view started_at);
// White space collapsed to single blanks and trimmed; when longer than limit code points
// (limit > 0), the first limit-1 code points without trailing blanks, then "...".
std::string truncateText(std::string_view text, int64_t limit);

// True for the four note review statuses: "draft", "edited", "approved", "discarded".
bool IsNoteStatus(std::string_view s);

class Store;

// Opens the database: a data-source name "file:<path>?<query>" (the query is ignored) or a
// plain path. Creates the file when missing, sets busy time-out 5000 ms, foreign keys on, WAL
// and synchronous NORMAL, and applies the schema ("apply schema: ..." on failure).
base::Result<std::shared_ptr<Store>> Open(std::string_view dsn);

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection after the operation in progress; later operations fail (kClosed).
  base::Status Close();

  // Replaces the wall clock used for every time the store writes itself (both forms) and for
  // the outbox's due test. For tests; call before other threads use the store.
  void SetClock(Clock now);

  // --- Session lifecycle, transcripts, notes, artifacts.
  base::Status CreateSession(const base::Context& ctx, std::string_view session_id,
                             std::string_view device_id, std::string_view path);
  // Sets a "recording" or "finalizing" session to "finalizing" with its byte count and queues
  // its "transcribe" job; a session in a later status is left alone.
  base::Status FinalizeAndEnqueue(const base::Context& ctx, std::string_view session_id,
                                  int64_t byte_count);
  base::Status SetStatus(const base::Context& ctx, std::string_view session_id,
                         std::string_view status, std::string_view message);
  base::Result<std::string> AudioPath(const base::Context& ctx, std::string_view session_id);
  // Saves the final transcript and queues the "draft" job.
  base::Status SaveTranscript(const base::Context& ctx, std::string_view session_id,
                              std::string_view model, std::string_view text,
                              std::string_view segments_json);
  base::Result<std::string> LatestTranscript(const base::Context& ctx, std::string_view session_id);
  base::Status UpsertLiveTranscript(const base::Context& ctx, std::string_view session_id,
                                    std::string_view model, std::string_view text,
                                    int64_t window_end_ms);
  base::Status SaveNote(const base::Context& ctx, std::string_view session_id,
                        std::string_view model, std::string_view draft_text,
                        std::string_view sections_json);
  base::Status SavePostprocessArtifact(const base::Context& ctx, std::string_view session_id,
                                       std::string_view key, std::string_view status,
                                       std::string_view model, std::string_view payload_json,
                                       std::string_view error_text);

  // --- Job queue (3 attempts) and start-up recovery.
  // The oldest queued job, now "running"; nullopt when none is queued.
  base::Result<std::optional<Job>> ClaimNext(const base::Context& ctx);
  base::Status FinishJob(const base::Context& ctx, int64_t job_id);
  // Queues the job again below its limit; at the limit fails the job and its session in one
  // transaction.
  base::Status FailJob(const base::Context& ctx, const Job& job, std::string_view message);
  // Puts running jobs and exports back and finalizes sessions left "recording", each with the
  // size of its recording file on disk as its byte count (0 when the file is missing). A
  // running draft job whose session is already "ready" had done its work: it is marked done.
  base::Status Recover(const base::Context& ctx);

  // --- Export outbox (4 attempts, retried after min(10*a*a, 600) s).
  base::Result<int64_t> EnqueueExport(const base::Context& ctx, std::string_view session_id,
                                      std::string_view note_id, std::string_view vendor,
                                      std::string_view patient_ref, std::string_view encounter_ref,
                                      bool dry_run);
  // The oldest due pending export, now "running"; nullopt when none is due.
  base::Result<std::optional<Export>> ClaimNextExport(const base::Context& ctx);
  base::Status FinishExport(const base::Context& ctx, int64_t export_id, std::string_view remote_id,
                            std::string_view location, std::string_view request_json,
                            std::string_view response_json);
  base::Status FailExport(const base::Context& ctx, const Export& e, std::string_view message,
                          std::string_view request_json, std::string_view response_json);

  // --- Read side and note review. Missing rows give ErrNotFound where noted.
  // limit 1..200, else 50.
  base::Result<std::vector<SessionSummary>> ListSessions(const base::Context& ctx, int64_t limit);
  base::Result<SessionDetail> GetSession(const base::Context& ctx,
                                         std::string_view session_id);  // ErrNotFound
  base::Result<NoteView> GetLatestNote(const base::Context& ctx,
                                       std::string_view session_id);  // ErrNotFound
  base::Result<NoteView> GetNoteByID(const base::Context& ctx,
                                     std::string_view note_id);  // ErrNotFound
  // status: "draft", "edited", "approved" or "discarded"; empty texts keep the stored ones.
  base::Status UpdateNoteStatus(const base::Context& ctx, std::string_view note_id,
                                std::string_view status, std::string_view reviewer,
                                std::string_view draft_text,
                                std::string_view sections_json);  // ErrNotFound
  base::Result<std::vector<ExportView>> ListExportsForSession(const base::Context& ctx,
                                                              std::string_view session_id);
  // limit 1..200, else 50.
  base::Result<std::vector<ExportView>> ListExports(const base::Context& ctx, int64_t limit);
  // Sessions no longer recording; limit 1..50, else 10.
  base::Result<std::vector<HistoryItem>> History(const base::Context& ctx, int64_t limit);

  // --- User-interface settings.
  base::Result<std::map<std::string, std::string>> GetAppSettings(const base::Context& ctx);
  base::Status SetAppSetting(const base::Context& ctx, std::string_view key,
                             std::string_view value);

 private:
  friend base::Result<std::shared_ptr<Store>> Open(std::string_view dsn);
  friend class StoreTestPeer;

  explicit Store(std::unique_ptr<db::Conn> conn);

  // Runs f(conn) holding the store's lock, with ctx as the operation's context. Waiting for
  // the lock ends when ctx is cancelled.
  template <typename F>
  auto WithConn(const base::Context& ctx, F&& f) -> decltype(f(std::declval<db::Conn&>()));

  base::Status Acquire(const base::Context& ctx);
  void Release();

  std::chrono::system_clock::time_point Now() const;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  std::unique_ptr<db::Conn> conn_;  // null once closed
  Clock now_;
};

}  // namespace tolvex::store
