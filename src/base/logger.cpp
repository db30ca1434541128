#include "base/logger.h"

#include "base/files.h"

#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace edge {

namespace {
// The log file is not handed down to child processes (browsers, PowerShell, lp).
#ifdef _WIN32
constexpr int kNoInherit = O_NOINHERIT;
#else
constexpr int kNoInherit = O_CLOEXEC;
#endif
}  // namespace

std::string log_timestamp(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

Logger::Logger() = default;

Logger::Logger(const std::string& log_file) {
  if (log_file.empty()) return;
  auto parent = std::filesystem::path(log_file).parent_path();
  // A directory that cannot be made shows up as a file that cannot be opened just below.
  if (!parent.empty()) (void)make_dirs(parent.string(), 0755);
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | kNoInherit, 0644);
  if (fd < 0) return;
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) ::close(fd);
}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

void Logger::log(std::string_view message) {
  std::string line = log_timestamp(std::time(nullptr));
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace edge
