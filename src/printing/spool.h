// The print spool: a small persistent queue of print jobs, one JSON file per job in a directory
// beside config.json. Local pages enqueue jobs through the loopback API, the spool worker prints
// them one at a time (spool_worker.h), whether or not the server link is up, and the status
// snapshot reports the counts.
//
// Only a summary of each job is kept in memory; its documents stay in the job file and are read
// back when it prints, so 200 queued jobs of megabytes cost the process what 200 summaries do.
// Besides the count limit the files have a byte budget (the setting spool_max_mb).
//
// A job file is trusted no more than the caller who queued the job: each file says where its
// job came from ("source": "server" or "local", none in files of older builds, read as local),
// and the worker holds it to that source's rules when it prints (local_job.h). Only files named
// "<16 hex digits>.json" are jobs; one of them that does not hold its job is moved aside as
// "<name>.rejected" for a technician to look at.
//
// Every change of a job is on the disk before the operation returns (whole-file replace through
// a flushed temporary file and a rename, then a flush of the directory), so a restart or a power
// cut never loses an accepted job. A job's end is on the disk too (its file deleted, the
// directory flushed) before Done returns, so a printed job does not come back after a power
// cut; one cut between the print and Done prints it again: at least once, never lost.
// Failed attempts back off 2 s, 10 s, 30 s; the fourth failure, or two hours without
// printing, marks a job failed, and failed jobs stay visible (and retryable) for a day.
//
// Threads: one mutex per spool; every public operation holds it for its whole run, file writes
// included, so any thread may call any operation. Callers only ever receive copies of jobs.
// Ownership: the Agent owns the one Spool of a run (OpenSpool hands it out as a unique_ptr).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "config/config.h"
#include "platform/file_system.h"
#include "printing/local_job.h"
#include "protocol/protocol.h"

namespace edge::printing {

using SpoolTime = std::chrono::system_clock::time_point;
// The clock of a spool: every time it stores or compares comes from here.
using SpoolClock = std::function<SpoolTime()>;

// The file operations the spool changes its directory with. Empty members are the usual ones
// over `fs`; a test puts a disk that fails at a chosen step in their place, or a file system
// that records every change (to check what a power cut at each step would leave).
struct SpoolFiles {
  // Replaces the file at `path` with the pieces of `data` one after the other: "<path>.tmp"
  // written and flushed, renamed over `path`, the directory flushed. A failure may come after
  // the rename.
  std::function<Status(const std::string& path, const std::vector<std::string_view>& data)>
      replace;
  // Deletes a file and flushes the directory, so that a job once ended stays ended after a
  // power cut.
  std::function<Status(const std::string& path)> remove;
  // The file system under the default operations and the directory's creation; the system's
  // when null.
  std::shared_ptr<platform::FileSystem> fs;
};

// Most jobs the spool holds, pending and failed together. A page that floods the loopback API
// gets "spool full" instead of filling the disk.
inline constexpr int spoolMaxJobs = 200;
// The failure that brings the attempts to this count marks the job failed.
inline constexpr int spoolMaxAttempts = 4;
// Delay after the 1st, 2nd and 3rd failed attempt.
inline constexpr std::chrono::seconds spoolBackoff[] = {std::chrono::seconds(2),
                                                        std::chrono::seconds(10),
                                                        std::chrono::seconds(30)};
// A pending job older than this (by created_at) is no longer worth printing: a receipt that
// comes out two hours late only confuses the shop.
inline constexpr std::chrono::hours spoolPendingLifetime{2};
// A failed job is kept this long (by created_at) so a local page can show it and retry it.
inline constexpr std::chrono::hours spoolFailedRetention{24};

// The bytes of the setting spool_max_mb (megabytes of 1,048,576 bytes): below 1, the default
// (config::kDefaultSpoolMaxMB); beyond what 64 bits hold, the most they do.
int64_t SpoolMaxBytes(int64_t mb);

// The limits and the log of a spool.
struct SpoolOptions {
  // Most bytes of job files; a job that would pass it is refused with errSpoolFull. Without a
  // budget, 200 jobs of the loopback API's largest body would be 1.6 GB of disk, all of it read
  // at every start and rewritten at every failed attempt.
  int64_t max_bytes = SpoolMaxBytes(config::kDefaultSpoolMaxMB);
  // Where a job file moved aside is reported; none: not reported.
  LoggerPtr log;
};

inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobFailed = "failed";
// The last_error of a job that waited too long.
inline constexpr std::string_view kJobExpiredText = "expired before it could be printed";

// "spool full": Enqueue on a spool that holds spoolMaxJobs jobs, or whose files would pass the
// byte budget (the loopback API answers 429).
const Error& errSpoolFull();

// One print job; also the content of its file.
struct SpoolJob {
  std::string ID;      // 16 lowercase hexadecimal digits for jobs made here
  std::string State;   // "pending" or "failed"
  int Attempts = 0;    // failed print attempts so far
  SpoolTime CreatedAt{};
  SpoolTime NextAttempt{};  // not printed before this time
  std::string LastError;    // omitted from the file when empty
  // Who queued it; the rules it prints by. Written as "source"; absent in older files (local).
  JobSource Source = JobSource::kLocal;
  protocol::PrintPayload Payload;

  // "job <id> (<state>, <n> attempts)", for log lines.
  [[nodiscard]] std::string String() const;
  bool operator==(const SpoolJob&) const = default;
};

// What the spool keeps of a job in memory: everything but its documents (ticket, bytes, text,
// PDF), which stay in the job file until the job prints.
struct SpoolEntry {
  std::string ID;
  std::string State;
  int Attempts = 0;
  SpoolTime CreatedAt{};
  SpoolTime NextAttempt{};
  std::string LastError;
  JobSource Source = JobSource::kLocal;
  std::string Printer;  // the payload's printer name, as given
  std::string Title;    // the payload's title, its first kSummaryTitleBytes bytes at most
  bool Raw = false;     // a ticket, raw bytes or text: sent as printer bytes
  int64_t Bytes = 0;    // the size of its job file

  // The same text as SpoolJob::String.
  [[nodiscard]] std::string String() const;
};

// Most bytes of a payload's title that a job's summary keeps (cut at a character's start).
inline constexpr size_t kSummaryTitleBytes = 256;

// The view of a job that the loopback API serves.
struct JobSummary {
  std::string ID;
  std::string State;
  int Attempts = 0;
  SpoolTime CreatedAt{};
  SpoolTime NextAttempt{};  // written for failed jobs too
  std::string LastError;    // omitted when empty
  std::string Title;        // the payload's title (up to kSummaryTitleBytes); omitted when empty
  // A pending job held back because its printer cannot print now: the printer's state
  // ("paper_out", ...); omitted when empty. Kept in memory only.
  std::string Waiting;
  bool operator==(const JobSummary&) const = default;
};

struct SpoolCounts {
  int Pending = 0;  // every job that is not failed
  int Failed = 0;
  bool operator==(const SpoolCounts&) const = default;
};

// ---- JSON of the records (keys in declared order, compact, the shared escaping rules) ----
json::OJson ToJSON(const SpoolJob& job);
// The text of a job file: json::dump(ToJSON(job)) byte for byte, written without the tree.
// The pieces refer to the job's documents, which must stay as they are while they are used.
json::Pieces JobFilePieces(const SpoolJob& job);
std::string JobFileText(const SpoolJob& job);
json::OJson ToJSON(const JobSummary& summary);
// Reads a job file's record; a time that is not an RFC 3339 string is an error.
[[nodiscard]] Status FromJSON(const json::Reader& r, SpoolJob& out);
// A job file's whole text into a job: anything but one JSON object of the job's shape (or null,
// which gives an empty job) is an error. Never throws.
[[nodiscard]] Result<SpoolJob> DecodeSpoolJob(std::string_view text);

// ---- spool times ----
// RFC 3339 with the fraction of the second to nanoseconds (trailing zeros dropped, no dot for
// whole seconds) and the numeric offset of the local time zone, or Z when it is UTC:
// "2026-11-14T10:30:00.5+01:00".
std::string FormatSpoolTime(SpoolTime t);
// The same with an explicit offset from UTC (whole minutes are written; Z for zero).
std::string FormatSpoolTime(SpoolTime t, std::chrono::seconds utc_offset);
// Reads the form above (any number of fraction digits, nanoseconds kept). Dates beyond what the
// clock can hold (outside about 1677..2262) are clamped to its ends, so that a far past stays
// "long ago" and a far future "not yet".
[[nodiscard]] Result<SpoolTime> ParseSpoolTime(std::string_view text);

class Spool {
 public:
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds a new pending job from `source`, written to its file before it is returned (a copy).
  // A caller that cannot tell the source gets the stricter rules of a local job.
  // Errors: errSpoolFull(), or the write error. A failed write leaves no file of the job
  // behind, so a job reported as failed never prints; only when a job file that did get
  // written cannot be taken back is the job kept and returned as queued.
  [[nodiscard]] Result<SpoolJob> Enqueue(const protocol::PrintPayload& payload,
                                         JobSource source = JobSource::kLocal);
  // The same with a payload the caller gives up: it is written to the job file and not kept,
  // and the caller gets the job's summary.
  [[nodiscard]] Result<JobSummary> Enqueue(protocol::PrintPayload&& payload,
                                           JobSource source = JobSource::kLocal);
  // Housekeeping (expiry of old pending jobs, deletion of old failed ones), then the due
  // pending job with the earliest created_at, read back from its file as stored; nullopt when
  // none is due (or its file cannot be read back).
  std::optional<SpoolJob> Due();
  // The job `id` as its file holds it, payload included. Errors: an unknown id, a file that
  // cannot be read, or one that no longer holds this job.
  [[nodiscard]] Result<SpoolJob> Load(const std::string& id) const;
  // The lane of a job: the printer its jobs go to, from the payload's printer name and the
  // settings.
  using LaneOf = std::function<std::string(std::string_view printer)>;
  struct LaneHead {
    std::string Lane;
    SpoolEntry Job;
  };
  // Housekeeping as in Due, then, for every lane that `skip` does not exclude, its first
  // pending job (earliest created_at, then smallest id) when that job is due. A lane's later
  // jobs wait behind its first one, also while it backs off: one printer's jobs print in order.
  std::vector<LaneHead> DueHeads(const LaneOf& lane_of,
                                 const std::function<bool(const std::string& lane)>& skip);
  // Marks a pending job as waiting for its printer, with the printer's state name; an empty
  // state clears the mark. Unknown ids are ignored. Costs no disk write. True when the mark
  // changed.
  bool SetWaiting(const std::string& id, std::string_view state);
  // Called after every job added (on the adding thread, without the spool's lock): the worker's
  // wake-up. An empty function removes it; once that returns, the old one is not running.
  void OnEnqueue(std::function<void()> fn);
  // The job printed: removed with its file. Unknown ids are ignored.
  void Done(const std::string& id);
  // One failed attempt with `err`'s text: back-off, or failed after the fourth.
  // Unknown ids are ignored.
  void Fail(const std::string& id, const Error& err);
  // Puts every failed job back to pending with attempts 0, due now; returns how many.
  // created_at stays, so retries never keep a job in the spool past its lifetime.
  int RetryFailed();
  [[nodiscard]] SpoolCounts Counts() const;
  // One summary per job, earliest created_at first.
  [[nodiscard]] std::vector<JobSummary> Summaries() const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // Bytes of job files held now.
  [[nodiscard]] int64_t Bytes() const;
  // The job file of `id`: "<dir>/<id>.json".
  [[nodiscard]] std::string path(const std::string& id) const;

 private:
  friend Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, SpoolClock now,
                                                  SpoolFiles files, SpoolOptions opts);
  Spool(std::string dir, SpoolClock now, SpoolFiles files, SpoolOptions opts);

  // Write-then-rename of the job's whole file: the entry's fields with the payload its file
  // holds now, copied as it is; the entry's size follows the new file.
  [[nodiscard]] Status persist(SpoolEntry& job);
  // Loads one "<id>.json" at open; a file that does not hold its job is moved aside.
  void loadFile(const std::string& name, std::string_view id);
  // Removes the job from the map and deletes its file (delete errors are ignored).
  void drop(const std::string& id);
  // After a failed write of a new job: deletes what the write left. False when the job file
  // is there and cannot be deleted: the job is on the disk after all.
  [[nodiscard]] bool withdraw(const std::string& id);
  // The job file of `entry`, with the entry's state over what the file says (under mu_).
  [[nodiscard]] Result<SpoolJob> readJob(const SpoolEntry& entry) const;
  [[nodiscard]] static Result<std::string> newJobID();
  // Enqueue's work under the lock: the job as written (its payload still the caller's).
  [[nodiscard]] Result<SpoolJob> add(protocol::PrintPayload&& payload, JobSource source);
  // After a change of jobs_ (under mu_): the view that Counts and Summaries read.
  void publish();
  // Due's housekeeping under mu_: old failed jobs deleted, pending jobs past their lifetime
  // failed. True when anything changed.
  bool sweep(SpoolTime now);
  void enqueued();

  const std::string dir_;
  const SpoolClock now_;
  const SpoolFiles files_;
  const SpoolOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, SpoolEntry> jobs_;  // guarded by mu_
  int64_t bytes_ = 0;                       // sum of the entries' Bytes; guarded by mu_
  std::map<std::string, std::string> waiting_;  // id -> printer state; guarded by mu_
  std::mutex onEnqueueMu_;
  std::function<void()> onEnqueue_;  // guarded by onEnqueueMu_
  // The summaries, earliest created_at first, as of the last change. Counts and Summaries read
  // this instead of taking mu_, which is held through file writes and flushes: the loopback
  // API answers /queue and /health from its network thread and must never wait on the disk.
  mutable std::mutex viewMu_;
  std::shared_ptr<const std::vector<JobSummary>> view_;  // guarded by viewMu_
};

// Creates `dir` (owner-only, with its parents) and loads every job file in it: files named
// "<id>.json" with 16 lowercase hexadecimal digits as the id. Other names are left alone, and so
// are files that cannot be read now. A job file that does not decode, or holds another id, is
// renamed "<name>.rejected" with one log line, so it is neither lost nor read again at every
// start. "*.json.tmp" files of an interrupted write, which never hold a committed job, are
// deleted. `now` defaults to the system clock, `files` to the real file operations.
[[nodiscard]] Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir,
                                                       SpoolClock now = {},
                                                       SpoolFiles files = {},
                                                       SpoolOptions opts = {});

}  // namespace edge::printing
