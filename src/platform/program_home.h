// The installed program's home: the folder the system service starts the agent from. Only
// administrators may change it, so the program that the service runs as the system can never be
// replaced by an ordinary user (a program left in Downloads, or in a folder made under C:\,
// would be). `install` copies the program there; `uninstall` removes it again.
//
// Windows: %ProgramFiles%\Tarvo Edge Agent (the 64-bit Program Files folder), with a protected
// DACL. POSIX: /opt/tarvo-edge-agent, mode 0755, owned by the installing user (root).
// Stateless free functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::platform {

// The program's file name in its home: "tarvo-edge-agent.exe" on Windows, "tarvo-edge-agent"
// elsewhere.
std::string ProgramFileName();

// The home folder of this system.
[[nodiscard]] Result<std::string> DefaultProgramDir();

// Creates `dir` (its parent must exist) and gives it the home's protection, also when it was
// already there: on Windows full control for SYSTEM and the Administrators group, read and
// execute for Users, nothing inherited from the parent folder (what the folder holds inherits
// this); elsewhere mode 0755 and the calling user as its owner.
[[nodiscard]] Status MakeProgramDir(const std::string& dir);

// True when both names reach one existing file.
bool SameFile(const std::string& a, const std::string& b);

struct ProgramRemoval {
  bool removed = false;        // the folder is gone
  bool after_restart = false;  // a file still in use goes, with the folder, when Windows starts again
};

// Removes the files `names` of the folder `dir` (missing ones are no error), then the folder
// when nothing else is left in it; whatever else it holds is never touched. On Windows a file in
// use (the running program itself) cannot be deleted: it is renamed aside and deleted, with the
// folder, at the next start of Windows. A missing folder is success with nothing removed.
[[nodiscard]] Result<ProgramRemoval> RemoveProgram(const std::string& dir, const std::vector<std::string>& names);

// The UpgradeCode of the program's Windows Installer package: it names the product across
// versions (the package's source holds the same value).
inline constexpr std::string_view kPackageUpgradeCode = "{6F0C6B8E-1D0B-4D43-9D2A-0F6F3B1F6A11}";

// True when that package is installed on this machine: its files are then the installer's to
// remove (Windows only; false elsewhere).
bool InstalledByPackage();

}  // namespace edge::platform
