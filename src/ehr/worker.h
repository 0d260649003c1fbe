// The export worker: drains the EHR export outbox. On every tick it claims the due exports one
// at a time, checks the vendor and the note again, hands the note to the vendor's exporter and
// records the outcome on the outbox row: done, pending again after a back-off, or failed.
//
// It is the only caller of Exporter::Export. A row is "running" only while process handles
// it; when the process stops in the middle, the row stays "running" and start-up recovery
// puts it back, so an export is delivered at least once and never recorded as sent without a
// successful answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "ehr/ehr.h"
#include "store/store.h"

namespace tolvex::ehr {

// The worker's ticks.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until ctx is cancelled (false).
  virtual bool Wait(const base::Context& ctx) = 0;
};

// A tick every period on the monotonic clock, the first one period after the first Wait. Ticks
// missed while the caller was busy do not queue up: at most one is pending, and it is
// delivered at once.
class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::nanoseconds period);
  bool Wait(const base::Context& ctx) override;

 private:
  const std::chrono::nanoseconds period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

struct WorkerOptions {
  // Time between ticks; zero means 2 s.
  std::chrono::nanoseconds Poll{0};
  // Replaces the periodic ticker of Poll when set (tests tick by hand).
  std::shared_ptr<Ticker> Tick;
};

class Worker {
 public:
  Worker(std::shared_ptr<store::Store> st, std::shared_ptr<const Registry> reg, base::Logger& log,
         WorkerOptions opts = {});

  // Waits for a tick, drains, and again, until ctx is cancelled. Nothing is claimed before
  // the first tick.
  void Run(const base::Context& ctx);

  // One tick's work: claims and processes due exports until none is due, the claim fails
  // (ERROR "claim export") or ctx is cancelled. An export rescheduled during the drain is not
  // due again until its back-off has passed.
  void drain(const base::Context& ctx);

  // Handles one claimed export, in order: the vendor must be registered and configured, the
  // note must load and be "approved" (each failing the row at once), then the exporter runs
  // and the outcome is recorded. A failure that is not retryable is made the last attempt.
  void process(const base::Context& ctx, store::Export e);

 private:
  const std::shared_ptr<store::Store> st_;
  const std::shared_ptr<const Registry> reg_;
  base::Logger& log_;
  const std::shared_ptr<Ticker> tick_;
};

// The "title" text of the note's sections JSON; empty when the sections are empty, not a JSON
// object, or have no text "title".
std::string titleFromSections(std::string_view sections);

}  // namespace tolvex::ehr
