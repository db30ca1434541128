/*
 * Checks the logger through what it leaves behind: lines handed to a sink, text captured from
 * standard error, and the bytes and mode of a log file. The last test covers make_dirs, both the
 * modes of the folders it creates and its error text. Several tests change process-wide state (TZ,
 * the umask, the standard error capture) and put it back themselves, so they must not run at the
 * same time as others in one process.
 */
#include "base/logger.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_support.h"

namespace edge {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed afterwards.
using testkit::TempDir;

using testkit::readFile;

// "." does not match a line break, so a full match means exactly one line with one closing "\n";
// group 1 is the message.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(Logger, LineFormat) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.log("agent started");
  log.log("already ends\n");
  log.logf("connect {}: {}", "wss://x", "refused");
  // An empty message still gives a full line: the timestamp, a space and "\n", so group 1 is
  // empty.
  log.log("");
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"agent started", "already ends", "connect wss://x: refused", ""};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], want[i]);
  }
}

TEST(Logger, TimestampIsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `old` only tells
  // unset from set.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(log_timestamp(1794684500), "2026/11/14 19:28:20");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC with no daylight saving: 19:28:20 becomes 14:28:20.
  EXPECT_EQ(log_timestamp(1794684500), "2026/11/14 14:28:20");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Logger, LogFileGetsTheSameLinesOwnerOnly) {
  TempDir tmp;
  fs::create_directories(tmp.dir() / "logs");
  fs::path file = tmp.dir() / "logs" / "agent.log";
  mode_t old_mask = ::umask(0);  // show the modes the logger asks for, not the umask's
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the logger, closing the file before it is read back.
    Logger log(file.string());
    EXPECT_TRUE(log.has_file());
    log.log("one");
    log.log("two\n");
  }
  std::string err = testing::internal::GetCapturedStderr();
  ::umask(old_mask);

  std::string text = readFile(file);
  // Holds even if the clock ticks between entries: log() stamps a line once and writes the same
  // bytes to both places.
  EXPECT_EQ(text, err);
  std::smatch m;
  std::regex two_lines(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} one\n)"
                       R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} two\n)");
  EXPECT_TRUE(std::regex_match(text, m, two_lines)) << text;
#ifndef _WIN32  // Windows has no mode bits: the folder's ACL applies
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
#endif

  // Another logger appends; nothing is truncated.
  testing::internal::CaptureStderr();
  {
    Logger again(file.string());
    again.log("three");
  }
  (void)testing::internal::GetCapturedStderr();
  std::string appended = readFile(file);
  EXPECT_TRUE(appended.starts_with(text));
  EXPECT_TRUE(appended.ends_with(" three\n"));
}

TEST(Logger, UnopenableFileFallsBackToStandardError) {
  TempDir tmp;
  std::ofstream(tmp.dir() / "plain") << "x";
  std::vector<fs::path> cases = {
      tmp.dir(),                            // a directory
      tmp.dir() / "plain" / "agent.log",    // a parent that is a file
      tmp.dir() / "missing" / "agent.log",  // a folder that is not there is never made
  };
#ifndef _WIN32
  // A symbolic link is never written through.
  fs::create_symlink(tmp.dir() / "plain", tmp.dir() / "link.log");
  // O_NOFOLLOW makes the open fail here; the "x" check below shows the link's target was left
  // untouched.
  cases.push_back(tmp.dir() / "link.log");
#endif
  for (const auto& p : cases) {
    testing::internal::CaptureStderr();
    {
      Logger log(p.string());
      EXPECT_FALSE(log.has_file()) << p;
      log.log("still logging");
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Matching the whole capture also proves that the failed open printed nothing of its own.
    EXPECT_TRUE(std::regex_match(err, kLine)) << err;
    EXPECT_TRUE(err.ends_with(" still logging\n"));
  }
  EXPECT_EQ(readFile(tmp.dir() / "plain"), "x");
  EXPECT_FALSE(fs::exists(tmp.dir() / "missing"));
}

TEST(Files, MakeDirs) {
  TempDir tmp;
  mode_t old_mask = ::umask(0);
  auto st = make_dirs((tmp.dir() / "a" / "b" / "c/").string(), 0750);
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_directory(tmp.dir() / "a" / "b" / "c"));
#ifndef _WIN32  // Windows has no mode bits: the folder's ACL applies
  // The intermediate folder must get the requested mode too, not just the last one.
  EXPECT_EQ(fs::status(tmp.dir() / "a").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(tmp.dir() / "a" / "b" / "c").permissions() & fs::perms::all,
            fs::perms(0750));
#endif
  EXPECT_TRUE(make_dirs((tmp.dir() / "a").string()));  // existing: fine

  std::ofstream(tmp.dir() / "file") << "x";
  auto bad = make_dirs((tmp.dir() / "file" / "sub" / "dir").string());
  ASSERT_FALSE(bad);
  // The message names the component that blocked the way, "file", not the full path asked for.
  EXPECT_EQ(bad.error().message(), "mkdir " + (tmp.dir() / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace edge
