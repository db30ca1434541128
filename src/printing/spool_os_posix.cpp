#include "printing/spool_os.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/text.h"

namespace edge::printing::spoolos {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a directory entry (a new file name, a rename, a new subdirectory) durable. Some file
// systems cannot sync a directory at all (EINVAL); there is nothing more to do on those.
Status sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(path_error("sync", dir, err));
  return {};
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Status MakeOwnerDir(const std::string& dir) {
  if (dir.empty()) return fail(path_error("mkdir", dir, ENOENT));
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", dir, ENOTDIR));
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = parent_of(trimmed);
  if (parent != trimmed && !is_dir(parent)) {
    if (auto s = MakeOwnerDir(parent); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), kDirMode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime; only a directory will do.
    if (is_dir(trimmed)) return {};
    return fail(path_error("mkdir", dir, err));
  }
  // The new directory's own name must survive a power cut, or every job inside goes with it.
  return sync_dir(parent);
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(path_error("open", dir, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = false;
    if (e->d_type == DT_DIR) {
      directory = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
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

Status WriteTempFile(const std::string& tmp_path, const std::vector<std::string_view>& pieces) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(path_error("open", tmp_path, errno));
  auto failed = [&](const char* op, int err) {
    ::close(fd);
    return fail(path_error(op, tmp_path, err));
  };
  // A leftover temporary file keeps its old mode through O_TRUNC; the job file inherits the
  // temporary file's mode at the rename, so set it every time.
  if (::fchmod(fd, kFileMode) != 0) return failed("chmod", errno);
  // One gathered write for the job's pieces (its text and the large strings it refers to); a
  // short write goes on from where it stopped.
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view data : pieces) {
    if (!data.empty()) iov.push_back({const_cast<char*>(data.data()), data.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  if (::fsync(fd) != 0) return failed("sync", errno);
  if (::close(fd) != 0) return fail(path_error("close", tmp_path, errno));
  return {};
}

Status CommitTempFile(const std::string& tmp_path, const std::string& path) {
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return fail(fmt::format("rename {} {}: {}", tmp_path, path, errno_text(errno)));
  }
  return sync_dir(parent_of(path));
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(path_error("remove", path, errno));
  return {};
}

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace edge::printing::spoolos
