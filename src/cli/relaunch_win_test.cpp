// The fresh copy started after an update on Windows: its arguments arrive as they were (a
// configuration folder with spaces and quotes), and a start that fails ends the run with the
// same words as on POSIX, "fork/exec <program>: <reason>", the reason in the system's words.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "cli/run.h"
#include "platform/os.h"
#include "platform/wintext.h"

namespace edge::cli {
namespace {

constexpr const char* kProbeEnv = "TARVO_RELAUNCH_PROBE";

// The relaunched copy of this test binary runs only this test: it writes the arguments it got
// (one a line) and ends.
TEST(RelaunchSelf, ProbeChild) {
  const char* out = std::getenv(kProbeEnv);
  if (out == nullptr) GTEST_SKIP() << "runs only in the copy started by ArgumentsArriveAsTheyWere";
  std::string text;
  for (const auto& a : platform::ProgramArguments(0, nullptr)) text += a + "\n";
  testkit::TempDir scratch;
  const std::string tmp = scratch.file("args", text);
  MoveFileExW(platform::widen(tmp).c_str(), platform::widen(out).c_str(), MOVEFILE_REPLACE_EXISTING);
}

TEST(RelaunchSelf, ArgumentsArriveAsTheyWere) {
  testkit::TempDir dir;
  const std::string out = testkit::nativePath(dir.sub("args"));
  ::setenv(kProbeEnv, out.c_str(), 1);
  const std::vector<std::string> args = {"--gtest_filter=RelaunchSelf.ProbeChild", "--config",
                                         "C:\\Datos Peña\\\"caja\" 1\\config.json"};
  testkit::LogLines lines;
  const auto exe = platform::ExecutablePath();
  auto st = relaunchSelf(lines.logger(), exe, args);
  ::unsetenv(kProbeEnv);
  ASSERT_TRUE(st) << st.error().message();
  std::string got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = testkit::readFile(out);
  }
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(got, want);
  ASSERT_TRUE(exe);
  ASSERT_FALSE(lines.all().empty());
  EXPECT_NE(lines.all().front().find("relaunching " + *exe), std::string::npos) << lines.all().front();
}

TEST(RelaunchSelf, AFailedStartNamesTheProgramAndTheReason) {
  testkit::TempDir dir;
  const std::string missing = testkit::nativePath(dir.sub("tarvo-edge-agent.exe"));
  const std::string notAProgram = testkit::nativePath(dir.file("notes.exe", "not a program"));
  struct Case {
    const char* name;
    Result<std::string> exe;
    std::string want;
  };
  const Case cases[] = {
      // What an update that left no executable behind gives.
      {"no file", missing, "fork/exec " + missing + ": " + platform::systemMessage(ERROR_FILE_NOT_FOUND)},
      {"not a program", notAProgram,
       "fork/exec " + notAProgram + ": " + platform::systemMessage(ERROR_BAD_EXE_FORMAT)},
      {"a name no command line can hold", std::string("C:\\a\"b.exe"),
       "command line: invalid program name \"C:\\\\a\\\"b.exe\""},
      {"no path found at the start", Result<std::string>(fail("GetModuleFileNameW: access denied")),
       "GetModuleFileNameW: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogLines lines;
    auto st = relaunchSelf(lines.logger(), c.exe, {"run"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace edge::cli
