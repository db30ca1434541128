// Files that hold secrets (the configuration with its token) readable by their owner alone.
#pragma once

#include <string>

#include "base/error.h"

namespace edge::platform {

// On Windows, gives `path` a protected DACL (nothing inherited from the folder, which under
// %ProgramData% lets every local user read): full control for SYSTEM, the Administrators group
// and the file's owner. Elsewhere nothing: the file is created with mode 0600 there. The error
// reads "chmod <path>: <system reason>".
[[nodiscard]] Status RestrictToOwner(const std::string& path);

}  // namespace edge::platform
