// Cancellation contexts: a stop signal shared down a tree, plus an optional deadline.
//
// A Context is a cheap handle; copies share state. A child made by WithCancel or WithTimeout
// is stopped when its parent stops. Loops wait with SleepFor (or Wait on their own condition
// variable with Token()) so that a stop wakes them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tolvex::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  static Context Background();

  // A child that is stopped by Cancel() or when this context stops.
  Context WithCancel() const;
  // A child whose deadline is now + d (or the parent's, when earlier).
  Context WithTimeout(Clock::duration d) const;

  // Stops this context and every child of it. Safe from any thread, idempotent.
  void Cancel() const;

  // True once stopped or past the deadline.
  bool Cancelled() const;
  // kCancelled or kDeadlineExceeded when Cancelled(); otherwise an empty (kUnknown) error.
  Error Err() const;
  // Nothing when the context still runs, else Err(): the usual guard at the top of an
  // operation, TOLVEX_TRY(ctx.Check()).
  Status Check() const;

  std::stop_token Token() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to d; returns false when the context was stopped (or its deadline passed)
  // before or during the sleep.
  bool SleepFor(Clock::duration d) const;

  // Waits on cv (with lock held by the caller) until pred(), a stop, the deadline or d.
  template <typename Lock, typename Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration d, Pred pred) const {
    auto until = Clock::now() + d;
    if (auto dl = Deadline(); dl && *dl < until) until = *dl;
    return cv.wait_until(lock, Token(), until, pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it),
// ignores SIGPIPE, and starts a thread that cancels the returned context at the first SIGINT or
// SIGTERM. Later signals are absorbed. Call once, from main, before starting any thread.
Context SignalContext();

}  // namespace tolvex::base
