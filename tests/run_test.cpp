// The agent's lifetime end to end: runAgent against the development server, the orderly stop,
// the restart after an update, the kiosk launch rules, and the real binary's `run` command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/build_info.h"
#include "base/test_support.h"
#include "cli/run.h"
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
  RunOptions o = quiet();
  o.update_loop = [](const Context& ctx, const std::shared_ptr<link::Agent>&, std::function<void()> onApplied) {
    if (ctx.wait_for(100ms)) onApplied();
  };
  auto st = runAgent(Context::background(), fx.configPath, log.logger(), true, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errRestartAfterUpdate()));
  EXPECT_EQ(st.error().message(), "restart after update");
  EXPECT_EQ(log.matching("tarvo-edge-agent stopped").size(), 1u);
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
    kill(pid, SIGINT);
    // A second Ctrl+C during the orderly stop is absorbed.
    kill(pid, SIGINT);
  });
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_THAT(p.err, HasSubstr("connected: device"));
  EXPECT_THAT(p.err, HasSubstr("tarvo-edge-agent stopped\n"));
}

}  // namespace
}  // namespace edge::cli
