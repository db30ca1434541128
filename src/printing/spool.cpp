#include "printing/spool.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <exception>

#include <fmt/core.h>

#include "base/text.h"
#include "crypto/random.h"
#include "platform/private_dir.h"
#include "printing/print_command.h"
#include "printing/printer_monitor.h"
#include "printing/spool_os.h"

namespace edge::printing {

namespace {

constexpr std::string_view kJobFileExt = ".json";
// platform::ReplaceFile's temporary file beside a job file.
constexpr std::string_view kTempFileExt = ".json.tmp";

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What a job file moved aside is renamed with: no longer "*.json", so never read again.
constexpr std::string_view kRejectedExt = ".rejected";
constexpr size_t kJobIDDigits = 16;

// The id of a job file's name: "<16 lowercase hexadecimal digits>.json", the only names the
// spool writes. Anything else in the folder is not a job of this spool.
std::optional<std::string_view> jobFileID(std::string_view name) {
  if (name.size() != kJobIDDigits + kJobFileExt.size() || !has_suffix(name, kJobFileExt)) {
    return std::nullopt;
  }
  std::string_view id = name.substr(0, kJobIDDigits);
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return id;
}

JobSummary summaryOf(const SpoolEntry& job) {
  return {job.ID, job.State, job.Attempts, job.CreatedAt, job.NextAttempt, job.LastError,
          job.Title, {}};
}

// The start of a title a summary keeps: a page that names its jobs with megabytes would
// otherwise bring the documents back into memory through the titles. Cut before a UTF-8
// continuation byte, so the text stays whole characters.
std::string summaryTitle(std::string_view title) {
  if (title.size() <= kSummaryTitleBytes) return std::string(title);
  size_t n = kSummaryTitleBytes;
  while (n > 0 && (static_cast<unsigned char>(title[n]) & 0xC0) == 0x80) --n;
  return std::string(title.substr(0, n));
}

SpoolEntry entryOf(const SpoolJob& job, int64_t bytes) {
  const auto& p = job.Payload;
  return {job.ID,
          job.State,
          job.Attempts,
          job.CreatedAt,
          job.NextAttempt,
          job.LastError,
          job.Source,
          p.Printer,
          summaryTitle(p.Title),
          GoesRaw(p),
          bytes};
}

int64_t sizeOf(const std::vector<std::string_view>& pieces) {
  int64_t n = 0;
  for (auto piece : pieces) n += static_cast<int64_t>(piece.size());
  return n;
}

// A job file up to its payload's value: the keys before "payload" and "payload": itself. The
// writers of a whole job and of a changed entry share it, so both files read alike.
void appendHead(std::string& head, const SpoolEntry& e) {
  head += "{\"id\":";
  json::append_quoted(head, e.ID);
  head += ",\"state\":";
  json::append_quoted(head, e.State);
  head += ",\"attempts\":";
  head += std::to_string(e.Attempts);
  head += ",\"created_at\":";
  json::append_quoted(head, FormatSpoolTime(e.CreatedAt));
  head += ",\"next_attempt\":";
  json::append_quoted(head, FormatSpoolTime(e.NextAttempt));
  if (!e.LastError.empty()) {
    head += ",\"last_error\":";
    json::append_quoted(head, e.LastError);
  }
  head += ",\"source\":";
  json::append_quoted(head, JobSourceName(e.Source));
  head += ",\"payload\":";
}

// The entry's state over what a job file says. The entry is the job's truth: a write that failed
// left the file behind it, and the source was settled when the job came in.
void takeState(SpoolJob& job, const SpoolEntry& e) {
  job.State = e.State;
  job.Attempts = e.Attempts;
  job.CreatedAt = e.CreatedAt;
  job.NextAttempt = e.NextAttempt;
  job.LastError = e.LastError;
  job.Source = e.Source;
}

// Ties on created_at go to the smaller id, so the order is stable between scans.
bool printsBefore(const SpoolEntry& a, const SpoolEntry& b) {
  return a.CreatedAt < b.CreatedAt || (a.CreatedAt == b.CreatedAt && a.ID < b.ID);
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

int64_t SpoolMaxBytes(int64_t mb) {
  constexpr int64_t kMiB = 1048576;
  if (mb < 1) mb = config::kDefaultSpoolMaxMB;
  return mb > INT64_MAX / kMiB ? INT64_MAX : mb * kMiB;
}

namespace {

// A job file's text into a job without a tree of its documents: the payload is read straight
// from the file's own buffer (a job of megabytes costs its file once, not three times). Text
// that is not strictly valid JSON is left to DecodeSpoolJob's verdict.
Result<SpoolJob> decodeJobFile(std::string&& text) {
  auto split = json::split_object(text, {"payload"}, false);
  if (!split) return DecodeSpoolJob(text);
  auto job = DecodeSpoolJob(split->rest);
  if (!job || !split->taken[0]) return job;
  const std::string_view payload = *split->taken[0];
  const size_t start = static_cast<size_t>(payload.data() - text.data());
  const size_t size = payload.size();
  split.reset();
  text.resize(start + size);
  text.erase(0, start);
  if (auto st = protocol::Unmarshal(std::move(text), job->Payload); !st) {
    return std::unexpected(st.error().wrap("payload"));
  }
  return job;
}

}  // namespace

const Error& errSpoolFull() {
  static const Error e = Error::sentinel("spool full");
  return e;
}

std::string SpoolJob::String() const {
  return fmt::format("job {} ({}, {} attempts)", ID, State, Attempts);
}

std::string SpoolEntry::String() const {
  return fmt::format("job {} ({}, {} attempts)", ID, State, Attempts);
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
  j["source"] = JobSourceName(job.Source);
  j["payload"] = protocol::ToJSON(job.Payload);
  return j;
}

json::Pieces JobFilePieces(const SpoolJob& job) {
  json::Pieces out;
  const SpoolEntry head{.ID = job.ID,
                        .State = job.State,
                        .Attempts = job.Attempts,
                        .CreatedAt = job.CreatedAt,
                        .NextAttempt = job.NextAttempt,
                        .LastError = job.LastError,
                        .Source = job.Source};
  appendHead(out.text(), head);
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
  std::string source;
  if (auto st = r.get("source", source); !st) return st;
  out.Source = ParseJobSource(source);
  return r.get_record("payload",
                      [&](const json::Reader& p) { return protocol::FromJSON(p, out.Payload); });
}

// ---- Spool ----

Spool::Spool(std::string dir, SpoolClock now, SpoolFiles files, SpoolOptions opts)
    : dir_(std::move(dir)), now_(std::move(now)), files_(std::move(files)), opts_(std::move(opts)) {}

Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, SpoolClock now,
                                         SpoolFiles files, SpoolOptions opts) {
  using platform::FileAccess;
  if (!files.fs) files.fs = platform::SystemFileSystem();
  if (auto st = platform::MakeDirs(*files.fs, dir, FileAccess::kOwnerOnly); !st) {
    return std::unexpected(st.error());
  }
  // Opening deletes files it does not like: never in a folder reached through a link (a user's
  // link would have the service delete, with its rights, whatever the target folder holds), nor
  // in one that others could fill.
  if (auto st = platform::CheckPrivateDir(dir, {}, true); !st) return std::unexpected(st.error());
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
  std::unique_ptr<Spool> s(new Spool(dir, std::move(now), std::move(files), std::move(opts)));

  auto entries = spoolos::ListDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    if (has_suffix(e.name, kTempFileExt)) {
      // Left by a write that never reached its rename (a crash, a power cut): the job file, if
      // any, still holds the last committed content, and nothing else would ever clear these.
      (void)s->files_.remove(spoolos::JoinPath(dir, e.name));
      continue;
    }
    if (auto id = jobFileID(e.name)) s->loadFile(e.name, *id);
  }
  s->publish();
  return s;
}

void Spool::loadFile(const std::string& name, std::string_view id) {
  const std::string file = spoolos::JoinPath(dir_, name);
  auto text = spoolos::ReadFile(file);
  if (!text) return;  // unreadable now, perhaps readable at the next start: keep it
  const auto bytes = static_cast<int64_t>(text->size());
  auto job = decodeJobFile(std::move(*text));
  if (job && job->ID == id) {
    // The stored state is taken as it is, and the capacity is not enforced here so no stored
    // job is ever lost. Only the summary stays; the documents are read again when it prints.
    bytes_ += bytes;
    jobs_.insert_or_assign(std::string(id), entryOf(*job, bytes));
    return;
  }
  // Not this job (unreadable JSON, a wrong type, another id, none): it would be refused again
  // at every start. Kept under another name for whoever looks into what happened.
  const std::string why =
      job ? (job->ID.empty() ? std::string("it has no id") : "it holds job " + quote(job->ID))
          : job.error().message();
  const std::string aside = file + std::string(kRejectedExt);
  if (auto moved = files_.fs->Rename(file, aside); !moved) {
    if (opts_.log) {
      opts_.log->logf("spool: job file {} rejected ({}); it could not be moved aside: {}", file, why,
                      moved.error().message());
    }
    return;
  }
  if (opts_.log) opts_.log->logf("spool: job file {} rejected ({}); moved aside as {}", file, why, aside);
}

std::string Spool::path(const std::string& id) const {
  return spoolos::JoinPath(dir_, id + std::string(kJobFileExt));
}

Status Spool::persist(SpoolEntry& job) {
  const std::string file = path(job.ID);
  auto text = spoolos::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  std::string head;
  appendHead(head, job);
  // The payload is copied as the file holds it: no tree of a document of megabytes is built.
  // Only a file that is not strictly valid JSON (text that is not UTF-8) is read whole.
  std::optional<SpoolJob> decoded;
  std::vector<std::string_view> pieces;
  json::Pieces whole;
  auto split = json::split_object(*text, {"payload"}, false);
  if (split && split->taken[0]) {
    pieces = {head, *split->taken[0], "}"};
  } else {
    auto stored = DecodeSpoolJob(*text);
    if (!stored) return std::unexpected(stored.error());
    decoded = std::move(*stored);
    decoded->ID = job.ID;
    takeState(*decoded, job);
    whole = JobFilePieces(*decoded);
    pieces = whole.views();
  }
  if (auto st = files_.replace(file, pieces); !st) return st;
  const int64_t bytes = sizeOf(pieces);
  bytes_ += bytes - job.Bytes;
  job.Bytes = bytes;
  return {};
}

void Spool::drop(const std::string& id) {
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    bytes_ -= it->second.Bytes;
    jobs_.erase(it);
  }
  waiting_.erase(id);
  // A leftover file comes back at the next start; nothing better to do with a failed delete.
  (void)files_.remove(path(id));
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

Result<SpoolJob> Spool::add(protocol::PrintPayload&& payload, JobSource source) {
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
  job.Source = source;
  job.Payload = std::move(payload);
  const json::Pieces text = JobFilePieces(job);
  const int64_t bytes = sizeOf(text.views());
  // Whatever the count, the files stay within their budget: a few jobs of megabytes each would
  // fill it long before 200 of them.
  if (bytes > opts_.max_bytes - bytes_) return fail(errSpoolFull());
  if (auto st = files_.replace(path(job.ID), text.views()); !st) {
    // The write may have failed after its rename (the directory flush): the job file is then in
    // place and would print at the next start although the caller hears of a failure, and a
    // page that tries again would get two prints. Take the job back; when its file cannot be
    // deleted the job is committed, so it is kept and reported as queued.
    if (withdraw(job.ID)) return std::unexpected(st.error());
  }
  bytes_ += bytes;
  jobs_.insert_or_assign(job.ID, entryOf(job, bytes));
  publish();
  return job;
}

Result<SpoolJob> Spool::Enqueue(const protocol::PrintPayload& payload, JobSource source) {
  Result<SpoolJob> out = fail("not added");
  {
    std::lock_guard lk(mu_);
    out = add(protocol::PrintPayload(payload), source);
    if (!out) return out;
  }
  enqueued();
  return out;
}

Result<JobSummary> Spool::Enqueue(protocol::PrintPayload&& payload, JobSource source) {
  Result<JobSummary> out = fail("not added");
  {
    std::lock_guard lk(mu_);
    auto job = add(std::move(payload), source);
    if (!job) return std::unexpected(job.error());
    out = summaryOf(jobs_.at(job->ID));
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
    SpoolEntry& job = it->second;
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
  std::map<std::string, const SpoolEntry*> heads;
  for (const auto& [id, job] : jobs_) {
    if (job.State != kJobPending) continue;
    auto [it, fresh] = heads.try_emplace(lane_of ? lane_of(job.Printer) : job.Printer, &job);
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
  const SpoolEntry* best = nullptr;
  for (const auto& [id, job] : jobs_) {
    if (job.State == kJobPending && job.NextAttempt <= now && (best == nullptr || printsBefore(job, *best))) {
      best = &job;
    }
  }
  if (best == nullptr) return std::nullopt;
  auto job = readJob(*best);
  if (!job) return std::nullopt;
  return std::move(*job);
}

Result<SpoolJob> Spool::Load(const std::string& id) const {
  // Under the lock: on Windows a job file open for reading cannot be replaced.
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return fail(fmt::format("spool: no job {}", id));
  return readJob(it->second);
}

Result<SpoolJob> Spool::readJob(const SpoolEntry& entry) const {
  const std::string file = path(entry.ID);
  auto text = spoolos::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  // What the file holds can never print once it no longer decodes as its job.
  auto job = decodeJobFile(std::move(*text));
  if (!job) return std::unexpected(badPayloadText("spool: read " + file + ": " + job.error().message()));
  if (job->ID != entry.ID) {
    return std::unexpected(badPayloadText(fmt::format("spool: read {}: it holds job {}", file, quote(job->ID))));
  }
  takeState(*job, entry);
  return job;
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
  SpoolEntry& job = it->second;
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
  const SpoolTime now = now_();
  int n = 0;
  for (auto& [id, job] : jobs_) {
    if (job.State != kJobFailed) continue;
    // created_at stays: a job that keeps failing still ages out (one past its two hours expires
    // again at the next scan) and leaves after its day.
    job.State = kJobPending;
    job.Attempts = 0;
    job.NextAttempt = now;
    (void)persist(job);
    ++n;
  }
  if (n > 0) publish();
  return n;
}

int64_t Spool::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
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
