// The executable swap and the files beside the executable, on real files in a temporary folder.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "selfupdate/selfupdate_fake_files.h"
#include "selfupdate/updater.h"

namespace edge::selfupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testutil::RecordingFiles;
namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

TEST(SwapBinary, FlushesTheNewFileBeforeTheRenames) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  dir.file("agent.old", "from an update before");
  RecordingFiles files;
  files.watch = exe;
  ASSERT_TRUE(swapBinary(exe, "new", files));
  EXPECT_THAT(files.calls, ElementsAre("write+flush agent.new", "keep agent agent.old",
                                       "rename agent.new agent", "sync dir"));
  EXPECT_EQ(testkit::readFile(exe), "new");
  EXPECT_EQ(testkit::readFile(exe + ".old"), "old");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  // POSIX: the old file gets its second name before the one rename replaces the executable, so
  // something always answers to the executable's name. Windows can only move a running image:
  // for one step the name is free.
  EXPECT_EQ(files.gaps, kOnWindows ? 1 : 0);
}

TEST(SwapBinary, AFailedFinalRenameLeavesTheExecutableInPlace) {
  for (bool moveAside : {false, true}) {
    SCOPED_TRACE(moveAside ? "moved aside" : "linked aside");
    testkit::TempDir dir;
    const std::string exe = dir.file("agent", "old");
    RecordingFiles files;
    files.moveAside = moveAside;
    files.failRenameFrom = {exe + ".new"};  // the final rename
    auto st = swapBinary(exe, "new", files);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rename " + exe + ".new " + exe + ": input/output error");
    std::vector<std::string> want = {"write+flush agent.new", "keep agent agent.old", "rename agent.new agent"};
    if (moveAside || kOnWindows) want.push_back("rename agent.old agent");  // put back
    EXPECT_THAT(files.calls, ElementsAreArray(want));
    EXPECT_EQ(testkit::readFile(exe), "old");
    EXPECT_FALSE(fs::exists(exe + ".new"));
    EXPECT_FALSE(fs::exists(exe + ".old"));
  }
}

// The executable moved aside, the final rename and the way back both failing: the program now
// exists only as ".old" and ".new", and nothing may delete either.
TEST(SwapBinary, AfterAFailedRollBackBothFilesStayAndNoSwapBegins) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  RecordingFiles files;
  files.moveAside = true;
  files.failRenameFrom = {exe + ".new", exe + ".old"};
  auto st = swapBinary(exe, "new", files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + exe + ".new " + exe + ": input/output error; putting it back: rename " +
                                      exe + ".old " + exe + ": input/output error");
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_EQ(testkit::readFile(exe + ".old"), "old");
  EXPECT_EQ(testkit::readFile(exe + ".new"), "new");

  // The next check's swap, with every step working, touches nothing.
  RecordingFiles next;
  auto again = swapBinary(exe, "newer", next);
  ASSERT_FALSE(again);
#ifdef _WIN32
  EXPECT_THAT(again.error().message(), StartsWith("stat " + exe + ": "));
#else
  EXPECT_EQ(again.error().message(), "stat " + exe + ": no such file or directory");
#endif
  EXPECT_TRUE(next.calls.empty());
  // Nor does the start of an agent.
  cleanupOldBinary([&]() -> Result<std::string> { return exe; }, next);
  removeLeftoverOld(exe, next);
  EXPECT_EQ(testkit::readFile(exe + ".old"), "old");
  EXPECT_EQ(testkit::readFile(exe + ".new"), "new");
}

TEST(SwapBinary, APartialWriteLeavesNoNewFile) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  RecordingFiles files;
  files.failWrite = true;
  auto st = swapBinary(exe, "new binary", files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + exe + ".new: no space left on device");
  EXPECT_EQ(testkit::readFile(exe), "old");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_THAT(files.calls, ElementsAre("write+flush agent.new"));  // no rename was tried
}

// Whatever is found under ".new" is replaced, never written through.
TEST(SwapBinary, TheNewFileIsMadeAnew) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "old");
  const std::string victim = dir.file("config.json", "{\"token\":\"keep\"}");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"a left-over file, read-only", [&] {
         dir.file("agent.new", "a longer half-written build from before");
         fs::permissions(exe + ".new", fs::perms::owner_read);
       }},
  };
#ifndef _WIN32  // making a link needs a privilege shop users lack on Windows
  cases.push_back({"a link to another file", [&] { fs::create_symlink(victim, exe + ".new"); }});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto files = SystemExeFiles();
    auto st = swapBinary(exe, "new", *files);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testkit::readFile(exe), "new");
    EXPECT_FALSE(fs::is_symlink(exe));
    EXPECT_EQ(testkit::readFile(victim), "{\"token\":\"keep\"}");
    EXPECT_FALSE(fs::exists(exe + ".new"));
    dir.file("agent", "old");  // back to the old build for the next case
  }
}

TEST(CleanupOldBinary, RemovesWhatAnUpdateLeftBeside) {
  testkit::TempDir dir;
  const std::string exe = dir.file("agent", "current");
  dir.file("agent.old", "previous");
  dir.file("agent.new", "half");
  auto files = SystemExeFiles();
  cleanupOldBinary([&]() -> Result<std::string> { return exe; }, *files);
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_EQ(testkit::readFile(exe), "current");
  // Nothing to remove, or no path at all: nothing happens.
  cleanupOldBinary([&]() -> Result<std::string> { return exe; }, *files);
  cleanupOldBinary([]() -> Result<std::string> { return fail("no path"); }, *files);
  EXPECT_EQ(testkit::readFile(exe), "current");
}

TEST(ExeFilesLock, IsHeldUntilReleased) {
  testkit::TempDir dir;
  const std::string path = dir.sub("agent.lock");
  auto files = SystemExeFiles();
  auto first = files->TryLock(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  auto second = files->TryLock(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);  // taken
  first->reset();
  auto third = files->TryLock(path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(*third, nullptr);

  auto nowhere = files->TryLock(dir.sub("missing/agent.lock"));
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace edge::selfupdate
