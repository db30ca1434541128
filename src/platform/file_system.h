// The changes the agent makes to its own files (the spool's jobs, config.json, the executable
// during an update) go through one small interface, so that what survives a power cut follows
// from a few rules, and a test can put a recording file system (power_cut.h) in place of the
// system's to check every state a power cut could leave. Reading goes straight to the system:
// nothing read changes what survives.
//
// What a power cut leaves, and what callers may rely on:
// - a file's data is on the disk once Sync on it has returned; data written since may be lost
//   or cut short;
// - a change of names in a folder (a file made, renamed, linked, removed; a folder made) is on
//   the disk once SyncDir of that folder has returned; until then it may be undone. Data
//   reached through a name is only as durable as its file's last Sync: a rename that is flushed
//   before its file's data can show an empty or partial file under the new name.
// POSIX does these with fsync of the file and of the folder. Windows has no flush of a folder:
// there a rename is written through (MoveFileEx with MOVEFILE_WRITE_THROUGH) and is on the disk
// when it returns, NTFS commits its journal in order (so earlier changes of names go with it),
// and SyncDir does nothing; a removal or a new name with no rename after it is committed by
// NTFS within seconds.
//
// The system's implementation is per platform (file_system_posix.cpp, file_system_win.cpp).
// Stateless; any thread. Paths are UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::platform {

enum class FileAccess {
  // Files holding what only the agent may read (a token, what a page asked to print): mode
  // 0600 for files and 0700 for folders; on Windows, where mode bits do nothing, a protected
  // ACL with full control for SYSTEM, the Administrators group and the owner, nothing inherited.
  kOwnerOnly,
  // Files every user may read and run (the executable) and folders every user may read: mode
  // 0755; on Windows the folder's inherited ACL.
  kShared,
};

enum class CreateMode {
  // Whatever has the name is removed first (a link: the link itself, never what it points at),
  // then the file is made exclusively, so a file someone else planted there, with its owner and
  // its other names, never receives what is written. The way every temporary file is made.
  kAnew,
  // An existing file is opened and emptied; its mode (or ACL) is set again, since a leftover
  // keeps its own through the truncation and a rename passes it on. Only for a file in a folder
  // no one else can write to.
  kTruncate,
  // Fails when anything has the name; a symbolic link there is never followed.
  kExclusive,
};

// "no such file or directory" in the system's words, recognisable with is(): what Remove,
// Rename and Stat report for a name that is not there.
const Error& errFileNotFound();
// Link on a file system that cannot give a file a second name (FAT, some network shares).
const Error& errNoHardLink();

// A file open for writing; closed by Close or, ignoring any error, by the destructor.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all the pieces, one after the other.
  [[nodiscard]] virtual Status Write(const std::vector<std::string_view>& pieces) = 0;
  // Puts the data written so far on the disk.
  [[nodiscard]] virtual Status Sync() = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` for writing, creating it. Errors read "open <path>: <reason>" (or "chmod …"
  // when the access cannot be set).
  [[nodiscard]] virtual Result<std::unique_ptr<WritableFile>> Create(const std::string& path,
                                                                     FileAccess access,
                                                                     CreateMode mode) = 0;
  // Renames `from` to `to`, replacing `to` when it exists.
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `existing` the second name `name` (errNoHardLink where that cannot be done).
  [[nodiscard]] virtual Status Link(const std::string& existing, const std::string& name) = 0;
  // Deletes a file (a missing one is an error too: errFileNotFound).
  [[nodiscard]] virtual Status Remove(const std::string& path) = 0;
  // Makes one folder, whose parent exists.
  [[nodiscard]] virtual Status MakeDir(const std::string& path, FileAccess access) = 0;
  // Puts the changes of names inside folder `dir` on the disk.
  [[nodiscard]] virtual Status SyncDir(const std::string& dir) = 0;
};

// The running system's file system.
std::shared_ptr<FileSystem> SystemFileSystem();

// ---- reading (straight from the system) ----

struct PathInfo {
  bool directory = false;
};
// What is at `path`, following links. Errors read "stat <path>: <reason>" (errFileNotFound when
// nothing is there).
[[nodiscard]] Result<PathInfo> Stat(const std::string& path);

// ---- the usual sequences, over any file system ----

// The folder of `path` ("." for a bare name; separators at its end are not a level).
std::string ParentDir(const std::string& path);

// Creates `path` (see Create), writes `data` and flushes it to the disk before closing, so a
// rename that follows never exposes an empty or partial file after a power cut. A failure
// leaves whatever part was written.
[[nodiscard]] Status WriteFileSynced(FileSystem& fs, const std::string& path,
                                     const std::vector<std::string_view>& data, FileAccess access,
                                     CreateMode mode = CreateMode::kAnew);

// Replaces the file at `path` with `data` so that a power cut leaves either the old or the new
// content, never a mix: "<path>.tmp" made anew, written and flushed, renamed over `path`, the folder
// flushed. A failure may come after the rename (the folder's flush).
[[nodiscard]] Status ReplaceFile(FileSystem& fs, const std::string& path,
                                 const std::vector<std::string_view>& data, FileAccess access);

// Deletes a file and flushes its folder, so that the file does not come back after a power cut.
[[nodiscard]] Status RemoveDurably(FileSystem& fs, const std::string& path);

// Creates `dir` and its missing parents with `access` (an existing folder is fine), flushing
// the folder that receives each new one: a folder that vanished in a power cut would take
// every file saved inside it along. Errors name the component that failed:
// "mkdir <path>: <reason>" ("mkdir /etc/passwd: not a directory").
[[nodiscard]] Status MakeDirs(FileSystem& fs, const std::string& dir, FileAccess access);

}  // namespace edge::platform
