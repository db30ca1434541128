// A stop while a command's result is stuck on a server that has stopped reading. Linux only:
// the test sees the result arrive in the server's socket through /proc/net/tcp, the one way to
// know the write is under way without reading it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "link/agent.h"
#include "link/session_test_util.h"
#include "net/ws_server.h"

namespace edge::link {
namespace {

using namespace std::chrono_literals;

// Bytes received and not yet read by the listening side of 127.0.0.1 connections on `port`
// (the rx_queue column of /proc/net/tcp).
long unreadBytes(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  long total = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    row >> slot >> local >> remote >> state >> queues;
    auto colon = local.find(':');
    auto qcolon = queues.find(':');
    if (colon == std::string::npos || qcolon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    total += std::stol(queues.substr(qcolon + 1), nullptr, 16);
  }
  return total;
}

// A command's result of several megabytes to a server that has stopped reading: the write
// holds the writer's lock until its limit. The stop neither waits for that lock nor for the
// write: the connection closes, the write fails and is logged, and Run returns.
TEST(SessionStop, DoesNotWaitForAResultStuckOnAServerThatDoesNotRead) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto releaseServer = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  // Also when an assertion below ends the test early: the server's handler must not hold the
  // rig's end for its two minutes.
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } releaseOnExit{releaseServer};
  Rig rig;
  rig.printers->longName = 8 << 20;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    (void)c.Read();
    sendFrame(c, welcomeFrame(1000));
    sendFrame(c, command("big", "printers"));
    std::unique_lock lk(mu);
    cv.wait_for(lk, 120s, [&] { return release; });
  };
  Timing t = fastTiming();
  t.write_timeout = 60s;
  t.stop_write_grace = 300ms;
  t.close_reply_wait = 100ms;
  rig.start(std::move(h), {}, false, t);
  ASSERT_TRUE(rig.log.waitFor("command big (printers) ok")) << "the command did not run";
  // The hello has been read: the result is on its way once bytes wait in the server's socket.
  bool arriving = false;
  for (int i = 0; i < 3000 && !arriving; ++i) {
    arriving = unreadBytes(rig.server->port()) > 0;
    if (!arriving) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(arriving) << "the result never started";
  EXPECT_TRUE(stopsWithin(rig, 5s)) << "the stop waited for the stuck write";
  releaseServer();
  EXPECT_TRUE(rig.runResult);
  EXPECT_EQ(rig.agent->lastError(), "stopped");
  EXPECT_EQ(rig.log.matching("result big (printers): write failed:").size(), 1u);
}

}  // namespace
}  // namespace edge::link
