#include "base/logger.h"

#include "base/files.h"

#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace edge {

namespace {
// The log file is not handed down to child processes (browsers, SumatraPDF, lp).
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
  // The folder is the caller's business: the service's log may only live in a folder that other
  // users cannot change, so a missing one is never made here.
#ifdef _WIN32
  // Through the wide API (UTF-8 paths with non-ASCII letters) and in binary mode, so lines end
  // in "\n" as on every other platform rather than gaining a carriage return.
  int fd = ::_wopen(u8path(log_file).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | kNoInherit,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return;
  file_ = ::_fdopen(fd, "ab");
  if (file_ == nullptr) ::_close(fd);
#else
  // Never through a symbolic link, and readable by the owner alone: the log names the devices,
  // printers and pages of the shop.
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | kNoInherit, 0600);
  if (fd < 0) return;
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) ::close(fd);
#endif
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
