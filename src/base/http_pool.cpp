#include "base/http_pool.h"

#include <system_error>

namespace tolvex::base::http {

namespace {
// How long the pool waits before it tries again to start a thread that could not be started.
constexpr auto kStartRetry = std::chrono::milliseconds(100);
}  // namespace

thread_local WorkerPool* WorkerPool::tl_pool_ = nullptr;
thread_local bool WorkerPool::tl_detached_ = false;

WorkerPool::WorkerPool(size_t max, size_t max_streams, std::chrono::milliseconds idle)
    : max_(std::max<size_t>(max, 1)),
      max_streams_(max_streams),
      idle_time_(idle),
      starter_([this] { Start(); }) {}

void WorkerPool::Submit(Job job) {
  bool start;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    start = NeedsWorkerLocked();
  }
  cv_.notify_one();
  if (start) start_cv_.notify_one();
}

bool WorkerPool::Detach() {
  if (tl_pool_ != this || tl_detached_) return true;
  std::lock_guard lock(mu_);
  if (streams_ >= max_streams_) return false;
  tl_detached_ = true;
  counted_--;
  streams_++;
  if (NeedsWorkerLocked()) start_cv_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  start_cv_.notify_all();
  if (starter_.joinable()) starter_.join();
}

void WorkerPool::Start() {
  std::unique_lock lock(mu_);
  for (;;) {
    start_cv_.wait(lock, [&] {
      return NeedsWorkerLocked() || !done_.empty() || (stopping_ && counted_ + streams_ == 0);
    });
    if (!done_.empty()) {
      std::list<std::thread> done;
      done.swap(done_);
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
      continue;
    }
    if (stopping_) {
      if (counted_ + streams_ == 0) return;
      continue;
    }
    // One worker at a time, started without the lock, so that jobs are queued and taken
    // meanwhile. The worker's node is reserved first; it stays in threads_ (or, once the
    // worker has ended, in done_) until this thread has joined it.
    counted_++;
    starting_++;
    auto it = threads_.emplace(threads_.end());
    lock.unlock();
    std::thread t;
    try {
      t = std::thread([this, it] { Work(it); });
    } catch (const std::system_error&) {
    }
    lock.lock();
    if (t.joinable()) {
      *it = std::move(t);
      continue;
    }
    counted_--;
    starting_--;
    threads_.erase(it);
    start_cv_.wait_for(lock, kStartRetry, [&] { return stopping_; });
  }
}

void WorkerPool::Work(std::list<std::thread>::iterator self) {
  tl_pool_ = this;
  std::unique_lock lock(mu_);
  starting_--;
  bool counted = true;
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      idle_++;
      bool woken = cv_.wait_for(lock, idle_time_, [&] { return !jobs_.empty() || stopping_; });
      idle_--;
      if (!woken) break;
    }
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    tl_detached_ = false;
    job();
    job = nullptr;
    lock.lock();
    if (tl_detached_) {
      streams_--;
      if (stopping_ || counted_ >= max_) {
        counted = false;
        break;
      }
      counted_++;
    }
  }
  if (counted) counted_--;
  done_.splice(done_.end(), threads_, self);  // joined by the pool's own thread
  start_cv_.notify_one();
}

}  // namespace tolvex::base::http
