// The export outbox: one row per requested export of an approved note to one vendor.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "store/db.h"
#include "store/store.h"

namespace tolvex::store {

using base::Context;
using base::Result;
using base::Status;
using db::Conn;
using db::Stmt;
using db::Tx;

namespace {

// Seconds before a failed export is due again: min(10 x a x a, 600).
int64_t RetryDelay(int attempts) {
  // Negative counts are taken as their absolute value and anything above 8 is clamped, so the
  // square stays small: 1 gives 10 s, 2 gives 40 s, 3 gives 90 s, 7 gives 490 s, and 8 or more
  // gives 640, cut to 600 s. Zero attempts gives no delay.
  int64_t a = std::min<int64_t>(std::llabs(attempts), 8);  // 10 x 8 x 8 is past the cap
  return std::min<int64_t>(10 * a * a, 600);
}

}  // namespace

// Adds a pending row with zero attempts on every call, even for a note and vendor already queued.
// The session and note must exist, because foreign keys are enforced on the connection. Returns
// the new row's id.
Result<int64_t> Store::EnqueueExport(const Context& ctx, std::string_view session_id,
                                     std::string_view note_id, std::string_view vendor,
                                     std::string_view patient_ref, std::string_view encounter_ref,
                                     bool dry_run) {
  return WithConn(ctx, [&](Conn& c) -> Result<int64_t> {
    // Due at once: its next attempt is now.
    TOLVEX_TRY(c.Run(
        "INSERT INTO ehr_exports(session_id, note_id, vendor, patient_ref, encounter_ref, "
        "dry_run, next_attempt_at) VALUES(?,?,?,?,?,?,?)",
        session_id, note_id, vendor, patient_ref, encounter_ref, dry_run, db::DatabaseTime(Now())));
    // The id is read on the same connection straight after the insert.
    return sqlite3_last_insert_rowid(c.handle());
  });
}

// Hands out at most one export per call: the lowest id among pending rows that are due. A pending
// row scheduled for later is passed over, so a newer row that is due can come out first.
Result<std::optional<Export>> Store::ClaimNextExport(const Context& ctx) {
  return WithConn(ctx, [&](Conn& c) -> Result<std::optional<Export>> {
    // One timestamp serves as both the due cut-off and updated_at. next_attempt_at is compared as
    // text, so this format must sort the same way as the datetime() values FailExport writes.
    std::string now = db::DatabaseTime(Now());
    // The read and the mark as running happen in one transaction, so the row is claimed only
    // together with its status change.
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto e = c.QueryRow(
        "SELECT id, session_id, note_id, vendor, COALESCE(patient_ref,''), "
        "COALESCE(encounter_ref,''), attempts, dry_run FROM ehr_exports "
        "WHERE status='pending' AND next_attempt_at <= ? ORDER BY id LIMIT 1",
        [](const Stmt& q) {
          // The stored count plus one, so the returned Attempts already counts this claim and
          // matches the row after the update below.
          return Export{.ID = q.Int(0),
                        .SessionID = q.Text(1),
                        .NoteID = q.Text(2),
                        .Vendor = q.Text(3),
                        .PatientRef = q.Text(4),
                        .EncounterRef = q.Text(5),
                        .Attempts = static_cast<int>(q.Int(6)) + 1,
                        .DryRun = q.Int(7) != 0};
        },
        now);
    // Nothing has been written at this point, and the transaction is left uncommitted.
    if (!e || !*e) return e;  // a failure, or no export due
    TOLVEX_TRY(c.Run(
        "UPDATE ehr_exports SET status='running', attempts=attempts+1, updated_at=? WHERE id=?",
        now, (*e)->ID));
    TOLVEX_TRY(tx->Commit());
    return e;
  });
}

// Marks the row done whatever its status, and clears any earlier error. Unlike FailExport, empty
// strings here overwrite the stored request and response. An unknown id changes no row and still
// succeeds.
Status Store::FinishExport(const Context& ctx, int64_t export_id, std::string_view remote_id,
                           std::string_view location, std::string_view request_json,
                           std::string_view response_json) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    TOLVEX_TRY(c.Run(
        "UPDATE ehr_exports SET status='done', remote_id=?, location=?, request_json=?, "
        "response_json=?, error=NULL, updated_at=? WHERE id=?",
        remote_id, location, request_json, response_json, db::DatabaseTime(Now()), export_id));
    return {};
  });
}

// The caller's e.Attempts, not the stored count, decides between retrying and failing for good.
Status Store::FailExport(const Context& ctx, const Export& e, std::string_view message,
                         std::string_view request_json, std::string_view response_json) {
  return WithConn(ctx, [&](Conn& c) -> Status {
    std::string now = db::DatabaseTime(Now());
    // Below the limit the row goes back to pending with next_attempt_at set to now plus
    // RetryDelay; for example, the first failure passes "+10 seconds".
    if (e.Attempts < kExportAttempts) {
      TOLVEX_TRY(
          c.Run("UPDATE ehr_exports SET status='pending', error=?, next_attempt_at=datetime(?, ?), "
                "request_json=COALESCE(NULLIF(?, ''), request_json), "
                "response_json=COALESCE(NULLIF(?, ''), response_json), updated_at=? WHERE id=?",
                message, now, fmt::format("+{} seconds", RetryDelay(e.Attempts)), request_json,
                response_json, now, e.ID));
      return {};
    }
    // At or past the limit the row becomes failed, which ClaimNextExport never selects again.
    TOLVEX_TRY(
        c.Run("UPDATE ehr_exports SET status='failed', error=?, "
              "request_json=COALESCE(NULLIF(?, ''), request_json), "
              "response_json=COALESCE(NULLIF(?, ''), response_json), updated_at=? WHERE id=?",
              message, request_json, response_json, now, e.ID));
    return {};
  });
}

}  // namespace tolvex::store
