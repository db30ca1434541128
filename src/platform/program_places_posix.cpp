// Protected programs on Linux and other POSIX systems: root's system folders, and mode bits and
// owners checked on the program, its folder and, for a symbolic link, where it leads.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "platform/program_places.h"

namespace edge::platform {

namespace detail {
std::string programFileIn(const std::string& dir, const std::string& name) {
  // The empty check comes first because back() on an empty string is undefined. The root folder
  // needs no second slash: "/" and "sh" give "/sh", while "/usr/bin" and "sh" give "/usr/bin/sh".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
}  // namespace detail

namespace {

// Carries no errProgramNotFound, which is how FindProtectedProgram tells a program it must report
// as refused from one that is merely absent.
Error refusal(const std::string& path, const std::string& why) {
  return Error(fmt::format("program {} refused: {}", quote(path), why));
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // Cutting at a slash in first place would leave an empty name, so "/sh" gives "/"; "/usr/bin/sh"
  // gives "/usr/bin".
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Root, or the user the agent runs as: a file of theirs is as trusted as the agent itself.
Status checkOwnerAndMode(const std::string& program, const std::string& what,
                         const std::string& path) {
  struct stat st {};
  // stat follows links, so a link is judged by the owner and mode of what it leads to.
  if (::stat(path.c_str(), &st) != 0) {
    return fail(refusal(program, fmt::format("{} {}: {}", what, path, errno_text(errno))));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail(refusal(program, fmt::format("{} {} is owned by uid {}, not by root", what, path,
                                             static_cast<unsigned long>(st.st_uid))));
  }
  // Either bit is enough to refuse: 0755 passes, 0775 fails on the group bit, 0757 on the others
  // bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refusal(program, fmt::format("{} {} is writable by group or others", what, path)));
  }
  return {};
}

}  // namespace

std::vector<std::string> SystemProgramDirs() {
  return {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

bool IsAbsoluteProgramPath(const std::string& path) { return path.starts_with('/'); }

Status CheckProtectedProgram(const std::string& path) {
  if (!IsAbsoluteProgramPath(path)) return fail(refusal(path, "not an absolute path"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only these two codes mean that nothing is there. Any other failure, such as a folder that
    // may not be searched, counts as a refusal.
    if (errno == ENOENT || errno == ENOTDIR) {
      return fail(Error(fmt::format("{}: {}", path, errno_text(errno)), errProgramNotFound()));
    }
    return fail(refusal(path, errno_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) return fail(Error(path + ": is a folder", errProgramNotFound()));
  if (!S_ISREG(st.st_mode)) return fail(refusal(path, "not a regular file"));
  if (::access(path.c_str(), X_OK) != 0) return fail(refusal(path, "not executable"));
  EDGE_TRY(checkOwnerAndMode(path, "file", path));
  // Whoever can write to the folder can swap the file by renaming, whatever the file's own mode
  // says.
  EDGE_TRY(checkOwnerAndMode(path, "folder", folderOf(path)));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return fail(refusal(path, fmt::format("resolve: {}", errno_text(errno))));
  }
  // The file itself was already judged through the link; what is new here is the folder it really
  // lies in. The names also differ when a folder higher up is a link.
  if (std::string real = resolved; real != path) {
    EDGE_TRY(checkOwnerAndMode(path, "file", real));
    EDGE_TRY(checkOwnerAndMode(path, "folder", folderOf(real)));
  }
  return {};
}

}  // namespace edge::platform
