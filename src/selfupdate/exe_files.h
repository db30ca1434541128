// The file operations of the executable swap, behind one small interface: the system's
// implementation changes files through platform::FileSystem (exe_files.cpp, with the
// platform's part in exe_files_posix.cpp and exe_files_win.cpp); tests wrap it to make a single
// step fail, or give it a file system that records every change. Stateless; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace edge::selfupdate {

// Held for as long as it lives; released by the destructor (and by the system when the process
// ends, so a crash never leaves it taken).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class ExeFiles {
 public:
  virtual ~ExeFiles() = default;
  // Creates `path` anew: whatever is under that name (a left-over file, a symbolic link) is
  // removed first and never followed or truncated in place; the file is made exclusively with
  // mode 0755 (set on the open file, whatever the umask), all of `data` is written and flushed
  // to the disk, so a power cut after a later rename never finds an empty or partial executable.
  [[nodiscard]] virtual Status WriteExecutable(const std::string& path, std::string_view data) = 0;
  // Fails (with the system's reason) unless `path` names an existing file.
  [[nodiscard]] virtual Status Stat(const std::string& path) = 0;
  // Makes `aside` name the executable's current file. POSIX adds a hard link, so the executable
  // keeps its name until a single rename replaces it; Windows can only move a running
  // executable, so there the executable's name is free afterwards. Callers tell the two apart
  // with Stat.
  [[nodiscard]] virtual Status KeepAside(const std::string& exe, const std::string& aside) = 0;
  // Renames `from` to `to`, replacing `to` when it exists.
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file (a missing one is an error too; callers ignore what they may).
  [[nodiscard]] virtual Status Remove(const std::string& path) = 0;
  // Makes the renames inside the directory of `path` durable (POSIX needs a flush of the
  // directory; Windows renames are written through).
  [[nodiscard]] virtual Status SyncDir(const std::string& path) = 0;
  // Takes the lock file `path` without waiting, between processes as well as between threads.
  // Null when another holder has it; an error when the file cannot be opened at all.
  [[nodiscard]] virtual Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) = 0;
};

// The running system's file operations, changing files through `fs` (the system's when null).
std::shared_ptr<ExeFiles> SystemExeFiles(std::shared_ptr<platform::FileSystem> fs = nullptr);

}  // namespace edge::selfupdate
