#include "selfupdate/exe_files_os.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/text.h"

namespace edge::selfupdate::exeos {
namespace {

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing the descriptor releases the lock

 private:
  int fd_;
};

}  // namespace

Status KeepAside(platform::FileSystem& fs, const std::string& exe, const std::string& aside) {
  auto st = fs.Link(exe, aside);
  // A file system without hard links (FAT on a USB stick, some network shares): the executable
  // can still be moved, as on Windows.
  if (!st && st.error().is(platform::errNoHardLink())) return fs.Rename(exe, aside);
  return st;
}

Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) {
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

}  // namespace edge::selfupdate::exeos
