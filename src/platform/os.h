// Small operating-system facts the agent reads: environment, host name, the running
// executable's path, the temporary directory. Thread-safe free functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace edge::platform {

// An environment lookup; injectable so tests can supply their own environment.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
std::optional<std::string> SystemGetenv(const std::string& name);

// The machine's host name; an error when it cannot be read.
[[nodiscard]] Result<std::string> Hostname();
// Absolute path of the running executable.
[[nodiscard]] Result<std::string> ExecutablePath();
// The directory for temporary files (TMPDIR / %TEMP%, else /tmp).
std::string TempDir();

// The program's arguments after its name, as UTF-8. On Windows they are read from the wide
// command line: argv there is in the ANSI code page, which cannot hold every letter of a
// folder name ("Caja ñ 1" on a Greek PC) and is not UTF-8 anyway.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Makes the console show the program's UTF-8 output as such (Windows; elsewhere nothing).
void UseUtf8Console();

// Hands memory the program has freed back to the system. The allocator keeps large freed
// blocks for reuse, so after a print job of tens of megabytes the process would stay that big
// until the next one; called after such jobs.
void ReleaseFreeMemory();

}  // namespace edge::platform
