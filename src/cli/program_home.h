// The program's copy in its protected home (platform/program_home.h): `install` and the setup
// wizard put the running executable there and register that copy with the service manager;
// `uninstall` removes it again. Runs on the command's thread.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/app.h"

namespace edge::cli {

// Copies the running executable (env.executable) into the home (env.program_dir, else the
// system's), unless it already runs from there, and returns the copy's path: the executable to
// register. An older copy that is there (possibly running as the service) is replaced the way an
// update replaces it. Errors read "install program: <cause>".
[[nodiscard]] Result<std::string> installProgram(const Env& env);

// Removes the copy, the files an update leaves beside it and the home folder (never the
// configuration, the log or the spool, which live elsewhere; anything else found in the folder
// stays, and the folder with it), and says so on env.out. When the program's Windows Installer
// package is installed, the files are the package's: they stay for its removal. Errors read
// "uninstall program: <cause>".
[[nodiscard]] Status removeProgram(Env& env);

}  // namespace edge::cli
