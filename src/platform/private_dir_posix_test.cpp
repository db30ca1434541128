// The service's private folders on POSIX: made 0700 and owned by the running user; a folder that
// is a link, or someone else's, refused; a mode that lets others in repaired (or, only looking,
// reported); files of our own made anew when something else has their name.
#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace edge::platform {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

constexpr uid_t kNobody = 65534;

struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(PrivateDir, MadeOwnerOnlyWhateverTheUmaskWithOrdinaryParents) {
  TempDir tmp;
  const std::string dir = tmp.sub("ProgramData/tarvo-edge-agent");
  const mode_t old = ::umask(0);
  auto st = MakePrivateDir(dir);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lstatOf(dir).st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(dir).st_uid, ::geteuid());
  EXPECT_EQ(lstatOf(tmp.sub("ProgramData")).st_mode & 07777, 0755u);
  // Made again: nothing to do.
  EXPECT_TRUE(MakePrivateDir(dir));
}

// What a folder (or a subfolder) found in place of the data folder leads to, repairing and only
// looking.
TEST(PrivateDir, FoldersFoundThereAreRepairedOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& data)> make;
    std::string where;     // the folder named in the error, inside the temporary folder
    std::string repairs;   // the error when repairing; empty: repaired
    std::string looking;   // the error when only looking; empty: nothing wrong
  };
  auto mkdirMode = [](const std::string& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"open to everyone (an inherited 0777)", [&](const TempDir&, const std::string& d) { mkdirMode(d, 0777); },
       "data", "", "writable by other users (mode 0777)"},
      {"shared like /tmp", [&](const TempDir&, const std::string& d) { mkdirMode(d, 01777); }, "data",
       "a folder shared by all users (mode 1777)", "a folder shared by all users (mode 1777)"},
      {"readable by others only", [&](const TempDir&, const std::string& d) { mkdirMode(d, 0755); }, "data", "",
       ""},
      {"a symbolic link to a folder",
       [&](const TempDir& t, const std::string& d) {
         mkdirMode(t.sub("elsewhere"), 0700);
         fs::create_directory_symlink(t.sub("elsewhere"), d);
       },
       "data", "is a symbolic link", "is a symbolic link"},
      {"a file", [&](const TempDir& t, const std::string& d) { t.file("data", "x"); (void)d; }, "data",
       "not a directory", "not a directory"},
      {"another user's folder",
       [&](const TempDir&, const std::string& d) {
         mkdirMode(d, 0700);
         ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
       },
       "data", "owned by uid 65534, not by the system or this user",
       "owned by uid 65534, not by the system or this user"},
      {"a spool that is a link",
       [&](const TempDir& t, const std::string& d) {
         mkdirMode(d, 0700);
         mkdirMode(t.sub("elsewhere"), 0700);
         fs::create_directory_symlink(t.sub("elsewhere"), d + "/spool");
       },
       "data/spool", "is a symbolic link", "is a symbolic link"},
      {"a browser profile open to everyone",
       [&](const TempDir&, const std::string& d) {
         mkdirMode(d, 0700);
         mkdirMode(d + "/browser-profile", 0777);
       },
       "data/browser-profile", "", "writable by other users (mode 0777)"},
  };
  for (bool repair : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (repair ? ", repairing" : ", looking"));
      TempDir tmp;
      const std::string data = tmp.sub("data");
      c.make(tmp, data);
      auto st = CheckPrivateDir(data, {"spool", "browser-profile"}, repair);
      const std::string& want = repair ? c.repairs : c.looking;
      if (want.empty()) {
        EXPECT_TRUE(st) << st.error().message();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), tmp.sub(c.where) + ": " + want);
      }
      if (repair && c.repairs.empty()) {
        EXPECT_EQ(lstatOf(tmp.sub(c.where)).st_mode & 07777, 0700u);
      }
      // Nothing reached through a link is ever changed.
      if (fs::exists(tmp.sub("elsewhere"))) {
        EXPECT_EQ(lstatOf(tmp.sub("elsewhere")).st_mode & 07777, 0700u);
      }
    }
  }
}

TEST(PrivateDir, ProtectedFolderIsRootsAndClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string error;
  };
  const Case cases[] = {
      {"root's, readable by all", 0755, 0, ""},
      {"root's, writable by its group", 0775, 0, "writable by other users (mode 0775)"},
      {"root's, shared like /tmp", 01777, 0, "writable by other users (mode 1777)"},
      {"a user's", 0755, kNobody, "owned by uid 65534, not by root"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.sub(std::to_string(n++));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    auto st = CheckProtectedDir(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), dir + ": " + c.error);
    }
  }
  EXPECT_FALSE(CheckProtectedDir(tmp.sub("missing")));
}

// What someone left under the name of one of our files: replaced by a file of our own, and what
// it pointed at, or shared its data with, is left as it was.
TEST(PrivateDir, OwnFileReplacesWhatElseHasTheName) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& path)> plant;
    bool kept;  // the existing file is ours and stays (its content too)
  };
  const Case cases[] = {
      {"nothing", [](const TempDir&, const std::string&) {}, false},
      {"our own file, shared mode",
       [](const TempDir& t, const std::string& p) {
         t.file("agent.log", "old lines\n");
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
       },
       true},
      {"a symbolic link to a file elsewhere",
       [](const TempDir& t, const std::string& p) { fs::create_symlink(t.file("target", "theirs"), p); }, false},
      {"a second name of a file elsewhere",
       [](const TempDir& t, const std::string& p) { fs::create_hard_link(t.file("target", "theirs"), p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.sub("agent.log");
    c.plant(tmp, path);
    auto st = PrepareOwnFile(path);
    ASSERT_TRUE(st) << st.error().message();
    const struct stat s = lstatOf(path);
    EXPECT_TRUE(S_ISREG(s.st_mode));
    EXPECT_EQ(s.st_nlink, 1u);
    EXPECT_EQ(s.st_mode & 07777, 0600u);
    EXPECT_EQ(s.st_uid, ::geteuid());
    EXPECT_EQ(testkit::readFile(path), c.kept ? "old lines\n" : "");
    if (fs::exists(tmp.sub("target"))) {
      EXPECT_EQ(testkit::readFile(tmp.sub("target")), "theirs");
    }
  }
}

}  // namespace
}  // namespace edge::platform
