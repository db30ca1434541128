// Where the agent takes the programs it starts from. The service runs as LocalSystem (root) on a
// till where cashiers log in with ordinary accounts, so a program it starts must be one no
// cashier can replace: it comes from a fixed list of absolute system folders (never the
// executable search path, never the working directory), and neither the file nor its folder may
// be writable by anyone but the administrators and the account the agent itself runs as (in the
// foreground that is the cashier, who gains nothing by fooling themselves).
//
// Free functions that read the file system on every call; any thread may use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::platform {

// The folders a program named without a path is looked for in, in order.
// Windows: the System32 folder (GetSystemDirectoryW) and PowerShell's folder inside it.
// Elsewhere: /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin, /bin.
std::vector<std::string> SystemProgramDirs();

// True for a path that does not depend on the working directory, by the rules of the build
// target: "/x" on POSIX, IsAbsoluteWindowsPath on Windows.
bool IsAbsoluteProgramPath(const std::string& path);
// "C:\x", "\\server\share\x" or "\x" (the current drive's root), with either slash; not "x\y"
// or "C:x". Pure, on every platform: the Windows lookups are tested everywhere.
bool IsAbsoluteWindowsPath(std::string_view path);

// No error when `path` is an absolute path to an existing file that is not a folder and that
// neither it nor its folder can be changed by another account. The error says which of them is
// not, and why.
// Windows: the owner of each is SYSTEM, Administrators, TrustedInstaller or the agent's own
// account, and no entry of its access list lets any other account write or append to it, add or
// remove entries (a folder), delete it, or change its permissions or owner; a missing access list
// lets everyone do everything.
// Elsewhere: symbolic links are followed, and the file, its folder and the folder of the file
// the link leads to are owned by root or the agent's own user, with no write permission for
// group or others; the file must be executable.
[[nodiscard]] Status CheckProtectedProgram(const std::string& path);

// Windows only: the owner and access list of `descriptor` (a SECURITY_DESCRIPTOR, as
// GetNamedSecurityInfoW gives it) judged as CheckProtectedProgram judges a program's file and
// folder; `what` ("file", "folder") and `path` name the object in the error of `program`.
[[nodiscard]] Status CheckProgramSecurity(const std::string& program, const std::string& what,
                                          const std::string& path, const void* descriptor);

// The program `name` (on Windows ".exe" is added when it has no extension) in the first of
// `dirs` that holds it and passes CheckProtectedProgram. A name holding a path separator is
// refused. Not found: errProgramNotFound(); found only where another account could have
// changed it: the first refusal.
[[nodiscard]] Result<std::string> FindProtectedProgram(const std::string& name,
                                                       const std::vector<std::string>& dirs);
[[nodiscard]] Result<std::string> FindProtectedProgram(const std::string& name);

const Error& errProgramNotFound();

}  // namespace edge::platform
