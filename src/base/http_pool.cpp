#include "base/http_pool.h"

#include <algorithm>
#include <system_error>

namespace tolvex::base::http {

thread_local WorkerPool* WorkerPool::tl_pool_ = nullptr;
thread_local bool WorkerPool::tl_detached_ = false;

bool WorkerPool::Submit(Job job) {
  std::list<std::thread> done;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return true;
    jobs_.push_back(std::move(job));
    started = StartLocked();
    done.swap(done_);
  }
  cv_.notify_one();
  for (auto& t : done) t.join();
  return started;
}

bool WorkerPool::Kick() {
  std::lock_guard lock(mu_);
  return StartLocked();
}

bool WorkerPool::Detach() {
  if (tl_pool_ != this || tl_detached_) return true;
  std::lock_guard lock(mu_);
  if (streams_ >= max_streams_) return false;
  tl_detached_ = true;
  counted_--;
  streams_++;
  StartLocked();
  return true;
}

void WorkerPool::Shutdown() {
  std::deque<Job> dropped;
  std::list<std::thread> done;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
    exited_.wait(lock, [&] { return counted_ + streams_ == 0; });
    done.swap(done_);
  }
  for (auto& t : done) t.join();
}

bool WorkerPool::StartLocked() {
  while (!stopping_ && jobs_.size() > idle_ + starting_ && counted_ < max_) {
    auto it = threads_.emplace(threads_.end());
    try {
      *it = std::thread([this, it] { Work(it); });
    } catch (const std::system_error&) {
      threads_.erase(it);
      return false;
    }
    counted_++;
    starting_++;
  }
  return true;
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
  std::list<std::thread> done;
  done.swap(done_);
  done_.splice(done_.end(), threads_, self);  // joined by the next one to look
  exited_.notify_all();
  lock.unlock();
  for (auto& t : done) t.join();
}

}  // namespace tolvex::base::http
