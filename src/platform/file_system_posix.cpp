/*
 * Carries out file and folder operations with POSIX calls and turns a failing errno into an Error
 * that names the operation and the path. Create opens a descriptor and hands it to a PosixFile,
 * which writes, flushes and closes it; the other operations of the file system work on names.
 * ENOENT from a name operation gets the errFileNotFound kind, so callers test the kind and need
 * not parse the text. Nothing is flushed as a side effect: written data needs Sync, and a new or
 * changed name needs SyncDir on its folder.
 */
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/text.h"

namespace edge::platform {
namespace {

mode_t fileMode(FileAccess access) { return access == FileAccess::kOwnerOnly ? 0600 : 0755; }
mode_t dirMode(FileAccess access) { return access == FileAccess::kOwnerOnly ? 0700 : 0755; }

std::unexpected<Error> pathFail(std::string_view op, std::string_view path, int err) {
  if (err == ENOENT) return fail(Error::of_kind(errFileNotFound(), path_error(op, path, err)));
  return fail(path_error(op, path, err));
}

// A kind given by the caller wins over the ENOENT rule. Without one, an errno other than ENOENT
// gives an error that has text but no kind.
std::unexpected<Error> pairFail(std::string_view op, std::string_view from, std::string_view to,
                                int err, const Error* kind = nullptr) {
  std::string text = fmt::format("{} {} {}: {}", op, from, to, errno_text(err));
  if (kind == nullptr && err == ENOENT) kind = &errFileNotFound();
  if (kind != nullptr) return fail(Error::of_kind(*kind, std::move(text)));
  return fail(std::move(text));
}

// Owns the descriptor; -1 in fd_ marks it as given up. Copies are ruled out because two owners
// would close the same number twice, and the second close could hit a descriptor opened since.
class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Status Write(const std::vector<std::string_view>& pieces) override {
    // One gathered write for all the pieces (a job's text and the large strings it refers to);
    // a short write goes on from where it stopped.
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view data : pieces) {
      // Empty pieces are left out, so each entry has bytes to send and a list of empty pieces
      // makes no system call. The const_cast is there because iov_base is not const; writev just
      // reads from it.
      if (!data.empty()) iov.push_back({const_cast<char*>(data.data()), data.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      // writev refuses more than IOV_MAX entries in a call, so a longer list goes out in several.
      const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      ssize_t n = ::writev(fd_, iov.data() + first, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(path_error("write", path_, errno));
      }
      // With pieces of 4, 6 and 5 bytes and n = 7, the first is passed over (3 left), the second
      // moves on by 3 and keeps 3, and the next call sends 3 + 5 bytes.
      auto left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return fail(path_error("sync", path_, errno));
    return {};
  }

  Status Close() override {
    // The descriptor is given up before the result is known, so the destructor does not close it
    // again after a failure: Linux releases the number even then. A second Close finds -1 and
    // succeeds.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(path_error("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, FileAccess access,
                                               CreateMode mode) override {
    if (mode == CreateMode::kAnew && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // A folder in the way is reported the way opening it would be.
      return pathFail(errno == EISDIR ? "open" : "remove", path, errno);
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // With O_EXCL an existing name, a symbolic link included, fails with EEXIST. For kAnew this
    // also catches a name that comes back between the unlink and the open.
    flags |= mode == CreateMode::kTruncate ? O_TRUNC : O_EXCL | O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags, fileMode(access));
    if (fd < 0) return pathFail("open", path, errno);
    // From here the object owns fd, so the error return below closes it.
    auto file = std::make_unique<PosixFile>(fd, path);
    // The umask may have taken bits off the mode given to open, and a leftover file keeps its
    // old mode through O_TRUNC.
    if (::fchmod(fd, fileMode(access)) != 0) return fail(path_error("chmod", path, errno));
    return std::unique_ptr<WritableFile>(std::move(file));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return pairFail("rename", from, to, errno);
    return {};
  }

  Status Link(const std::string& existing, const std::string& name) override {
    if (::link(existing.c_str(), name.c_str()) == 0) return {};
    const int err = errno;
    // These codes say that a hard link cannot be made here or that the file has reached its link
    // limit. Their own kind sets them apart from, say, EEXIST for a taken name.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
      return pairFail("link", existing, name, err, &errNoHardLink());
    }
    return pairFail("link", existing, name, err);
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return pathFail("remove", path, errno);
    return {};
  }

  Status MakeDir(const std::string& path, FileAccess access) override {
    if (::mkdir(path.c_str(), dirMode(access)) != 0) return pathFail("mkdir", path, errno);
    // mkdir's mode passes through the umask: a shared folder made under 077 would be 0700.
    if (::chmod(path.c_str(), dirMode(access)) != 0) return pathFail("chmod", path, errno);
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathFail("open", dir, errno);
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot flush a folder at all; there is nothing more to do on those.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(path_error("sync", dir, err));
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> SystemFileSystem() { return std::make_shared<PosixFileSystem>(); }

// Follows symbolic links: a link to a folder counts as a folder, and a dangling one is reported as
// not found.
Result<PathInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathFail("stat", path, errno);
  return PathInfo{S_ISDIR(st.st_mode)};
}

// Works on the text alone. "a/b/" loses its last slash, the slash found is at 1, the name before
// it ends at 0, and the result is "a". An empty path gives ".".
std::string ParentDir(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // "a//b" has the parent "a".
  const auto end = p.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(p.substr(0, end + 1));
}

}  // namespace edge::platform
