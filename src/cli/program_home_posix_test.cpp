// The program's protected copy on Linux: `install` copies the program it runs from into the
// home folder (here a temporary stand-in for /opt/tarvo-edge-agent) and registers that copy with
// a stand-in systemctl; `uninstall` removes the copy and the folder and nothing else.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/test_support.h"
#include "cli/app.h"
#include "cli/program_home.h"
#include "config/config.h"
#include "devserver/devserver.h"
#include "net/http_server.h"
#include "platform/service_test_util.h"

namespace edge::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testutil::StandInSystemctl;
namespace fs = std::filesystem;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The command line with its service manager and home folder in a temporary directory; the
// program that "runs" is a small file in a download folder, and the configuration is enrolled,
// so `install` talks to no server.
struct Machine {
  testkit::TempDir dir{"home"};
  StandInSystemctl sc;
  std::ostringstream out, err;
  Env env{out, err};
  std::string download = dir.file("tarvo-edge-agent", "build 1\n");
  std::string home = dir.sub("opt/tarvo-edge-agent");
  std::string installed = home + "/tarvo-edge-agent";
  std::string cfgPath = dir.sub("datos/config.json");

  Machine() {
    env.getenv = [](const std::string&) { return std::optional<std::string>(); };
    env.services = sc.manager();
    env.program_dir = home;
    env.executable = [this]() -> Result<std::string> { return download; };
    ::chmod(download.c_str(), 0700);
    config::Config cfg = config::Config::Default(cfgPath);
    cfg.ServerURL = "https://tarvo.example";
    cfg.Token = "stored-token-0123456789abcdef0123456789";
    EXPECT_TRUE(cfg.Save());
  }
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return RunCLI(args, env);
  }
  std::string unit() const { return testkit::readFile(sc.unitPath()); }
};

TEST(ProgramHome, InstallCopiesTheProgramAndRegistersTheCopy) {
  Machine m;
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  EXPECT_EQ(m.out.str(), "Programa: " + m.installed + "\n"
                         "Servicio \"tarvo-edge-agent\" instalado y en ejecución.\n"
                         "Config: " + m.cfgPath + "\nLog:    " + m.dir.sub("datos/agent.log") + "\n");
  EXPECT_EQ(testkit::readFile(m.installed), "build 1\n");
  EXPECT_EQ(modeOf(m.installed), 0755u);
  EXPECT_EQ(modeOf(m.home), 0755u);
  EXPECT_THAT(m.unit(), HasSubstr("ExecStart=\"" + m.installed + "\" \"run\" \"--config\" \"" + m.cfgPath + "\"\n"));

  // A newer build installed over it (the service may be running the old copy): replaced the
  // way an update replaces it, nothing half-written left behind.
  testkit::TempDir other;
  m.download = other.file("tarvo-edge-agent", "build 2\n");
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  EXPECT_EQ(testkit::readFile(m.installed), "build 2\n");
  EXPECT_FALSE(fs::exists(m.installed + ".new"));

  // Run from the copy itself: nothing is copied, the copy is registered.
  m.download = m.installed;
  const auto before = fs::last_write_time(m.installed);
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  EXPECT_THAT(m.out.str(), HasSubstr("Programa: " + m.installed + "\n"));
  EXPECT_EQ(fs::last_write_time(m.installed), before);
  EXPECT_THAT(m.unit(), HasSubstr("ExecStart=\"" + m.installed + "\""));
}

TEST(ProgramHome, AFolderFoundThereIsTightened) {
  Machine m;
  fs::create_directories(m.home);
  ::chmod(m.home.c_str(), 0777);
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  EXPECT_EQ(modeOf(m.home), 0755u);
}

TEST(ProgramHome, WhatCannotBeCopiedStopsTheInstallBeforeTheRegistration) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"the program cannot be read",
       [](Machine& m) { m.download = m.dir.sub("missing"); },
       "error: install program: open "},
      {"a file where the folder should be",
       [](Machine& m) {
         fs::create_directories(m.dir.sub("opt"));
         m.dir.file("opt/tarvo-edge-agent", "x");
       },
       "error: install program: mkdir "},
      {"a link where the folder should be",
       [](Machine& m) {
         fs::create_directories(m.dir.sub("opt"));
         fs::create_directories(m.dir.sub("elsewhere"));
         fs::create_directory_symlink(m.dir.sub("elsewhere"), m.home);
       },
       "error: install program: mkdir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.arrange(m);
    EXPECT_EQ(m.run({"install", "--config", m.cfgPath}), 1);
    EXPECT_THAT(m.err.str(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(m.sc.unitPath()));
    EXPECT_FALSE(fs::exists(m.dir.sub("elsewhere/tarvo-edge-agent")));
  }
}

TEST(ProgramHome, UninstallRemovesTheCopyAndItsFolderOnly) {
  Machine m;
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  // What an update leaves beside the copy; the configuration, log and spool live elsewhere.
  m.dir.file("opt/tarvo-edge-agent/tarvo-edge-agent.old", "build 0\n");
  m.dir.file("opt/tarvo-edge-agent/tarvo-edge-agent.lock", "");
  fs::create_directories(m.dir.sub("datos/spool"));
  m.dir.file("datos/spool/job.json", "{}");
  m.dir.file("datos/agent.log", "log\n");

  ASSERT_EQ(m.run({"uninstall", "--config", m.cfgPath}), 0) << m.err.str();
  EXPECT_EQ(m.out.str(), "service uninstall: ok\nPrograma eliminado: " + m.home + "\n");
  EXPECT_FALSE(fs::exists(m.home));
  EXPECT_TRUE(fs::exists(m.dir.sub("opt")));
  for (const char* kept : {"datos/config.json", "datos/agent.log", "datos/spool/job.json"}) {
    EXPECT_TRUE(fs::exists(m.dir.sub(kept))) << kept;
  }
  EXPECT_FALSE(fs::exists(m.sc.unitPath()));
}

TEST(ProgramHome, UninstallLeavesWhatElseTheFolderHolds) {
  Machine m;
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  m.dir.file("opt/tarvo-edge-agent/notas.txt", "mine\n");
  ASSERT_EQ(m.run({"uninstall", "--config", m.cfgPath}), 0) << m.err.str();
  EXPECT_EQ(m.out.str(), "service uninstall: ok\n");
  EXPECT_FALSE(fs::exists(m.installed));
  EXPECT_EQ(testkit::readFile(m.dir.sub("opt/tarvo-edge-agent/notas.txt")), "mine\n");
}

// A copy left after its service was removed (by hand, or an earlier uninstall that stopped half
// way) still goes; the missing service is still reported.
TEST(ProgramHome, UninstallWithoutAServiceStillRemovesTheCopy) {
  Machine m;
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  fs::remove(m.sc.unitPath());
  EXPECT_EQ(m.run({"uninstall", "--config", m.cfgPath}), 1);
  EXPECT_EQ(m.out.str(), "Programa eliminado: " + m.home + "\n");
  EXPECT_EQ(m.err.str(), "error: service uninstall: Failed to uninstall Tarvo Edge Agent: the service is not installed\n");
  EXPECT_FALSE(fs::exists(m.home));

  // A service that cannot be removed may still run the copy: it stays.
  ASSERT_EQ(m.run({"install", "--config", m.cfgPath}), 0) << m.err.str();
  m.sc.failOn("disable", "Failed to disable unit: Access denied\n");
  EXPECT_EQ(m.run({"uninstall", "--config", m.cfgPath}), 1);
  EXPECT_TRUE(fs::exists(m.installed));
  EXPECT_EQ(m.out.str(), "");
}

// An installer hands the pairing code over on standard input, never on the command line.
TEST(ProgramHome, CodeFromStandardInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {"empty input", " \r\n", {}, "error: --code-stdin: no code on standard input\n"},
      {"too long", std::string(5000, 'A'), {}, "error: --code-stdin: more than 4096 bytes\n"},
      {"both forms", "ABCD-1234\n", {"--code", "X"}, "error: --code and --code-stdin cannot be used together\n"},
      // Read, trimmed and used as --code would be: the pairing is tried with it.
      {"a code", "NOPE-0000\r\n", {}, "error: pair: código no encontrado o ya usado"},
  };
  // A platform server that knows no code and keeps what it was sent.
  std::mutex mu;
  std::string posted;
  auto server = net::HttpServer::Listen({}, [&](const net::Request& r) {
    std::lock_guard lk(mu);
    posted += r.QueryValue("code") + "\n";
    return net::NotFound();
  });
  ASSERT_TRUE(server) << server.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::istringstream in(c.input);
    m.env.in = &in;
    std::vector<std::string> args = {"install", "--config", m.cfgPath, "--server",
                                     "http://" + (*server)->address(), "--code-stdin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(m.run(args), 1);
    EXPECT_THAT(m.err.str(), ::testing::StartsWith(c.error));
    EXPECT_THAT(m.err.str(), ::testing::Not(HasSubstr("NOPE-0000")));
    EXPECT_FALSE(fs::exists(m.sc.unitPath()));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(posted, "NOPE-0000\n");
}

// The password of `install`'s login on standard input as well; one input holds one secret.
TEST(ProgramHome, PasswordFromStandardInput) {
  devserver::Options o;
  o.password = " clave\tcon espacios ";
  o.log = std::make_shared<Logger>([](std::string_view) {});
  auto server = devserver::DevServer::Start(o);
  ASSERT_TRUE(server) << server.error().message();
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> flags;
    std::string error;  // empty: logged in and installed
  };
  const Case cases[] = {
      {"the password", o.password + "\r\n", {}, ""},
      {"empty input", "\n", {}, "error: --password-stdin: no password on standard input\n"},
      {"trimmed is another password", "clave\tcon espacios\n", {},
       "error: login: credenciales inválidas: credenciales inválidas\n"},
      {"both forms", o.password, {"--password", "x"}, "error: --password and --password-stdin cannot be used together\n"},
      {"two secrets on one input", o.password, {"--code-stdin"},
       "error: --code-stdin and --password-stdin cannot be used together\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::istringstream in(c.input);
    m.env.in = &in;
    std::vector<std::string> args = {"install", "--config", m.cfgPath, "--server", (*server)->HttpBase(),
                                     "--email", o.email, "--password-stdin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const int code = m.run(args);
    EXPECT_THAT(m.out.str() + m.err.str(), Not(HasSubstr("con espacios")));
    if (!c.error.empty()) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(m.err.str(), c.error);
      EXPECT_FALSE(fs::exists(m.sc.unitPath()));
      continue;
    }
    ASSERT_EQ(code, 0) << m.err.str();
    EXPECT_THAT(m.out.str(), ::testing::StartsWith("Sesión: " + o.email + " caps=[ping printers print"));
    EXPECT_THAT(testkit::readFile(m.cfgPath), HasSubstr(R"("token": ")" + o.token + "\""));
    EXPECT_TRUE(fs::exists(m.sc.unitPath()));
  }
}

}  // namespace
}  // namespace edge::cli
