#include "selfupdate/exe_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"

namespace edge::selfupdate {
namespace {

constexpr mode_t kExeMode = 0755;

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing the descriptor releases the lock

 private:
  int fd_;
};

class PosixExeFiles final : public ExeFiles {
 public:
  Status WriteExecutable(const std::string& path, std::string_view data) override {
    // Whatever has the name now goes: a link planted there would otherwise make the write land
    // in the file it points at.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kExeMode);
    if (fd < 0) return fail(path_error("open", path, errno));
    auto failed = [&](const char* op, int err) {
      ::close(fd);
      return fail(path_error(op, path, err));
    };
    // The umask may have taken bits off the mode given to open.
    if (::fchmod(fd, kExeMode) != 0) return failed("chmod", errno);
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed("write", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return failed("sync", errno);
    if (::close(fd) != 0) return fail(path_error("close", path, errno));
    return {};
  }

  Status Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(path_error("stat", path, errno));
    return {};
  }

  Status KeepAside(const std::string& exe, const std::string& aside) override {
    if (::link(exe.c_str(), aside.c_str()) == 0) return {};
    const int err = errno;
    // A file system without hard links (FAT on a USB stick, some network shares): the
    // executable can still be moved, as on Windows.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) return Rename(exe, aside);
    return fail(fmt::format("link {} {}: {}", exe, aside, errno_text(err)));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(fmt::format("rename {} {}: {}", from, to, errno_text(errno)));
    }
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(path_error("remove", path, errno));
    return {};
  }

  Status SyncDir(const std::string& path) override {
    const std::string dir = dirOf(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(path_error("open", dir, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot flush a directory at all; there is nothing more to do there.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(path_error("sync", dir, err));
    return {};
  }

  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) override {
    // The file stays: removing it while another process waits to open it would give the two
    // of them different files to lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path_error("open", path, errno));
    // flock belongs to the open file, so a second open in this same process is refused too.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unique_ptr<FileLock>();
      return fail(path_error("lock", path, err));
    }
    return std::unique_ptr<FileLock>(std::make_unique<PosixLock>(fd));
  }
};

}  // namespace

std::shared_ptr<ExeFiles> SystemExeFiles() { return std::make_shared<PosixExeFiles>(); }

}  // namespace edge::selfupdate
