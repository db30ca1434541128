#include "printing/spool_worker.h"

#include "platform/os.h"
#include "printing/print_command.h"

namespace edge::printing {

namespace {

// Bytes of the documents a job carries.
size_t documentSize(const protocol::PrintPayload& p) {
  return p.RawBase64.size() + p.PDFBase64.size() + p.Text.size();
}

// One attempt at a due job and its outcome reported to the spool.
// The job is Due's copy: its payload is given to the print (which decodes a document in its own
// buffer rather than making a second one) and is not read afterwards.
void runJob(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts, SpoolJob& job) {
  Status printed;
  {
    Context attempt = ctx.with_timeout(opts.attempt_limit);
    printed = opts.print ? opts.print(attempt, std::move(job.Payload)) : fail("spool: no print operation");
    attempt.cancel();  // release the derived context and whatever hangs on it
  }

  // The job text is the one Due handed out: state and attempts from before this attempt.
  if (printed) {
    if (opts.served) opts.served();
    spool.Done(job.ID);
    if (opts.log) opts.log->logf("spool {} printed", job.String());
    return;
  }
  const Error& err = printed.error();
  if (opts.log) opts.log->logf("spool {}: {}", job.String(), err.message());
  if (opts.is_bad_payload && opts.is_bad_payload(err)) {
    // Retrying cannot help: four counted failures fail the job right away.
    for (int i = 0; i < spoolMaxAttempts; ++i) spool.Fail(job.ID, err);
  } else {
    spool.Fail(job.ID, err);
  }
}

}  // namespace

void drainSpool(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts) {
  while (!ctx.done()) {
    auto job = spool.Due();
    if (!job) return;
    const bool large = documentSize(job->Payload) >= kLargeJobBytes;
    runJob(ctx, spool, opts, *job);
    job.reset();
    // A printed job's buffers are all gone now (a failed one stays in the spool).
    if (large) platform::ReleaseFreeMemory();
  }
}

void spoolWorker(const Context& ctx, Spool* spool, const SpoolWorkerOptions& opts) {
  if (spool == nullptr) return;
  using Clock = Context::Clock;
  // A zero or negative period would spin: fall back to the standard tick.
  const auto tick = std::chrono::duration_cast<Clock::duration>(
      opts.tick > std::chrono::nanoseconds::zero() ? opts.tick : kSpoolWorkerTick);
  auto next = Clock::now() + tick;
  for (;;) {
    if (!ctx.wait_until(next)) return;
    drainSpool(ctx, *spool, opts);
    // Fixed-rate ticks. A drain that ran past one or more ticks is followed by one immediate
    // drain (a missed tick is kept, not piled up), then the schedule resumes.
    next += tick;
    auto now = Clock::now();
    if (next < now) next += (now - next) / tick * tick;
  }
}

}  // namespace edge::printing
