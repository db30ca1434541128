// What the print spool reads from the system, one implementation per platform
// (spool_os_posix.cpp, spool_os_win.cpp). Its changes of files go through the file system of
// platform/file_system.h (owner-only files and folder, whole-file replacement).
// Free functions without shared state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::printing::spoolos {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// `dir` + the platform's separator + `name`.
std::string JoinPath(const std::string& dir, std::string_view name);

// The entries of `dir` (without "." and ".."), sorted by name; symbolic links are not followed
// (a link to a directory is not a directory here). Errors read "open <dir>: <reason>".
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// The whole content of a regular file. Anything else (a directory, a pipe, a device) is an
// error rather than a read that could block or never end.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// The offset of the local time zone from UTC at instant `t` (daylight saving included).
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

}  // namespace edge::printing::spoolos
