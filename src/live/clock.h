// Time for the live loops and streams: a clock that waits can be replaced in tests, and a
// ticker paces a loop without letting missed ticks pile up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace tolvex::live {

class Clock {
 public:
  using Time = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits on cv (lock held on its mutex) until pred() holds, ctx stops (or passes its
  // deadline) or Now() reaches until. Returns pred().
  virtual bool WaitUntil(const base::Context& ctx, std::condition_variable_any& cv,
                         std::unique_lock<std::mutex>& lock, Time until,
                         const std::function<bool()>& pred) const = 0;
};

// The steady clock of the machine.
const Clock& SystemClock();

// Paces a loop: Wait returns true at each tick, false once ctx has stopped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(const base::Context& ctx) = 0;
};

// The tick that follows the one at due on a schedule of the given period: due + period, or when
// that is not after now, the first tick of the schedule after now (missed ticks are not made up).
Clock::Time nextTick(Clock::Time due, std::chrono::nanoseconds period, Clock::Time now);

// Makes the ticker of one loop with the given period.
using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds period)>;

// Ticks at start + k * period (k = 1, 2, ...) on clock. A tick that falls due while the caller
// is busy is kept and returned at once by the next Wait; any further ones are dropped, so the
// caller never runs behind by more than one tick.
class ClockTicker : public Ticker {
 public:
  ClockTicker(const Clock& clock, std::chrono::nanoseconds period);
  bool Wait(const base::Context& ctx) override;

 private:
  const Clock& clock_;
  const std::chrono::nanoseconds period_;
  Clock::Time next_;
};

}  // namespace tolvex::live
