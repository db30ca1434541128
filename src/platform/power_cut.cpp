/*
 * Records the changes made through a wrapped file system and works out what the disk could hold if
 * the power failed after any number of them. The constructor takes a snapshot of the folder; each
 * operation then runs for real and is added to log_ under mu_, while live_ follows the current
 * names. StatesAfter replays the log from the snapshot, with namesAfter deciding which names
 * survive and contentAfter which bytes, and ForEachPowerCut puts each state on the real disk for a
 * check. Files are known by number, so data follows a file through renames and links. The folder
 * must be filled before the recorder is built and changed through it afterwards.
 */
#include "platform/power_cut.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "base/files.h"

namespace edge::platform::powercut {
namespace {

namespace stdfs = std::filesystem;

// What a power cut does to data written since a file's last Sync.
enum Fate { kLost = 0, kCutShort = 1, kKept = 2 };
// Indexed by Fate, so the texts must stay in the order of its values.
constexpr const char* kFateText[] = {"lost", "cut short", "kept"};

// Expects a path already passed through norm: forward slashes, none doubled and none at the end.
// "/t/a" gives "/t" and "/t" gives "/".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a copy the log can keep, since the views point at memory that belongs to the caller of
// Write.
std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

std::string readWhole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string Change::Text(const std::string& root) const {
  auto rel = [&](const std::string& p) {
    // The slash is part of the prefix, so with root "/t/a" the path "/t/ab" is left whole.
    return p.starts_with(root + "/") ? p.substr(root.size() + 1) : p;
  };
  switch (kind) {
    case Kind::kCreate:
      return fmt::format("{} {}", emptied ? "open and empty" : "create", rel(path));
    case Kind::kWrite:
      return fmt::format("write {} ({} bytes)", rel(path), data.size());
    case Kind::kSync:
      return "flush " + rel(path);
    case Kind::kRename:
      return fmt::format("rename {} {}", rel(path), rel(to));
    case Kind::kLink:
      return fmt::format("link {} {}", rel(path), rel(to));
    case Kind::kRemove:
      return "remove " + rel(path);
    case Kind::kMakeDir:
      return "mkdir " + rel(path);
    case Kind::kSyncDir:
      return "flush folder " + (path == root ? std::string(".") : rel(path));
  }
  return "?";
}

// A file being written through the recording file system: each write and flush is logged.
class RecordingFileSystem::File final : public WritableFile {
 public:
  // Refers back to the recorder, which must outlive the file. path_ stays the name given at
  // creation even after a rename; that does no harm to the replay, because contentAfter finds a
  // file's writes by id_.
  File(RecordingFileSystem& owner, std::unique_ptr<WritableFile> real, int id, std::string path)
      : owner_(owner), real_(std::move(real)), id_(id), path_(std::move(path)) {}

  Status Write(const std::vector<std::string_view>& pieces) override {
    // The recorder's lock covers both the real write and its log entry, so the log has the order
    // in which changes happened across files and threads.
    std::lock_guard lk(owner_.mu_);
    EDGE_TRY(real_->Write(pieces));
    owner_.record({Change::Kind::kWrite, path_, "", id_, joined(pieces)});
    return {};
  }
  Status Sync() override {
    std::lock_guard lk(owner_.mu_);
    EDGE_TRY(real_->Sync());
    owner_.record({Change::Kind::kSync, path_, "", id_});
    return {};
  }
  // Not logged, because closing flushes nothing: data written since the last Sync is still at risk
  // afterwards.
  Status Close() override { return real_->Close(); }

 private:
  RecordingFileSystem& owner_;
  std::unique_ptr<WritableFile> real_;
  const int id_;
  const std::string path_;
};

RecordingFileSystem::RecordingFileSystem(const std::string& root, std::shared_ptr<FileSystem> real)
    : root_(norm(root)), real_(std::move(real)) {
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(u8path(root_), ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = norm(u8text(it->path()));
    // Looks at the entry itself without following it, so a symbolic link lands in neither set and
    // is not part of the states.
    const auto status = it->symlink_status(ec);
    if (stdfs::is_directory(status)) {
      start_.dirs.insert(p);
    } else if (stdfs::is_regular_file(status)) {
      const int id = nextFile_++;
      start_.files[p] = id;
      startData_[id] = readWhole(it->path());
    }
  }
  // start_ stays as it is for the replays; live_ moves on with each recorded change.
  live_ = start_;
}

// Paths are map keys, so one place must have one spelling: "/t/a/../b/" becomes "/t/b". This is
// done on the text, without resolving links. A drive root such as "C:/" keeps its slash.
std::string RecordingFileSystem::norm(const std::string& path) const {
  const std::u8string g = u8path(path).lexically_normal().generic_u8string();
  std::string s(g.begin(), g.end());
  while (s.size() > 1 && s.back() == '/' && !(s.size() == 3 && s[1] == ':')) s.pop_back();
  return s;
}

// The caller holds mu_. The change is applied first because the move into the log empties it.
void RecordingFileSystem::record(Change c) {
  apply(live_, c);
  log_.push_back(std::move(c));
}

// Serves both live_ and the replay in namesAfter, so the two follow the same rules.
void RecordingFileSystem::apply(Names& names, const Change& c) {
  switch (c.kind) {
    case Change::Kind::kCreate:
      // Emptying an existing file leaves its name and number alone; contentAfter deals with the
      // lost data.
      if (!c.emptied) names.files[c.path] = c.file;
      break;
    case Change::Kind::kRename:
      if (auto it = names.files.find(c.path); it != names.files.end()) {
        // Copied out before the erase, which invalidates the iterator. Writing to c.to then drops
        // whatever file had that name, as a rename does.
        const int id = it->second;
        names.files.erase(it);
        names.files[c.to] = id;
      } else if (names.dirs.contains(c.path)) {
        // A folder moves with everything inside.
        const std::string from = c.path + "/";
        // Renaming "/t/a" to "/t/b" turns "/t/a/x" into "/t/b" + "/x". The new names wait in a
        // separate set so that the loops do not come across them while still walking the old ones.
        Names moved;
        for (auto it2 = names.files.begin(); it2 != names.files.end();) {
          if (it2->first.starts_with(from)) {
            moved.files[c.to + it2->first.substr(c.path.size())] = it2->second;
            it2 = names.files.erase(it2);
          } else {
            ++it2;
          }
        }
        for (auto it2 = names.dirs.begin(); it2 != names.dirs.end();) {
          if (*it2 == c.path || it2->starts_with(from)) {
            moved.dirs.insert(c.to + it2->substr(c.path.size()));
            it2 = names.dirs.erase(it2);
          } else {
            ++it2;
          }
        }
        names.files.merge(moved.files);
        names.dirs.merge(moved.dirs);
      }
      break;
    case Change::Kind::kLink:
      // Both names now share one number, so later writes to the file show under each of them.
      if (auto it = names.files.find(c.path); it != names.files.end()) names.files[c.to] = it->second;
      break;
    case Change::Kind::kRemove:
      names.files.erase(c.path);
      break;
    case Change::Kind::kMakeDir:
      names.dirs.insert(c.path);
      break;
    case Change::Kind::kWrite:
    case Change::Kind::kSync:
    case Change::Kind::kSyncDir:
      break;
  }
}

Result<std::unique_ptr<WritableFile>> RecordingFileSystem::Create(const std::string& path,
                                                                  FileAccess access,
                                                                  CreateMode mode) {
  std::lock_guard lk(mu_);
  // With kAnew this one call both removes and creates, but the log gets two changes. A cut between
  // them, when the name leads to neither the old file nor the new one, is thus among the states.
  auto real = real_->Create(path, access, mode);
  if (!real) return std::unexpected(real.error());
  const std::string p = norm(path);
  // Made anew: the old file lost its name first.
  if (mode == CreateMode::kAnew && live_.files.count(p) != 0) record({Change::Kind::kRemove, p});
  Change c{Change::Kind::kCreate, p};
  // Truncating a known file keeps its number: the emptying is a change of data that a cut can
  // still undo until a Sync covers it. In the other cases a fresh number gives the file an empty
  // history.
  if (auto it = live_.files.find(p); it != live_.files.end() && mode == CreateMode::kTruncate) {
    c.file = it->second;
    c.emptied = true;
  } else {
    c.file = nextFile_++;
  }
  // Read before c is moved into the log.
  const int id = c.file;
  record(std::move(c));
  return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, std::move(*real), id, p));
}

Status RecordingFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  EDGE_TRY(real_->Rename(from, to));
  record({Change::Kind::kRename, norm(from), norm(to)});
  return {};
}

Status RecordingFileSystem::Link(const std::string& existing, const std::string& name) {
  std::lock_guard lk(mu_);
  // Refused before the real call, so neither the disk nor the log changes.
  if (refuseLinks_) {
    return fail(Error::of_kind(errNoHardLink(),
                               fmt::format("link {} {}: operation not permitted", existing, name)));
  }
  EDGE_TRY(real_->Link(existing, name));
  record({Change::Kind::kLink, norm(existing), norm(name)});
  return {};
}

Status RecordingFileSystem::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  EDGE_TRY(real_->Remove(path));
  record({Change::Kind::kRemove, norm(path)});
  return {};
}

Status RecordingFileSystem::MakeDir(const std::string& path, FileAccess access) {
  std::lock_guard lk(mu_);
  EDGE_TRY(real_->MakeDir(path, access));
  record({Change::Kind::kMakeDir, norm(path)});
  return {};
}

Status RecordingFileSystem::SyncDir(const std::string& dir) {
  std::lock_guard lk(mu_);
  EDGE_TRY(real_->SyncDir(dir));
  record({Change::Kind::kSyncDir, norm(dir)});
  return {};
}

void RecordingFileSystem::RefuseLinks() {
  std::lock_guard lk(mu_);
  refuseLinks_ = true;
}

size_t RecordingFileSystem::Count() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

std::string RecordingFileSystem::Describe(size_t count) const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < count && i < log_.size(); ++i) {
    // Numbered from 1, so entry n is the last change included in StatesAfter(n).
    out += fmt::format("{:4}. {}\n", i + 1, log_[i].Text(root_));
  }
  return out;
}

// The caller holds mu_ and keeps count within the log, which is indexed here without a check. With
// flushedOnly false the result is the plain replay; with true a folder's entries count just as
// they were when it was last flushed.
RecordingFileSystem::Names RecordingFileSystem::namesAfter(size_t count, bool flushedOnly) const {
  Names now = start_;
  // What each flushed folder held when it was last flushed.
  std::map<std::string, Names> flushed;
  // Takes direct children alone: flushing a folder saves the names in it, not those inside its
  // subfolders.
  auto inside = [](const Names& names, const std::string& dir) {
    Names out;
    for (const auto& [p, id] : names.files) {
      if (parentOf(p) == dir) out.files[p] = id;
    }
    for (const auto& d : names.dirs) {
      if (parentOf(d) == dir) out.dirs.insert(d);
    }
    return out;
  };
  for (size_t i = 0; i < count; ++i) {
    apply(now, log_[i]);
    if (log_[i].kind == Change::Kind::kSyncDir) flushed[log_[i].path] = inside(now, log_[i].path);
  }
  if (!flushedOnly) return now;

  // Every folder as it stood at its last flush, or at the start.
  std::set<std::string> folders;
  // A folder that was empty at the start and never flushed has no names to add, so it can be
  // missing from this set.
  for (const auto& [p, id] : start_.files) folders.insert(parentOf(p));
  for (const auto& d : start_.dirs) folders.insert(parentOf(d));
  for (const auto& [d, names] : flushed) folders.insert(d);
  Names all;
  for (const auto& dir : folders) {
    auto it = flushed.find(dir);
    // A file moved from "/t/a" to "/t/b" with just "/t/b" flushed shows up in both: the old folder
    // still has its starting names, and the two names share one number.
    Names part = it != flushed.end() ? it->second : inside(start_, dir);
    all.files.merge(part.files);
    all.dirs.merge(part.dirs);
  }
  // Only what hangs from the recorded folder through folders that survived is reachable.
  Names out;
  std::vector<std::string> dirs(all.dirs.begin(), all.dirs.end());
  // A folder has fewer slashes than what is inside it, so sorting by their number settles each
  // parent before its children and one pass is enough.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  for (const auto& d : dirs) {
    const std::string parent = parentOf(d);
    if (parent == root_ || out.dirs.contains(parent)) out.dirs.insert(d);
  }
  // After mkdir "/t/d", create "/t/d/f" and a flush of "/t/d" alone, with "/t" the root, the name
  // "d" was never flushed in "/t"; the folder is gone and "f" with it.
  for (const auto& [p, id] : all.files) {
    const std::string parent = parentOf(p);
    if (parent == root_ || out.dirs.contains(parent)) out.files[p] = id;
  }
  return out;
}

// Starts from the snapshot's data, or from nothing for a file made later, and replays the file's
// own changes: flushed ones in full, the rest as fate says. The caller holds mu_.
std::string RecordingFileSystem::contentAfter(int file, size_t count, int fate) const {
  // The file's data changes in order, and how many of them its last flush covers.
  std::vector<const Change*> changes;
  size_t flushed = 0;
  for (size_t i = 0; i < count; ++i) {
    const Change& c = log_[i];
    if (c.file != file) continue;
    if ((c.kind == Change::Kind::kCreate && c.emptied) || c.kind == Change::Kind::kWrite) {
      changes.push_back(&c);
    } else if (c.kind == Change::Kind::kSync) {
      // A flush covers whatever came before it: write, write, flush, write gives flushed = 2 and
      // leaves the third write at risk.
      flushed = changes.size();
    }
  }
  size_t unflushedBytes = 0;
  for (size_t i = flushed; i < changes.size(); ++i) unflushedBytes += changes[i]->data.size();
  // Cut short keeps half of the unflushed bytes, rounded down. With unflushed writes of 6 and 4
  // bytes the budget is 5, so 5 bytes of the first survive and none of the second.
  size_t budget = fate == kKept ? unflushedBytes : fate == kCutShort ? unflushedBytes / 2 : 0;

  auto it = startData_.find(file);
  std::string content = it != startData_.end() ? it->second : std::string();
  for (size_t i = 0; i < changes.size(); ++i) {
    const bool durable = i < flushed;
    // Stops ahead of an unflushed emptying too, so the old content comes back whole. The other two
    // fates let the emptying through.
    if (!durable && fate == kLost) break;
    const Change& c = *changes[i];
    if (c.kind == Change::Kind::kCreate) {
      content.clear();
      continue;
    }
    if (durable) {
      content += c.data;
      continue;
    }
    const size_t n = std::min(budget, c.data.size());
    content.append(c.data, 0, n);
    budget -= n;
    // Once a write is cut, nothing after it is applied, so the surviving unflushed data is a
    // prefix in the order written.
    if (n < c.data.size()) break;
  }
  return content;
}

// Combines two outcomes for the names with three for the data, and keeps one of those that compare
// equal, so it returns between one and six states. A count beyond the log means the whole log.
std::vector<DiskState> RecordingFileSystem::StatesAfter(size_t count) const {
  std::lock_guard lk(mu_);
  count = std::min(count, log_.size());
  auto under = [&](const std::string& p) {
    // True just for paths strictly below the root. The extra slash test keeps a sibling such as
    // "/t/ab" out when the root is "/t/a".
    return p.size() > root_.size() + 1 && p.starts_with(root_) && p[root_.size()] == '/';
  };
  const std::string last = count == 0 ? "none" : log_[count - 1].Text(root_);
  std::vector<DiskState> out;
  for (bool flushedOnly : {true, false}) {
    const Names names = namesAfter(count, flushedOnly);
    for (int fate : {kLost, kCutShort, kKept}) {
      DiskState st;
      st.label = fmt::format("power cut after {} of {} changes (last: {}); names: {}; unflushed data: {}",
                             count, log_.size(), last, flushedOnly ? "as last flushed" : "all kept",
                             kFateText[fate]);
      for (const auto& d : names.dirs) {
        if (under(d)) st.dirs.insert(d);
      }
      for (const auto& [p, id] : names.files) {
        if (under(p)) st.files[p] = contentAfter(id, count, fate);
      }
      if (std::find(out.begin(), out.end(), st) == out.end()) out.push_back(std::move(st));
    }
  }
  return out;
}

Status RecordingFileSystem::ForEachPowerCut(
    const std::function<void(size_t count, const DiskState& state)>& check) const {
  // Read once, so changes that check might record do not lengthen the run. Both ends of the range
  // are visited: 0 is the starting state and total the state after the last change.
  const size_t total = Count();
  for (size_t count = 0; count <= total; ++count) {
    for (const DiskState& state : StatesAfter(count)) {
      std::error_code ec;
      // The real folder is emptied before each state is laid out, so what was there is lost, and
      // the last state remains when the run ends. This goes past the recorder and leaves the log
      // as it is.
      for (auto it = stdfs::directory_iterator(u8path(root_), ec);
           !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::remove_all(it->path(), ec);
        if (ec) return fail(fmt::format("clear {}: {}", u8text(it->path()), ec.message()));
      }
      if (ec) return fail(fmt::format("clear {}: {}", root_, ec.message()));
      // A set of names lists each folder before what is inside it.
      for (const auto& d : state.dirs) {
        if (!stdfs::create_directory(u8path(d), ec) && ec) {
          return fail(fmt::format("mkdir {}: {}", d, ec.message()));
        }
      }
      for (const auto& [p, content] : state.files) {
        std::ofstream f(u8path(p), std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closed before the test, because buffered bytes may reach the file, and fail to, just at
        // this point.
        f.close();
        if (!f) return fail(fmt::format("write {}: failed", p));
      }
      // No lock is held here, and the state is a copy, so check may call the recorder's own
      // methods, such as Describe(count) for a failure message.
      check(count, state);
    }
  }
  return {};
}

}  // namespace edge::platform::powercut
