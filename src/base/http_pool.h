// The threads that run the HTTP server's handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tolvex::base::http {

// A complete request is handed to an idle worker, or to a new one while fewer than max run
// ordinary requests; beyond that requests wait their turn. A worker whose request turns into
// a stream (Detach) leaves that count for the stream's lifetime, so streams never starve the
// other requests and are never held up by them; at most max_streams streams run at once. A
// worker that has had nothing to do for the idle time ends.
//
// Workers are started, and joined when they have ended, by a thread of the pool's own, so
// that whoever submits a job never waits for a thread to start: starting one can take
// milliseconds, and the server's event loop submits every request.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool(size_t max, size_t max_streams, std::chrono::milliseconds idle);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job. When no thread can be started for it (memory or process limits), it waits
  // until one can, or until a worker is free.
  void Submit(Job job);

  // Called by a job on its own worker when it will run for long (a stream): the worker leaves
  // the count of ordinary ones until the job ends. False, and nothing changes, when
  // max_streams streams already run.
  bool Detach();

  // Drops the jobs that wait, waits for those that run and ends every thread of the pool.
  void Shutdown();

 private:
  // Whether a further worker is to be started for the jobs that wait.
  bool NeedsWorkerLocked() const {
    return !stopping_ && jobs_.size() > idle_ + starting_ && counted_ < max_;
  }
  // The pool's own thread: starts workers while they are needed and joins those that ended.
  void Start();
  void Work(std::list<std::thread>::iterator self);

  static thread_local WorkerPool* tl_pool_;
  static thread_local bool tl_detached_;

  const size_t max_;
  const size_t max_streams_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;        // work or stop for idle workers
  std::condition_variable start_cv_;  // a worker is needed or has ended, or stop
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;  // running workers
  std::list<std::thread> done_;     // ended workers, to be joined
  size_t counted_ = 0;              // workers that count against max_ (idle ones included)
  size_t streams_ = 0;              // detached workers
  size_t idle_ = 0;
  size_t starting_ = 0;
  bool stopping_ = false;
  std::thread starter_;  // last: started once the rest exists
};

}  // namespace tolvex::base::http
