// The system's file system: the errors callers tell apart, and the folder of a path.
#include "platform/file_system.h"

#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace edge::platform {
namespace {

using testkit::TempDir;

TEST(FileSystem, AMissingNameIsRecognisedWhateverTheStep) {
  TempDir tmp;
  auto fs = SystemFileSystem();
  const std::string missing = tmp.sub("missing");
  // The steps run while the array is built, against a name that does not exist. None of them can
  // create it, so the order does not matter.
  const Status steps[] = {fs->Remove(missing), fs->Rename(missing, tmp.sub("x")),
                          fs->Link(missing, tmp.sub("y"))};
  for (const auto& st : steps) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errFileNotFound())) << st.error().message();
    // A missing source must not look like a file system without hard links, or a caller that tells
    // the two apart would take the wrong branch.
    EXPECT_FALSE(st.error().is(errNoHardLink())) << st.error().message();
  }
  auto info = Stat(missing);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(errFileNotFound()));
  EXPECT_TRUE(info.error().message().starts_with("stat " + missing + ": ")) << info.error().message();
  // Anything else is not "missing".
  const std::string file = tmp.file("file", "x");
  // The name is taken by a regular file, so the failure is about something that exists.
  auto taken = fs->MakeDir(file, FileAccess::kShared);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().is(errFileNotFound())) << taken.error().message();
}

TEST(FileSystem, ExclusiveCreationRefusesAnExistingNameAndALinkGivesASecondOne) {
  TempDir tmp;
  auto fs = SystemFileSystem();
  const std::string path = tmp.sub("agent");
  // Two pieces go in and are read back as one text, which checks that they are joined in order
  // with nothing between them.
  ASSERT_TRUE(WriteFileSynced(*fs, path, {"one ", "two"}, FileAccess::kShared, CreateMode::kExclusive));
  EXPECT_EQ(testkit::readFile(path), "one two");
  auto again = fs->Create(path, FileAccess::kShared, CreateMode::kExclusive);
  ASSERT_FALSE(again);
  // The refusal comes from the opening step, and the check after it shows that the attempt did not
  // empty the file.
  EXPECT_TRUE(again.error().message().starts_with("open " + path + ": ")) << again.error().message();
  EXPECT_EQ(testkit::readFile(path), "one two");

  ASSERT_TRUE(fs->Link(path, path + ".old"));
  // Both names lead to the same file, so taking one away leaves the data reachable through the
  // other.
  ASSERT_TRUE(fs->Remove(path));
  EXPECT_EQ(testkit::readFile(path + ".old"), "one two");
}

// A temporary name someone prepared beforehand (a second name of a file of theirs, a link to
// one) never receives what is written: the leftover goes and the file is made anew.
TEST(FileSystem, ReplacingNeverWritesThroughALeftoverTemporaryName) {
  struct Case {
    const char* name;
    bool symbolic;
  };
  std::vector<Case> cases = {{"a second name", false}};
#ifndef _WIN32
  // Making a symbolic link on Windows needs a privilege that an ordinary account may lack, so this
  // case runs elsewhere.
  cases.push_back({"a symbolic link", true});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto fs = SystemFileSystem();
    const std::string theirs = tmp.file("theirs", "their data");
    const std::string path = tmp.sub("config.json");
    if (c.symbolic) {
      std::filesystem::create_symlink(theirs, path + ".tmp");
    } else {
      std::filesystem::create_hard_link(theirs, path + ".tmp");
    }
    // The leftover sits at path + ".tmp", so the test depends on ReplaceFile using that temporary
    // name. With another one the leftover would stay and the last check would fail.
    auto st = ReplaceFile(*fs, path, {"secret"}, FileAccess::kOwnerOnly);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testkit::readFile(path), "secret");
    EXPECT_EQ(testkit::readFile(theirs), "their data");
    // Had the data gone into the leftover hard link and that been renamed, path would be a second
    // name of "theirs" and the count would be 2.
    EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
    // symlink_status looks at the name itself; following the link would miss one whose target is
    // gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
  }
}

TEST(FileSystem, MakeDirsMakesEveryMissingLevel) {
  TempDir tmp;
  auto fs = SystemFileSystem();
  // Three levels are missing and the path ends in a slash, which must not count as a fourth.
  ASSERT_TRUE(MakeDirs(*fs, tmp.sub("a/b/c/"), FileAccess::kOwnerOnly));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.dir() / "a" / "b" / "c"));
  ASSERT_TRUE(MakeDirs(*fs, tmp.sub("a/b"), FileAccess::kOwnerOnly));  // there already
  tmp.file("file", "x");
  auto st = MakeDirs(*fs, tmp.sub("file/sub"), FileAccess::kOwnerOnly);
  ASSERT_FALSE(st);
  // The message names the level that is in the way, "file", and not the full path asked for.
  EXPECT_EQ(st.error().message(), "mkdir " + tmp.sub("file") + ": not a directory");
}

#ifndef _WIN32
TEST(FileSystem, FolderModesHoldWhateverTheUmask) {
  TempDir tmp;
  auto fs = SystemFileSystem();
  // The umask belongs to the whole process. The results are kept in two bools and asserted after
  // it is restored, because a failing ASSERT leaves the test at once.
  const mode_t saved = ::umask(077);
  const bool shared = static_cast<bool>(MakeDirs(*fs, tmp.sub("shared/level"), FileAccess::kShared));
  const bool owner = static_cast<bool>(MakeDirs(*fs, tmp.sub("owner"), FileAccess::kOwnerOnly));
  ::umask(saved);
  ASSERT_TRUE(shared && owner);
  // The mask drops the file type bits from st_mode. A failed stat gives 0, which equals none of
  // the modes expected below.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // The shared folders are the telling ones: 0700 for the owner's folder passes through a umask of
  // 077 unchanged.
  EXPECT_EQ(mode(tmp.sub("shared")), 0755u);
  EXPECT_EQ(mode(tmp.sub("shared/level")), 0755u);
  EXPECT_EQ(mode(tmp.sub("owner")), 0700u);
}
#endif

// "/" is its own parent, so code that climbs with ParentDir has to stop when the path no longer
// changes.
TEST(FileSystem, ParentDir) {
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {"a/b/c", "a/b"}, {"a/b/", "a"}, {"a//b", "a"}, {"name", "."}, {"/top", "/"}, {"/", "/"},
  };
#ifdef _WIN32
  cases.insert(cases.end(), {{"C:\\Datos\\config.json", "C:\\Datos"},
                             {"C:\\Datos\\", "C:\\"},
                             {"C:\\config.json", "C:\\"},
                             {"C:/tmp\\spool", "C:/tmp"}});
#else
  cases.push_back({"a\\b", "."});  // a backslash is part of a name here
#endif
  for (const auto& c : cases) EXPECT_EQ(ParentDir(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace edge::platform
