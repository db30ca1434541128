// The agent's lifetime end to end: runAgent against the development server, the orderly stop,
// the restart after an update, the kiosk launch rules, and the real binary's `run` command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/build_info.h"
#include "base/test_support.h"
#include "cli/run.h"
#include "platform/os.h"
#include "devserver/devserver.h"
#include "localapi/localapi_test_util.h"
#include "support/agent_binary.h"

namespace edge::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using Lines = testkit::LogLines;

struct Fixture {
  fs::path dir;
  std::unique_ptr<devserver::DevServer> server;
  std::string configPath;

  explicit Fixture(bool launchBrowser = false, const std::string& kiosk = "") {
    dir = fs::temp_directory_path() / ("run-test-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir);
    devserver::Options o;
    o.log = std::make_shared<Logger>([](std::string_view) {});
    auto s = devserver::DevServer::Start(o);
    EXPECT_TRUE(s);
    server = std::move(*s);
    config::Config cfg = config::Config::Default((dir / "config.json").string());
    cfg.ServerURL = server->HttpBase();
    cfg.Token = o.token;
    cfg.Device.Name = "Caja 1";
    cfg.PortLocal = 0;
    cfg.LaunchBrowser = launchBrowser;
    cfg.KioskURL = kiosk;
    EXPECT_TRUE(cfg.Save());
    configPath = cfg.Path();
  }
  ~Fixture() {
    server->Stop();
    fs::remove_all(dir);
  }
};

RunOptions quiet() {
  RunOptions o;
  o.deps.getenv = [](const std::string&) { return std::optional<std::string>(); };
  return o;
}

// Options whose update loop has installed a new version 100 ms into the run.
RunOptions updateSoon() {
  RunOptions o = quiet();
  o.update_loop = [](const Context& ctx, const std::shared_ptr<link::Agent>&, std::function<void()> onApplied) {
    if (ctx.wait_for(100ms)) onApplied();
  };
  return o;
}

TEST(RunAgent, StartsConnectsAndStopsOnTheContext) {
  Fixture fx;
  Lines log;
  Context ctx = Context::background().with_cancel();
  edge::Status result;
  std::jthread t([&] { result = runAgent(ctx, fx.configPath, log.logger(), true, quiet()); });
  ASSERT_TRUE(fx.server->WaitConnected(10s));
  auto ping = fx.server->SendCommand("ping", "", 0, 10s);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->Succeeded());
  ctx.cancel();
  t.join();
  EXPECT_TRUE(result);
  auto lines = log.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("tarvo-edge-agent " + std::string(Version()) + " starting (config " +
                                       fx.configPath + ", server " + fx.server->HttpBase() +
                                       ", device \"Caja 1\")"));
  EXPECT_THAT(lines.back(), HasSubstr("tarvo-edge-agent stopped"));
}

// A server on another machine over plain http would be sent the token in the clear: the run
// stops before it starts. A lab's configuration that allows it runs, and the log says so once.
TEST(RunAgent, PlainHttpToAnotherMachineOnlyWhenAllowedAndSaidOnce) {
  Fixture fx;
  auto cfg = config::LoadConfig(fx.configPath);
  ASSERT_TRUE(cfg);
  const std::string loopback = cfg->ServerURL;
  cfg->ServerURL = "http://10.0.0.2:8000";
  ASSERT_TRUE(cfg->Save());
  Lines refusedLog;
  // Bounded only so that an agent that wrongly dials out ends the test instead of hanging it.
  auto refused = runAgent(Context::background().with_timeout(30s), fx.configPath, refusedLog.logger(), true, quiet());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "server_url invalid: plain http to \"10.0.0.2\" is refused: http:// and ws:// are accepted only for "
            "localhost and loopback addresses (allow_insecure_http: true in config.json for a lab)");
  EXPECT_EQ(refusedLog.size(), 0u);

  cfg->ServerURL = loopback;
  cfg->AllowInsecureHTTP = true;
  ASSERT_TRUE(cfg->Save());
  Lines log;
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { (void)runAgent(ctx, fx.configPath, log.logger(), true, quiet()); });
  ASSERT_TRUE(fx.server->WaitConnected(10s));
  ctx.cancel();
  t.join();
  auto said = log.matching("allow_insecure_http");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], HasSubstr("allow_insecure_http is set: plain http:// and ws:// are accepted for any host"));
}

// The production task set: the loopback API and the spool worker run beside the session, so a
// page's job is queued over HTTP and printed while the agent is connected.
TEST(RunAgent, LoopbackApiQueuesAJobThatTheSpoolWorkerPrints) {
  Fixture fx;
  int port = 0;
  int holder = localapi::testutil::ListenLoopback(&port);
  ASSERT_GE(holder, 0);
  ::close(holder);  // a free port for the API
  auto cfg = config::LoadConfig(fx.configPath);
  ASSERT_TRUE(cfg);
  cfg->PortLocal = port;
  ASSERT_TRUE(cfg->Save());

  auto printers = std::make_shared<localapi::testutil::FakePrinters>();
  RunOptions opts = defaultRunOptions();
  opts.deps.printers = printers;
  opts.deps.getenv = [](const std::string&) { return std::optional<std::string>(); };
  opts.deps.timing.spool_tick = 50ms;
  Lines log;
  Context ctx = Context::background().with_cancel();
  edge::Status result;
  std::jthread t([&] { result = runAgent(ctx, fx.configPath, log.logger(), true, opts); });
  // A failed assertion must still stop the agent, or the join of `t` never returns.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } stopOnFailure{ctx};
  ASSERT_TRUE(fx.server->WaitConnected(10s));
  ASSERT_TRUE(log.waitFor("local API on http://127.0.0.1:" + std::to_string(port) + "/health"));
  // The server sees the hello before the agent has taken the welcome in.
  ASSERT_TRUE(log.waitFor("connected: device"));

  localapi::testutil::Req health;
  auto h = localapi::testutil::send(port, health);
  ASSERT_EQ(h.status, 200) << h.error << h.body;
  EXPECT_THAT(h.body, HasSubstr(R"("connected":true)"));

  // A full URL as the target is served like its path; two Host headers are refused.
  localapi::testutil::Req absolute;
  absolute.target = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto a = localapi::testutil::send(port, absolute);
  ASSERT_EQ(a.status, 200) << a.error << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"("connected":true)"));
  localapi::testutil::Req twoHosts;
  twoHosts.headers.Add("Host", "127.0.0.1:" + std::to_string(port));
  auto two = localapi::testutil::send(port, twoHosts);
  EXPECT_EQ(two.status, 400) << two.error << two.body;

  localapi::testutil::Req print;
  print.method = "POST";
  print.target = "/print";
  print.headers.Set("X-Tarvo-Edge", "1");
  print.body = R"({"text":"hola\u001bp\u0000\u00192"})";
  auto p = localapi::testutil::send(port, print);
  ASSERT_EQ(p.status, 202) << p.error << p.body;
  EXPECT_THAT(p.body, HasSubstr(R"("degraded":false)"));

  ASSERT_TRUE(printers->waitPrinted(1));
  {
    std::lock_guard lk(printers->mu);
    EXPECT_EQ(printers->printed[0].first, "Caja");
    EXPECT_THAT(printers->printed[0].second, HasSubstr("hola"));
    EXPECT_THAT(printers->printed[0].second, ::testing::Not(HasSubstr("\x1bp")));
  }
  ctx.cancel();
  t.join();
  EXPECT_TRUE(result);
  // Stopped with the run: the port is free again.
  int fd = localapi::testutil::ConnectLoopback(port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(RunAgent, AnInstalledUpdateEndsTheRunWithARestart) {
  Fixture fx;
  Lines log;
  RunOptions o = updateSoon();
  auto st = runAgent(Context::background(), fx.configPath, log.logger(), true, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errRestartAfterUpdate()));
  EXPECT_EQ(st.error().message(), "restart after update");
  EXPECT_EQ(log.matching("tarvo-edge-agent stopped").size(), 1u);
}

// The foreground run after an update: the agent stops first, then the fresh copy is started.
TEST(RunForeground, AnUpdateStopsTheAgentBeforeTheRelaunch) {
  Fixture fx;
  Lines log;
  RunOptions o = updateSoon();
  // The copy started is this test program, asked to run no test at all.
  auto st = runForeground(Context::background(), fx.configPath, log.logger(), o, [&] {
    return relaunchSelf(log.logger(), platform::ExecutablePath(), {"--gtest_filter=NoSuchTest.*"});
  });
  ASSERT_TRUE(st) << st.error().message();
  auto lines = log.all();
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  long stopped = at("tarvo-edge-agent stopped");
  long relaunching = at("relaunching " + fs::read_symlink("/proc/self/exe").string());
  ASSERT_GE(stopped, 0);
  ASSERT_GE(relaunching, 0);
  EXPECT_LT(stopped, relaunching);
}

TEST(RunAgent, KioskIsOpenedOnlyInTheForegroundWithAUrl) {
  struct Case {
    const char* name;
    bool launch;
    std::string url;
    bool interactive;
    bool opened;
  };
  const Case cases[] = {
      {"foreground with url", true, "https://pos.example/caja", true, true},
      {"launch without url", true, "", true, false},
      {"url but launch off", false, "https://pos.example/caja", true, false},
      {"under the service", true, "https://pos.example/caja", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture fx(tc.launch, tc.url);
    Lines log;
    RunOptions o = quiet();
    std::string openedUrl, openedProfile;
    o.open_kiosk = [&](const std::string& url, const std::string& profile) -> Result<std::string> {
      openedUrl = url;
      openedProfile = profile;
      return std::string("/usr/bin/chromium");
    };
    Context ctx = Context::background().with_cancel();
    std::jthread t([&] { (void)runAgent(ctx, fx.configPath, log.logger(), tc.interactive, o); });
    ASSERT_TRUE(fx.server->WaitConnected(10s));
    ctx.cancel();
    t.join();
    EXPECT_EQ(!openedUrl.empty(), tc.opened);
    EXPECT_EQ(log.matching("kiosk").size(), tc.opened ? 1u : 0u);
    if (tc.opened) {
      EXPECT_EQ(openedProfile, (fx.dir / "browser-profile").string());
      EXPECT_EQ(log.matching("kiosk opened in /usr/bin/chromium: https://pos.example/caja").size(), 1u);
    }
  }
}

TEST(RunAgent, KioskFailureIsLoggedAndTheStartGoesOn) {
  Fixture fx(true, "https://pos.example/caja");
  Lines log;
  RunOptions o = quiet();
  o.open_kiosk = [](const std::string&, const std::string&) -> Result<std::string> {
    return fail("no Chrome or Edge found");
  };
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { (void)runAgent(ctx, fx.configPath, log.logger(), true, o); });
  ASSERT_TRUE(fx.server->WaitConnected(10s));
  ctx.cancel();
  t.join();
  EXPECT_EQ(log.matching("kiosk browser: no Chrome or Edge found").size(), 1u);
}

// The tray task: started only in the foreground, under a context of its own that it can end
// (the quit item), and ended with the run however the run stops.
struct TrayProbe {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<bool> quit{false};  // quits from the tray as soon as the agent is connected
  std::atomic<bool> sawAgent{false};

  RunOptions options() {
    RunOptions o = quiet();
    o.tray = [this](const Context& ctx, const std::shared_ptr<link::Agent>& agent, std::function<void()> cancel) {
      started++;
      sawAgent = agent != nullptr;
      while (quit && !agent->connected() && !ctx.done()) ctx.wait_for(5ms);
      if (quit) cancel();
      ctx.wait();
      ended++;
    };
    return o;
  }
};

TEST(RunAgent, TrayRunsOnlyInTheForegroundAndEndsWithTheRun) {
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive ? "foreground" : "under the service");
    Fixture fx;
    Lines log;
    TrayProbe probe;
    Context ctx = Context::background().with_cancel();
    edge::Status result;
    std::jthread t([&] { result = runAgent(ctx, fx.configPath, log.logger(), interactive, probe.options()); });
    ASSERT_TRUE(fx.server->WaitConnected(10s));
    ctx.cancel();
    t.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(probe.started, interactive ? 1 : 0);
    EXPECT_EQ(probe.ended, probe.started.load());
    EXPECT_EQ(probe.sawAgent, interactive);
  }
}

TEST(RunAgent, QuitFromTheTrayStopsTheRunWithoutAnError) {
  Fixture fx;
  Lines log;
  TrayProbe probe;
  probe.quit = true;
  Context ctx = Context::background().with_cancel();  // never cancelled here
  auto st = runAgent(ctx, fx.configPath, log.logger(), true, probe.options());
  EXPECT_TRUE(st);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(probe.ended, 1);
  EXPECT_EQ(log.matching("tarvo-edge-agent stopped").size(), 1u);
}

TEST(RunAgent, ARestartAfterAnUpdateAlsoEndsTheTray) {
  Fixture fx;
  Lines log;
  TrayProbe probe;
  RunOptions o = probe.options();
  o.update_loop = [](const Context& ctx, const std::shared_ptr<link::Agent>&, std::function<void()> onApplied) {
    if (ctx.wait_for(100ms)) onApplied();
  };
  auto st = runAgent(Context::background(), fx.configPath, log.logger(), true, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errRestartAfterUpdate()));
  EXPECT_EQ(probe.started, 1);
  EXPECT_EQ(probe.ended, 1);  // the icon goes before the new copy starts
}

using testkit::runBinary;

TEST(RunCommand, WithoutAConfigurationFailsBeforeStartingAnything) {
  fs::path dir = fs::temp_directory_path() / ("run-nocfg-" + std::to_string(::getpid()));
  auto p = runBinary({"run", "--config", (dir / "config.json").string()});
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_THAT(p.err, HasSubstr("error: server_url is empty — run `tarvo-edge-agent login --server <url> --email <e> --password <p>`\n"));
  EXPECT_FALSE(fs::exists(dir));  // nothing was created
}

TEST(RunCommand, UndefinedFlagIsAnError) {
  auto p = runBinary({"run", "--bogus"});
  EXPECT_EQ(p.code, 1);
  EXPECT_THAT(p.err, HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(p.err, HasSubstr("error: flag provided but not defined: -bogus\n"));
}

TEST(RunCommand, SigintStopsTheAgentInOrder) {
  Fixture fx;
  auto p = runBinary({"run", "--config", fx.configPath}, {}, [&](pid_t pid) {
    ASSERT_TRUE(fx.server->WaitConnected(20s));
    // An answered ping: the agent has read its welcome (a stop before that ends the session at
    // once, before "connected").
    auto pong = fx.server->SendCommand("ping", "{}", 5000, 20s);
    ASSERT_TRUE(pong && pong->Succeeded());
    kill(pid, SIGINT);
    // A second Ctrl+C during the orderly stop is absorbed.
    kill(pid, SIGINT);
  });
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_THAT(p.err, HasSubstr("connected: device"));
  EXPECT_THAT(p.err, HasSubstr("tarvo-edge-agent stopped\n"));
}

// Waits up to `limit` for the child to end; kills it (and its process group when `group`) when
// it does not. Returns the wait status, or -1 when it had to be killed.
int waitOrKill(pid_t pid, std::chrono::seconds limit, bool group = false) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  kill(group ? -pid : pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool waitForFile(const fs::path& p, const std::string& needle, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p) && testkit::readFile(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The development server ends on SIGINT and SIGTERM however it was started; in the background
// of a non-interactive script it inherits SIGINT ignored, and it used to run on for ever.
TEST(DevServerBinary, StopsOnSigintAndSigtermHoweverStarted) {
  struct Case {
    int sig;
    bool inheritedIgnored;
  };
  const Case cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGINT, false}, {SIGTERM, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(strsignal(tc.sig)) + (tc.inheritedIgnored ? ", inherited ignored" : ""));
    testkit::TempDir tmp;
    fs::path portFile = tmp.dir() / "port", errFile = tmp.dir() / "err";
    pid_t pid = fork();
    if (pid == 0) {
      freopen(errFile.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      if (tc.inheritedIgnored) {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
      }
      execl(EDGE_DEVSERVER_BINARY, EDGE_DEVSERVER_BINARY, "-port-file", portFile.c_str(), "-cashdro",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(waitForFile(portFile, "\n", 30s)) << testkit::readFile(errFile);
    kill(pid, tc.sig);
    int status = waitOrKill(pid, 30s);
    ASSERT_NE(status, -1) << "still running after the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(testkit::readFile(errFile), HasSubstr("devserver: stopping"));
  }
}

// `make demo` ends by itself (DEMO_SECONDS) and on Ctrl+C, leaving no process behind. The
// script runs in a session of its own, as in a terminal, so Ctrl+C reaches its whole group.
TEST(Demo, EndsByItselfAndOnCtrlCLeavingNoProcess) {
  const fs::path build = fs::path(EDGE_AGENT_BINARY).parent_path().parent_path().parent_path();
  const std::string script = std::string(EDGE_SOURCE_DIR) + "/scripts/demo.sh";
  for (bool ctrlC : {false, true}) {
    SCOPED_TRACE(ctrlC ? "Ctrl+C" : "DEMO_SECONDS");
    testkit::TempDir tmp;
    fs::path out = tmp.dir() / "out";
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      freopen(out.c_str(), "w", stdout);
      dup2(fileno(stdout), fileno(stderr));
      if (ctrlC) {
        unsetenv("DEMO_SECONDS");
      } else {
        setenv("DEMO_SECONDS", "1", 1);
      }
      unsetenv("TARVO_EDGE_AGENT_CONFIG");
      execl("/bin/bash", "bash", script.c_str(), build.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (ctrlC) {
      ASSERT_TRUE(waitForFile(out, "demo: GET /queue", 120s)) << testkit::readFile(out);
      std::this_thread::sleep_for(200ms);
      kill(-pid, SIGINT);  // what a terminal does on Ctrl+C
    }
    int status = waitOrKill(pid, 120s, true);
    std::string text = testkit::readFile(out);
    ASSERT_NE(status, -1) << "the demo did not end:\n" << text;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), ctrlC ? 130 : 0) << text;
    EXPECT_THAT(text, HasSubstr("Sesión iniciada: "));
    EXPECT_THAT(text, HasSubstr("devserver: stopping"));
    EXPECT_THAT(text, HasSubstr("tarvo-edge-agent stopped"));
    EXPECT_THAT(text, HasSubstr("demo: stopped"));
    // Nothing of the demo's process group is left running.
    EXPECT_EQ(kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace edge::cli
