/*
 * Provides the machine's steady clock and a ticker that paces live loops. Steady's waits end at
 * the earlier of the requested time and the context's deadline. ClockTicker waits on a private
 * condition variable until its next tick, then moves that tick forward with nextTick, skipping any
 * periods already past.
 */
#include "live/clock.h"

#include <algorithm>

namespace tolvex::live {

namespace {

class Steady : public Clock {
 public:
  Time Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const base::Context& ctx, std::condition_variable_any& cv,
                 std::unique_lock<std::mutex>& lock, Time until,
                 const std::function<bool()>& pred) const override {
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    return cv.wait_until(lock, ctx.Token(), until, pred);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const Steady clock;
  return clock;
}

Clock::Time nextTick(Clock::Time due, std::chrono::nanoseconds period, Clock::Time now) {
  due += period;
  // For example, with due 10 (after the add), period 10 and now 35: 10 + (25/10 + 1) * 10 = 40,
  // the first tick after now.
  if (due <= now) due += ((now - due) / period + 1) * period;
  return due;
}

// A period under 1 ns becomes 1 ns, so nextTick never divides by zero.
ClockTicker::ClockTicker(const Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock),
      period_(std::max(period, std::chrono::nanoseconds(1))),
      next_(clock.Now() + period_) {}

bool ClockTicker::Wait(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds and nothing notifies cv, so only time or ctx can end this wait.
  clock_.WaitUntil(ctx, cv, lock, next_, [] { return false; });
  if (ctx.Cancelled()) return false;
  Clock::Time now = clock_.Now();
  // The tick at next_ is taken; the next one is the first of the schedule after now.
  next_ = nextTick(next_, period_, now);
  return true;
}

}  // namespace tolvex::live
