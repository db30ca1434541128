#include "platform/os.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/text.h"

namespace edge::platform {

std::optional<std::string> SystemGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail("hostname: " + errno_text(errno));
  return std::string(buf);
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(path_error("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string TempDir() {
  auto t = SystemGetenv("TMPDIR");
  if (t && !t->empty()) return *t;
  return "/tmp";
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void UseUtf8Console() {}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc returns the top of the heap by itself but keeps freed chunks below it and in the
  // other threads' arenas; malloc_trim releases those pages too.
  ::malloc_trim(0);
#endif
}

}  // namespace edge::platform
