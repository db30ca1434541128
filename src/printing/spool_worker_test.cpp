#include "printing/spool_worker.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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
  SpoolJob Enqueue(const std::string& text, const std::string& printer = "") {
    protocol::PrintPayload p = TextJob(text);
    p.Printer = printer;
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

TEST_F(SpoolWorkerTest, TheJobPrintsAsItsFileHoldsItThen) {
  // The spool keeps no document in memory: what prints is read from the job file.
  SpoolJob job = Enqueue("as queued");
  const std::string file = spool_->path(job.ID);
  std::string text = spooltest::ReadAll(file);
  const auto at = text.find("as queued");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "as stored");
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << text;
  }
  Drain();
  EXPECT_EQ(printer_.Texts(), std::vector<std::string>{"as stored"});
  EXPECT_EQ(served_.load(), 1);
}

TEST_F(SpoolWorkerTest, ALocalJobWithNothingLeftOnceCleanedFailsAtOnce) {
  struct Case {
    const char* what;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"only a drawer pulse", R"({"raw_base64":"G3AAGfo="})",
       "bad print payload: nothing to print once the cash-drawer commands are removed"},
      {"only a URL", R"({"url":"http://127.0.0.1:1/x.pdf"})",
       "bad print payload: nothing to print once the cash-drawer commands are removed"},
      {"bytes that are not Base64", R"({"raw_base64":"%%%"})", "bad print payload: invalid raw_base64"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("00000000000000f{}", n++);
    {
      std::ofstream f(spool_->Dir() + "/" + id + ".json", std::ios::binary);
      f << R"({"id":")" << id << R"(","state":"pending","created_at":")" << FormatSpoolTime(clock_.now())
        << R"(","next_attempt":")" << FormatSpoolTime(clock_.now()) << R"(","payload":)" << c.payload << "}";
    }
    auto s = OpenSpool(tmp_.path(), clock_.fn());
    ASSERT_TRUE(s.has_value());
    spool_ = std::move(*s);
    Drain();
    EXPECT_TRUE(printer_.Texts().empty());
    JobSummary got = Summary(id);
    EXPECT_EQ(got.State, "failed");
    EXPECT_EQ(got.Attempts, 4);
    EXPECT_EQ(got.LastError, c.error);
    spool_->Done(id);
  }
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

TEST_F(SpoolWorkerTest, AJobFileUnreadableForAMomentIsTriedAgainOneThatNoLongerHoldsItsJobFails) {
  // A file that cannot be opened just now (here a folder in its place; on Windows a scanner
  // holding it) costs one attempt and the job prints later; a file that no longer decodes as
  // its job can never print.
  SpoolJob job = Enqueue("ticket");
  const std::string file = spool_->path(job.ID);
  const std::string text = spooltest::ReadAll(file);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  Drain();
  EXPECT_TRUE(printer_.Texts().empty());
  EXPECT_EQ(Summary(job.ID).State, "pending");
  EXPECT_EQ(Summary(job.ID).Attempts, 1);
  std::filesystem::remove(file);
  std::ofstream(file, std::ios::binary) << text;
  clock_.set(BaseTime() + 2s);
  Drain();
  EXPECT_EQ(printer_.Texts(), std::vector<std::string>{"ticket"});

  SpoolJob broken = Enqueue("never");
  std::ofstream(spool_->path(broken.ID), std::ios::binary | std::ios::trunc) << "{\"id\":";
  Drain();
  EXPECT_EQ(printer_.Texts().size(), 1u);
  JobSummary s = Summary(broken.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Attempts, 4);
  EXPECT_TRUE(s.LastError.starts_with("bad print payload: spool: read ")) << s.LastError;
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

TEST_F(SpoolWorkerTest, AFailureHoldsBackOnlyItsOwnPrinter) {
  clock_.set(BaseTime());
  SpoolJob first = Enqueue("first", "Caja");
  clock_.advance(1ms);
  SpoolJob second = Enqueue("second", "Caja");
  clock_.advance(1ms);
  Enqueue("kitchen", "Cocina");
  printer_.Script({fail("printer offline")});
  Drain();
  // The kitchen's job prints; the till's second ticket waits behind its first, in order.
  EXPECT_EQ(printer_.Texts(), (std::vector<std::string>{"first", "kitchen"}));
  EXPECT_EQ(served_.load(), 1);
  EXPECT_EQ(Summary(first.ID).Attempts, 1);
  EXPECT_EQ(Summary(second.ID).Attempts, 0);
  clock_.advance(2s);  // the first one's back-off
  Drain();
  EXPECT_EQ(printer_.Texts(), (std::vector<std::string>{"first", "kitchen", "first", "second"}));
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
}

// A status read that answers from a table of printer -> state and counts its calls.
struct FakeStatus {
  std::mutex mu;
  std::map<std::string, PrinterState> states;
  std::map<std::string, int> reads;
  void set(const std::string& printer, PrinterState s) {
    std::lock_guard lk(mu);
    states[printer] = s;
  }
  int readsOf(const std::string& printer) {
    std::lock_guard lk(mu);
    return reads[printer];
  }
  void wire(SpoolWorkerOptions& o) {
    o.status = [this](const Context&, const std::string& lane,
                      const SpoolEntry&) -> std::optional<PrinterState> {
      std::lock_guard lk(mu);
      ++reads[lane];
      auto it = states.find(lane);
      if (it == states.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(SpoolWorkerTest, AJobWaitsForItsPrinterWithoutSpendingAttempts) {
  FakeStatus status;
  status.wire(opts_);
  // (state, does the job wait)
  const std::pair<PrinterState, bool> cases[] = {
      {PrinterState::PaperOut, true},     {PrinterState::CoverOpen, true},
      {PrinterState::Offline, true},      {PrinterState::Unreachable, true},
      {PrinterState::Ready, false},       {PrinterState::PaperNearEnd, false},
      {PrinterState::Unknown, false},     {PrinterState::Error, false},
  };
  for (const auto& [state, waits] : cases) {
    SCOPED_TRACE(std::string(StateName(state)));
    printer_.Script({});
    const size_t printed_before = printer_.Texts().size();
    status.set("Caja", state);
    SpoolJob job = Enqueue("ticket", "Caja");
    Drain();
    if (!waits) {
      EXPECT_EQ(printer_.Texts().size(), printed_before + 1);
      continue;
    }
    EXPECT_EQ(printer_.Texts().size(), printed_before);
    JobSummary s = Summary(job.ID);
    EXPECT_EQ(s.Attempts, 0);
    EXPECT_EQ(s.State, "pending");
    EXPECT_EQ(s.Waiting, StateName(state));
    EXPECT_EQ(ToJSON(s)["waiting"], StateName(state));
    Drain();  // still out: still waiting, still no attempt, logged once
    EXPECT_EQ(printer_.Texts().size(), printed_before);
    const std::string waitLine = "spool job " + job.ID + " (pending, 0 attempts) waits: printer \"Caja\": " +
                              std::string(StateLogText(state));
    EXPECT_EQ(std::ranges::count(log_.lines(), waitLine), 1);
    // Paper back: printed exactly once, and the mark is gone with the job.
    status.set("Caja", PrinterState::Ready);
    Drain();
    Drain();
    EXPECT_EQ(printer_.Texts().size(), printed_before + 1);
    EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
  }
}

TEST_F(SpoolWorkerTest, AWaitingJobStillExpires) {
  FakeStatus status;
  status.wire(opts_);
  status.set("Caja", PrinterState::PaperOut);
  clock_.set(BaseTime());
  SpoolJob job = Enqueue("ticket", "Caja");
  Drain();
  clock_.set(BaseTime() + spoolPendingLifetime + 1s);
  Drain();
  JobSummary s = Summary(job.ID);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.LastError, kJobExpiredText);
  EXPECT_EQ(s.Waiting, "");
  EXPECT_TRUE(printer_.Texts().empty());
}

// The running worker: a printer that is out of paper, and one that hangs in its print, delay
// no other printer; a job added while the worker sleeps starts at once; a waiting printer is
// asked again until it can print.
TEST_F(SpoolWorkerTest, WorkerLanesAreIndependentAndWakeOnEnqueue) {
  opts_.tick = 1h;  // no tick in this test: only wake-ups move the worker
  opts_.hold_recheck = 20ms;
  FakeStatus status;
  status.wire(opts_);
  status.set("Sin papel", PrinterState::PaperOut);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  opts_.print = [&](const Context& ctx, const protocol::PrintPayload& p) -> Status {
    if (p.Printer == "Atascada") {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 10s, [&] { return release || ctx.done(); });
    }
    return printer_.Print(ctx, p);
  };
  Context ctx = Context::background().with_cancel();
  std::thread worker([&] { spoolWorker(ctx, spool_.get(), opts_); });
  Enqueue("stuck", "Atascada");
  Enqueue("paper", "Sin papel");
  Enqueue("kitchen", "Cocina");
  EXPECT_TRUE(printer_.WaitFor(1)) << "a job added did not wake the worker";
  EXPECT_EQ(printer_.Texts(), std::vector<std::string>{"kitchen"});
  // Asked again and again while it waits, then printed once paper is back.
  for (int i = 0; i < 500 && status.readsOf("Sin papel") < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(status.readsOf("Sin papel"), 3);
  status.set("Sin papel", PrinterState::Ready);
  EXPECT_TRUE(printer_.WaitFor(2));
  EXPECT_EQ(printer_.Texts(), (std::vector<std::string>{"kitchen", "paper"}));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(printer_.WaitFor(3));
  ctx.cancel();
  worker.join();
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
  EXPECT_EQ(served_.load(), 3);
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
