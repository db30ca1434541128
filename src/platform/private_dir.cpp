// What the private folders' check does the same way on every platform: the folder itself, then
// those of its subfolders that exist (private_dir_posix.cpp and private_dir_win.cpp look at one
// folder each).
#include "platform/private_dir.h"

#include "base/files.h"

namespace edge::platform {

Status CheckPrivateDir(const std::string& dir, const std::vector<std::string>& subdirs, bool repair) {
  // Only looking, a folder not made yet has nothing wrong with it.
  EDGE_TRY(detail::CheckOneDir(dir, repair, repair));
  for (const auto& name : subdirs) EDGE_TRY(detail::CheckOneDir(joinPath(dir, name), repair, false));
  return {};
}

}  // namespace edge::platform
