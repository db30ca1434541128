// Shared pieces of the fuzz targets: a property check that stops the run with a message, a
// scratch directory on a memory file system for targets that need real files, and the drawer
// command test used by the printing properties.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace edge::fuzz {

// Stops the run when a property does not hold; libFuzzer then saves the input.
#define FUZZ_CHECK(cond, what)                                                       \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory for one fuzzing process, on /dev/shm when the machine has it (flushes are free
// there, so a target that writes files still runs thousands of inputs a second). Made at the
// first call and removed, with what it holds, when the process exits normally (the end of a
// timed run); a crashed run leaves it for inspection.
inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
      path = base + "/tarvo-fuzz-XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// Creates or replaces the file at `path` with `data`.
inline void WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "scratch file opens");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, "scratch file writes");
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// The first cash-drawer command (ESC p, ESC BEL, DLE DC4) in `d`, or npos.
inline size_t FindDrawerCommand(std::string_view d) {
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if ((d[i] == 0x1B && (d[i + 1] == 'p' || d[i + 1] == 0x07)) ||
        (d[i] == 0x10 && d[i + 1] == 0x14)) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace edge::fuzz
