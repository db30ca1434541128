// The agent's link to a real websocket server on 127.0.0.1: hello, welcome, heartbeats, the
// reconnect schedule, the read window, the command gate and the close on stop. Periods are
// shrunk through Timing; nothing here waits for real seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <regex>
#include <thread>

#include "base/build_info.h"
#include "base/test_support.h"
#include "link/agent.h"
#include "link/session_test_util.h"
#include "net/self_signed_cert.h"
#include "net/ws_server.h"
#include "peripherals/cashdro_test_util.h"
#include "peripherals/fake_cashdro.h"
#include "printing/print_command.h"
#include "printing/printers.h"

namespace edge::link {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::ElementsAre;

TEST(Session, HelloWelcomeHeartbeatAndOrderlyStop) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<protocol::Frame> hello;
  std::string helloText;
  std::vector<std::string> heartbeats;
  std::string closeError;
  bool done = false;
  net::WsHandlers h;
  h.upgrade = [&](const net::Request& req) -> std::optional<net::Response> {
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer " + std::string(40, 't'));
    EXPECT_EQ(req.headers.Get("User-Agent"), "tarvo-edge-agent/" + std::string(Version()));
    EXPECT_EQ(req.Path(), "/edge/v1/connect");
    return std::nullopt;
  };
  h.serve = [&](net::WsConn& c, const net::Request&) {
    auto first = c.Read();
    ASSERT_TRUE(first);
    {
      std::lock_guard lk(mu);
      helloText = *first;
      hello = *protocol::Decode(*first);
    }
    sendFrame(c, welcomeFrame(5));
    while (true) {
      auto m = c.Read();
      if (!m) {
        std::lock_guard lk(mu);
        closeError = m.error().message();
        break;
      }
      std::lock_guard lk(mu);
      heartbeats.push_back(*m);
      cv.notify_all();
    }
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  };
  rig.start(std::move(h));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return heartbeats.size() >= 2; }));
  }
  EXPECT_EQ(helloText,
            R"({"type":"hello","agent_version":")" + std::string(Version()) +
                R"(","capabilities":["ping","printers","print","cashdro","terminal","open_url"],)"
                R"("printers":[{"name":"Caja","default":true},{"name":"Cocina"}],"hostname":"caja-test",)"
                R"("platform":")" + std::string(Platform()) + R"(","protocol":1})");
  for (const auto& hb : heartbeats) {
    EXPECT_TRUE(std::regex_match(hb, std::regex(R"(\{"type":"heartbeat","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
        << hb;
  }
  EXPECT_TRUE(rig.agent->connected());
  EXPECT_EQ(rig.agent->heartbeat(), 5 * fastTiming().heartbeat_unit);
  EXPECT_EQ(rig.agent->deviceInfo().Name, "Caja 1");
  EXPECT_FALSE(rig.agent->deviceInfo().Config.has_value());
  EXPECT_EQ(rig.agent->effective().Printer, "Caja");  // from the welcome's device config
  EXPECT_EQ(rig.log.matching("connected: device \"Caja 1\" (workstation, pos/caja-1) heartbeat=5s").size(), 1u);

  rig.stop();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return done; }));
    EXPECT_THAT(closeError, HasSubstr("1000"));
    EXPECT_THAT(closeError, HasSubstr("agent stopping"));
  }
  EXPECT_TRUE(rig.runResult);
  EXPECT_FALSE(rig.agent->connected());
  EXPECT_EQ(rig.agent->lastError(), "stopped");
}

TEST(Session, WelcomeVariantsSetTheHeartbeat) {
  struct Case {
    const char* name;
    std::optional<int64_t> heartbeat;  // nullopt: welcome without device
    int64_t want_units;
    bool device_stored;
  };
  const Case cases[] = {
      {"no device", std::nullopt, 15, false},
      {"zero", 0, 15, true},
      {"negative", -4, 15, true},
      {"five", 5, 5, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    std::atomic<bool> welcomed{false};
    net::WsHandlers h;
    h.serve = [&](net::WsConn& c, const net::Request&) {
      (void)c.Read();
      sendFrame(c, welcomeFrame(tc.heartbeat));
      welcomed = true;
      while (c.Read()) {
      }
    };
    rig.start(std::move(h));
    ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
    EXPECT_EQ(rig.agent->heartbeat(), tc.want_units * fastTiming().heartbeat_unit);
    EXPECT_EQ(rig.agent->deviceInfo().ID, tc.device_stored ? "dev-1" : "");
    EXPECT_EQ(rig.agent->status().HeartbeatSec, tc.want_units);
  }
}

TEST(Session, AWelcomesUnusablePrinterSettingIsLoggedAndPassedOver) {
  Rig rig;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    (void)c.Read();
    auto w = welcomeFrame(5);
    w.Device->Config = json::Json{{"printer", "tcp://10.0.0.5/x"}, {"printer_name", "Cocina"}};
    sendFrame(c, w);
    while (c.Read()) {
    }
  };
  rig.start(std::move(h));
  ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
  const auto lines = rig.log.matching("device setting");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"(device setting "printer" ignored: printer "tcp://10.0.0.5/x")"));
  EXPECT_EQ(rig.agent->effective().Printer, "Cocina");  // the next usable key wins
}

// The server's CashDro settings cannot point the relay elsewhere nor turn the certificate check
// off: an address that is more than HOST[:PORT] is passed over for the next key, a device
// setting insecure_tls is ignored (the local false stands), and each is said once. The
// listener the address points at hears nothing, and the machine is refused for its certificate.
TEST(Session, AWelcomesCashdroSettingsCannotMoveTheRelayNorTurnOffItsCheck) {
  auto cashdro = peripherals::FakeCashdro::Start();
  ASSERT_TRUE(cashdro) << cashdro.error().message();
  peripherals::testutil::Elsewhere other;

  CommandHost host;
  host.device_config = json::Json{
      {"ip", other.tlsAddress() + "/r#"}, {"cashdro_ip", (*cashdro)->ip()}, {"insecure_tls", true}};
  Rig rig;
  rig.configure = [](config::Config& c) {
    c.Cashdro.InsecureTLS = false;
    c.Cashdro.User = "caja";
    c.Cashdro.Pass = "s3cret";
  };
  rig.start(host.handlers());
  host.waitConn();
  ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
  EXPECT_EQ(rig.agent->effective().Cashdro.IP, (*cashdro)->ip());
  EXPECT_FALSE(rig.agent->effective().Cashdro.InsecureTLS);
  EXPECT_THAT(rig.log.matching("device setting"),
              ElementsAre(HasSubstr(R"(device setting "ip" ignored: ip must be HOST or HOST:PORT)"),
                          HasSubstr(R"(device setting "insecure_tls" ignored: only the local cashdro.insecure_tls)")));

  host.send(*protocol::Encode(command("c1", "cashdro", R"({"operation":"ping"})")));
  auto r = host.waitResult("c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OK, std::optional<bool>(false));
  EXPECT_TRUE(r->Error.starts_with("cashdro ping: GET https://" + (*cashdro)->ip() + "/Cashdro3WS/index3.php: tls: "))
      << r->Error;
  EXPECT_EQ(r->Error.find("s3cret"), std::string::npos);
  EXPECT_EQ(other.hits(), 0);
  EXPECT_TRUE((*cashdro)->queries().empty());
}

// The wait before each reconnect, read back from the "session ended" lines.
std::vector<std::string> waits(LogSink& log) {
  std::vector<std::string> out;
  std::regex re(R"(reconnecting in (\S+))");
  for (const auto& l : log.matching("session ended:")) {
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(m[1]);
  }
  return out;
}

TEST(Session, BackoffDoublesToTheCapAndTokenRefusalWaitsLonger) {
  Rig rig;
  std::atomic<int> attempt{0};
  net::WsHandlers h;
  h.upgrade = [&](const net::Request&) -> std::optional<net::Response> {
    int n = attempt.fetch_add(1);
    net::Response r;
    r.status = n < 2 ? 401 : 503;
    return r;
  };
  h.serve = [](net::WsConn&, const net::Request&) {};
  rig.start(std::move(h));
  ASSERT_TRUE(rig.log.waitFor("session ended:", 7));
  rig.stop();
  auto w = waits(rig.log);
  ASSERT_GE(w.size(), 7u);
  // Two refused tokens wait 35ms each while the pause doubles underneath (10, 20), then the
  // ordinary schedule resumes at 40ms and stops growing at the 80ms cap.
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 7),
            (std::vector<std::string>{"35ms", "35ms", "40ms", "80ms", "80ms", "80ms", "80ms"}));
  auto lines = rig.log.matching("session ended:");
  EXPECT_THAT(lines[0], HasSubstr("session ended: agent token rejected (401) — pair the device again — reconnecting in 35ms"));
  EXPECT_THAT(lines[2], HasSubstr("session ended: connect " + rig.server->WsBase() + "/edge/v1/connect: "));
  EXPECT_THAT(lines[2], HasSubstr("(HTTP 503) — reconnecting in 40ms"));
}

TEST(Session, NoServerListeningUsesTheOrdinaryScheduleFromOneUnit) {
  Rig rig;
  net::WsHandlers h;
  rig.start(std::move(h));
  int port = rig.server->port();
  rig.stop();
  rig.server->Stop();
  // Point a fresh agent at the now closed port.
  LogSink log;
  config::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:" + std::to_string(port);
  cfg.Token = std::string(40, 't');
  AgentDeps deps;
  deps.timing = fastTiming();
  deps.no_spool = true;
  deps.getenv = [](const std::string&) { return std::optional<std::string>(); };
  auto agent = Agent::NewAgent(cfg, log.logger(), deps);
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { (void)agent->Run(ctx); });
  ASSERT_TRUE(log.waitFor("session ended:", 3));
  ctx.cancel();
  t.join();
  auto w = waits(log);
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 3), (std::vector<std::string>{"10ms", "20ms", "40ms"}));
  EXPECT_THAT(log.matching("session ended:")[0], HasSubstr("session ended: connect ws://127.0.0.1:" + std::to_string(port) + "/edge/v1/connect: "));
  EXPECT_THAT(agent->lastError(), HasSubstr("connect ws://"));  // a stop while waiting keeps it
}

TEST(Session, SilentServerEndsTheSessionAfterTheReadWindow) {
  Rig rig;
  std::atomic<int> sessions{0};
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    sessions++;
    (void)c.Read();
    sendFrame(c, welcomeFrame(2));  // window 3*40ms + 200ms
    while (c.Read()) {
    }
  };
  rig.start(std::move(h));
  ASSERT_TRUE(rig.log.waitFor("session ended:", 1));
  EXPECT_THAT(rig.log.matching("session ended:")[0], HasSubstr("session ended: read: i/o timeout — reconnecting in 10ms"));
  EXPECT_FALSE(rig.log.matching("connected: device").empty());
}

TEST(Session, NeverWelcomedEndsAfterTheWelcomeWait) {
  Rig rig;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    while (c.Read()) {
    }
  };
  rig.start(std::move(h));
  ASSERT_TRUE(rig.log.waitFor("session ended:", 2));
  auto lines = rig.log.matching("session ended:");
  EXPECT_THAT(lines[0], HasSubstr("session ended: waiting for welcome: i/o timeout — reconnecting in 10ms"));
  EXPECT_THAT(lines[1], HasSubstr("reconnecting in 20ms"));
  EXPECT_FALSE(rig.agent->connected());
}

TEST(Session, FirstFrameOtherThanWelcome) {
  struct Case {
    std::string first;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"error","message":"device disabled"})", "session ended: host rejected hello: device disabled"},
      {R"({"type":"Welcome"})", "session ended: expected welcome, got \"Welcome\""},
      {"not json", "session ended: welcome: protocol: malformed frame: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first);
    Rig rig;
    net::WsHandlers h;
    h.serve = [&](net::WsConn& c, const net::Request&) {
      (void)c.Read();
      sendText(c, tc.first);
      while (c.Read()) {
      }
    };
    rig.start(std::move(h));
    ASSERT_TRUE(rig.log.waitFor("session ended:", 1));
    EXPECT_THAT(rig.log.matching("session ended:")[0], HasSubstr(tc.want));
  }
}

TEST(Session, NinthCommandInFlightIsRefusedAtOnce) {
  CommandHost host;  // outlives the server, whose handler writes into it
  Rig rig;
  startHeld(rig, host);
  for (int i = 1; i <= 9; ++i) host.send(*protocol::Encode(command("c" + std::to_string(i), "printers")));
  auto busy = host.waitResult("c9");
  ASSERT_TRUE(busy);
  EXPECT_EQ(*protocol::Encode(*busy), R"j({"type":"result","id":"c9","ok":false,"error":"agent busy (8 commands in flight)"})j");
  // Also a ping, which the read loop answers itself when there is room.
  host.send(*protocol::Encode(command("c9-ping", "ping")));
  auto pingBusy = host.waitResult("c9-ping");
  ASSERT_TRUE(pingBusy);
  EXPECT_EQ(pingBusy->Error, "agent busy (8 commands in flight)");
  rig.printers->release();
  for (int i = 1; i <= 8; ++i) {
    auto r = host.waitResult("c" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->Succeeded());
    EXPECT_EQ(r->Data.text, R"({"configured":"Caja","printers":[{"name":"Caja","default":true},{"name":"Cocina"}]})");
  }
  // The refused command was not counted; the eight that ran were.
  EXPECT_EQ(rig.agent->commandsServed(), 8);

  // The finished commands gave their places back: eight more run at once.
  for (int i = 10; i <= 17; ++i) host.send(*protocol::Encode(command("c" + std::to_string(i), "printers")));
  for (int i = 10; i <= 17; ++i) {
    auto r = host.waitResult("c" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->Succeeded()) << r->Error;
  }
  EXPECT_EQ(rig.agent->commandsServed(), 16);
}

// Run returns only once every command runner has finished: what a runner uses (the agent, the
// connection, the logger) may go right after.
// The machine's name is read when a session starts, not for every command: a renamed machine
// shows its new name from the next session on.
TEST(Session, PingAnswersWithTheNameReadAtTheSessionStart) {
  std::mutex mu;
  std::string name = "caja-a";
  int reads = 0;
  std::vector<std::string> hellos, pings;
  std::atomic<int> sessions{0};
  auto pingName = [&](net::WsConn& c, const std::string& id) {
    sendFrame(c, command(id, "ping"));
    while (auto m = c.Read()) {
      auto f = protocol::Decode(*m);
      if (!f || f->Type != "result" || f->ID != id) continue;
      auto data = json::parse(f->Data.text);
      std::lock_guard lk(mu);
      pings.push_back(data ? data->value("hostname", "") : "?");
      return;
    }
  };
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    int n = ++sessions;
    if (n > 2) return;
    auto hello = c.Read();
    if (!hello) return;
    {
      std::lock_guard lk(mu);
      hellos.push_back(protocol::Decode(*hello)->Hostname);
    }
    sendFrame(c, welcomeFrame(1000));
    pingName(c, "p" + std::to_string(n));
    if (n == 1) {
      {
        std::lock_guard lk(mu);
        name = "caja-b";
      }
      pingName(c, "again");
      c.Shutdown();  // the next session reads the name again
      return;
    }
    while (c.Read()) {
    }
  };
  Rig rig;  // after everything its server's handler uses
  rig.hostname = [&]() -> Result<std::string> {
    std::lock_guard lk(mu);
    ++reads;
    return name;
  };
  rig.start(std::move(h));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (pings.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  rig.stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(hellos, (std::vector<std::string>{"caja-a", "caja-b"}));
  EXPECT_EQ(pings, (std::vector<std::string>{"caja-a", "caja-a", "caja-b"}));
  EXPECT_EQ(reads, 2);
}

TEST(Session, BadInputNeverEndsAHealthySession) {
  CommandHost host;  // outlives the server, whose handler writes into it
  Rig rig;
  rig.printers->boom = true;
  rig.start(host.handlers());
  host.waitConn();
  host.send("not json at all");
  host.send(R"({"type":"  "})");
  host.send(R"({"type":"mystery","id":"m1"})");
  host.send(R"({"type":"error","message":"slow down"})");
  host.send(R"({"type":"command","id":"p1","kind":"terminal","payload":"a string"})");
  host.send(R"({"type":"command","id":"p2","kind":"printers"})");  // the handler throws
  host.send(R"({"type":"command","id":"p3","kind":" ping ","payload":{"x":1}})");
  host.send(R"({"type":"command","id":"p4","kind":"Ping"})");

  auto p1 = host.waitResult("p1");
  ASSERT_TRUE(p1);
  EXPECT_THAT(p1->Error, HasSubstr("invalid payload: "));
  auto p2 = host.waitResult("p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Error, "agent panic: boom");
  EXPECT_FALSE(p2->OK.value_or(true));
  auto p3 = host.waitResult("p3");
  ASSERT_TRUE(p3);
  ASSERT_TRUE(p3->Succeeded());
  auto data = *json::parse(p3->Data.text);
  EXPECT_EQ(data["pong"], true);
  EXPECT_EQ(data["hostname"], "caja-test");
  EXPECT_EQ(data["platform"], std::string(Platform()));
  EXPECT_EQ(data["device"]["name"], "Caja 1");
  EXPECT_FALSE(data["device"].contains("config"));
  EXPECT_EQ(p3->Data.text.rfind(R"({"agent_version":)", 0), 0u) << p3->Data.text;
  auto p4 = host.waitResult("p4");
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->Error,
            "unsupported command \"Ping\" (this agent serves: ping, printers, print, cashdro, terminal, open_url)");

  EXPECT_EQ(rig.log.matching("malformed frame from host:").size(), 2u);
  EXPECT_EQ(rig.log.matching("host error: slow down").size(), 1u);
  EXPECT_EQ(rig.log.matching("command p2 (printers) panicked: boom").size(), 1u);
  EXPECT_TRUE(rig.log.matching("session ended:").empty());
  EXPECT_TRUE(rig.agent->connected());
}

TEST(Session, OversizeMessageEndsTheSessionWithAReadError) {
  CommandHost host;  // outlives the server, whose handler writes into it
  Rig rig;
  // No reconnect before the test ends: a second session's welcome would race the server's stop.
  Timing t = fastTiming();
  t.initial_backoff = 60s;
  rig.start(host.handlers(1000), {}, false, t);  // a wide read window: 32 MiB take a while in a debug build
  net::WsConn& c = host.waitConn();
  std::string big(kMaxMessageBytes + 1, 'x');
  // The message goes out in small frames, so the agent reads all 32 MiB before the limit trips:
  // under Wine on a busy machine that took over 10 s, and a write that gives up first ends the
  // session with an EOF instead.
  (void)c.Write(big, net::WsClock::now() + 60s);
  ASSERT_TRUE(rig.log.waitFor("session ended:", 1, 60s));
  EXPECT_THAT(rig.log.matching("session ended:")[0], HasSubstr("session ended: read: websocket: read limit exceeded"));
}

TEST(Session, ServerPingsKeepTheLinkAliveAndArePonged) {
  Rig rig;
  std::atomic<int> pongs{0};
  std::atomic<bool> stop{false};
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    (void)c.Read();
    sendFrame(c, welcomeFrame(2));  // read window 320ms without traffic
    c.OnControl([&](net::WsControl kind, std::string_view payload) {
      if (kind == net::WsControl::kPong && payload == "hi") pongs++;
    });
    std::jthread reader([&c] {
      while (c.Read()) {
      }
    });
    while (!stop) {
      if (!c.Ping("hi", net::WsClock::now() + 2s)) break;
      std::this_thread::sleep_for(60ms);
    }
    c.Shutdown();
  };
  // Heartbeats would also keep it alive: make them rarer than the test.
  Timing t = fastTiming();
  rig.start(std::move(h), {}, false, t);
  ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
  std::this_thread::sleep_for(1s);  // three read windows
  EXPECT_TRUE(rig.log.matching("session ended:").empty());
  EXPECT_GT(pongs.load(), 3);
  stop = true;
}

TEST(Session, TlsServerIsVerifiedUnlessInsecure) {
  auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    CommandHost host;
    Rig rig;
    net::WsServerOptions so;
    so.cert_pem = cert->cert_pem;
    so.key_pem = cert->key_pem;
    rig.start(host.handlers(), so, insecure);
    if (insecure) {
      ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
    } else {
      ASSERT_TRUE(rig.log.waitFor("session ended:", 1));
      auto line = rig.log.matching("session ended:")[0];
      EXPECT_THAT(line, HasSubstr("connect wss://127.0.0.1:"));
      EXPECT_THAT(line, HasSubstr("certificate"));
    }
  }
}

// insecure_server_tls lets the agent reach the platform server behind a self-signed certificate,
// and nothing else: a document to print is fetched with its certificate checked, even from the
// server's own host and port.
TEST(Session, InsecureServerTlsNeverReachesPrintDocuments) {
  auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  std::atomic<int> documents{0};
  CommandHost host;
  net::WsHandlers h = host.handlers();
  h.http = [&documents](const net::Request&) {
    ++documents;
    return net::Response{200, {{"Content-Type", "text/plain"}}, "ticket"};
  };
  Rig rig;
  net::WsServerOptions so;
  so.cert_pem = cert->cert_pem;
  so.key_pem = cert->key_pem;
  rig.start(std::move(h), so, /*insecure=*/true);
  ASSERT_TRUE(rig.log.waitFor("connected: device", 1));

  const std::string url = "https://" + rig.server->address() + "/ticket.txt";
  auto doc = rig.agent->fetch(Context::background(), url);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message().starts_with("print: fetch " + url + ": GET " + url + ": tls: "))
      << doc.error().message();
  EXPECT_EQ(documents.load(), 0);
}

TEST(Session, SessionOverTheStableTimeResetsThePause) {
  Rig rig;
  std::atomic<int> n{0};
  net::WsHandlers h;
  h.upgrade = [&](const net::Request&) -> std::optional<net::Response> {
    int k = n.fetch_add(1);
    if (k < 3) {
      net::Response r;
      r.status = 500;
      return r;
    }
    return std::nullopt;
  };
  h.serve = [&](net::WsConn& c, const net::Request&) {
    (void)c.Read();
    sendFrame(c, welcomeFrame(50));
    // Stay longer than the stable time (300ms here), then drop.
    std::this_thread::sleep_for(450ms);
    c.Shutdown();
  };
  Timing t = fastTiming();
  t.stable_session = 300ms;
  rig.start(std::move(h), {}, false, t);
  ASSERT_TRUE(rig.log.waitFor("session ended:", 4));
  auto w = waits(rig.log);
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 4), (std::vector<std::string>{"10ms", "20ms", "40ms", "10ms"}));
}

TEST(Session, ALaterWelcomeKeepsTheFirstHeartbeatPeriod) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  int heartbeats = 0;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    (void)c.Read();
    sendFrame(c, welcomeFrame(2));  // every 40ms
    sendFrame(c, welcomeFrame(500, "Caja 2"));  // every 10s, had it taken over
    while (auto m = c.Read()) {
      if (m->find("\"heartbeat\"") == std::string::npos) continue;
      std::lock_guard lk(mu);
      ++heartbeats;
      cv.notify_all();
    }
  };
  rig.start(std::move(h));
  ASSERT_TRUE(rig.log.waitFor("connected: device \"Caja 1\"", 1));
  for (int i = 0; i < 100 && rig.agent->deviceInfo().Name != "Caja 2"; ++i) std::this_thread::sleep_for(20ms);
  // The later welcome is applied: its device and period are stored...
  EXPECT_EQ(rig.agent->deviceInfo().Name, "Caja 2");
  EXPECT_EQ(rig.agent->heartbeat(), 500 * fastTiming().heartbeat_unit);
  // ...but the running heartbeat keeps the first period.
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return heartbeats >= 5; })) << heartbeats;
}

TEST(Session, ARefusedTokenIsTheLastError) {
  Rig rig;
  net::WsHandlers h;
  h.upgrade = [](const net::Request&) -> std::optional<net::Response> {
    net::Response r;
    r.status = 401;
    r.body = R"({"success":false,"message":"invalid agent token"})";
    return r;
  };
  h.serve = [](net::WsConn&, const net::Request&) {};
  rig.start(std::move(h));
  ASSERT_TRUE(rig.log.waitFor("session ended:", 1));
  EXPECT_EQ(rig.agent->lastError(), "agent token rejected (401) — pair the device again");
  EXPECT_FALSE(rig.agent->connected());
  EXPECT_EQ(rig.agent->status().LastError, "agent token rejected (401) — pair the device again");
}

// Periods from the wire are capped at a day before any arithmetic: 3 x a heartbeat of four
// billion seconds overflowed the clock (an abort under the sanitizers).
TEST(Session, HeartbeatFromTheWireIsCappedAtADay) {
  struct Case {
    int64_t seconds;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {86399, 86399s},
      {86400, 86400s},
      {86401, 86400s},
      {4000000000, 86400s},
      {std::numeric_limits<int64_t>::max(), 86400s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.seconds);
    AgentDeps deps;
    deps.no_spool = true;
    auto a = Agent::NewAgent(config::Config{}, std::make_shared<Logger>([](std::string_view) {}), deps);
    EXPECT_EQ(a->applyWelcome(welcomeFrame(tc.seconds)), tc.want);
    EXPECT_EQ(a->heartbeat(), tc.want);
    EXPECT_EQ(a->status().HeartbeatSec, tc.want.count());
  }

  // The same through a live session with the real unit of one second: connected, no overflow.
  Rig rig;
  net::WsHandlers h;
  h.serve = [&](net::WsConn& c, const net::Request&) {
    (void)c.Read();
    sendFrame(c, welcomeFrame(4000000000));
    while (c.Read()) {
    }
  };
  Timing t = fastTiming();
  t.heartbeat_unit = 1s;
  rig.start(std::move(h), {}, false, t);
  ASSERT_TRUE(rig.log.waitFor("connected: device", 1));
  EXPECT_EQ(rig.log.matching("heartbeat=24h0m0s").size(), 1u);
  EXPECT_EQ(rig.agent->heartbeat(), 24h);
}

// What a hostile or buggy server may send: a frame nested thousands of levels deep is logged as
// malformed and reading goes on; a lone surrogate escape is read as U+FFFD and the command is
// answered (it used to be dropped, leaving the server to its own time-out).
TEST(Session, DeepAndOddFramesNeverCostAnAnswer) {
  CommandHost host;  // outlives the server, whose handler writes into it
  Rig rig;
  rig.start(host.handlers());
  host.waitConn();
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  host.send(R"({"type":"welcome","device":{"id":"x","config":{"printer":)" + deep + "}}}");
  host.send(R"({"type":"command","id":"d1","kind":"terminal","payload":{"params":{"p":)" + deep + "}}}");
  host.send(R"({"type":"command","id":"s1","kind":"terminal","payload":{"operation":"\ud800"}})");
  host.send(R"({"type":"command","id":"s2\udc00","kind":"ping"})");
  host.send(R"({"type":"command","id":"after","kind":"ping"})");

  auto s1 = host.waitResult("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Error,
            "terminal operation \"\xEF\xBF\xBD\" not available in this agent build (mp_point / clip local "
            "drivers pending)");
  auto s2 = host.waitResult("s2\xEF\xBF\xBD");
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->Succeeded());
  ASSERT_TRUE(host.waitResult("after"));
  auto malformed = rig.log.matching("malformed frame from host: protocol: malformed frame: nesting deeper than 128 levels");
  EXPECT_EQ(malformed.size(), 2u);
  std::lock_guard lk(host.mu);
  for (const auto& r : host.results) EXPECT_NE(r.ID, "d1");
  EXPECT_EQ(rig.agent->deviceInfo().ID, "dev-1") << "the deep welcome changed nothing";
  EXPECT_TRUE(rig.agent->connected());
}

}  // namespace
}  // namespace edge::link
