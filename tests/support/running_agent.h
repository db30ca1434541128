// The agent executable running as a till runs it (`run`), against a development server of the
// test's own, for the integration tests that talk to its loopback API (POSIX): the server, an
// enrolled configuration with the API on a free port, and a run that hands over once the agent
// is connected and its API answers, and stops the agent however the test's part ends.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "config/config.h"
#include "devserver/devserver.h"
#include "localapi/localapi_test_util.h"
#include "net/test_util.h"
#include "support/agent_binary.h"

namespace edge::testkit {

struct RunningAgent {
  std::unique_ptr<devserver::DevServer> server;
  config::Config cfg;
  int api = 0;  // the loopback API's port

  // A quiet development server and a configuration at `config_path` enrolled with it (no
  // self-update), changed by `adjust` before it is saved. `server` is empty when either failed
  // (the failure is reported).
  static RunningAgent Prepare(const std::string& config_path,
                              const std::function<void(config::Config&)>& adjust = {}) {
    RunningAgent a;
    devserver::Options o;
    o.log = std::make_shared<Logger>([](std::string_view) {});
    auto server = devserver::DevServer::Start(o);
    if (!server) {
      ADD_FAILURE() << "development server: " << server.error().message();
      return a;
    }
    a.api = net::nettest::ClosedPort();
    a.cfg = config::Config::Default(config_path);
    a.cfg.ServerURL = (*server)->HttpBase();
    a.cfg.Token = o.token;
    a.cfg.Device.Name = "Caja 1";
    a.cfg.PortLocal = a.api;
    a.cfg.AutoUpdate = false;
    if (adjust) adjust(a.cfg);
    if (auto st = a.cfg.Save(); !st) {
      ADD_FAILURE() << "save " << config_path << ": " << st.error().message();
      return a;
    }
    a.server = std::move(*server);
    return a;
  }

  // Runs the agent until `body` returns (then it is interrupted, as Ctrl+C would), `body`
  // starting once the agent is connected and /health answers 200; the server stops after. The
  // agent's exit code and output.
  Proc Run(const std::function<void()>& body) {
    auto p = runBinary({"run", "--config", cfg.Path()}, {}, [&](pid_t pid) {
      // However this ends, the agent is asked to stop, or runBinary would wait for it for good.
      struct StopAgent {
        pid_t pid;
        ~StopAgent() { ::kill(pid, SIGINT); }
      } stop{pid};
      ASSERT_TRUE(server->WaitConnected(std::chrono::seconds(20)));
      localapi::testutil::Reply health;
      for (int i = 0; i < 200 && health.status != 200; ++i) {
        health = localapi::testutil::send(api, localapi::testutil::Req{});
        if (health.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(health.status, 200) << health.error;
      body();
    });
    server->Stop();
    return p;
  }
};

}  // namespace edge::testkit
