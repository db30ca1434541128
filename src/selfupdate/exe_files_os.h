// The platform's part of the swap's file operations (exe_files_posix.cpp, exe_files_win.cpp):
// how the running executable is kept aside, and the lock between two updates. The rest goes
// through platform::FileSystem (exe_files.cpp). Free functions; any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/file_system.h"
#include "selfupdate/exe_files.h"

namespace edge::selfupdate::exeos {

// See ExeFiles::KeepAside.
[[nodiscard]] Status KeepAside(platform::FileSystem& fs, const std::string& exe,
                               const std::string& aside);
// See ExeFiles::TryLock.
[[nodiscard]] Result<std::unique_ptr<FileLock>> TryLock(const std::string& path);

}  // namespace edge::selfupdate::exeos
