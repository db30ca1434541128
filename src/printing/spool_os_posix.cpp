/*
 * Lists directories, reads whole regular files and finds the local zone offset through POSIX
 * calls. A handle opened by a call is closed on every way out of it, and errno is copied before
 * that close because closing may change it.
 */
#include "printing/spool_os.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"

namespace edge::printing::spoolos {

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(path_error("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero before the call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = false;
    if (e->d_type == DT_DIR) {
      directory = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      // lstat examines the link itself, so a link to a directory stays false here. An entry that
      // cannot be examined is listed as a non-directory instead of failing the listing.
      directory = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), directory});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(path_error("readdirent", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK so that a pipe dropped into the directory cannot stall the opener.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(path_error("open", path, errno));
  struct stat st{};
  // Checks the descriptor already open, not the path, so the type tested belongs to the very file
  // that is read.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(path_error("read", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path_error("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::string out;
  // The size is only a hint: the loop reads until end of file, so a file that grows or shrinks
  // meanwhile is handled too.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(path_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  // Rounds down, not toward zero: 0.75 s before 1970 gives -1, where a plain cast would give 0.
  auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace edge::printing::spoolos
