// Test helpers shared by the spool's tests: a real temporary directory, a settable clock, a
// time-zone switch, and a logger that keeps its lines.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/test_support.h"
#include "printing/spool.h"
#include "printing/spool_os.h"

namespace edge::printing::spooltest {

using TempDir = testkit::TempDir;

// 2026-11-14T09:30:00.123456789Z: a fraction to show the files keep full precision.
inline SpoolTime BaseTime() {
  using namespace std::chrono;
  return sys_days(2026y / November / 14) + 9h + 30min + nanoseconds(123456789);
}

class FakeClock {
 public:
  explicit FakeClock(SpoolTime t = BaseTime()) : t_(t) {}
  SpoolTime now() const {
    std::lock_guard lk(mu_);
    return t_;
  }
  void set(SpoolTime t) {
    std::lock_guard lk(mu_);
    t_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    t_ += std::chrono::duration_cast<SpoolTime::duration>(d);
  }
  SpoolClock fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  SpoolTime t_;
};

// Switches the process's local time zone for one test (tests of a binary run one at a time).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// A logger whose lines (without the time stamp and line break) are kept for assertions.
class LogCapture {
 public:
  LogCapture()
      : log_(std::make_shared<Logger>([this](std::string_view line) {
          // "YYYY/MM/DD HH:MM:SS " is 20 characters.
          std::string msg(line.substr(line.size() >= 20 ? 20 : 0));
          if (!msg.empty() && msg.back() == '\n') msg.pop_back();
          std::lock_guard lk(mu_);
          lines_.push_back(std::move(msg));
        })) {}
  [[nodiscard]] LoggerPtr logger() const { return log_; }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LoggerPtr log_;
};

inline std::string ReadAll(const std::string& path) {
  auto r = spoolos::ReadFile(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

inline std::string JobPath(const std::string& dir, const std::string& id) {
  return dir + "/" + id + ".json";
}

// Names in a directory, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = spoolos::ListDir(dir);
  EXPECT_TRUE(entries.has_value());
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

inline protocol::PrintPayload TextJob(std::string text, std::string title = "") {
  protocol::PrintPayload p;
  p.Text = std::move(text);
  p.Title = std::move(title);
  return p;
}

}  // namespace edge::printing::spooltest
