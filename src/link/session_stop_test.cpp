// How the agent's link stops: it waits for the commands still running, sends its close message
// without waiting on a server that does not answer or does not read, and ends a session that is
// still waiting for the server's welcome at once. Real websocket server on 127.0.0.1; the limits
// a stop must not wait out are made long, so a stop that waits for them shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "link/agent.h"
#include "link/session_test_util.h"
#include "net/ws_server.h"

namespace edge::link {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Session, StopWaitsForTheCommandsStillRunning) {
  CommandHost host;  // outlives the server, whose handler writes into it
  Rig rig;
  startHeld(rig, host);
  host.send(*protocol::Encode(command("c1", "printers")));
  for (int i = 0; i < 500 && rig.printers->calls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.printers->calls.load(), 2) << "the command is not running";

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    rig.stop();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load()) << "Run returned while a command was still running";
  rig.printers->release();
  stopper.join();
  EXPECT_TRUE(rig.runResult);
  // The runner's last act, its failed write to the closed link, came before Run returned.
  EXPECT_EQ(rig.log.matching("result c1 (printers): write failed:").size(), 1u);
}

// The stop writes the close message and gives the server only a moment to answer: a server
// that never answers (it does not even read) used to hold the stop for the whole write time.
TEST(Session, StopDoesNotWaitForASilentServer) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, served = false;
  std::string closeReason;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    c.OnControl([&](net::WsControl kind, std::string_view payload) {
      std::lock_guard lk(mu);
      if (kind == net::WsControl::kClose) closeReason = std::string(payload);
    });
    (void)c.Read();
    sendFrame(c, welcomeFrame(1000));
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 120s, [&] { return release; });
    }
    while (c.Read()) {
    }
    std::lock_guard lk(mu);
    served = true;
    cv.notify_all();
  };
  Timing t = fastTiming();
  t.write_timeout = 60s;  // the old wait for the close reply
  t.close_reply_wait = 100ms;
  rig.start(std::move(h), {}, false, t);
  ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
  rig.ctx.cancel();
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = rig.agent->lastError() == "stopped";
    if (!stopped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stopped) << "the stop is still waiting for the server";
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  rig.stop();
  EXPECT_TRUE(rig.runResult);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return served; }));
  EXPECT_EQ(closeReason, "agent stopping");
}

// A server that takes the hello and never answers it: a stop in that wait ends the session at
// once instead of at the end of the wait for the welcome.
TEST(SessionStop, DuringTheWaitForTheWelcomeIsPrompt) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  bool helloSeen = false;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    if (c.Read()) {
      std::lock_guard lk(mu);
      helloSeen = true;
      cv.notify_all();
    }
    while (c.Read()) {
    }
  };
  Timing t = fastTiming();
  t.welcome_timeout = 60s;
  rig.start(std::move(h), {}, false, t);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return helloSeen; }));
  }
  EXPECT_TRUE(stopsWithin(rig, 5s)) << "the stop waited for the welcome's time limit";
  EXPECT_TRUE(rig.runResult);
  EXPECT_EQ(rig.agent->lastError(), "stopped");
  EXPECT_TRUE(rig.log.matching("session ended:").empty());
}

}  // namespace
}  // namespace edge::link
