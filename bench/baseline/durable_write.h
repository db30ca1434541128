// The plain durable write that the /print figures are set against: the file written and
// flushed under a temporary name, renamed into place, and the folder flushed so the rename
// survives a power cut. Shared by the comparison driver (the plain write alone) and the bare
// HTTP server (the same write behind HTTP and a worker thread).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace bench {

// `dir`/`name`.json holds `data` once this returns 0; otherwise the errno of the step that failed.
inline int DurableWrite(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string tmp = dir + "/" + name + ".tmp", final_path = dir + "/" + name + ".json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (fd >= 0) ::close(fd);
  int dfd = ok ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  ok = ok && ::rename(tmp.c_str(), final_path.c_str()) == 0 && dfd >= 0 && ::fsync(dfd) == 0;
  if (!ok && err == 0) err = errno != 0 ? errno : EIO;
  if (dfd >= 0) ::close(dfd);
  return err;
}

}  // namespace bench
