// The file operations of the executable swap, behind one small interface: the system's
// implementation is per platform (exe_files_posix.cpp, exe_files_win.cpp), and tests wrap it to
// make a single step fail. Stateless; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge::selfupdate {

class ExeFiles {
 public:
  virtual ~ExeFiles() = default;
  // Creates or truncates `path` (mode 0755), writes all of `data` and flushes it to the disk,
  // so a power cut after a later rename never finds an empty or partial executable.
  [[nodiscard]] virtual Status WriteExecutable(const std::string& path, std::string_view data) = 0;
  // Mode 0755 whatever the umask made of it (nothing to do on Windows).
  [[nodiscard]] virtual Status MakeExecutable(const std::string& path) = 0;
  // Renames `from` to `to`, replacing `to` when it exists.
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file (a missing one is an error too; callers ignore what they may).
  [[nodiscard]] virtual Status Remove(const std::string& path) = 0;
  // Makes the renames inside the directory of `path` durable (POSIX needs a flush of the
  // directory; Windows renames are written through).
  [[nodiscard]] virtual Status SyncDir(const std::string& path) = 0;
};

// The running system's file operations.
std::shared_ptr<ExeFiles> SystemExeFiles();

}  // namespace edge::selfupdate
