/*
 * Implements Context as a shared State holding a stop_source, an optional deadline and, for a
 * child, a callback registered on the parent's stop token. Stopping a parent runs each child's
 * callback, which stops the child's source and so its own children in turn. Deadlines are never
 * signalled; they are compared with the clock whenever Cancelled or Err is called. SignalContext
 * routes SIGINT and SIGTERM to a root context through a dedicated thread.
 */
#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <thread>

namespace tolvex::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while the child is in use
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  // A weak reference, so the parent's callback never keeps a child's state alive; destroying the
  // child deregisters the callback.
  std::weak_ptr<State> weak = child;
  // If the parent is already stopped, the callback runs during emplace and the child starts out
  // stopped.
  child->link.emplace(s_->source.get_token(), std::function<void()>([weak] {
                        if (auto c = weak.lock()) c->source.request_stop();
                      }));
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const {
  Context c = WithCancel();
  auto now = Clock::now();
  // Guards the addition against overflow: Clock::duration::max() leaves the inherited deadline as
  // it was.
  if (d > Clock::time_point::max() - now) return c;  // too far away to be a deadline
  auto dl = now + d;
  // A later deadline never replaces an earlier one inherited from the parent.
  if (!c.s_->deadline || dl < *c.s_->deadline) c.s_->deadline = dl;
  return c;
}

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Cancelled() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  // An explicit stop takes precedence over a passed deadline.
  if (s_->source.stop_requested()) return Error(Code::kCancelled, "context canceled");
  if (s_->deadline && Clock::now() >= *s_->deadline)
    return Error(Code::kDeadlineExceeded, "context deadline exceeded");
  return Error();
}

Status Context::Check() const {
  if (Cancelled()) return std::unexpected(Err());
  return {};
}

std::stop_token Context::Token() const { return s_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local condition variable, so only the stop token, the deadline or d ends
  // the wait.
  WaitFor(cv, lock, d, [] { return false; });
  return !Cancelled();
}

Context SignalContext() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set before the thread starts, so the thread inherits it, and sigwait needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context root = Context::Background().WithCancel();
  // The thread holds a copy of root, keeping its state alive for the life of the process.
  std::thread([root, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) root.Cancel();  // later signals are absorbed here
    }
  }).detach();
  return root;
}

}  // namespace tolvex::base
