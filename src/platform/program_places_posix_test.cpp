// Protected programs on Linux with real files: mode bits, owners and links of a program and its
// folder, the fixed system folders, and the system runner, which never takes a program from PATH
// or the working directory.
#include "platform/program_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/test_support.h"
#include "base/text.h"
#include "platform/process.h"

namespace edge::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plants a script that, when run, writes a file "ran" beside itself, so a test can tell from that
// file whether it was started. The mode is set explicitly afterwards, because the one a new file
// gets depends on the umask.
std::string program(const std::string& dir, const std::string& name, fs::perms mode) {
  fs::create_directories(dir);
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\necho planted > \"$(dirname \"$0\")/ran\"\n";
  fs::permissions(path, mode);
  return path;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that holds `from` is not replaced
  // again and the loop ends. `from` must not be empty.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Mode 0755: the owner alone may write, which is the most open mode that the check for group and
// others lets through with everyone able to run the file.
constexpr fs::perms k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;

TEST(ProtectedPrograms, FileAndFolderNoOtherAccountCanChange) {
  // Each case gets a folder "bin" with the program "tool" in it; `arrange` changes what the case
  // is about. Empty `want`: accepted; otherwise the error's text holds it.
  struct Case {
    std::string name;
    std::function<std::string(testkit::TempDir&)> arrange;  // returns the path checked
    std::string want;
    // When set, the error must be errProgramNotFound, and an empty `want` no longer means that the
    // path is accepted.
    bool not_found = false;
  };
  auto tool = [](testkit::TempDir& t) { return program(t.sub("bin"), "tool", k755); };
  const std::vector<Case> cases = {
      {"root's file in root's folder", tool, ""},
      {"folder writable by others",
       [&](testkit::TempDir& t) {
         auto p = tool(t);
         // Replaces the whole mode with 0777, so group and others can both write; the next case
         // sets the group bit alone.
         fs::permissions(t.sub("bin"), fs::perms::all);
         return p;
       },
       "folder %BIN% is writable by group or others"},
      {"folder writable by its group",
       [&](testkit::TempDir& t) {
         auto p = tool(t);
         // Added to the mode the folder has, so the others bit is not what this case turns on.
         fs::permissions(t.sub("bin"), fs::perms::group_write, fs::perm_options::add);
         return p;
       },
       "folder %BIN% is writable by group or others"},
      {"file writable by others",
       [&](testkit::TempDir& t) { return program(t.sub("bin"), "tool", k755 | fs::perms::others_write); },
       "file %BIN%/tool is writable by group or others"},
      {"file owned by another user",
       [&](testkit::TempDir& t) {
         auto p = tool(t);
         // Giving a file to another user takes root's rights, so this case and the next one fail
         // when the tests run as an ordinary user. 4242 stands for an account that is neither root
         // nor the one running the test.
         EXPECT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         return p;
       },
       "file %BIN%/tool is owned by uid 4242, not by root"},
      {"folder owned by another user",
       [&](testkit::TempDir& t) {
         auto p = tool(t);
         // Only the folder changes hands; the program in it stays with the user running the test,
         // so the error has to name the folder.
         EXPECT_EQ(::chown(t.sub("bin").c_str(), 4242, 0), 0);
         return p;
       },
       "folder %BIN% is owned by uid 4242, not by root"},
      {"link into a folder others may write to",
       [&](testkit::TempDir& t) {
         // The target's own mode is fine and the link lies in a separate folder. The fault is only
         // in the folder the link leads to, which CheckProtectedProgram reaches after resolving
         // the path.
         auto target = program(t.sub("shared"), "real-tool", k755);
         fs::permissions(t.sub("shared"), fs::perms::all);
         fs::create_directories(t.sub("bin"));
         fs::create_symlink(target, t.sub("bin/tool"));
         return t.sub("bin/tool");
       },
       "folder %SHARED% is writable by group or others"},
      {"link to a sound program",
       [&](testkit::TempDir& t) {
         fs::create_directories(t.sub("bin"));
         // Links are followed to the end, so it makes no difference whether /bin/sh is itself a
         // link on this system.
         fs::create_symlink("/bin/sh", t.sub("bin/tool"));
         return t.sub("bin/tool");
       },
       ""},
      {"not executable",
       [&](testkit::TempDir& t) { return program(t.sub("bin"), "tool", fs::perms::owner_read | fs::perms::owner_write); },
       "not executable"},
      {"relative path", [&](testkit::TempDir&) { return std::string("bin/tool"); }, "not an absolute path"},
      {"missing", [&](testkit::TempDir& t) { return t.sub("bin/none"); }, "", true},
      {"a folder",
       [&](testkit::TempDir& t) {
         // Makes "tool" itself a folder: the name exists, but it counts as not found rather than
         // refused.
         fs::create_directories(t.sub("bin/tool"));
         return t.sub("bin/tool");
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so modes and owners set by one cannot reach the next. Its path
    // is known only now, which is why the expected texts hold %BIN% and %SHARED%.
    testkit::TempDir t;
    std::string path = c.arrange(t);
    Status st = CheckProtectedProgram(path);
    if (c.want.empty() && !c.not_found) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().is(errProgramNotFound()), c.not_found) << st.error().message();
    std::string want = replaceAll(replaceAll(c.want, "%BIN%", t.sub("bin")), "%SHARED%", t.sub("shared"));
    // In the not-found cases `want` is empty and is found at position 0, so there the kind of
    // error checked above is what decides.
    EXPECT_NE(st.error().message().find(want), std::string::npos) << st.error().message();
    if (!c.not_found) {
      EXPECT_TRUE(st.error().message().starts_with("program " + quote(path) + " refused: "))
          << st.error().message();
    }
  }
}

TEST(ProtectedPrograms, FoundOnlyWhereNoOtherAccountCanChangeIt) {
  testkit::TempDir t;
  // "tool" lies in both folders and the open one is searched first, so finding the second copy
  // shows that a refused one is passed over instead of ending the search.
  program(t.sub("open"), "tool", k755);
  fs::permissions(t.sub("open"), fs::perms::all);
  const std::string sound = program(t.sub("sound"), "tool", k755);
  program(t.sub("sound"), "other", k755);
  program(t.sub("open"), "only-open", k755);
  const std::vector<std::string> dirs = {t.sub("open"), t.sub("sound")};

  auto found = FindProtectedProgram("tool", dirs);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, sound);

  auto refused = FindProtectedProgram("only-open", dirs);
  ASSERT_FALSE(refused);
  // The second folder reports "only-open" as not found, and that must not hide the refusal met in
  // the first.
  EXPECT_FALSE(refused.error().is(errProgramNotFound()));
  EXPECT_EQ(refused.error().message(), "program " + quote(t.sub("open/only-open")) +
                                           " refused: folder " + t.sub("open") +
                                           " is writable by group or others");

  // "none" is missing from both folders; the other three are stopped by the check of the name
  // itself. Without it, "../sound/tool" joined to either folder would reach the sound program.
  for (std::string name : {"none", "sound/tool", "../sound/tool", ""}) {
    auto missing = FindProtectedProgram(name, dirs);
    ASSERT_FALSE(missing) << name;
    EXPECT_TRUE(missing.error().is(errProgramNotFound())) << name;
  }
}

TEST(ProtectedPrograms, SystemFoldersAreFixedAndAbsolute) {
  EXPECT_EQ(SystemProgramDirs(), (std::vector<std::string>{"/usr/local/sbin", "/usr/local/bin",
                                                            "/usr/sbin", "/usr/bin", "/sbin", "/bin"}));
  // Which folder supplies sh differs between systems, so only the shape of the path is checked.
  auto sh = FindProtectedProgram("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->ends_with("/sh") && sh->starts_with("/")) << *sh;
}

// Changes the working directory for one test and back.
class InDirectory {
 public:
  // The old directory is read in the initializer, before the body changes it.
  explicit InDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Sets PATH for one test and back.
class PathSetting {
 public:
  explicit PathSetting(const std::string& value) {
    // Copied, because the text getenv points to may not survive the setenv that follows.
    if (const char* p = ::getenv("PATH")) old_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathSetting() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A program named like a system tool and planted first on PATH and in the working directory is
// never what runs; one that exists only there is not found.
TEST(SystemRunnerPrograms, NeverFromPathOrTheWorkingDirectory) {
  // Declared first and so destroyed last: the working directory and PATH are put back before this
  // folder's own cleanup.
  testkit::TempDir planted;
  program(planted.path(), "sh", k755);
  program(planted.path(), "tarvo-planted-tool", k755);
  // The empty entry between the two colons and the "." both mean the working directory, which is
  // the planted folder as well, so PATH leads to it in three ways.
  PathSetting path(planted.path() + "::.");
  InDirectory cwd(planted.path());
  auto runner = MakeSystemProcessRunner();
  auto ctx = Context::background();

  // The planted sh ignores its arguments and would end with the status of its echo, so exit code 7
  // can only come from a real shell.
  auto r = runner->Run(ctx, ProcessSpec{"sh", {"-c", "exit 7"}, true, 10s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(fs::exists(planted.sub("ran")));
  auto d = runner->StartDetached("sh", {"-c", "exit 0"});
  ASSERT_TRUE(d) << d.error().message();

  auto only = runner->Run(ctx, ProcessSpec{"tarvo-planted-tool", {}, true, 10s});
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message(), R"(exec: "tarvo-planted-tool": executable file not found in $PATH)");
  auto onlyDetached = runner->StartDetached("tarvo-planted-tool", {});
  ASSERT_FALSE(onlyDetached);
  // A relative path would depend on the working directory too.
  auto relative = runner->Run(ctx, ProcessSpec{"./tarvo-planted-tool", {}, true, 10s});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), R"(exec: "./tarvo-planted-tool": not an absolute path)");
  // The planted sh does exist under this name in the working directory, so the refusal cannot be
  // put down to a missing file.
  auto relativeDetached = runner->StartDetached("./sh", {});
  ASSERT_FALSE(relativeDetached);
}

}  // namespace
}  // namespace edge::platform
