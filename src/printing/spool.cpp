#include "printing/spool.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <exception>

#include <fmt/core.h>

#include "base/text.h"
#include "crypto/random.h"
#include "printing/spool_os.h"

namespace edge::printing {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kJobFileExt = ".json";
// platform::ReplaceFile's temporary file beside a job file.
constexpr std::string_view kTempFileExt = ".json.tmp";

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An id ends up in a file name ("<id>.json" in the spool directory). One read from a job file
// that would point elsewhere (a separator, a drive or stream colon, a NUL) cannot be used: such
// a job could only be written, or deleted, outside the spool.
bool usable_id(std::string_view id) {
  if (id.empty()) return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// ---- time text ----

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

JobSummary summaryOf(const SpoolJob& job) {
  return {job.ID, job.State, job.Attempts, job.CreatedAt, job.NextAttempt, job.LastError,
          job.Payload.Title, {}};
}

// Ties on created_at go to the smaller id, so the order is stable between scans.
bool printsBefore(const SpoolJob& a, const SpoolJob& b) {
  return a.CreatedAt < b.CreatedAt || (a.CreatedAt == b.CreatedAt && a.ID < b.ID);
}

Error time_error(std::string_view text) {
  return Error(fmt::format("parsing time {} as RFC 3339: invalid date-time", quote(text)));
}

Status read_time(const json::Reader& r, std::string_view key, SpoolTime& out) {
  const json::Json* v = r.find(key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type time",
                            json::kind_name(*v), key));
  }
  auto t = ParseSpoolTime(v->get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

}  // namespace

Result<SpoolJob> DecodeSpoolJob(std::string_view text) {
  try {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    SpoolJob job;
    if (doc->is_null()) return job;  // no fields at all: an empty id, handled by the caller
    auto r = json::Reader::object(*doc, "job");
    if (!r) return std::unexpected(r.error());
    if (auto st = FromJSON(*r, job); !st) return std::unexpected(st.error());
    return job;
  } catch (const std::exception& e) {
    // The JSON library throws more than parse errors (a number too large for any type).
    return fail(fmt::format("decode job: {}", e.what()));
  }
}

const Error& errSpoolFull() {
  static const Error e = Error::sentinel("spool full");
  return e;
}

std::string SpoolJob::String() const {
  return fmt::format("job {} ({}, {} attempts)", ID, State, Attempts);
}

// ---- spool times ----

std::string FormatSpoolTime(SpoolTime t) { return FormatSpoolTime(t, spoolos::LocalOffset(t)); }

std::string FormatSpoolTime(SpoolTime t, seconds utc_offset) {
  using namespace std::chrono;
  // Whole minutes of offset: that is all RFC 3339 can say.
  const int64_t offset_min = duration_cast<minutes>(utc_offset).count();
  // Split into seconds and nanoseconds before adding the offset: a time at the clock's far end
  // (clamped from a file) must not overflow.
  const int64_t total_ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = total_ns / 1000000000;
  int64_t ns = total_ns % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  secs += offset_min * 60;
  int64_t day_count = secs / 86400;
  int64_t in_day = secs % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --day_count;
  }
  year_month_day ymd{sys_days(days(day_count))};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), in_day / 3600,
                                in_day / 60 % 60, in_day % 60);
  if (ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_min == 0) {
    out += 'Z';
  } else {
    int64_t mins = offset_min;
    char sign = mins < 0 ? '-' : '+';
    if (mins < 0) mins = -mins;
    out += fmt::format("{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
  }
  return out;
}

Result<SpoolTime> ParseSpoolTime(std::string_view text) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::unexpected(time_error(text));
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (scale > 0) {
        frac_ns += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::unexpected(time_error(text));
  }
  int64_t offset_s = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::unexpected(time_error(text));
    }
    offset_s = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(time_error(text));
  }
  if (pos != text.size()) return std::unexpected(time_error(text));

  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(time_error(text));
  }
  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                 hour * 3600 + minute * 60 + second - offset_s;
  // The clock counts nanoseconds in 64 bits (about 1677..2262): clamp what lies beyond.
  constexpr int64_t kMinSecs = INT64_MIN / 1000000000 + 1;
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < kMinSecs) return SpoolTime(SpoolTime::duration::min());
  if (secs > kMaxSecs) return SpoolTime(SpoolTime::duration::max());
  return SpoolTime(duration_cast<SpoolTime::duration>(nanoseconds(secs * 1000000000 + frac_ns)));
}

// ---- JSON ----

json::OJson ToJSON(const SpoolJob& job) {
  json::OJson j = json::OJson::object();
  j["id"] = job.ID;
  j["state"] = job.State;
  j["attempts"] = job.Attempts;
  j["created_at"] = FormatSpoolTime(job.CreatedAt);
  j["next_attempt"] = FormatSpoolTime(job.NextAttempt);
  if (!job.LastError.empty()) j["last_error"] = job.LastError;
  j["payload"] = protocol::ToJSON(job.Payload);
  return j;
}

json::Pieces JobFilePieces(const SpoolJob& job) {
  json::Pieces out;
  std::string& head = out.text();
  head += "{\"id\":";
  json::append_quoted(head, job.ID);
  head += ",\"state\":";
  json::append_quoted(head, job.State);
  head += ",\"attempts\":";
  head += std::to_string(job.Attempts);
  head += ",\"created_at\":";
  json::append_quoted(head, FormatSpoolTime(job.CreatedAt));
  head += ",\"next_attempt\":";
  json::append_quoted(head, FormatSpoolTime(job.NextAttempt));
  if (!job.LastError.empty()) {
    head += ",\"last_error\":";
    json::append_quoted(head, job.LastError);
  }
  head += ",\"payload\":";
  protocol::AppendJSON(out, job.Payload);
  out.text() += '}';
  return out;
}

std::string JobFileText(const SpoolJob& job) { return JobFilePieces(job).joined(); }

json::OJson ToJSON(const JobSummary& s) {
  json::OJson j = json::OJson::object();
  j["id"] = s.ID;
  j["state"] = s.State;
  j["attempts"] = s.Attempts;
  j["created_at"] = FormatSpoolTime(s.CreatedAt);
  j["next_attempt"] = FormatSpoolTime(s.NextAttempt);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (!s.Title.empty()) j["title"] = s.Title;
  if (!s.Waiting.empty()) j["waiting"] = s.Waiting;
  return j;
}

Status FromJSON(const json::Reader& r, SpoolJob& out) {
  if (auto st = r.get("id", out.ID); !st) return st;
  if (auto st = r.get("state", out.State); !st) return st;
  if (auto st = r.get("attempts", out.Attempts); !st) return st;
  if (auto st = read_time(r, "created_at", out.CreatedAt); !st) return st;
  if (auto st = read_time(r, "next_attempt", out.NextAttempt); !st) return st;
  if (auto st = r.get("last_error", out.LastError); !st) return st;
  return r.get_record("payload",
                      [&](const json::Reader& p) { return protocol::FromJSON(p, out.Payload); });
}

// ---- Spool ----

Spool::Spool(std::string dir, SpoolClock now, SpoolFiles files)
    : dir_(std::move(dir)), now_(std::move(now)), files_(std::move(files)) {}

Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, SpoolClock now,
                                         SpoolFiles files) {
  using platform::FileAccess;
  if (!files.fs) files.fs = platform::SystemFileSystem();
  if (auto st = platform::MakeDirs(*files.fs, dir, FileAccess::kOwnerOnly); !st) {
    return std::unexpected(st.error());
  }
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  if (!files.replace) {
    files.replace = [fs = files.fs](const std::string& path,
                                    const std::vector<std::string_view>& data) {
      return platform::ReplaceFile(*fs, path, data, FileAccess::kOwnerOnly);
    };
  }
  if (!files.remove) {
    files.remove = [fs = files.fs](const std::string& path) {
      return platform::RemoveDurably(*fs, path);
    };
  }
  std::unique_ptr<Spool> s(new Spool(dir, std::move(now), std::move(files)));

  auto entries = spoolos::ListDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    std::string file = spoolos::JoinPath(dir, e.name);
    if (has_suffix(e.name, kTempFileExt)) {
      // Left by a write that never reached its rename (a crash, a power cut): the job file, if
      // any, still holds the last committed content, and nothing else would ever clear these.
      (void)s->files_.remove(file);
      continue;
    }
    if (!has_suffix(e.name, kJobFileExt)) continue;
    auto text = spoolos::ReadFile(file);
    if (!text) continue;  // unreadable now, perhaps readable at the next start: keep it
    auto job = DecodeSpoolJob(*text);
    if (!job || !usable_id(job->ID)) {
      // Not a job (or one that cannot be addressed): it would only be rejected again at every
      // start. A failed delete leaves it for the next start.
      (void)s->files_.remove(file);
      continue;
    }
    // The id inside the file wins over the file name; the stored state is taken as it is, and
    // the capacity is not enforced here so no stored job is ever lost. A file under another
    // name is remembered, so the job's end takes it away too.
    std::string id = job->ID;
    if (file != s->path(id)) s->strays_[id].push_back(file);
    s->jobs_.insert_or_assign(std::move(id), std::move(*job));
  }
  s->publish();
  return s;
}

std::string Spool::path(const std::string& id) const {
  return spoolos::JoinPath(dir_, id + std::string(kJobFileExt));
}

Status Spool::persist(const SpoolJob& job) {
  const json::Pieces text = JobFilePieces(job);
  if (auto st = files_.replace(path(job.ID), text.views()); !st) return st;
  // The job now lives in its own file: an older copy under another name would only bring back
  // the old state at the next start.
  if (auto it = strays_.find(job.ID); it != strays_.end()) {
    std::erase_if(it->second, [&](const std::string& f) { return files_.remove(f).has_value(); });
    if (it->second.empty()) strays_.erase(it);
  }
  return {};
}

void Spool::drop(const std::string& id) {
  jobs_.erase(id);
  waiting_.erase(id);
  // A leftover file comes back at the next start; nothing better to do with a failed delete.
  (void)files_.remove(path(id));
  if (auto it = strays_.find(id); it != strays_.end()) {
    for (const auto& f : it->second) (void)files_.remove(f);
    strays_.erase(it);
  }
}

bool Spool::withdraw(const std::string& id) {
  const std::string file = path(id);
  (void)files_.remove(file + ".tmp");
  if (files_.remove(file)) return true;
  // Nothing to delete (the write stopped before its rename), or a file that stays.
  return !spoolos::ReadFile(file).has_value();
}

Result<std::string> Spool::newJobID() {
  std::array<uint8_t, 8> b{};
  if (auto st = crypto::RandomBytes(b); !st) return std::unexpected(st.error().wrap("new job id"));
  return crypto::HexEncode(b);
}

Result<const SpoolJob*> Spool::add(protocol::PrintPayload&& payload) {
  if (jobs_.size() >= static_cast<size_t>(spoolMaxJobs)) return fail(errSpoolFull());
  auto id = newJobID();
  if (!id) return std::unexpected(id.error());
  SpoolTime now = now_();
  SpoolJob job;
  job.ID = std::move(*id);
  job.State = kJobPending;
  job.Attempts = 0;
  job.CreatedAt = now;
  job.NextAttempt = now;
  job.Payload = std::move(payload);
  if (auto st = persist(job); !st) {
    // The write may have failed after its rename (the directory flush): the job file is then in
    // place and would print at the next start although the caller hears of a failure, and a
    // page that tries again would get two prints. Take the job back; when its file cannot be
    // deleted the job is committed, so it is kept and reported as queued.
    if (withdraw(job.ID)) return std::unexpected(st.error());
  }
  std::string key = job.ID;
  auto [it, inserted] = jobs_.insert_or_assign(std::move(key), std::move(job));
  publish();
  return &it->second;
}

Result<SpoolJob> Spool::Enqueue(const protocol::PrintPayload& payload) {
  Result<SpoolJob> out = fail("not added");
  {
    std::lock_guard lk(mu_);
    auto job = add(protocol::PrintPayload(payload));
    if (!job) return std::unexpected(job.error());
    out = **job;
  }
  enqueued();
  return out;
}

Result<JobSummary> Spool::Enqueue(protocol::PrintPayload&& payload) {
  Result<JobSummary> out = fail("not added");
  {
    std::lock_guard lk(mu_);
    auto job = add(std::move(payload));
    if (!job) return std::unexpected(job.error());
    out = summaryOf(**job);
  }
  enqueued();
  return out;
}

void Spool::OnEnqueue(std::function<void()> fn) {
  std::lock_guard lk(onEnqueueMu_);
  onEnqueue_ = std::move(fn);
}

void Spool::enqueued() {
  // Called under the lock, so that once OnEnqueue has replaced the function, the old one is no
  // longer running anywhere (the worker's wake-up refers to the worker's own state).
  std::lock_guard lk(onEnqueueMu_);
  if (onEnqueue_) onEnqueue_();
}

bool Spool::sweep(SpoolTime now) {
  // Compare against shifted "now" rather than subtracting stored times: a stored time may sit
  // at the clock's far end, where a subtraction would overflow.
  const SpoolTime expire_before = now - spoolPendingLifetime;
  const SpoolTime delete_before = now - spoolFailedRetention;
  bool changed = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    SpoolJob& job = it->second;
    if (job.State == kJobFailed && job.CreatedAt < delete_before) {
      std::string id = it->first;
      ++it;
      drop(id);
      changed = true;
      continue;
    }
    if (job.State == kJobPending && job.CreatedAt < expire_before) {
      changed = true;
      job.State = kJobFailed;
      job.LastError = kJobExpiredText;
      waiting_.erase(job.ID);
      (void)persist(job);  // the change stands in memory; the file catches up at its next write
    }
    ++it;
  }
  return changed;
}

std::vector<Spool::LaneHead> Spool::DueHeads(const LaneOf& lane_of,
                                             const std::function<bool(const std::string&)>& skip) {
  std::lock_guard lk(mu_);
  const SpoolTime now = now_();
  if (sweep(now)) publish();
  std::map<std::string, const SpoolJob*> heads;
  for (const auto& [id, job] : jobs_) {
    if (job.State != kJobPending) continue;
    auto [it, fresh] = heads.try_emplace(lane_of ? lane_of(job.Payload) : job.Payload.Printer, &job);
    if (!fresh && printsBefore(job, *it->second)) it->second = &job;
  }
  std::vector<LaneHead> out;
  for (const auto& [lane, job] : heads) {
    if (job->NextAttempt > now || (skip && skip(lane))) continue;
    out.push_back({lane, *job});
  }
  // The lanes whose first job came first start first.
  std::ranges::sort(out, [](const LaneHead& a, const LaneHead& b) { return printsBefore(a.Job, b.Job); });
  return out;
}

bool Spool::SetWaiting(const std::string& id, std::string_view state) {
  std::lock_guard lk(mu_);
  if (!jobs_.contains(id)) return false;
  auto it = waiting_.find(id);
  if (state.empty()) {
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
  } else {
    if (it != waiting_.end() && it->second == state) return false;
    waiting_[id] = std::string(state);
  }
  publish();
  return true;
}

std::optional<SpoolJob> Spool::Due() {
  std::lock_guard lk(mu_);
  const SpoolTime now = now_();
  if (sweep(now)) publish();
  const SpoolJob* best = nullptr;
  for (const auto& [id, job] : jobs_) {
    if (job.State == kJobPending && job.NextAttempt <= now && (best == nullptr || printsBefore(job, *best))) {
      best = &job;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void Spool::Done(const std::string& id) {
  std::lock_guard lk(mu_);
  if (!jobs_.contains(id)) return;
  drop(id);
  publish();
}

void Spool::Fail(const std::string& id, const Error& err) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  SpoolJob& job = it->second;
  if (job.Attempts < INT_MAX) ++job.Attempts;
  job.LastError = err.message();
  waiting_.erase(id);
  if (job.Attempts < spoolMaxAttempts) {
    // A count read from a file may be below 1; the table starts at the first failure.
    int step = std::clamp(job.Attempts, 1, 3) - 1;
    job.NextAttempt = now_() + spoolBackoff[step];
  } else {
    job.State = kJobFailed;
  }
  (void)persist(job);
  publish();
}

int Spool::RetryFailed() {
  std::lock_guard lk(mu_);
  SpoolTime now = now_();
  int n = 0;
  for (auto& [id, job] : jobs_) {
    if (job.State != kJobFailed) continue;
    job.State = kJobPending;
    job.Attempts = 0;
    job.NextAttempt = now;
    job.CreatedAt = now;  // a fresh two-hour window and a fresh day of retention
    (void)persist(job);
    ++n;
  }
  if (n > 0) publish();
  return n;
}

void Spool::publish() {
  auto view = std::make_shared<std::vector<JobSummary>>();
  view->reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) {
    view->push_back(summaryOf(job));
    if (auto w = waiting_.find(id); w != waiting_.end()) view->back().Waiting = w->second;
  }
  std::stable_sort(view->begin(), view->end(), [](const JobSummary& a, const JobSummary& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  std::lock_guard lk(viewMu_);
  view_ = std::move(view);
}

SpoolCounts Spool::Counts() const {
  std::shared_ptr<const std::vector<JobSummary>> view;
  {
    std::lock_guard lk(viewMu_);
    view = view_;
  }
  SpoolCounts c;
  if (!view) return c;
  for (const auto& s : *view) {
    if (s.State == kJobFailed) {
      ++c.Failed;
    } else {
      ++c.Pending;
    }
  }
  return c;
}

std::vector<JobSummary> Spool::Summaries() const {
  std::lock_guard lk(viewMu_);
  return view_ ? *view_ : std::vector<JobSummary>{};
}

}  // namespace edge::printing
