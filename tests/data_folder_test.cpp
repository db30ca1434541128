// The agent's data folder, end to end on Linux with the real program run as root (as the
// service is): what `login` leaves in a folder that ordinary users could write to before, what
// `run` and `status` make of a folder that is not the service's own, and where the log goes when
// `log_file` names a folder other users can change. "Other users" is the account nobody, whose
// steps run through setpriv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/test_support.h"
#include "config/config.h"
#include "devserver/devserver.h"
#include "support/agent_binary.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;

struct Server {
  devserver::Options opts;
  std::unique_ptr<devserver::DevServer> server;
  Server() {
    opts.log = std::make_shared<Logger>([](std::string_view) {});
    auto s = devserver::DevServer::Start(opts);
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  ~Server() { server->Stop(); }
};

struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Runs a shell command as nobody; its exit code.
int asNobody(const std::string& command) {
  const std::string line = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- sh -c '" + command + "' 2>/dev/null";
  return std::system(line.c_str());
}

// A folder as %ProgramData% hands it out: anyone may create files in it.
void openToEveryone(const std::string& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
}

// For a program that should stop by itself: waits until it has ended (left unreaped for the
// caller) or has connected to `s`, which it should not have, and then stops it.
void stopIfItConnects(pid_t pid, const Server& s) {
  for (int i = 0; i < 400; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return;
    }
    if (s.server->WaitConnected(std::chrono::milliseconds(50))) break;
  }
  ::kill(pid, SIGTERM);
}

void saveEnrolled(const std::string& path, const Server& s, const std::string& logFile = "") {
  config::Config cfg = config::Config::Default(path);
  cfg.ServerURL = s.server->HttpBase();
  cfg.Token = s.opts.token;
  cfg.PortLocal = 0;
  cfg.LogFile = logFile;
  auto st = cfg.Save();
  ASSERT_TRUE(st) << st.error().message();
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's folders are root's: these steps need root";
    // Other users must reach the folders below the temporary one, as they reach %ProgramData%.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  }
  testkit::TempDir tmp{"tarvo-data"};
  std::string data = tmp.sub("tarvo-edge-agent");
  std::string config = data + "/config.json";
};

// A user prepared config.json.tmp as a second name of a file of their own, in a data folder that
// let them in. `login` saves the token: the user's file must not receive it, the folder and
// config.json become root's alone, and the user can no longer add anything there.
TEST_F(DataFolder, LoginNeverWritesThroughAPlantedTemporaryFileAndClosesTheFolder) {
  Server s;
  openToEveryone(data);
  const std::string home = tmp.sub("home");
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::string loot = home + "/loot";
  ASSERT_EQ(asNobody("touch " + loot + " && ln " + loot + " " + config + ".tmp"), 0);
  ASSERT_EQ(lstatOf(loot).st_nlink, 2u);

  auto p = testkit::runBinary({"login", "--server", s.server->HttpBase(), "--email", s.opts.email, "--password",
                               s.opts.password, "--config", config});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_THAT(testkit::readFile(config), HasSubstr(s.opts.token));
  EXPECT_EQ(testkit::readFile(loot), "");
  EXPECT_EQ(lstatOf(loot).st_nlink, 1u);
  const struct stat file = lstatOf(config);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_nlink, 1u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  const struct stat dir = lstatOf(data);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_NE(asNobody("touch " + data + "/planted"), 0);
  EXPECT_FALSE(fs::exists(data + "/planted"));
}

// A data folder the service cannot make its own stops `run` before anything starts, with one
// error line, and `status` shows the same reason; nothing behind a link is touched.
TEST_F(DataFolder, RunRefusesAFolderThatIsNotTheServicesOwnAndStatusSaysWhy) {
  Server s;
  struct Case {
    const char* name;
    std::function<void(const testkit::TempDir&, const std::string& data)> spoil;
    std::string where;  // the folder the error names
    std::string what;
  };
  const Case cases[] = {
      {"a spool that is a link to a user's folder",
       [](const testkit::TempDir& t, const std::string& d) {
         fs::create_directories(t.sub("theirs"));
         std::ofstream(t.sub("theirs/notes.json")) << "{}";
         std::ofstream(t.sub("theirs/notes.json.tmp")) << "{}";
         fs::create_directory_symlink(t.sub("theirs"), d + "/spool");
       },
       "tarvo-edge-agent/spool", "is a symbolic link"},
      {"a folder that belongs to a user",
       [](const testkit::TempDir&, const std::string& d) { ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0); },
       "tarvo-edge-agent", "owned by uid 65534, not by the system or this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir t{"tarvo-data"};
    const std::string d = t.sub("tarvo-edge-agent");
    const std::string cfg = d + "/config.json";
    saveEnrolled(cfg, s);
    c.spoil(t, d);
    const std::string reason = "data folder: " + t.sub(c.where) + ": " + c.what;

    auto run = testkit::runBinary({"run", "--config", cfg}, {"INVOCATION_ID="},
                                  [&](pid_t pid) { stopIfItConnects(pid, s); });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "error: " + reason + "\n");
    EXPECT_FALSE(s.server->WaitConnected(std::chrono::milliseconds(0)));

    auto status = testkit::runBinary({"status", "--config", cfg});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("\ndata:     refused: " + reason + "\n"));
    if (fs::exists(t.sub("theirs"))) {
      EXPECT_EQ(testkit::readFile(t.sub("theirs/notes.json")), "{}");
      EXPECT_EQ(testkit::readFile(t.sub("theirs/notes.json.tmp")), "{}");
    }
  }
}

// `log_file` outside the data folder is used only in a folder that is root's and closed to
// others; anywhere else the log goes to agent.log in the data folder, with one warning, and the
// other folder gets nothing (a missing one is not made).
TEST_F(DataFolder, LogFileOnlyInAFolderOthersCannotChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> make;
    std::string why;  // empty: the file named is used
  };
  const Case cases[] = {
      {"root's folder, readable by all",
       [](const std::string& f) {
         fs::create_directories(f);
         ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
       },
       ""},
      {"a folder everyone may write to",
       [](const std::string& f) {
         fs::create_directories(f);
         ASSERT_EQ(::chmod(f.c_str(), 01777), 0);
       },
       "writable by other users (mode 1777)"},
      {"a user's folder",
       [](const std::string& f) {
         fs::create_directories(f);
         ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534, not by root"},
      {"a folder that is not there", [](const std::string&) {}, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    testkit::TempDir t{"tarvo-data"};
    const std::string d = t.sub("tarvo-edge-agent");
    const std::string folder = t.sub("logs");
    const std::string logFile = folder + "/agent.log";
    c.make(folder);
    saveEnrolled(d + "/config.json", s, logFile);

    auto p = testkit::runBinary({"run", "--config", d + "/config.json"}, {"INVOCATION_ID="}, [&](pid_t pid) {
      EXPECT_TRUE(s.server->WaitConnected(std::chrono::seconds(20)));
      kill(pid, SIGTERM);
    });
    EXPECT_EQ(p.code, 0) << p.err;
    const std::string used = c.why.empty() ? logFile : d + "/agent.log";
    if (c.why.empty()) {
      EXPECT_THAT(p.err, Not(HasSubstr("instead")));
    } else {
      EXPECT_THAT(p.err, HasSubstr(" log_file \"" + logFile + "\": "));
      EXPECT_THAT(p.err, HasSubstr(c.why + " — logging to " + used + " instead\n"));
      EXPECT_FALSE(fs::exists(logFile));
    }
    // Every line of standard error, the warning included.
    EXPECT_THAT(p.err, HasSubstr(" starting (config "));
    EXPECT_EQ(testkit::readFile(used), p.err);
    EXPECT_EQ(lstatOf(used).st_mode & 07777, 0600u);
    if (c.why == "no such file or directory") {
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

}  // namespace
}  // namespace edge
