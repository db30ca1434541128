/*
 * Runs real pools on real threads and checks how they grow, queue, reuse threads, let idle ones
 * end and shut down. Where a test needs the pool to hold still, its tasks block on a Gate; the
 * test then reads the counters, opens the gate and checks the totals. Tasks report through atomics
 * or mutex-guarded sets captured by reference, and eventually() bridges the time until a thread
 * has been scheduled.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace edge {
namespace {

using namespace std::chrono_literals;

// Polls `cond` for up to 10 seconds; the waits below are for threads to be scheduled, not for
// a time to pass.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return cond();
}

// A gate that held tasks wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    // The predicate lets a task that arrives after open() pass without sleeping, and sends a
    // spurious wake back to waiting.
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPool, GrowsToItsLimitThenQueues) {
  WorkerPool pool({.max_threads = 3, .idle_timeout = 10s});
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex startedMu;
  std::set<int> started;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      {
        std::lock_guard lk(startedMu);
        started.insert(i);
      }
      int now = ++running;
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the loop
      // ends once the store succeeds or p >= now.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    }));
  }
  // A task counts as busy a moment before its first line runs: wait for the tasks themselves.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(startedMu);
    return started.size() >= 3;
  }));
  EXPECT_EQ(pool.Busy(), 3u);
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lk(startedMu);
    EXPECT_EQ(started, (std::set<int>{0, 1, 2})) << "the first tasks run, the rest wait their turn";
  }
  gate.open();
  pool.Join();
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(done.load(), 8);
}

TEST(WorkerPool, ReusesAnIdleThreadAndEndsIdleThreads) {
  WorkerPool pool({.max_threads = 8, .idle_timeout = 100ms});
  std::set<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Submit([&] {
      std::lock_guard lk(mu);
      ids.insert(std::this_thread::get_id());
      ran = true;
    }));
    // Waiting for ran alone is not enough: the thread stays busy for a moment after the task sets
    // it. A Submit in that moment would count 1 - 1 = 0 idle threads and start a second one, and
    // ids would grow to 2.
    ASSERT_TRUE(eventually([&] { return ran.load() && pool.Busy() == 0; }));
  }
  EXPECT_EQ(ids.size(), 1u) << "one task at a time needs one thread";
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; })) << "the idle thread ends";
  // And the pool starts again after its threads ended.
  std::atomic<bool> again{false};
  ASSERT_TRUE(pool.Submit([&] { again = true; }));
  EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST(WorkerPool, JoinRunsWhatIsQueuedAndRefusesLaterTasks) {
  WorkerPool pool({.max_threads = 1, .idle_timeout = 10s});
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([&] {
    gate.wait();
    ++done;
  }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  // Join blocks this thread until the held task ends, so another thread has to open the gate.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  pool.Join();
  opener.join();
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  pool.Join();  // idempotent
  EXPECT_EQ(done.load(), 5);
}

TEST(WorkerPool, ATaskMaySubmitMoreWork) {
  WorkerPool pool({.max_threads = 1, .idle_timeout = 10s});
  std::atomic<int> depth{0};
  // Submit gets a copy of step, while the copy reaches the original through its reference capture.
  // Runs 1 to 3 submit again and run 4 stops. The single thread is busy while it submits, so the
  // new task waits until the current one returns.
  std::function<void()> step = [&] {
    if (++depth < 4) (void)pool.Submit(step);
  };
  ASSERT_TRUE(pool.Submit(step));
  EXPECT_TRUE(eventually([&] { return depth.load() == 4; }));
}

}  // namespace
}  // namespace edge
