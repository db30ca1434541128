// The spool worker: the agent's background task that prints spooled jobs, whether or not the
// server link is up. Each printer has its own lane: its jobs print one at a time, in order, and
// a printer that waits or fails never delays another printer's jobs (a few lanes run at once,
// each on a thread of its own while it has work). A job gets one print attempt at a time (no
// retry loop here; the spool's back-off schedule is the retry); a job whose payload can never
// print is failed at once.
//
// A job is read back from its file just before its attempt and held to the rules of where it
// came from: a page's job (or one whose file does not say) never opens the drawer, never fetches
// a URL, and its bytes go through the drawer filter again, whatever the file holds.
//
// Before a job, the printer's state is read where the printer can tell: out of paper, cover
// open, offline or switched off, the job waits without spending an attempt, and the printer is
// asked again every few seconds until it can print (or the job's lifetime ends).
//
// The worker wakes when a job is added, so a job for an idle printer starts at once; the tick
// only paces retries and back-off.
//
// The worker knows the agent only through the callbacks in SpoolWorkerOptions, so the agent
// wires it with its own print operation, printer choice and status reads.
// Threads: spoolWorker blocks its calling task until the context ends, and joins its lanes
// before it returns. The callbacks run on the lanes' threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "printing/printer_status.h"
#include "printing/spool.h"
#include "protocol/protocol.h"

namespace edge::printing {

// How often the worker looks for jobs whose back-off has passed.
inline constexpr std::chrono::seconds kSpoolWorkerTick{2};
// How often a printer that holds jobs back (out of paper, ...) is asked again.
inline constexpr std::chrono::seconds kSpoolHoldRecheck{5};
// Lanes printing at once. A shop has a printer or two per till; a bound keeps a burst of jobs
// for many printers from starting as many threads.
inline constexpr int kSpoolMaxLanes = 4;
// Limit on one print attempt of a spooled job (a PDF through SumatraPDF can be slow).
inline constexpr std::chrono::seconds kSpoolAttemptLimit{90};

struct SpoolWorkerOptions {
  // One print attempt (the agent's print operation). The result record is of no use here, so
  // the agent passes only success or the error.
  // The payload is handed over: the job's copy is not needed after its attempt.
  std::function<Status(const Context&, protocol::PrintPayload&&)> print;
  // Whether a job may go to its printer at all (even to ask its state) by the rules of its
  // source; an error fails it as a payload that can never print. Empty: every job may.
  std::function<Status(const Context&, const SpoolEntry&)> admit;
  // Called once per job printed (the agent's commands-served counter, incremented atomically).
  std::function<void()> served;
  // True for an error that marks a payload that can never print (one that is, or wraps, the
  // print command's bad-payload error).
  std::function<bool(const Error&)> is_bad_payload;
  // The printer (lane) of a job from its payload's printer name; empty: that name as it is.
  Spool::LaneOf lane_of;
  // The state of a job's printer before its attempt; empty, or nullopt: print without asking.
  std::function<std::optional<PrinterState>(const Context&, const std::string& lane,
                                            const SpoolEntry&)>
      status;
  LoggerPtr log;
  std::chrono::nanoseconds tick = kSpoolWorkerTick;
  std::chrono::nanoseconds hold_recheck = kSpoolHoldRecheck;
  int max_lanes = kSpoolMaxLanes;
  std::chrono::nanoseconds attempt_limit = kSpoolAttemptLimit;
};

// Prints due jobs, lane by lane at once, on every tick, on every job added and whenever a lane
// comes free, until `ctx` ends. Returns at once when there is no spool.
void spoolWorker(const Context& ctx, Spool* spool, const SpoolWorkerOptions& opts);

// The same work on the calling thread, one lane after the other, until no lane has a due job
// that it can print now (or `ctx` ends).
void drainSpool(const Context& ctx, Spool& spool, const SpoolWorkerOptions& opts);

}  // namespace edge::printing
