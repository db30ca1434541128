#include "platform/program_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"

namespace edge::platform {

std::string ProgramFileName() { return "tarvo-edge-agent"; }

Result<std::string> DefaultProgramDir() { return std::string("/opt/tarvo-edge-agent"); }

Status MakeProgramDir(const std::string& dir) {
  EDGE_TRY(make_dirs(dir, 0755));
  // A link in that place could point the copy anywhere: only a real directory will do.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(path_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(path_error("mkdir", dir, ENOTDIR));
  // A folder found there (made by someone else, or with another mode) is taken over: the
  // installing user (root) owns it and only it may write there.
  if (st.st_uid != ::geteuid() && ::chown(dir.c_str(), ::geteuid(), ::getegid()) != 0) {
    return fail(path_error("chown", dir, errno));
  }
  if (::chmod(dir.c_str(), 0755) != 0) return fail(path_error("chmod", dir, errno));
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<ProgramRemoval> RemoveProgram(const std::string& dir, const std::vector<std::string>& names) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return ProgramRemoval{};
  for (const auto& name : names) {
    const std::string path = joinPath(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
  }
  if (::rmdir(dir.c_str()) != 0) {
    // Something else lives there: it stays, and so does the folder.
    if (errno == ENOTEMPTY || errno == EEXIST) return ProgramRemoval{};
    return fail(path_error("remove", dir, errno));
  }
  return ProgramRemoval{true, false};
}

bool InstalledByPackage() { return false; }

}  // namespace edge::platform
