#include "selfupdate/exe_files.h"

#include <cerrno>

#include <fcntl.h>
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

class PosixExeFiles final : public ExeFiles {
 public:
  Status WriteExecutable(const std::string& path, std::string_view data) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kExeMode);
    if (fd < 0) return fail(path_error("open", path, errno));
    auto failed = [&](const char* op, int err) {
      ::close(fd);
      return fail(path_error(op, path, err));
    };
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

  Status MakeExecutable(const std::string& path) override {
    if (::chmod(path.c_str(), kExeMode) != 0) return fail(path_error("chmod", path, errno));
    return {};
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
};

}  // namespace

std::shared_ptr<ExeFiles> SystemExeFiles() { return std::make_shared<PosixExeFiles>(); }

}  // namespace edge::selfupdate
