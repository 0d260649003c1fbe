// Test doubles for the live package: a clock that moves only when told, a ticker whose ticks
// the test gives one by one, and direct access to the hub's client queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/clock.h"
#include "live/hub.h"

namespace tolvex::live {

// Reaches a client queue of the hub directly, without a stream draining it.
class HubTestPeer {
 public:
  using Queue = std::shared_ptr<Hub::Queue>;
  static Queue Subscribe(Hub& h, const std::string& id) { return h.subscribe(id); }
  static void Unsubscribe(Hub& h, const std::string& id, const Queue& q) { h.unsubscribe(id, q); }
  // Takes every message queued now.
  static std::vector<std::string> Drain(const Queue& q) {
    std::lock_guard lock(q->mu);
    std::vector<std::string> out;
    for (const auto& m : q->items) out.push_back(*m);
    q->items.clear();
    return out;
  }
};

namespace testing {

// Starts at an arbitrary time and moves only by Advance. Waiters notice within a millisecond.
class FakeClock : public Clock {
 public:
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }
  bool WaitUntil(const base::Context& ctx, std::condition_variable_any& cv,
                 std::unique_lock<std::mutex>& lock, Time until,
                 const std::function<bool()>& pred) const override {
    for (;;) {
      if (pred()) return true;
      if (ctx.Cancelled()) return false;
      if (Now() >= until) return pred();
      cv.wait_for(lock, ctx.Token(), std::chrono::milliseconds(1), pred);
    }
  }

 private:
  mutable std::mutex mu_;
  Time now_ = Time() + std::chrono::hours(1000);
};

// Tickers for loops made by Factory(); the test drives them with Tick. Meant for one loop at a
// time.
class ManualTicks {
 public:
  TickerFactory Factory() {
    return [s = state_](std::chrono::nanoseconds period) -> std::unique_ptr<Ticker> {
      {
        std::lock_guard lock(s->mu);
        s->period = period;
        s->made++;
        s->ended = false;
      }
      return std::make_unique<Manual>(s);
    };
  }

  // Gives one tick and waits until the loop has done that tick's work and waits again (true),
  // or has ended or did not come within the time-out (false).
  bool Tick(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mu);
    auto until = std::chrono::steady_clock::now() + timeout;
    auto& s = *state_;
    if (!s.cv.wait_until(lock, until, [&] { return s.waiting; })) return false;
    int taken = s.taken;
    s.pending++;
    s.cv.notify_all();
    return s.cv.wait_until(lock, until, [&] {
      return (s.taken > taken && s.waiting) || s.ended;
    }) && !s.ended;
  }
  // Waits until the loop has ended (its ticker's Wait returned false).
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
  }
  // Whether a loop is waiting for a tick now.
  bool Waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting;
  }
  std::chrono::nanoseconds Period() const {
    std::lock_guard lock(state_->mu);
    return state_->period;
  }
  int Made() const {
    std::lock_guard lock(state_->mu);
    return state_->made;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::chrono::nanoseconds period{0};
    int made = 0;
    int pending = 0;
    int taken = 0;
    bool waiting = false;
    bool ended = false;
  };
  class Manual : public Ticker {
   public:
    explicit Manual(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool Wait(const base::Context& ctx) override {
      std::unique_lock lock(s_->mu);
      s_->waiting = true;
      s_->cv.notify_all();
      s_->cv.wait(lock, ctx.Token(), [&] { return s_->pending > 0; });
      s_->waiting = false;
      if (ctx.Cancelled()) {
        s_->ended = true;
        s_->cv.notify_all();
        return false;
      }
      s_->pending--;
      s_->taken++;
      s_->cv.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing
}  // namespace tolvex::live
