/*
 * Runs the export outbox: Run waits on a ticker and, on each tick, drain claims due exports from
 * the store one at a time. process checks the vendor and the note again, builds the Request with
 * the title from titleFromSections, calls the vendor's exporter and records the outcome through
 * FailExport or FinishExport. PeriodicTicker paces Run on the steady clock unless WorkerOptions
 * supplies another ticker.
 */
#include "ehr/worker.h"

#include "base/json.h"

namespace tolvex::ehr {

namespace {

using namespace std::chrono_literals;

}  // namespace

PeriodicTicker::PeriodicTicker(std::chrono::nanoseconds period) : period_(period) {}

// The first call only starts the schedule, so the first tick comes one period after it.
bool PeriodicTicker::Wait(const base::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (!next_) next_ = now + period_;
  // Sleeps only when the tick lies ahead; a tick already due returns at once unless ctx is
  // cancelled.
  if (*next_ > now && !ctx.SleepFor(*next_ - now)) return false;
  // Example of the catch-up below, with a 2 s period: the tick is due at 10 s and the caller comes
  // back at 15.5 s. The gap holds 2 whole periods, plus 1 gives 3, so the next tick is at 16 s,
  // and the ticks at 12 s and 14 s are never delivered.
  if (ctx.Cancelled()) return false;
  // The tick at *next_ is delivered now; the next one is the first after this moment, so
  // the ticks that fell due while the caller was busy count as this one.
  now = Clock::now();
  *next_ += ((now - *next_) / period_ + 1) * period_;
  return true;
}

// A supplied Tick takes precedence over Poll; a Poll of zero or less becomes 2 s.
Worker::Worker(std::shared_ptr<store::Store> st, std::shared_ptr<const Registry> reg,
               base::Logger& log, WorkerOptions opts)
    : st_(std::move(st)),
      reg_(std::move(reg)),
      log_(log),
      tick_(opts.Tick
                ? std::move(opts.Tick)
                : std::make_shared<PeriodicTicker>(
                      opts.Poll > opts.Poll.zero() ? opts.Poll : std::chrono::nanoseconds(2s))) {}

void Worker::Run(const base::Context& ctx) {
  while (tick_->Wait(ctx)) drain(ctx);
}

// A claim error ends only this drain; the next tick claims again.
void Worker::drain(const base::Context& ctx) {
  while (!ctx.Cancelled()) {
    auto claimed = st_->ClaimNextExport(ctx);
    if (!claimed) {
      log_.Error("claim export", {{"err", claimed.error()}});
      return;
    }
    // A successful claim that holds nothing means no export is due.
    if (!*claimed) return;
    process(ctx, std::move(**claimed));
  }
}

// e is taken by value because the failure paths change its Attempts before handing it to
// FailExport.
void Worker::process(const base::Context& ctx, store::Export e) {
  // A failure that another attempt would not mend: the export fails for good.
  auto failForGood = [&](const std::string& message) {
    // Setting Attempts to kExportAttempts makes this the row's last attempt.
    e.Attempts = store::kExportAttempts;
    (void)st_->FailExport(ctx, e, message, "", "");
  };

  // 1. The vendor.
  Exporter* exporter = reg_->Get(e.Vendor);
  if (!exporter || !exporter->Configured()) {
    failForGood("vendor not configured: " + e.Vendor);
    log_.Warn("export skipped; vendor not configured",
              {{"vendor", e.Vendor}, {"session", e.SessionID}});
    return;
  }
  // 2. The note, and 3. its approval.
  auto note = st_->GetNoteByID(ctx, e.NoteID);
  if (!note) return failForGood("load note: " + note.error().message());
  if (note->Status != store::note_status::kApproved) {
    return failForGood("note not approved (status=" + note->Status + ")");
  }

  // 4. and 5. The export.
  Request req{.Note = {.SessionID = e.SessionID,
                       .Title = titleFromSections(note->Sections),
                       .Text = note->DraftText,
                       .Sections = note->Sections},
              .Target = {.PatientRef = e.PatientRef, .EncounterRef = e.EncounterRef},
              .DryRun = e.DryRun};
  // Request and response JSON come from the result whenever the exporter returns one, on failure
  // too, and are otherwise empty.
  Outcome out = exporter->Export(ctx, req);
  std::string requestJSON = out.result ? out.result->RequestJSON : "";
  std::string responseJSON = out.result ? out.result->ResponseJSON : "";

  // 6. A failure: tried again later while retryable and attempts remain.
  if (out.error) {
    bool retry = retryable(*out.error);
    if (!retry) e.Attempts = store::kExportAttempts;
    // A store error while recording is only logged, and drain goes on to the next claim.
    if (auto s = st_->FailExport(ctx, e, out.error->message(), requestJSON, responseJSON); !s) {
      log_.Error("record export failure", {{"err", s.error()}});
    }
    log_.Warn("export failed", {{"vendor", e.Vendor},
                                {"session", e.SessionID},
                                {"attempt", e.Attempts},
                                {"retryable", retry},
                                {"err", out.error->error()}});
    return;
  }

  // 7. Success, a dry run included.
  const Result& r = *out.result;
  if (auto s = st_->FinishExport(ctx, e.ID, r.RemoteID, r.Location, requestJSON, responseJSON);
      !s) {
    log_.Error("record export success", {{"err", s.error()}});
  }
  log_.Info("export sent", {{"vendor", e.Vendor},
                            {"session", e.SessionID},
                            {"dry_run", e.DryRun},
                            {"remote_id", r.RemoteID},
                            {"status", r.HTTPStatus}});
}

// Empty sections, JSON that fails to parse, a non-object or a missing or non-string "title" all
// give an empty title; the note is still exported.
std::string titleFromSections(std::string_view sections) {
  if (sections.empty()) return "";
  auto j = base::Parse(sections);
  if (!j || !j->is_object()) return "";
  auto it = j->find("title");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace tolvex::ehr
