#include "printing/spool_worker.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/text.h"
#include "base/worker_pool.h"
#include "platform/os.h"
#include "printing/print_command.h"

namespace edge::printing {

namespace {

using Clock = Context::Clock;

// Bytes of the documents a job carries.
size_t documentSize(const protocol::PrintPayload& p) {
  return p.RawBase64.size() + p.PDFBase64.size() + p.Text.size();
}

// The job's payload as its source allows it to print. A job file that no longer holds its job,
// or a page's job that has nothing left once its rules are applied, can never print: both are
// bad payloads. A file that cannot be read just now (a scanner holding it open, a full table of
// open files) is an ordinary failure: the job backs off and is read again.
Result<protocol::PrintPayload> printable(const Spool& spool, const SpoolEntry& entry) {
  auto job = spool.Load(entry.ID);
  if (!job) return std::unexpected(job.error());
  if (job->Source == JobSource::kLocal) {
    if (auto st = CleanLocalJob(job->Payload); !st) return std::unexpected(badPayloadText(st.error().message()));
  }
  return std::move(job->Payload);
}

// One attempt at a due job and its outcome reported to the spool; true when it printed.
// `job` is DueHeads' summary; the payload is read from the job file for this attempt only and
// given to the print (which decodes a document in its own buffer rather than making a second
// one).
// `admitted` is the job's admission by its source's rules.
bool runJob(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts, const SpoolEntry& job,
            const Status& admitted) {
  Status printed;
  bool large = false;
  if (!admitted) {
    printed = std::unexpected(badPayloadText(admitted.error().message()));
  } else {
    auto payload = printable(spool, job);
    if (!payload) {
      printed = std::unexpected(payload.error());
    } else {
      large = documentSize(*payload) >= kLargeJobBytes;
      Context attempt = ctx.with_timeout(opts.attempt_limit);
      printed = opts.print ? opts.print(attempt, std::move(*payload)) : fail("spool: no print operation");
      attempt.cancel();  // release the derived context and whatever hangs on it
    }
  }
  // The job's buffers are all gone now.
  if (large) platform::ReleaseFreeMemory();

  // The job text is the one DueHeads handed out: state and attempts from before this attempt.
  if (printed) {
    if (opts.served) opts.served();
    spool.Done(job.ID);
    if (opts.log) opts.log->logf("spool {} printed", job.String());
    return true;
  }
  const Error& err = printed.error();
  if (opts.log) opts.log->logf("spool {}: {}", job.String(), err.message());
  if (isPermanentPrintError(err) || (opts.is_bad_payload && opts.is_bad_payload(err))) {
    // Retrying cannot help: four counted failures fail the job right away.
    for (int i = 0; i < spoolMaxAttempts; ++i) spool.Fail(job.ID, err);
  } else {
    spool.Fail(job.ID, err);
  }
  return false;
}

enum class LaneEnd {
  Idle,     // no due job left in the lane
  Held,     // its printer cannot print now; ask again later
  Failed,   // an attempt failed: the job backs off, and the lane's later jobs wait behind it
  Stopped,  // the context ended
};

// Prints the lane's due jobs in order, starting with `job`.
LaneEnd runLane(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts,
                const std::string& lane, SpoolEntry job) {
  for (;;) {
    if (ctx.done()) return LaneEnd::Stopped;
    const Status admitted = opts.admit ? opts.admit(ctx, job) : Status{};
    if (admitted && opts.status) {
      if (auto st = opts.status(ctx, lane, job); st && StateHoldsJobs(*st)) {
        if (ctx.done()) return LaneEnd::Stopped;
        if (spool.SetWaiting(job.ID, StateName(*st)) && opts.log) {
          opts.log->logf("spool {} waits: printer {}: {}", job.String(), quote(lane), StateLogText(*st));
        }
        return LaneEnd::Held;
      }
      spool.SetWaiting(job.ID, "");
    }
    const bool printed = runJob(ctx, spool, opts, job, admitted);
    if (!printed) return ctx.done() ? LaneEnd::Stopped : LaneEnd::Failed;
    auto next = spool.DueHeads(opts.lane_of, [&](const std::string& l) { return l != lane; });
    if (next.empty()) return LaneEnd::Idle;
    job = std::move(next.front().Job);
  }
}

}  // namespace

void drainSpool(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts) {
  // Each lane once: one that ends for any reason has nothing more it can print now.
  std::set<std::string> visited;
  while (!ctx.done()) {
    auto heads = spool.DueHeads(opts.lane_of, [&](const std::string& l) { return visited.contains(l); });
    if (heads.empty()) return;
    visited.insert(heads.front().Lane);
    if (runLane(ctx, spool, opts, heads.front().Lane, std::move(heads.front().Job)) == LaneEnd::Stopped) {
      return;
    }
  }
}

void spoolWorker(const Context& ctx, Spool* spool, const SpoolWorkerOptions& opts) {
  if (spool == nullptr) return;
  // A zero or negative period would spin: fall back to the standard ones.
  const auto tick = std::chrono::duration_cast<Clock::duration>(
      opts.tick > std::chrono::nanoseconds::zero() ? opts.tick : kSpoolWorkerTick);
  const auto recheck = std::chrono::duration_cast<Clock::duration>(
      opts.hold_recheck > std::chrono::nanoseconds::zero() ? opts.hold_recheck : kSpoolHoldRecheck);
  const std::size_t max_lanes = static_cast<std::size_t>(std::max(1, opts.max_lanes));

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::set<std::string> busy;                      // lanes printing now
  std::map<std::string, Clock::time_point> held;  // lanes whose printer is asked again then
  auto wake = [&] {
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_all();
  };
  spool->OnEnqueue(wake);
  auto wakeOnStop = ctx.on_cancel(wake);
  WorkerPool lanes({.max_threads = max_lanes, .idle_timeout = std::chrono::seconds(10)});

  auto next_tick = Clock::now() + tick;
  for (;;) {
    {
      std::unique_lock lk(mu);
      auto until = next_tick;
      for (const auto& [lane, t] : held) until = std::min(until, t);
      cv.wait_until(lk, until, [&] { return woken || ctx.done(); });
      woken = false;
      if (ctx.done()) break;
      const auto now = Clock::now();
      // Fixed-rate ticks for retries: a missed tick is kept, not piled up.
      if (now >= next_tick) {
        next_tick += tick;
        if (next_tick < now) next_tick += (now - next_tick) / tick * tick;
      }
      std::erase_if(held, [&](const auto& h) { return h.second <= now; });
      if (busy.size() >= max_lanes) continue;
    }
    auto heads = spool->DueHeads(opts.lane_of, [&](const std::string& lane) {
      std::lock_guard lk(mu);
      return busy.contains(lane) || held.contains(lane);
    });
    for (auto& head : heads) {
      {
        std::lock_guard lk(mu);
        if (busy.size() >= max_lanes) break;
        busy.insert(head.Lane);
      }
      lanes.Submit([&, lane = head.Lane, job = std::move(head.Job)]() mutable {
        const LaneEnd end = runLane(ctx, *spool, opts, lane, std::move(job));
        {
          std::lock_guard lk(mu);
          busy.erase(lane);
          if (end == LaneEnd::Held) held[lane] = Clock::now() + recheck;
          woken = true;  // another lane may start, or a job came for this one meanwhile
        }
        cv.notify_all();
      });
    }
  }
  spool->OnEnqueue(nullptr);
  lanes.Join();
}

}  // namespace edge::printing
