// File-system services of the print spool, one implementation per platform
// (spool_os_posix.cpp, spool_os_win.cpp).
//
// Job files carry what a local page asked to print (texts, sometimes customer data), so the
// spool keeps them owner-only: mode 0700/0600 on POSIX, and on Windows, where mode bits do
// nothing, a protected ACL that grants access to SYSTEM, Administrators and the owner only.
// A job file is replaced in two steps so a power cut or a killed process never leaves a
// half-written job behind: WriteTempFile puts the whole new content in "<file>.tmp" and flushes
// it to the disk, CommitTempFile renames it over the job file and flushes the directory entry.
// Free functions without shared state; callers serialise writes to the same file.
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

// Creates `dir` and its missing parents, owner-only; an existing directory is fine.
// Errors read "mkdir <path>: <reason>".
[[nodiscard]] Status MakeOwnerDir(const std::string& dir);

// The entries of `dir` (without "." and ".."), sorted by name; symbolic links are not followed
// (a link to a directory is not a directory here). Errors read "open <dir>: <reason>".
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// The whole content of a regular file. Anything else (a directory, a pipe, a device) is an
// error rather than a read that could block or never end.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `tmp_path`, owner-only, writes all of `data` (its pieces one after the
// other) and flushes it to the disk.
[[nodiscard]] Status WriteTempFile(const std::string& tmp_path,
                                   const std::vector<std::string_view>& data);
[[nodiscard]] inline Status WriteTempFile(const std::string& tmp_path, std::string_view data) {
  return WriteTempFile(tmp_path, std::vector<std::string_view>{data});
}

// Renames `tmp_path` over `path` (replacing it) and flushes the directory so the new name
// survives a power cut.
[[nodiscard]] Status CommitTempFile(const std::string& tmp_path, const std::string& path);

// The whole replacement: "<path>.tmp" written and flushed, then renamed over `path`.
[[nodiscard]] inline Status ReplaceFile(const std::string& path,
                                       const std::vector<std::string_view>& data) {
  const std::string tmp = path + ".tmp";
  if (auto st = WriteTempFile(tmp, data); !st) return st;
  return CommitTempFile(tmp, path);
}

// Deletes a file. Errors read "remove <path>: <reason>".
[[nodiscard]] Status RemoveFile(const std::string& path);

// The offset of the local time zone from UTC at instant `t` (daylight saving included).
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

}  // namespace edge::printing::spoolos
