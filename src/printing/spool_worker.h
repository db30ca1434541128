// The spool worker: the agent's background task that prints spooled jobs one at a time, whether
// or not the server link is up. Every tick it drains the spool: it takes the next due job,
// gives it one print attempt (no retry loop here; the spool's back-off schedule is the retry),
// and reports the outcome to the spool. A job whose payload can never print is failed at once.
//
// The worker knows the agent only through the callbacks in SpoolWorkerOptions, so the agent
// wires it with its own print operation and commands-served counter.
// Threads: spoolWorker blocks its calling task until the context ends; there is one worker per
// spool, so at most one spooled job prints at a time. The callbacks run on that task.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "printing/spool.h"
#include "protocol/protocol.h"

namespace edge::printing {

// How often the worker looks for due jobs: a job queued by a local page prints within about
// this long.
inline constexpr std::chrono::seconds kSpoolWorkerTick{2};
// Limit on one print attempt of a spooled job (a PDF through SumatraPDF can be slow).
inline constexpr std::chrono::seconds kSpoolAttemptLimit{90};

struct SpoolWorkerOptions {
  // One print attempt (the agent's print operation). The result record is of no use here, so
  // the agent passes only success or the error.
  // The payload is handed over: the job's copy is not needed after its attempt.
  std::function<Status(const Context&, protocol::PrintPayload&&)> print;
  // Called once per job printed (the agent's commands-served counter, incremented atomically).
  std::function<void()> served;
  // True for an error that marks a payload that can never print (one that is, or wraps, the
  // print command's bad-payload error).
  std::function<bool(const Error&)> is_bad_payload;
  LoggerPtr log;
  std::chrono::nanoseconds tick = kSpoolWorkerTick;
  std::chrono::nanoseconds attempt_limit = kSpoolAttemptLimit;
};

// Runs drainSpool on every tick (the first one tick after the start) until `ctx` ends.
// Returns at once when there is no spool.
void spoolWorker(const Context& ctx, Spool* spool, const SpoolWorkerOptions& opts);

// Prints due jobs until none is due or `ctx` ends.
void drainSpool(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts);

}  // namespace edge::printing
