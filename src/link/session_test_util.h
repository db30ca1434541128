// The session tests' platform server side (included by the link module's *_test.cpp only): a
// real websocket server on 127.0.0.1 with handlers per test, the agent connected to it with
// shrunk periods, a printer list that can be held, and a host that sends commands and collects
// their results.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "link/agent.h"
#include "net/ws_server.h"
#include "printing/printers.h"

namespace edge::link {

using namespace std::chrono_literals;

// Collects log lines for assertions.
using LogSink = testkit::LogLines;

inline Timing fastTiming() {
  Timing t;
  t.initial_backoff = 10ms;
  t.max_backoff = 80ms;
  t.token_backoff = 35ms;
  t.stable_session = 2s;
  t.handshake_timeout = 2s;
  t.welcome_timeout = 300ms;
  t.read_grace = 200ms;
  t.write_timeout = 2s;
  // A server that answers the close does so at once; a generous wait keeps a loaded machine
  // from cutting the handshake short.
  t.close_reply_wait = 5s;
  t.stop_write_grace = 5s;
  t.heartbeat_unit = 20ms;
  return t;
}

// A fake printer list whose calls can be held back and made to throw.
class FakePrinters : public printing::PrintSystem {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> boom{false};
  // When set, listings after the hello's name one printer with a name this long: a result
  // larger than the connection's buffers hold.
  std::atomic<std::size_t> longName{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;

  Result<std::vector<protocol::Printer>> Printers(const Context& ctx) override {
    int n = calls.fetch_add(1);
    if (boom && n > 0) throw std::runtime_error("boom");
    if (hold && n > 0) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released || ctx.done(); });
    }
    if (longName > 0 && n > 0) return std::vector<protocol::Printer>{{std::string(longName, 'p'), true}};
    return std::vector<protocol::Printer>{{"Caja", true}, {"Cocina", false}};
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  edge::Status RawPrint(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<printing::PrintResult> PrintText(const Context&, const std::string&, std::string_view) override {
    return fail("not used");
  }
  Result<printing::PrintResult> PrintPDF(const Context&, const std::string&, std::string_view, int) override {
    return fail("not used");
  }
};

// Frame helpers on the server side.
inline void sendText(net::WsConn& c, const std::string& text) {
  ASSERT_TRUE(c.Write(text, net::WsClock::now() + 5s));
}
inline void sendFrame(net::WsConn& c, const protocol::Frame& f) { sendText(c, *protocol::Encode(f)); }

inline protocol::Frame welcomeFrame(std::optional<int64_t> heartbeat, const std::string& name = "Caja 1") {
  protocol::Frame w;
  w.Type = "welcome";
  if (heartbeat) {
    protocol::DeviceInfo d{"dev-1", name, "workstation", "pos", "caja-1", "b-9",
                           json::Json{{"printer", "Caja"}}, *heartbeat};
    w.Device = d;
  }
  return w;
}

inline protocol::Frame command(const std::string& id, const std::string& kind, const std::string& payload = "") {
  protocol::Frame f;
  f.Type = "command";
  f.ID = id;
  f.Kind = kind;
  f.Payload.text = payload;
  return f;
}

// One test's platform server and agent.
struct Rig {
  LogSink log;
  std::unique_ptr<net::WsServer> server;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<FakePrinters> printers = std::make_shared<FakePrinters>();
  Context ctx = Context::background().with_cancel();
  std::jthread runner;
  std::atomic<int> connections{0};
  edge::Status runResult;
  std::function<Result<std::string>()> hostname = [] { return Result<std::string>("caja-test"); };
  // Local settings beyond the server and the token (the CashDro's, say).
  std::function<void(config::Config&)> configure;

  void start(net::WsHandlers handlers, net::WsServerOptions so = {}, bool insecure = false,
             Timing timing = fastTiming(), std::vector<std::string> caps = {}) {
    auto s = net::WsServer::Start(so, std::move(handlers));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    config::Config cfg;
    cfg.ServerURL = server->HttpBase();
    if (so.cert_pem.empty() == false) cfg.ServerURL = "https://" + server->address();
    cfg.Token = std::string(40, 't');
    cfg.InsecureServerTLS = insecure;
    cfg.Capabilities = std::move(caps);
    if (configure) configure(cfg);
    AgentDeps deps;
    deps.printers = printers;
    deps.timing = timing;
    deps.no_spool = true;
    deps.hostname = hostname;
    deps.getenv = [](const std::string&) { return std::optional<std::string>(); };
    agent = Agent::NewAgent(cfg, log.logger(), deps);
    runner = std::jthread([this] { runResult = agent->Run(ctx); });
  }
  void stop() {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }
  ~Rig() {
    stop();
    if (server) server->Stop();
  }
};

// A server that keeps the connection and lets the test send commands and collect results.
struct CommandHost {
  std::mutex mu;
  std::condition_variable cv;
  net::WsConn* conn = nullptr;
  std::vector<protocol::Frame> results;
  std::string endError;
  bool ended = false;
  // The device configuration the welcome carries; empty: welcomeFrame's.
  std::optional<json::Json> device_config;

  net::WsHandlers handlers(int64_t heartbeat = 50) {
    net::WsHandlers h;
    h.serve = [this, heartbeat](net::WsConn& c, const net::Request&) {
      (void)c.Read();
      auto welcome = welcomeFrame(heartbeat);
      if (device_config) welcome.Device->Config = *device_config;
      sendFrame(c, welcome);
      {
        std::lock_guard lk(mu);
        conn = &c;
      }
      cv.notify_all();
      while (true) {
        auto m = c.Read();
        if (!m) {
          std::lock_guard lk(mu);
          endError = m.error().message();
          ended = true;
          conn = nullptr;
          cv.notify_all();
          return;
        }
        auto f = protocol::Decode(*m);
        if (f && f->Type == "result") {
          std::lock_guard lk(mu);
          results.push_back(*f);
          cv.notify_all();
        }
      }
    };
    return h;
  }
  net::WsConn& waitConn() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return conn != nullptr; });
    return *conn;
  }
  void send(const std::string& text) {
    std::lock_guard lk(mu);
    EXPECT_TRUE(conn->Write(text, net::WsClock::now() + 5s));
  }
  std::optional<protocol::Frame> waitResult(const std::string& id) {
    std::unique_lock lk(mu);
    std::optional<protocol::Frame> out;
    cv.wait_for(lk, 10s, [&] {
      for (const auto& r : results) {
        if (r.ID == id) {
          out = r;
          return true;
        }
      }
      return false;
    });
    return out;
  }
};

// Connects the rig's agent to `host` with every printer listing after the hello's held until
// the printers are released: the commands that list printers stay in flight.
inline void startHeld(Rig& rig, CommandHost& host) {
  rig.printers->hold = true;
  rig.start(host.handlers());
  host.waitConn();
}

inline // Runs the rig's stop on a thread of its own and reports whether it finished within `limit`;
// the join afterwards waits for it either way.
bool stopsWithin(Rig& rig, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread stopper([&] {
    rig.stop();
    std::lock_guard lk(mu);
    returned = true;
    cv.notify_all();
  });
  bool prompt;
  {
    std::unique_lock lk(mu);
    prompt = cv.wait_for(lk, limit, [&] { return returned; });
  }
  stopper.join();
  return prompt;
}

}  // namespace edge::link
