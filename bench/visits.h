// A metadata store at the size of years of use, for benchmarks: finished visits, each with its
// recording row, final transcript, note, status trail and two done jobs.
#pragma once

#include <string>

namespace tolvex::bench {

struct FillOptions {
  int sessions = 100000;
  // Queued jobs added after the visits (for a claim benchmark); 0 leaves a server idle.
  int queued_jobs = 0;
  // Write the file as one made before the indexes on sessions(started_at, id),
  // notes(session_id) and jobs(session_id, kind) existed: the store's next open builds them.
  bool as_older_file = false;
};

// Creates the database file at path (its directory must exist) with the store's schema and
// fills it in one transaction. One visit every ten minutes from November 2023 on; notes
// alternate between "approved" and "draft". Returns false after printing what failed.
bool FillVisits(const std::string& path, const FillOptions& options);

// The session id of the i-th visit (0-based).
std::string VisitID(int i);

}  // namespace tolvex::bench
