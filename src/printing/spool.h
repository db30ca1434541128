// The print spool: a small persistent queue of print jobs, one JSON file per job in a directory
// beside config.json. Local pages enqueue jobs through the loopback API, the spool worker prints
// them one at a time (spool_worker.h), whether or not the server link is up, and the status
// snapshot reports the counts.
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
#include "platform/file_system.h"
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

inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobFailed = "failed";
// The last_error of a job that waited too long.
inline constexpr std::string_view kJobExpiredText = "expired before it could be printed";

// "spool full": Enqueue on a spool that holds spoolMaxJobs jobs (the loopback API answers 429).
const Error& errSpoolFull();

// One print job; also the content of its file.
struct SpoolJob {
  std::string ID;      // 16 lowercase hexadecimal digits for jobs made here
  std::string State;   // "pending" or "failed"
  int Attempts = 0;    // failed print attempts so far
  SpoolTime CreatedAt{};
  SpoolTime NextAttempt{};  // not printed before this time
  std::string LastError;    // omitted from the file when empty
  protocol::PrintPayload Payload;

  // "job <id> (<state>, <n> attempts)", for log lines.
  [[nodiscard]] std::string String() const;
  bool operator==(const SpoolJob&) const = default;
};

// The view of a job that the loopback API serves.
struct JobSummary {
  std::string ID;
  std::string State;
  int Attempts = 0;
  SpoolTime CreatedAt{};
  SpoolTime NextAttempt{};  // written for failed jobs too
  std::string LastError;    // omitted when empty
  std::string Title;        // the payload's title; omitted when empty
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

  // Adds a new pending job, written to its file before it is returned (a copy).
  // Errors: errSpoolFull(), or the write error. A failed write leaves no file of the job
  // behind, so a job reported as failed never prints; only when a job file that did get
  // written cannot be taken back is the job kept and returned as queued.
  [[nodiscard]] Result<SpoolJob> Enqueue(const protocol::PrintPayload& payload);
  // The same with a payload the caller gives up: it moves into the spool (a document of
  // megabytes is never copied), and the caller gets the job's summary.
  [[nodiscard]] Result<JobSummary> Enqueue(protocol::PrintPayload&& payload);
  // Housekeeping (expiry of old pending jobs, deletion of old failed ones), then the due
  // pending job with the earliest created_at; nullopt when none is due.
  std::optional<SpoolJob> Due();
  // The lane of a job: the printer its jobs go to, as far as the payload and the settings tell.
  using LaneOf = std::function<std::string(const protocol::PrintPayload&)>;
  struct LaneHead {
    std::string Lane;
    SpoolJob Job;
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
  // The job printed: removed with its file (and any other file it was loaded from). Unknown
  // ids are ignored.
  void Done(const std::string& id);
  // One failed attempt with `err`'s text: back-off, or failed after the fourth.
  // Unknown ids are ignored.
  void Fail(const std::string& id, const Error& err);
  // Puts every failed job back to pending with a fresh start; returns how many.
  int RetryFailed();
  [[nodiscard]] SpoolCounts Counts() const;
  // One summary per job, earliest created_at first.
  [[nodiscard]] std::vector<JobSummary> Summaries() const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // The job file of `id`: "<dir>/<id>.json".
  [[nodiscard]] std::string path(const std::string& id) const;

 private:
  friend Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, SpoolClock now,
                                                  SpoolFiles files);
  Spool(std::string dir, SpoolClock now, SpoolFiles files);

  // Write-then-rename of the job's whole file; once written, other files the job was loaded
  // from are deleted.
  [[nodiscard]] Status persist(const SpoolJob& job);
  // Removes the job from the map and deletes its files (delete errors are ignored).
  void drop(const std::string& id);
  // After a failed write of a new job: deletes what the write left. False when the job file
  // is there and cannot be deleted: the job is on the disk after all.
  [[nodiscard]] bool withdraw(const std::string& id);
  [[nodiscard]] static Result<std::string> newJobID();
  // Enqueue's work under the lock: the stored job.
  [[nodiscard]] Result<const SpoolJob*> add(protocol::PrintPayload&& payload);
  // After a change of jobs_ (under mu_): the view that Counts and Summaries read.
  void publish();
  // Due's housekeeping under mu_: old failed jobs deleted, pending jobs past their lifetime
  // failed. True when anything changed.
  bool sweep(SpoolTime now);
  void enqueued();

  const std::string dir_;
  const SpoolClock now_;
  const SpoolFiles files_;
  mutable std::mutex mu_;
  std::map<std::string, SpoolJob> jobs_;  // guarded by mu_
  // Jobs loaded from a file not named "<id>.json" (moved or copied there): those files, so the
  // job's end deletes them too instead of printing it again at every start. Guarded by mu_.
  std::map<std::string, std::vector<std::string>> strays_;
  std::map<std::string, std::string> waiting_;  // id -> printer state; guarded by mu_
  std::mutex onEnqueueMu_;
  std::function<void()> onEnqueue_;  // guarded by onEnqueueMu_
  // The summaries, earliest created_at first, as of the last change. Counts and Summaries read
  // this instead of taking mu_, which is held through file writes and flushes: the loopback
  // API answers /queue and /health from its network thread and must never wait on the disk.
  mutable std::mutex viewMu_;
  std::shared_ptr<const std::vector<JobSummary>> view_;  // guarded by viewMu_
};

// Creates `dir` (owner-only, with its parents) and loads every job file in it, under the id
// inside the file. Files that cannot be read are left alone; files that do not hold a job (or
// hold one without a usable id) are deleted, and so are "*.json.tmp" files of an interrupted
// write, which never hold a committed job. `now` defaults to the system clock, `files` to the
// real file operations.
[[nodiscard]] Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir,
                                                       SpoolClock now = {},
                                                       SpoolFiles files = {});

}  // namespace edge::printing
