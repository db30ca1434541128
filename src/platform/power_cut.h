// Power cuts, simulated (for tests). A recording file system does what the system's does and
// keeps a log of every change it makes; from that log it builds the states a power cut after
// any number of those changes could leave on the disk, by the rules of file_system.h:
// - a file's data survives up to its last Sync; what was written after it is lost, or cut
//   short (the first half of it kept), or kept;
// - the names in a folder survive as they stood at its last SyncDir (or at the start); the
//   changes since are undone, or all kept (as when the system wrote them out on its own).
// Each of the three fates of unflushed data goes with each of the two of unflushed names. A
// test runs the real code on the recording file system, then puts each state on the disk in
// turn and opens it with the real code again, checking what it promised.
//
// What is in the folder when recording starts counts as on the disk. Changes outside the folder
// are logged but not part of the states. Any thread may use the file system; the log keeps the
// order of the changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace edge::platform::powercut {

// One recorded change.
struct Change {
  enum class Kind { kCreate, kWrite, kSync, kRename, kLink, kRemove, kMakeDir, kSyncDir };
  Kind kind = Kind::kCreate;
  std::string path;  // the file or folder; the old name of a rename, the existing one of a link
  std::string to;    // the new name of a rename or link
  int file = -1;     // create, write, sync: the file (which keeps its identity across names)
  std::string data;  // write
  bool emptied = false;  // create: an existing file was opened and emptied
  // "write config.json.tmp (120 bytes)", names relative to the recorded folder.
  [[nodiscard]] std::string Text(const std::string& root) const;
};

// What a power cut leaves in the recorded folder: every folder and file (path: content), paths
// as the recording file system writes them (normalised, '/' between names).
struct DiskState {
  std::string label;  // which fate of unflushed data and names made it
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
  bool operator==(const DiskState& o) const { return dirs == o.dirs && files == o.files; }
};

class RecordingFileSystem final : public FileSystem {
 public:
  // Records the changes inside `root`, an existing folder, made through `real`.
  explicit RecordingFileSystem(const std::string& root,
                               std::shared_ptr<FileSystem> real = SystemFileSystem());

  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, FileAccess access,
                                               CreateMode mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Link(const std::string& existing, const std::string& name) override;
  Status Remove(const std::string& path) override;
  Status MakeDir(const std::string& path, FileAccess access) override;
  Status SyncDir(const std::string& dir) override;

  // From now on Link fails with errNoHardLink, as on a file system without hard links.
  void RefuseLinks();

  // How many changes are recorded so far: a moment of the run to cut the power at.
  [[nodiscard]] size_t Count() const;
  // The first `count` changes, one a line (for a failure message).
  [[nodiscard]] std::string Describe(size_t count) const;
  // The distinct states a power cut after the first `count` changes could leave.
  [[nodiscard]] std::vector<DiskState> StatesAfter(size_t count) const;
  // For every moment from the start to the last change and every state a power cut then could
  // leave: puts the state in the folder (whatever is there goes first) and calls `check`.
  // Stops at the first state that cannot be put on the disk, with its error.
  [[nodiscard]] Status ForEachPowerCut(
      const std::function<void(size_t count, const DiskState& state)>& check) const;

  [[nodiscard]] const std::string& Root() const { return root_; }

 private:
  class File;
  // Names (file: identity) and folders, as a power cut sees them.
  struct Names {
    std::map<std::string, int> files;
    std::set<std::string> dirs;
  };

  // Adds a change to the log and to the names now; mu_ held.
  void record(Change c);
  [[nodiscard]] std::string norm(const std::string& path) const;
  static void apply(Names& names, const Change& c);
  [[nodiscard]] Names namesAfter(size_t count, bool flushedOnly) const;
  [[nodiscard]] std::string contentAfter(int file, size_t count, int fate) const;

  const std::string root_;
  const std::shared_ptr<FileSystem> real_;
  mutable std::mutex mu_;
  bool refuseLinks_ = false;              // guarded by mu_
  std::vector<Change> log_;               // guarded by mu_
  Names start_;                           // what was there when recording started
  std::map<int, std::string> startData_;  // the content of those files
  Names live_;                            // the names now (guarded by mu_)
  int nextFile_ = 0;                      // guarded by mu_
};

}  // namespace edge::platform::powercut
