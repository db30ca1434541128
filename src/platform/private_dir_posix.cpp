// POSIX side of the private folders: lstat for what a name is, the owner's uid, and the mode
// bits; repairs go through a descriptor opened without following links.
#include "platform/private_dir.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/file_system.h"

namespace edge::platform {
namespace {

constexpr mode_t kPrivateMode = 0700;

std::unexpected<Error> fault(const std::string& path, std::string_view what) {
  return fail(fmt::format("{}: {}", path, what));
}

// What a folder must be in every case: a real folder with an owner we trust.
Status checkKind(const std::string& path, const struct stat& st, bool rootOnly) {
  if (S_ISLNK(st.st_mode)) return fault(path, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fault(path, "not a directory");
  const bool trusted = st.st_uid == 0 || (!rootOnly && st.st_uid == ::geteuid());
  if (!trusted) {
    return fault(path, fmt::format("owned by uid {}, not by {}", st.st_uid,
                                   rootOnly ? "root" : "the system or this user"));
  }
  return {};
}

}  // namespace

Status detail::CheckOneDir(const std::string& path, bool repair, bool mustExist) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT && !mustExist) return {};
    // Only looking (`status` by an ordinary user): what cannot be seen is not a fault.
    if (err == EACCES && !repair && !mustExist) return {};
    return fail(path_error("stat", path, err));
  }
  EDGE_TRY(checkKind(path, st, false));
  // A folder every user shares (/tmp, named by a --config there) is never taken over: closing it
  // would lock everyone else out of it.
  if ((st.st_mode & S_ISVTX) != 0) {
    return fault(path, fmt::format("a folder shared by all users (mode {:04o})", st.st_mode & 07777));
  }
  if ((st.st_mode & 077) == 0) return {};
  if (!repair) {
    if ((st.st_mode & 022) == 0) return {};
    return fault(path, fmt::format("writable by other users (mode {:04o})", st.st_mode & 07777));
  }
  // Through a descriptor of that very folder: a name swapped for a link meanwhile is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", path, errno));
  struct stat again {};
  Status st2;
  if (::fstat(fd, &again) != 0) {
    st2 = fail(path_error("stat", path, errno));
  } else if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    st2 = fault(path, "changed while it was checked");
  } else if (::fchmod(fd, kPrivateMode) != 0) {
    st2 = fail(path_error("chmod", path, errno));
  }
  ::close(fd);
  return st2;
}

Status MakePrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(path_error("stat", dir, errno));
    const std::string parent = ParentDir(dir);
    if (parent != dir) EDGE_TRY(make_dirs(parent, 0755));
    if (::mkdir(dir.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
      return fail(path_error("mkdir", dir, errno));
    }
  }
  // Also what was just made: the umask may have taken bits off, and a folder made meanwhile by
  // someone else must be looked at like any other.
  return detail::CheckOneDir(dir, true, true);
}

Status CheckProtectedDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(path_error("stat", dir, errno));
  EDGE_TRY(checkKind(dir, st, true));
  if ((st.st_mode & 022) != 0) {
    return fault(dir, fmt::format("writable by other users (mode {:04o})", st.st_mode & 07777));
  }
  return {};
}

Status PrepareOwnFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // ELOOP: a symbolic link has the name; ENXIO and the like: a pipe or socket.
      if (err != ENOENT && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(path_error("remove", path, errno));
      }
    } else {
      struct stat st {};
      const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       st.st_uid == ::geteuid();
      const bool fixed = own && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
      ::close(fd);
      if (fixed) return {};
      // A second name elsewhere (a hard link a user made to another file) or someone else's
      // file: what is written must never reach it.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
    }
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) {
      const bool ok = ::fchmod(made, 0600) == 0;
      const int err = errno;
      ::close(made);
      if (!ok) return fail(path_error("chmod", path, err));
      return {};
    }
    if (errno != EEXIST) return fail(path_error("open", path, errno));
    // Made by someone else between the two steps: look at it again.
  }
  return fault(path, "keeps being replaced");
}

}  // namespace edge::platform
