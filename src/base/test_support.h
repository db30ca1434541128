// Fixtures shared by the tests of every module (included by *_test.cpp and test helpers only):
// a temporary directory that removes itself, and a logger that keeps its lines for assertions.
#pragma once

#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"

#ifdef _WIN32
// The POSIX environment calls the tests use, over the C runtime's (the Windows C library has
// neither; an empty value removes a variable there).
inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace edge::testkit {

// Whether file mode bits keep this process out of a file or folder: not for root, and not on
// Windows, where the ACL decides and mode bits mean nothing.
inline bool modeBitsDenyAccess() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

// A fresh directory under the system's temporary directory, removed with everything in it
// (read-only entries included) when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarvo-test") {
#ifdef _WIN32
    // No mkdtemp in the Windows C library: a random name, created exclusively.
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto p = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec) && !ec) path_ = p.generic_string();
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
#else
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code ignored;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // The same as a std::filesystem::path, for joins with "/".
  [[nodiscard]] std::filesystem::path dir() const { return path_; }
  // The path of `name` inside the directory (not created).
  [[nodiscard]] std::string sub(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to `name` inside the directory and returns its path.
  std::string file(std::string_view name, std::string_view content) const {
    std::string p = sub(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// The whole content of a file, byte for byte; "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of `text`, without their line breaks (a last line without one counts too).
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A logger whose lines (as written: date, time, message and newline) are kept in order.
// Safe to log to from any thread while the test reads.
class LogLines {
 public:
  LoggerPtr logger() {
    return std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  [[nodiscard]] std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  [[nodiscard]] size_t size() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // The lines that contain `needle`.
  [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : all()) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  // Waits until `count` lines contain `needle`; false when `limit` passes first.
  bool waitFor(std::string_view needle, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (matching(needle).size() < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace edge::testkit
