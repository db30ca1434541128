#include "printing/spool_worker.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "printing/spool_test_util.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using spooltest::BaseTime;
using spooltest::FakeClock;
using spooltest::LogCapture;
using spooltest::Names;
using spooltest::TempDir;
using spooltest::TextJob;

const Error& errTestBadPayload() {
  static const Error e = Error::sentinel("bad print payload");
  return e;
}

// A print operation that answers from a script and records what it was asked to print.
class FakePrinter {
 public:
  // Each call pops the next answer; an empty script means success.
  void Script(std::vector<Status> answers) {
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
  }
  Status Print(const Context& ctx, const protocol::PrintPayload& p) {
    std::lock_guard lk(mu_);
    texts_.push_back(p.Text);
    deadlines_.push_back(ctx.deadline());
    cv_.notify_all();
    if (answers_.empty()) return {};
    Status s = answers_.front();
    answers_.erase(answers_.begin());
    return s;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  std::vector<std::optional<Context::Clock::time_point>> Deadlines() {
    std::lock_guard lk(mu_);
    return deadlines_;
  }
  // Waits (bounded) until `n` prints were asked for.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return texts_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> answers_;
  std::vector<std::string> texts_;
  std::vector<std::optional<Context::Clock::time_point>> deadlines_;
};

class SpoolWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenSpool(tmp_.path(), clock_.fn());
    ASSERT_TRUE(s.has_value());
    spool_ = std::move(*s);
    opts_.print = [this](const Context& ctx, const protocol::PrintPayload& p) {
      return printer_.Print(ctx, p);
    };
    opts_.served = [this] { ++served_; };
    opts_.is_bad_payload = [](const Error& e) { return e.is(errTestBadPayload()); };
    opts_.log = log_.logger();
  }
  SpoolJob Enqueue(const std::string& text) {
    const protocol::PrintPayload p = TextJob(text);
    auto j = spool_->Enqueue(p);  // the overload that hands back the whole job
    EXPECT_TRUE(j.has_value());
    return j ? *j : SpoolJob{};
  }
  JobSummary Summary(const std::string& id) {
    for (const auto& s : spool_->Summaries()) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  void Drain() { drainSpool(Context::background(), *spool_, opts_); }

  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<Spool> spool_;
  FakePrinter printer_;
  LogCapture log_;
  std::atomic<int> served_{0};
  SpoolWorkerOptions opts_;
};

TEST_F(SpoolWorkerTest, PrintedJobIsCountedRemovedAndLogged) {
  SpoolJob job = Enqueue("hola");
  auto before = Context::Clock::now();
  Drain();
  EXPECT_EQ(printer_.Texts(), std::vector<std::string>{"hola"});
  EXPECT_EQ(served_.load(), 1);
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
  EXPECT_TRUE(Names(tmp_.path()).empty());
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"spool job " + job.ID + " (pending, 0 attempts) printed"});
  // One attempt is limited to 90 seconds.
  auto deadline = printer_.Deadlines().at(0);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + kSpoolAttemptLimit);
  EXPECT_LE(*deadline, Context::Clock::now() + kSpoolAttemptLimit);
}

TEST_F(SpoolWorkerTest, FailingJobFollowsTheBackoffScheduleThenFails) {
  SpoolJob job = Enqueue("x");
  printer_.Script({fail("printer offline"), fail("printer offline"), fail("timeout"),
                   fail("paper out")});
  // (time since enqueue, attempts expected so far after a drain at that time)
  struct Step {
    std::chrono::milliseconds at;
    size_t attempts;
  };
  const Step steps[] = {
      {0ms, 1},                                  // at once
      {1999ms, 1}, {2000ms, 2},                  // 2 s after the first failure
      {11999ms, 2}, {12000ms, 3},                // 10 s after the second
      {41999ms, 3}, {42000ms, 4},                // 30 s after the third
      {3600000ms, 4},                            // failed: never again
  };
  for (const auto& step : steps) {
    clock_.set(BaseTime() + step.at);
    Drain();
    EXPECT_EQ(printer_.Texts().size(), step.attempts) << "at " << step.at.count() << "ms";
  }
  JobSummary s = Summary(job.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Attempts, 4);
  EXPECT_EQ(s.LastError, "paper out");
  EXPECT_EQ(served_.load(), 0);
  const std::string j = "spool job " + job.ID;
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              j + " (pending, 0 attempts): printer offline",
                              j + " (pending, 1 attempts): printer offline",
                              j + " (pending, 2 attempts): timeout",
                              j + " (pending, 3 attempts): paper out",
                          }));
}

TEST_F(SpoolWorkerTest, BadPayloadFailsTheJobAfterOneAttempt) {
  SpoolJob job = Enqueue("x");
  // Recognised through wrapping, as the print operation reports it.
  Error bad("bad print payload: print: raw_base64: illegal base64 data at input byte 4",
            errTestBadPayload());
  printer_.Script({fail(bad.wrap("print"))});
  Drain();
  EXPECT_EQ(printer_.Texts().size(), 1u);
  JobSummary s = Summary(job.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Attempts, 4);
  EXPECT_EQ(s.LastError,
            "print: bad print payload: print: raw_base64: illegal base64 data at input byte 4");
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"spool job " + job.ID +
                                     " (pending, 0 attempts): print: bad print payload: print: "
                                     "raw_base64: illegal base64 data at input byte 4"});

  // Counted four times on top of what was there: a job that failed once before ends at 5.
  SpoolJob other = Enqueue("y");
  printer_.Script({fail("offline"), fail(bad)});
  Drain();
  clock_.advance(2s);
  Drain();
  EXPECT_EQ(Summary(other.ID).Attempts, 5);
  EXPECT_EQ(Summary(other.ID).State, "failed");
}

TEST_F(SpoolWorkerTest, FailureDoesNotStopTheDrain) {
  clock_.set(BaseTime());
  SpoolJob first = Enqueue("first");
  clock_.advance(1ms);
  Enqueue("second");
  printer_.Script({fail("printer offline")});
  Drain();
  EXPECT_EQ(printer_.Texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(served_.load(), 1);
  EXPECT_EQ(Summary(first.ID).Attempts, 1);
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{1, 0}));
}

TEST_F(SpoolWorkerTest, SlowPrintFailsAtTheAttemptLimit) {
  SpoolJob job = Enqueue("slow");
  opts_.attempt_limit = 30ms;
  opts_.print = [](const Context& ctx, const protocol::PrintPayload&) -> Status {
    ctx.wait();  // a printer that never answers
    return fail(ctx.err());
  };
  Drain();
  JobSummary s = Summary(job.ID);
  EXPECT_EQ(s.Attempts, 1);
  EXPECT_EQ(s.LastError, "context deadline exceeded");
  EXPECT_EQ(s.State, "pending");
}

TEST_F(SpoolWorkerTest, DrainStopsWhenItsContextEnds) {
  Enqueue("a");
  clock_.advance(1ms);
  Enqueue("b");
  Context ctx = Context::background().with_cancel();
  opts_.print = [&](const Context&, const protocol::PrintPayload& p) -> Status {
    printer_.Script({});
    ctx.cancel();  // the agent stops while the first job prints
    return printer_.Print(Context::background(), p);
  };
  drainSpool(ctx, *spool_, opts_);
  EXPECT_EQ(printer_.Texts(), std::vector<std::string>{"a"});
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{1, 0}));
}

TEST_F(SpoolWorkerTest, WorkerWithoutSpoolReturnsAtOnce) {
  // A tick of an hour and a context that only the test ends: the worker returns at once only
  // when it sees there is no spool, without waiting for a first tick.
  opts_.tick = 1h;
  Context ctx = Context::background().with_cancel();
  std::promise<void> returned;
  auto done = returned.get_future();
  std::thread worker([&] {
    spoolWorker(ctx, nullptr, opts_);
    returned.set_value();
  });
  const bool at_once = done.wait_for(5s) == std::future_status::ready;
  ctx.cancel();  // lets a worker that did wait finish, so the failure is reported, not hung
  worker.join();
  EXPECT_TRUE(at_once) << "the worker waited with no spool to drain";
  EXPECT_TRUE(printer_.Texts().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SpoolWorkerTest, WorkerDrainsOnEveryTickUntilCancelled) {
  opts_.tick = 40ms;
  Enqueue("one");
  Context ctx = Context::background().with_cancel();
  auto started = Context::Clock::now();
  std::thread worker([&] { spoolWorker(ctx, spool_.get(), opts_); });

  ASSERT_TRUE(printer_.WaitFor(1));
  // The first drain comes one tick after the start, not at once.
  EXPECT_GE(Context::Clock::now() - started, opts_.tick);

  // A job queued later is picked up by a later tick.
  Enqueue("two");
  ASSERT_TRUE(printer_.WaitFor(2));
  EXPECT_EQ(printer_.Texts(), (std::vector<std::string>{"one", "two"}));

  auto cancelled = Context::Clock::now();
  ctx.cancel();
  worker.join();
  EXPECT_LT(Context::Clock::now() - cancelled, 1s);
  EXPECT_EQ(served_.load(), 2);
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
}

}  // namespace
}  // namespace edge::printing
