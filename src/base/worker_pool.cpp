#include "base/worker_pool.h"

#include <algorithm>

namespace edge {

WorkerPool::WorkerPool(Options options) : opts_(options) {}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Submit(std::function<void()> task) {
  JoinExited();
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(task));
  // Threads that are alive but not busy will take the queued tasks; start one more only when
  // they are not enough.
  const std::size_t idle = threads_.size() - busy_;
  if (queue_.size() > idle && threads_.size() < std::max<std::size_t>(opts_.max_threads, 1)) {
    const std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id] { Loop(id); }));
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Join() {
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Threads may still end on their own while others are joined: take the handles in rounds
  // until none is left.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    threads.clear();
  }
  JoinExited();
}

void WorkerPool::JoinExited() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

void WorkerPool::Loop(std::uint64_t id) {
  std::unique_lock lk(mu_);
  for (;;) {
    const bool woke = cv_.wait_for(lk, opts_.idle_timeout, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stopped_) return;  // Join holds this thread's handle and joins it
      if (!woke) {
        // Idle for long enough: leave, handing the handle to whoever submits or joins next.
        // Join may already have taken it (it is then waiting to join this thread).
        if (auto it = threads_.find(id); it != threads_.end()) {
          exited_.push_back(std::move(it->second));
          threads_.erase(it);
        }
        return;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    task();
    task = nullptr;  // the task's captures go before the pool counts the thread free
    lk.lock();
    --busy_;
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::size_t WorkerPool::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

}  // namespace edge
