// The agent as a service, end to end on Linux: the service host running the real agent against
// the development server, the real binary started "by systemd", `install` and the service words
// through the command line (a stand-in systemctl and a temporary unit directory), and `status`
// against the development server with the loopback API running or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/build_info.h"
#include "base/test_support.h"
#include "cli/app.h"
#include "cli/run.h"
#include "devserver/devserver.h"
#include "enrol/service.h"
#include "localapi/localapi_test_util.h"
#include "net/self_signed_cert.h"
#include "net/test_util.h"
#include "platform/browser_policy.h"
#include "platform/os.h"
#include "platform/service_test_util.h"
#include "support/agent_binary.h"

namespace edge::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::lines;
using platform::testutil::StandInSystemctl;
namespace fs = std::filesystem;

// Reports each variable as unset, so nothing in the environment of the machine running the tests
// reaches the agent or the command line under test.
std::optional<std::string> noEnv(const std::string&) { return std::nullopt; }

// A development server that lives as long as the test's scope. `opts` stays readable after the
// start because tests take the accepted token, email and password from it. With `tls` the server
// gets that certificate and key; without it they keep their default values.
struct Server {
  devserver::Options opts;
  std::unique_ptr<devserver::DevServer> server;

  explicit Server(const net::CertPem* tls = nullptr) {
    opts.log = std::make_shared<Logger>([](std::string_view) {});
    if (tls != nullptr) {
      opts.cert_pem = tls->cert_pem;
      opts.key_pem = tls->key_pem;
    }
    auto s = devserver::DevServer::Start(opts);
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  // The status test stops the server itself to see it unreachable, so this call can be the second
  // one on the same server.
  ~Server() { server->Stop(); }
};

// A configuration enrolled with the development server, in a folder whose name has a space and
// a non-ASCII letter.
std::string enrolledConfig(const testkit::TempDir& dir, const Server& s, bool launchBrowser = false) {
  // Saving also creates the folder of the configuration, which later steps rely on: the spool test
  // puts a link into it without making it first.
  config::Config cfg = config::Config::Default(dir.sub("Caja ñ 1/config.json"));
  cfg.ServerURL = s.server->HttpBase();
  cfg.Token = s.opts.token;
  cfg.Device.Name = "Caja 1";
  // The status test replaces this with a real port, because it needs the loopback API to answer.
  cfg.PortLocal = 0;
  cfg.LaunchBrowser = launchBrowser;
  // The kiosk URL is set together with the flag, so a test that passes true has a configuration
  // that fully asks for a browser. That makes a kiosk that does not open the host's decision and
  // not a missing setting.
  cfg.KioskURL = launchBrowser ? "https://pos.example/caja" : "";
  EXPECT_TRUE(cfg.Save());
  return cfg.Path();
}

// ---- the service host with the real agent ----

struct Host {
  testkit::LogLines log;
  // -1 means that the exit hook was never called. The hook may run on a thread other than the
  // test's, hence the atomic.
  std::atomic<int> exitStatus{-1};
  std::atomic<int> kiosks{0};
  // Runs last on the options of each agent start, after the defaults below, so a test can replace
  // any of them, such as the update loop.
  std::function<void(RunOptions&)> tweak;

  // Wires the service host to the real `runAgent` with the outside world replaced: no environment,
  // a counted kiosk and a recorded exit. The lambdas keep `this`, so the Host has to outlive the
  // service made from these deps; the tests declare it before `parts` for that reason.
  enrol::ServiceDeps deps() {
    enrol::ServiceDeps d;
    d.manager = sc.manager();
    d.runAgent = [this](const Context& ctx, const std::string& path, const LoggerPtr& l) {
      RunOptions o;
      o.deps.getenv = noEnv;
      // Pretends that a browser opened, so a wrong attempt shows up as a count and a log line
      // instead of a window on the test machine.
      o.open_kiosk = [this](const std::string&, const std::string&) -> Result<std::string> {
        ++kiosks;
        return std::string("/usr/bin/chromium");
      };
      if (tweak) tweak(o);
      return runAgent(ctx, path, l, false, o);
    };
    // The host needs this error value to tell an agent that ended for an applied update, which
    // leads to exit status 75, from one that failed, which is logged as "agent exited".
    d.restartAfterUpdate = errRestartAfterUpdate();
    // Records the status instead of ending the process, which here would be the test binary
    // itself.
    d.exit = [this](int status) { exitStatus = status; };
    return d;
  }

  StandInSystemctl sc;
};

// The configuration asks for a kiosk browser, yet under the service host none may be opened or
// even mentioned in the log. An answered ping shows that the agent really works before it is
// stopped.
TEST(ServiceHost, RunsTheAgentWithoutDesktopExtrasAndStopsPromptly) {
  testkit::TempDir dir;
  Server s;
  std::string path = enrolledConfig(dir, s, true);
  Host host;
  auto parts = enrol::newService(path, host.log.logger(), host.deps());
  ASSERT_TRUE(parts);
  ASSERT_TRUE(parts->prg->Start());
  ASSERT_TRUE(s.server->WaitConnected(10s));
  auto ping = s.server->SendCommand("ping", "", 0, 10s);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->Succeeded());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(parts->prg->Stop());
  // The bound covers the whole stop, and the two log checks below tell an orderly end from one
  // where the host gave up waiting for the agent.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(host.log.matching("tarvo-edge-agent stopped").size(), 1u);
  EXPECT_TRUE(host.log.matching("did not exit").empty());
  EXPECT_EQ(host.kiosks, 0);
  EXPECT_TRUE(host.log.matching("kiosk").empty());
  // An ordinary stop must not go through the exit hook; that path is for an applied update.
  EXPECT_EQ(host.exitStatus, -1);
}

// Replaces the update loop with one that reports an applied update as soon as the agent is
// connected. The agent must then end in order, once, and the process must leave with 75 without
// anyone calling Stop.
TEST(ServiceHost, AnAppliedUpdateEndsTheProcessWith75) {
  testkit::TempDir dir;
  Server s;
  std::string path = enrolledConfig(dir, s);
  Host host;
  host.tweak = [&](RunOptions& o) {
    o.update_loop = [&](const Context& ctx, const std::shared_ptr<link::Agent>&, std::function<void()> onApplied) {
      // Waiting for the connection makes the update arrive in a live session. The context check
      // keeps a run that is already being cancelled from announcing one.
      if (s.server->WaitConnected(10s) && !ctx.done()) onApplied();
    };
  };
  auto parts = enrol::newService(path, host.log.logger(), host.deps());
  ASSERT_TRUE(parts);
  ASSERT_TRUE(parts->prg->Start());
  ASSERT_TRUE(host.log.waitFor("update installed — exiting so the service manager restarts the agent"));
  // The log line can appear before the exit hook runs, so the status is polled: 1000 rounds of 5
  // ms give it about 5 seconds before the check below fails on -1.
  for (int i = 0; i < 1000 && host.exitStatus == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host.exitStatus, 75);
  EXPECT_EQ(host.log.matching("tarvo-edge-agent stopped").size(), 1u);
  // An update is an expected ending and must not be logged as a failure of the agent.
  EXPECT_TRUE(host.log.matching("agent exited").empty());
}

// No configuration file exists at this path, so the agent ends at once on the empty server_url.
// The service itself stays up, and Stop must still succeed although there is no running agent left
// to wait for.
TEST(ServiceHost, AConfigurationThatIsNotEnrolledIsLoggedAndTheServiceIdles) {
  testkit::TempDir dir;
  Host host;
  auto parts = enrol::newService(dir.sub("config.json"), host.log.logger(), host.deps());
  ASSERT_TRUE(parts);
  ASSERT_TRUE(parts->prg->Start());
  ASSERT_TRUE(host.log.waitFor("agent exited: server_url is empty"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(parts->prg->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A data folder that is not the service's own (here its spool is a link to a user's folder):
// the service host does not start the agent and says why in one log line, and the folder the
// link points at keeps everything it holds.
TEST(ServiceHost, ADataFolderThatIsNotTheServicesOwnIsOneLogLineAndNoAgent) {
  testkit::TempDir dir;
  Server s;
  std::string path = enrolledConfig(dir, s);
  fs::create_directory(dir.sub("theirs"));
  std::ofstream(dir.sub("theirs/list.json")) << "[]";
  // The link has to be in place before Start, since the data folder is judged before the agent
  // runs.
  fs::create_directory_symlink(dir.sub("theirs"), dir.sub("Caja ñ 1/spool"));
  Host host;
  auto parts = enrol::newService(path, host.log.logger(), host.deps());
  ASSERT_TRUE(parts);
  ASSERT_TRUE(parts->prg->Start());
  ASSERT_TRUE(host.log.waitFor("agent exited: "));
  ASSERT_TRUE(parts->prg->Stop());
  EXPECT_EQ(host.log.matching("agent exited: data folder: " + dir.sub("Caja ñ 1/spool") + ": is a symbolic link\n").size(), 1u);
  // The refusal comes before the agent's own starting line, so that line must be absent.
  EXPECT_TRUE(host.log.matching(" starting (config ").empty());
  // Counted after Stop, so a line logged while stopping would also break the promise of a single
  // one.
  EXPECT_EQ(host.log.all().size(), 1u);
  // A zero wait only asks for the present state: the agent never reached the server.
  EXPECT_FALSE(s.server->WaitConnected(0s));
  EXPECT_EQ(testkit::readFile(dir.sub("theirs/list.json")), "[]");
}

// The real binary: started by systemd (its environment says so) `run` is the service host: no
// kiosk browser, and SIGTERM, systemd's stop, ends it in order with exit code 0. Without that
// mark the same run is the foreground one and tries the kiosk (it opens when the machine has a
// browser in its system folders, and says why not otherwise).
TEST(RunCommand, StartedBySystemdRunsAsTheService) {
  // Both cases use the same configuration, which asks for the kiosk, and differ only in
  // INVOCATION_ID. That variable alone therefore decides between service host and foreground run.
  struct Case {
    const char* name;
    bool underSystemd;
    bool kioskTried;
  };
  const Case cases[] = {{"under systemd", true, false}, {"foreground", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    Server s;
    std::string path = enrolledConfig(dir, s, true);
    // PATH holds only the test's folder, so no browser can be found through the PATH of the test
    // machine.
    std::vector<std::string> env = {"PATH=" + dir.path(),
                                    c.underSystemd ? "INVOCATION_ID=0f1e2d3c4b5a69788796a5b4c3d2e1f0" : "INVOCATION_ID="};
    // The callback runs while the process is alive and has to end it with SIGTERM, as `run` does
    // not finish by itself. The exit code and the error output are checked only after that.
    auto p = testkit::runBinary({"run", "--config", path}, env, [&](pid_t pid) {
      EXPECT_TRUE(s.server->WaitConnected(20s));
      // An answered ping: the agent has read its welcome (a stop before that ends the session
      // at once, before "connected").
      auto pong = s.server->SendCommand("ping", "{}", 5000, 20s);
      EXPECT_TRUE(pong && pong->Succeeded());
      if (c.underSystemd) {
        // The service has no desktop: a browser is refused, not started as root out of sight.
        auto opened = s.server->SendCommand("open_url", R"({"url":"https://pos.example/"})", 5000, 20s);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_FALSE(opened->Succeeded());
        EXPECT_EQ(opened->Error, "open_url: a service has no desktop session on this system");
      }
      kill(pid, SIGTERM);
    });
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_THAT(p.err, HasSubstr("connected: device"));
    EXPECT_THAT(p.err, HasSubstr("tarvo-edge-agent stopped\n"));
    // Either message proves an attempt: the first appears where no browser could be opened, the
    // second where one was. Accepting both keeps the test independent of what the machine has
    // installed.
    const bool tried = p.err.find("kiosk browser:") != std::string::npos ||
                       p.err.find("kiosk opened in") != std::string::npos;
    EXPECT_EQ(tried, c.kioskTried) << p.err;
  }
}

// ---- install and the service words through the command line ----

struct Cli {
  // The command line in one process, with systemctl, the policy folder, the program folder and the
  // executable all pointing into temporary places. A test can run `install` without root and
  // without touching the machine's own service.
  StandInSystemctl sc;
  // Stands for "/" for the browser policies of `install`: this machine's /etc is never written.
  testkit::TempDir policyRoot{"tarvo-policies"};
  // The program's home folder (/opt/tarvo-edge-agent on a machine) and the program copied
  // there: a stand-in file, not this test binary.
  testkit::TempDir home{"home"};
  // Declared before `env`, which holds references to both streams; members are initialized in
  // declaration order.
  std::ostringstream out, err;
  Env env{out, err};

  Cli() {
    env.getenv = noEnv;
    env.services = sc.manager();
    env.browserPolicies = platform::NewBrowserPolicies(policyRoot.path());
    env.program_dir = home.sub("opt");
    // The file is written once, when the lambda is created, and each call returns that same path.
    // `install` takes this as the running program and copies it to `program_dir`.
    env.executable = [p = home.file("tarvo-edge-agent", "agent\n")]() -> Result<std::string> { return p; };
  }
  // The registered executable: the copy in the home folder.
  std::string installed() const { return home.sub("opt/tarvo-edge-agent"); }
  // Empties both streams first, so the checks after a call see only the output of that call, also
  // in tests that run several commands. Returns the exit code.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return RunCLI(args, env);
  }
};

// Has to differ from the development server's token: the tests tell a kept enrolment from a new
// one by which of the two is in the saved file.
const std::string kStoredToken = "stored-token-0123456789abcdef0123456789";

// A workstation enrolled earlier: server and token stored (and a log file when given).
void storeEnrolment(const std::string& path, const std::string& server, const std::string& logFile = "") {
  // Returns void because ASSERT_TRUE needs it. A failed save ends only this helper, not the test
  // that called it.
  config::Config cfg = config::Config::Default(path);
  cfg.ServerURL = server;
  cfg.Token = kStoredToken;
  cfg.LogFile = logFile;
  ASSERT_TRUE(cfg.Save());
}

// Expected from `install` only when the saved configuration launches a browser; installs without
// that flag are checked for having no "Aviso:" at all.
const std::string kKioskNotice =
    "Aviso: un servicio de Windows no tiene escritorio; para el kiosko con navegador usa `tarvo-edge-agent run` "
    "desde un acceso directo en Inicio (o el Programador de tareas al iniciar sesión).\n";

// The full path of a first installation: log in, save, copy the program, register and start. The
// exact output fixes the order in which these steps are reported.
TEST(InstallCommand, LogsInSavesRegistersAndStarts) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = dir.sub("Caja ñ 1/config.json");
  // The server is given with a trailing slash, and the check below expects it stored without one.
  int code = cli.run({"install", "--config", path, "--server", s.server->HttpBase() + "/", "--email", s.opts.email,
                      "--password", s.opts.password, "--name", "Caja 1", "--printer", "EPSON TM-T20",
                      "--kiosk-url", "https://pos.example/caja", "--launch-browser"});
  ASSERT_EQ(code, 0) << cli.err.str();
  std::string logPath = dir.sub("Caja ñ 1/agent.log");
  EXPECT_EQ(cli.out.str(), "Sesión: tecnico@tarvo.dev caps=[ping printers print cashdro terminal open_url]\n"
                           "Programa: " + cli.installed() + "\n"
                           "Servicio \"tarvo-edge-agent\" instalado y en ejecución.\n"
                           "Config: " + path + "\nLog:    " + logPath + "\n" + kKioskNotice);
  auto cfg = config::LoadConfig(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Token, s.opts.token);
  EXPECT_EQ(cfg->ServerURL, s.server->HttpBase());
  EXPECT_EQ(cfg->Printer, "EPSON TM-T20");
  EXPECT_EQ(cfg->KioskURL, "https://pos.example/caja");
  EXPECT_TRUE(cfg->LaunchBrowser);
  EXPECT_EQ(cfg->LogFile, logPath);
  EXPECT_FALSE(cfg->InsecureServerTLS);
  // `install` itself creates the log file, since no agent has run here that could have done it.
  EXPECT_TRUE(fs::exists(logPath));
  // The registration: the program's copy, "run --config <path>", quoted for systemd.
  EXPECT_THAT(testkit::readFile(cli.sc.unitPath()),
              HasSubstr("ExecStart=\"" + cli.installed() + "\" \"run\" \"--config\" \"" + path + "\"\n"));
  // systemd has to reread its unit files before it can enable a new one, so the reload comes
  // first. `restart` also starts a stopped unit, so the same call serves a first and a repeated
  // installation.
  EXPECT_THAT(cli.sc.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service",
                                          "restart tarvo-edge-agent.service"));
}

// Which credentials win when several are given, and when the stored token is left alone. The first
// output line tells which path ran and the saved token confirms it.
TEST(InstallCommand, WhichEnrolmentRuns) {
  struct Case {
    const char* name;
    bool enrolled;
    std::vector<std::string> flags;
    std::string firstLine;  // "" when no enrolment happens
  };
  // A password without an email does not count as a login, so the code is used. Email and password
  // together win over a code. A workstation that is already enrolled contacts the server for a
  // token only when it is given new credentials.
  const Case cases[] = {
      {"code only pairs", false, {"--code", "DEMO-2026"}, "Emparejado: \"Caja 1 (dev)\" (workstation)"},
      {"password and code pair", false, {"--password", "x", "--code", "DEMO-2026"},
       "Emparejado: \"Caja 1 (dev)\" (workstation)"},
      {"email and code log in", false, {"--email", "tecnico@tarvo.dev", "--password", "demo1234", "--code", "X"},
       "Sesión: tecnico@tarvo.dev caps=[ping printers print cashdro terminal open_url]"},
      {"enrolled without credentials keeps the token", true, {}, ""},
      {"enrolled with a code pairs again", true, {"--code", "DEMO-2026"}, "Emparejado: \"Caja 1 (dev)\" (workstation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    Server s;
    Cli cli;
    std::string path = dir.sub("config.json");
    if (c.enrolled) storeEnrolment(path, s.server->HttpBase(), dir.sub("logs/mine.log"));
    std::vector<std::string> args = {"install", "--config", path, "--server", s.server->HttpBase()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(cli.run(args), 0) << cli.err.str();
    std::string out = cli.out.str();
    // Without an enrolment there is no session or pairing line, so the output begins directly with
    // the program's copy.
    if (c.firstLine.empty()) {
      EXPECT_THAT(out, StartsWith("Programa: " + cli.installed() + "\n"));
    } else {
      EXPECT_THAT(out, StartsWith(c.firstLine + "\n"));
    }
    auto cfg = config::LoadConfig(path);
    ASSERT_TRUE(cfg);
    bool enrolledNow = !c.firstLine.empty();
    // A new enrolment must replace the token with the server's; otherwise the stored one has to
    // survive the save unchanged.
    EXPECT_EQ(cfg->Token, enrolledNow ? s.opts.token : kStoredToken);
    // An explicitly configured log file is kept; otherwise agent.log beside the configuration.
    EXPECT_EQ(cfg->LogFile, c.enrolled ? dir.sub("logs/mine.log") : dir.sub("agent.log"));
    EXPECT_THAT(out, HasSubstr("\nLog:    " + cfg->LogFile + "\n"));
    EXPECT_THAT(out, Not(HasSubstr("Aviso:")));
  }
}

// A config.json.tmp that a user prepared as a second name of a file of theirs: `install` saves
// the token, and that file never receives it; config.json is the service's alone.
TEST(InstallCommand, APlantedTemporaryFileNeverReceivesTheToken) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = dir.sub("data/config.json");
  fs::create_directories(dir.sub("data"));
  std::string theirs = dir.file("theirs", "");
  // Both names now lead to one file with a link count of 2. Writing into the existing temporary
  // file would put the token into `theirs` as well.
  fs::create_hard_link(theirs, path + ".tmp");
  ASSERT_EQ(cli.run({"install", "--config", path, "--server", s.server->HttpBase(), "--email", s.opts.email,
                     "--password", s.opts.password}),
            0)
      << cli.err.str();
  EXPECT_THAT(testkit::readFile(path), HasSubstr(s.opts.token));
  EXPECT_EQ(testkit::readFile(theirs), "");
  // The count fell from 2 to 1, so the planted name was detached and not written through. The same
  // count for the configuration shows that no second name leads to the saved token.
  EXPECT_EQ(fs::hard_link_count(theirs), 1u);
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The mask 07777 includes the setuid, setgid and sticky bits, so the check allows nothing beyond
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// With a stored token and no credentials, `install` makes no login: the run succeeds with the old
// token although the new server is only an example name. Settings without a flag keep their stored
// values.
TEST(InstallCommand, EnrolledWithoutCredentialsOnlyAppliesTheFlags) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = dir.sub("config.json");
  storeEnrolment(path, "https://old.example");
  ASSERT_EQ(cli.run({"install", "--config", path, "--server", "new.example/", "--printer", "New", "--insecure"}), 0)
      << cli.err.str();
  auto saved = config::LoadConfig(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerURL, "https://new.example");
  EXPECT_EQ(saved->Token, kStoredToken);
  EXPECT_EQ(saved->Printer, "New");
  EXPECT_TRUE(saved->KioskURL.empty());
  EXPECT_TRUE(saved->InsecureServerTLS);
  EXPECT_FALSE(saved->LaunchBrowser);
}

// Every failure here has to come before the first lasting step. The file keeps its exact content,
// and there is no program copy, no unit file and no systemctl call.
TEST(InstallCommand, FailuresSaveNothingAndRegisterNothing) {
  struct Case {
    const char* name;
    bool enrolled;
    bool withServer;
    std::vector<std::string> flags;
    std::string error;
  };
  // `withServer` is false where the missing server is the point of the case, and where the case
  // brings its own --server. The URL case starts enrolled, so it also shows that an existing file
  // is not overwritten with a bad value.
  const Case cases[] = {
      {"no token, no code, no server", false, false, {},
       "error: --server is required (https://tarvo.example.com)\n"},
      {"no token and no code", false, true, {},
       "error: --code is required (Configuración → Dispositivos → código de emparejamiento)\n"},
      {"wrong password", false, true, {"--email", "tecnico@tarvo.dev", "--password", "nope"},
       "error: login: credenciales inválidas: credenciales inválidas\n"},
      {"unknown code", false, true, {"--code", "NOPE-0000"},
       "error: pair: código no encontrado o ya usado — genera uno nuevo en Dispositivos\n"},
      {"server URL that does not parse", true, false, {"--server", "http://bad host"},
       "error: server_url invalid: "},
      {"undefined flag", false, true, {"--bogus"}, "error: flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    Server s;
    Cli cli;
    std::string path = dir.sub("config.json");
    std::string before;
    if (c.enrolled) {
      storeEnrolment(path, s.server->HttpBase());
      before = testkit::readFile(path);
    }
    std::vector<std::string> args = {"install", "--config", path};
    if (c.withServer) args.insert(args.end(), {"--server", s.server->HttpBase()});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(cli.run(args), 1);
    EXPECT_THAT(cli.err.str(), HasSubstr(c.error));
    EXPECT_EQ(cli.out.str(), "");
    EXPECT_EQ(testkit::readFile(path), before);  // "" when there was no file: none was made
    EXPECT_FALSE(fs::exists(cli.sc.unitPath()));
    EXPECT_TRUE(cli.sc.calls().empty());
    EXPECT_FALSE(fs::exists(cli.installed()));
  }
}

// A failed start is a warning and not an error: the exit code is 0 and the message goes to
// standard output with the command to try next. The registration is kept so that `start` has
// something to work on.
TEST(InstallCommand, AServiceThatDoesNotStartIsReportedAndInstallSucceeds) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = enrolledConfig(dir, s);
  cli.sc.failOn("restart", "Job for tarvo-edge-agent.service failed because the control process exited.\n");
  ASSERT_EQ(cli.run({"install", "--config", path}), 0) << cli.err.str();
  EXPECT_EQ(cli.out.str(),
            "Programa: " + cli.installed() + "\n"
            "Servicio instalado pero no arrancó: service restart: Failed to restart Tarvo Edge Agent: systemctl restart "
            "tarvo-edge-agent.service: exit status 1: Job for tarvo-edge-agent.service failed because the control "
            "process exited.\nPrueba: tarvo-edge-agent start\n"
            "Config: " + path + "\nLog:    " + dir.sub("Caja ñ 1/agent.log") + "\n");
  EXPECT_TRUE(fs::exists(cli.sc.unitPath()));
}

// Unlike a failed restart, a failed `enable` means that the service is not registered properly, so
// `install` ends with 1 and writes to standard error.
TEST(InstallCommand, ARegistrationFailureIsAnError) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = enrolledConfig(dir, s);
  cli.sc.failOn("enable", "Failed to enable unit: Access denied\n");
  EXPECT_EQ(cli.run({"install", "--config", path}), 1);
  EXPECT_EQ(cli.err.str(),
            "error: service install: Failed to install Tarvo Edge Agent: systemctl enable tarvo-edge-agent.service: "
            "exit status 1: Failed to enable unit: Access denied\n");
}

TEST(InstallCommand, ASecondInstallLeavesOneRegistrationWithTheNewArguments) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string first = enrolledConfig(dir, s);
  ASSERT_EQ(cli.run({"install", "--config", first}), 0) << cli.err.str();
  // The second installation meets a stopped service and has to leave it running again, which the
  // `restart` call at the end shows.
  ASSERT_EQ(cli.run({"stop", "--config", first}), 0);
  std::string second = dir.sub("otra carpeta/config.json");
  fs::create_directories(dir.sub("otra carpeta"));
  // The copy carries the token along, so the second `install` needs no credentials.
  fs::copy_file(first, second);
  // Drops the calls of the first installation and the stop, so the list below belongs to the
  // second installation alone.
  cli.sc.clearCalls();
  ASSERT_EQ(cli.run({"install", "--config", second}), 0) << cli.err.str();
  std::vector<std::string> units;
  for (auto& e : fs::directory_iterator(cli.sc.unitDir())) units.push_back(e.path().filename().string());
  EXPECT_THAT(units, ElementsAre("tarvo-edge-agent.service"));
  std::string unit = testkit::readFile(cli.sc.unitPath());
  EXPECT_THAT(unit, HasSubstr("\"--config\" \"" + second + "\"\n"));
  // The old path must be gone from the unit: the new arguments replace the earlier ones and are
  // not added to them.
  EXPECT_THAT(unit, Not(HasSubstr(first)));
  // The registration is updated in place (never removed first: on Windows a removal that
  // anything holds a handle to is only marked, and the new registration then fails).
  EXPECT_THAT(cli.sc.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service",
                                          "restart tarvo-edge-agent.service"));
}

// Follows the service through its whole life: a removal before any installation, then
// installation, the control words, removal, and control after the removal.
TEST(ServiceCommands, ControlWords) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = enrolledConfig(dir, s);

  EXPECT_EQ(cli.run({"uninstall", "--config", path}), 1);
  EXPECT_EQ(cli.out.str(), "");
  EXPECT_EQ(cli.err.str(),
            "error: service uninstall: Failed to uninstall Tarvo Edge Agent: the service is not installed\n");

  ASSERT_EQ(cli.run({"install", "--config", path}), 0);
  cli.sc.clearCalls();
  // The order matters: `uninstall` comes last because the other three need the registration.
  for (std::string word : {"stop", "start", "restart", "uninstall"}) {
    ASSERT_EQ(cli.run({word, "--config", path}), 0) << word << cli.err.str();
    // uninstall also says that the program's copy went (checked below).
    if (word != "uninstall") {
      EXPECT_EQ(cli.out.str(), "service " + word + ": ok\n");
    }
  }
  // Still the output of the last round, `uninstall`, because each run clears the streams first.
  EXPECT_EQ(cli.out.str(), "service uninstall: ok\nPrograma eliminado: " + cli.home.sub("opt") + "\n");
  // The control words map to the systemctl verb of the same name, while `uninstall` also has to
  // stop and disable the unit and make systemd forget the deleted file.
  EXPECT_THAT(cli.sc.calls(), ElementsAre("stop tarvo-edge-agent.service", "start tarvo-edge-agent.service",
                                          "restart tarvo-edge-agent.service", "is-active tarvo-edge-agent.service",
                                          "stop tarvo-edge-agent.service", "disable tarvo-edge-agent.service",
                                          "daemon-reload"));
  EXPECT_FALSE(fs::exists(cli.sc.unitPath()));

  // A configuration that cannot be read still allows the control (logging to standard error).
  std::string broken = dir.file("broken.json", "{not json");
  // The error is about the service, removed just above, and not about the file's content, which
  // shows that the broken configuration did not stop the command.
  EXPECT_EQ(cli.run({"start", "--config", broken}), 1);
  EXPECT_EQ(cli.err.str(), "error: service start: Failed to start Tarvo Edge Agent: the service is not installed\n");

  EXPECT_EQ(cli.run({"stop", "--bogus"}), 1);
  EXPECT_THAT(cli.err.str(), HasSubstr("error: flag provided but not defined: -bogus\n"));
}

// ---- status ----

TEST(StatusCommand, AgainstTheRunningAgentAndTheServer) {
  testkit::TempDir dir;
  Server s;
  Cli cli;
  std::string path = enrolledConfig(dir, s);
  // Nothing listens on this port yet, so the first status finds no agent. The agent started
  // further down then opens its loopback API on the same number.
  int port = net::nettest::ClosedPort();
  {
    auto cfg = config::LoadConfig(path);
    cfg->PortLocal = port;
    cfg->AuthMode = "user_session";
    cfg->Email = "tecnico@tarvo.dev";
    cfg->Capabilities = {"ping", "print"};
    cfg->Device = {"dev-device-1", "Caja 1 (dev)", "workstation", "", "", ""};
    ASSERT_TRUE(cfg->Save());
  }
  ASSERT_EQ(cli.run({"install", "--config", path}), 0) << cli.err.str();

  // Nothing runs yet: the agent is not there and the server sees the device offline.
  ASSERT_EQ(cli.run({"status", "--config", path}), 0) << cli.err.str();
  EXPECT_EQ(cli.out.str(), "service:  running\n"
                           "config:   " + path + "\n"
                           "server:   " + s.server->HttpBase() + "\n"
                           "device:   Caja 1 (dev) (workstation) id=dev-device-1\n"
                           "logged:   true auth=user_session email=tecnico@tarvo.dev\n"
                           "caps:     [ping print]\n"
                           "browsers: Chrome, Chromium allow " + s.server->HttpBase() + "\n"
                           "agent:    not running (no local API)\n"
                           "server:   HTTP 200, device status=offline online=false\n");

  // The agent with its loopback API, connected to the server.
  RunOptions o = defaultRunOptions();
  o.deps.getenv = noEnv;
  // Fake printers keep the printers of the test machine out of the run.
  o.deps.printers = std::make_shared<localapi::testutil::FakePrinters>();
  testkit::LogLines log;
  Context ctx = Context::background().with_cancel();
  std::jthread agent([&] { (void)runAgent(ctx, path, log.logger(), false, o); });
  // Destroyed before `agent`, being declared after it, so the context is cancelled before the
  // jthread joins. Without this a failed ASSERT would return from the test and hang in the join,
  // since the agent ends only when its context is cancelled.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } stop{ctx};
  // The server's view, the loopback API and the agent's own view become ready separately, and the
  // status checked below reports all three.
  ASSERT_TRUE(s.server->WaitConnected(10s));
  ASSERT_TRUE(log.waitFor("local API on"));
  ASSERT_TRUE(log.waitFor("connected: device"));
  // The service is now stopped while an agent runs in the foreground: the service line and the
  // agent line come from different sources and may disagree.
  cli.sc.setState("inactive");
  ASSERT_EQ(cli.run({"status", "--config", path}), 0) << cli.err.str();
  auto l = lines(cli.out.str());
  ASSERT_EQ(l.size(), 9u) << cli.out.str();
  EXPECT_EQ(l[0], "service:  stopped");
  EXPECT_THAT(l[7], StartsWith("agent:    running v" + std::string(Version()) + ", connected=true, uptime="));
  EXPECT_THAT(l[7], HasSubstr("s, commands=0"));
  EXPECT_EQ(l[8], "server:   HTTP 200, device status=online online=true");

  // A token the server no longer accepts.
  {
    auto cfg = config::LoadConfig(path);
    // Only the file changes. `status` reads it afresh and uses its token for its own request to
    // the server.
    cfg->Token = "revoked-token-0123456789abcdef012345";
    ASSERT_TRUE(cfg->Save());
  }
  ASSERT_EQ(cli.run({"status", "--config", path}), 0);
  EXPECT_EQ(lines(cli.out.str()).back(), "server:   token rejected — vuelve a `login` (o `pair` legacy)");

  // The server gone.
  ctx.cancel();
  // The join makes sure that the loopback API is gone before the next status; the server is
  // stopped only after that.
  agent.join();
  s.server->Stop();
  // An unreachable server and a missing agent are findings to print, so the exit code stays 0.
  ASSERT_EQ(cli.run({"status", "--config", path}), 0);
  l = lines(cli.out.str());
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[7], "agent:    not running (no local API)");
  EXPECT_THAT(l[8], StartsWith("server:   unreachable (GET " + s.server->HttpBase() + "/edge/v1/status: "));
}

// The server's certificate is checked unless insecure_server_tls is set.
TEST(StatusCommand, InsecureServerTlsSkipsTheCertificateCheck) {
  auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  testkit::TempDir dir;
  Server s(&*cert);
  Cli cli;
  std::string path = enrolledConfig(dir, s);
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    auto cfg = config::LoadConfig(path);
    cfg->ServerURL = "https://127.0.0.1:" + std::to_string(s.server->port());
    cfg->InsecureServerTLS = insecure;
    ASSERT_TRUE(cfg->Save());
    ASSERT_EQ(cli.run({"status", "--config", path}), 0);
    std::string last = lines(cli.out.str()).back();
    if (insecure) {
      // An HTTP answer proves that the TLS connection was made; the device is offline because no
      // agent runs in this test.
      EXPECT_EQ(last, "server:   HTTP 200, device status=offline online=false");
    } else {
      EXPECT_THAT(last, StartsWith("server:   unreachable ("));
      EXPECT_THAT(last, HasSubstr("certificate"));
    }
  }
}

// The real binary on a machine where the service was never installed.
TEST(StatusCommand, NeverInstalled) {
  testkit::TempDir dir;
  config::Config cfg = config::Config::Default(dir.sub("config.json"));
  cfg.PortLocal = 0;
  ASSERT_TRUE(cfg.Save());
  auto p = testkit::runBinary({"status", "--config", cfg.Path()});
  EXPECT_EQ(p.code, 0) << p.err;
  // Seven lines instead of nine: with no token and a local port of 0, the agent line and the
  // server's answer are left out. A service that is not installed is a state to report, so the
  // exit code is 0.
  EXPECT_EQ(p.out, "service:  not installed (the service is not installed)\n"
                   "config:   " + cfg.Path() + "\n"
                   "server:   \n"
                   "device:    () id=\n"
                   "logged:   false auth= email=\n"
                   "caps:     []\n"
                   "browsers: no local-network policy (pages will ask)\n");
}

// "[1]" is valid JSON but not an object. `status` has nothing to show without its configuration,
// so it fails with 1 and prints no partial report, whereas the control words go on with a broken
// file.
TEST(StatusCommand, AnUnreadableConfigurationIsTheOnlyError) {
  testkit::TempDir dir;
  Cli cli;
  std::string path = dir.file("config.json", "[1]");
  EXPECT_EQ(cli.run({"status", "--config", path}), 1);
  EXPECT_EQ(cli.out.str(), "");
  EXPECT_THAT(cli.err.str(), StartsWith("error: parse " + path + ": "));
}

}  // namespace
}  // namespace edge::cli
