// WorkerPool: threads for work that may block (a command, a printer listing, a disk write).
//
// A task runs on an idle thread when there is one; otherwise a new thread is started, up to
// `max_threads`; beyond that, tasks wait in order for a thread to come free. A thread that has
// had nothing to do for `idle_timeout` ends, so a burst of work leaves no threads behind and an
// idle process keeps only the threads it needs. Any thread may submit, also a task of the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace edge {

class WorkerPool {
 public:
  struct Options {
    std::size_t max_threads = 8;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
  };

  explicit WorkerPool(Options options);
  // Join().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false once the pool is joined (the task is then dropped, not run). A task
  // must not throw: what it does with its own failures is its caller's business.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, runs what is queued, waits for every task and joins every thread.
  // Idempotent. Must not be called from a task of this pool.
  void Join();

  // Threads alive now, and those of them running a task.
  [[nodiscard]] std::size_t Threads() const;
  [[nodiscard]] std::size_t Busy() const;

 private:
  void Loop(std::uint64_t id);
  // Joins the threads that ended on their own (their handles wait in exited_).
  void JoinExited();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> exited_;
  std::uint64_t next_id_ = 0;
  std::size_t busy_ = 0;
  bool stopped_ = false;
};

}  // namespace edge
