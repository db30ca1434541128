// The process logger: one line per entry, "YYYY/MM/DD HH:MM:SS message" in local time, on
// standard error and, when a log file is named, appended to that file as well.
// Thread-safe; shared by a command and everything it starts (pass the shared_ptr down).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace edge {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Standard error only.
  Logger();
  // Standard error and, when `log_file` is not empty, that file: opened for appending, created
  // 0600 when missing, never through a symbolic link; its folder must exist (the caller chooses
  // and prepares it). A file that cannot be opened is silently left out: logging must never
  // stop the agent.
  explicit Logger(const std::string& log_file);
  // Lines go to `sink` only (tests, the tray's recent-lines view).
  explicit Logger(Sink sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    log(fmt::format(f, std::forward<Args>(args)...));
  }

  // True when a log file was named and could be opened.
  [[nodiscard]] bool has_file() const { return file_ != nullptr; }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The local-time prefix of a log line for `t` (without the trailing space).
std::string log_timestamp(std::time_t t);

}  // namespace edge
