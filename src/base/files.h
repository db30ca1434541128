// Small file-system helpers shared by the writers of the agent's own files (config.json, the
// log file, the spool). Stateless; any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge {

// A path from UTF-8 text. On Windows a path built from a plain char string goes through the
// ANSI code page, which mangles non-ASCII letters (a shop called "Peña"); this never does.
[[nodiscard]] std::filesystem::path u8path(std::string_view utf8);
// The UTF-8 text of a path (the way back from u8path).
[[nodiscard]] std::string u8text(const std::filesystem::path& path);
// `dir` and `name` joined with the system's separator, as UTF-8 text.
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

// Creates `dir` and every missing parent with `mode` (before the umask), like `mkdir -p`.
// An existing directory is success. The error names the component that failed, in the usual
// "mkdir <path>: <errno text>" shape ("mkdir /etc/passwd: not a directory").
[[nodiscard]] Status make_dirs(std::string_view dir, unsigned mode = 0755);

}  // namespace edge
