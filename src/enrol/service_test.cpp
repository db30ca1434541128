// The service host's Start/Stop with agent runs that stop at once, too late, with an error, or
// after an update.
#include "enrol/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/test_support.h"

namespace edge::enrol {
namespace {

using namespace std::chrono_literals;

struct HostFixture {
  testkit::LogLines log;
  std::atomic<int> exitStatus{-1};
  Error restart = Error::sentinel("restart after update");

  ServiceDeps deps(AgentRun run, std::chrono::milliseconds stopLimit = 10s) {
    ServiceDeps d;
    d.executable = []() -> Result<std::string> { return std::string("/opt/tarvo/tarvo-edge-agent"); };
    d.runAgent = std::move(run);
    d.restartAfterUpdate = restart;
    d.exit = [this](int status) { exitStatus = status; };
    d.stopLimit = stopLimit;
    return d;
  }
};

TEST(ServiceHost, StartRunsTheAgentAndStopEndsIt) {
  HostFixture fx;
  std::atomic<bool> running{false};
  std::string seenPath;
  program prg("/srv/config.json", fx.log.logger(),
              fx.deps([&](const Context& ctx, const std::string& path, const LoggerPtr& l) -> Status {
                seenPath = path;
                running = true;
                ctx.wait();
                l->log("agent ended");
                return {};
              }));
  ASSERT_TRUE(prg.Start());
  for (int i = 0; i < 1000 && !running; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(prg.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  prg.endIfAbandoned(0);  // nothing left running: the process goes on
  EXPECT_EQ(seenPath, "/srv/config.json");
  EXPECT_EQ(fx.log.matching("agent ended").size(), 1u);
  EXPECT_TRUE(fx.log.matching("did not exit").empty());
  EXPECT_EQ(fx.exitStatus, -1);
}

TEST(ServiceHost, StopGivesUpOnASlowAgentAfterTheLimit) {
  HostFixture fx;
  std::atomic<bool> release{false};
  program prg("/c.json", fx.log.logger(),
              fx.deps(
                  [&](const Context& ctx, const std::string&, const LoggerPtr& l) -> Status {
                    ctx.wait();
                    while (!release) std::this_thread::sleep_for(5ms);  // busy past the stop limit
                    l->log("agent ended late");
                    return {};
                  },
                  100ms));
  ASSERT_TRUE(prg.Start());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(prg.Stop());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  auto lines = fx.log.matching("stop: agent did not exit within 100ms");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(fx.log.matching("agent ended late").empty());
  // The agent still runs: the process ends without going back through main.
  prg.endIfAbandoned(0);
  EXPECT_EQ(fx.exitStatus, 0);
  release = true;
  EXPECT_TRUE(fx.log.waitFor("agent ended late"));
}

// The same end with the real exit, in a process of its own: it ends with the status given
// while the agent's task still runs, after the "did not exit" line (a return would exit with 0).
TEST(ServiceHost, AnAbandonedAgentEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ServiceDeps d;
        d.executable = []() -> Result<std::string> { return std::string("/opt/tarvo/tarvo-edge-agent"); };
        d.runAgent = [](const Context& ctx, const std::string&, const LoggerPtr&) -> Status {
          ctx.wait();
          while (true) std::this_thread::sleep_for(10ms);  // never ends
        };
        d.stopLimit = 50ms;
        program prg("/c.json", std::make_shared<Logger>(), d);
        (void)prg.Start();
        (void)prg.Stop();
        prg.endIfAbandoned(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "stop: agent did not exit within 50ms");
}

TEST(ServiceHost, AnAgentErrorIsLoggedAndTheServiceIdles) {
  HostFixture fx;
  program prg("/c.json", fx.log.logger(), fx.deps([](const Context&, const std::string&, const LoggerPtr&) -> Status {
    return fail("no agent token — login first");
  }));
  ASSERT_TRUE(prg.Start());
  ASSERT_TRUE(fx.log.waitFor("agent exited: no agent token — login first"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(prg.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(fx.log.matching("did not exit").empty());
  EXPECT_EQ(fx.exitStatus, -1);
}

TEST(ServiceHost, AnInstalledUpdateEndsTheProcessWith75) {
  HostFixture fx;
  program prg("/c.json", fx.log.logger(),
              fx.deps(
                  [&](const Context&, const std::string&, const LoggerPtr&) -> Status {
                    return fail(fx.restart.wrap("agent"));  // recognised also when wrapped
                  },
                  50ms));
  ASSERT_TRUE(prg.Start());
  ASSERT_TRUE(fx.log.waitFor("update installed — exiting so the service manager restarts the agent"));
  for (int i = 0; i < 1000 && fx.exitStatus == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fx.exitStatus, 75);
  EXPECT_TRUE(fx.log.matching("agent exited").empty());
  // The run is not reported finished: a stop would wait out its limit.
  ASSERT_TRUE(prg.Stop());
  EXPECT_EQ(fx.log.matching("stop: agent did not exit within 50ms").size(), 1u);
}

TEST(ServiceHost, StopBeforeStartReturnsAtOnce) {
  HostFixture fx;
  program prg("/c.json", fx.log.logger(), fx.deps({}));
  ASSERT_TRUE(prg.Stop());
  EXPECT_EQ(fx.log.size(), 0u);
}

}  // namespace
}  // namespace edge::enrol
