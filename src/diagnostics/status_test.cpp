// The status report line by line, against real HTTP servers on loopback standing in for the
// local agent's /health and for the platform server's status endpoint.
#include "diagnostics/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/test_support.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/test_util.h"
#include "platform/service.h"

namespace edge::diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::lines;

// A loopback HTTP server answering every request with `status` and `body`, keeping the request
// headers it saw.
class Stub {
 public:
  Stub(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    auto s = net::HttpServer::Listen({}, [this, status, body, delay](const net::Request& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
      }
      if (delay > 0ms) r.ctx.wait_for(delay);
      net::Response resp;
      resp.status = status;
      resp.body = body;
      return resp;
    });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
  }
  [[nodiscard]] int port() const { return server_->port(); }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  [[nodiscard]] std::vector<net::Request> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<net::Request> seen_;
  std::unique_ptr<net::HttpServer> server_;
};

struct Fixture {
  testkit::TempDir dir;
  config::Config cfg = config::Config::Default(dir.sub("config.json"));
  Result<std::string> service = std::string("running");
  StatusDeps deps;

  Fixture() {
    cfg.PortLocal = net::nettest::ClosedPort();
    deps.serviceState = [this] { return service; };
  }
  std::string report() {
    std::ostringstream out;
    writeStatus(out, cfg, deps);
    return out.str();
  }
  void enrol(const std::string& server) {
    cfg.ServerURL = server;
    cfg.Token = "tok-0123456789abcdef0123456789abcdef";
    cfg.AuthMode = "user_session";
    cfg.Email = "caja@tarvo.dev";
    cfg.Device = {"dev-1", "Caja 1", "workstation", "", "", ""};
    cfg.Capabilities = {"print", "cashdro"};
  }
};

TEST(StatusReport, WithoutConfigurationOrService) {
  Fixture fx;
  fx.service = fail(platform::errServiceNotInstalled());
  EXPECT_EQ(fx.report(),
            "service:  not installed (the service is not installed)\n"
            "config:   " + fx.cfg.Path() + "\n"
            "server:   \n"
            "device:    () id=\n"
            "logged:   false auth= email=\n"
            "caps:     []\n"
            "agent:    not running (no local API)\n");
}

TEST(StatusReport, EnrolledWorkstationWithAgentAndServer) {
  Fixture fx;
  Stub agent(200, R"({"ok":true,"agent":"tarvo-edge-agent","version":"2026.11.14-9a6b6b18c6","connected":true,)"
                  R"("uptime_s":3725,"commands_served":12,"last_error":"read: connection reset","degraded":false})");
  Stub server(200, R"({"success":true,"message":"ok","data":{"status":"online","online":true,"extra":1}})");
  fx.enrol(server.base());
  fx.cfg.PortLocal = agent.port();
  fx.deps.browsers = [] { return std::string("Chrome, Edge allow https://pos.example.com"); };
  EXPECT_EQ(fx.report(),
            "service:  running\n"
            "config:   " + fx.cfg.Path() + "\n"
            "server:   " + server.base() + "\n"
            "device:   Caja 1 (workstation) id=dev-1\n"
            "logged:   true auth=user_session email=caja@tarvo.dev\n"
            "caps:     [print cashdro]\n"
            "browsers: Chrome, Edge allow https://pos.example.com\n"
            "agent:    running v2026.11.14-9a6b6b18c6, connected=true, uptime=3725s, commands=12\n"
            "last err: read: connection reset\n"
            "server:   HTTP 200, device status=online online=true\n");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/edge/v1/status");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer tok-0123456789abcdef0123456789abcdef");
  // This request carries no User-Agent of the agent's own.
  EXPECT_THAT(seen[0].headers.Get("User-Agent"), Not(HasSubstr("tarvo-edge-agent")));
  ASSERT_EQ(agent.seen().size(), 1u);
  EXPECT_EQ(agent.seen()[0].target, "/health");
}

TEST(StatusReport, AuthenticationWord) {
  struct Case {
    std::string token, authMode, want;
  };
  const Case cases[] = {
      {"tok", "", "logged:   true auth=token email="},
      {"tok", "pairing_code", "logged:   true auth=pairing_code email="},
      {"", "user_session", "logged:   false auth=user_session email="},
      {"", "", "logged:   false auth= email="},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.cfg.PortLocal = 0;
    fx.cfg.Token = c.token;
    fx.cfg.AuthMode = c.authMode;
    EXPECT_EQ(lines(fx.report()).at(4), c.want) << c.token << "/" << c.authMode;
  }
}

TEST(StatusReport, LocalAgentLines) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> want;  // the lines after caps
  };
  const Case cases[] = {
      {"snapshot without error", 200, R"({"version":"v9","connected":false,"uptime_s":0,"commands_served":0})",
       {"agent:    running vv9, connected=false, uptime=0s, commands=0"}},
      {"keys in other letter case", 200, R"({"Version":"1.0","CONNECTED":true,"Uptime_S":5,"commands_served":2})",
       {"agent:    running v1.0, connected=true, uptime=5s, commands=2"}},
      {"status code not looked at", 503, R"({"version":"1.0","connected":true,"uptime_s":1,"commands_served":1})",
       {"agent:    running v1.0, connected=true, uptime=1s, commands=1"}},
      {"printer alerts (an entry that does not read is skipped)", 200,
       R"({"version":"1.0","connected":true,"uptime_s":1,"commands_served":1,"printer_alerts":[)"
       R"({"printer":"Cocina","state":"paper_out"},{"printer":"Caja","state":"dreaming"},{"state":"offline"},)"
       R"({"printer":"Barra","state":"cover_open"}]})",
       {"agent:    running v1.0, connected=true, uptime=1s, commands=1",
        "printer:  \u26A0\uFE0F Cocina: sin papel", "printer:  \u26A0\uFE0F Barra: tapa abierta"}},
      {"body that is not JSON", 200, "<html>busy</html>", {}},
      {"JSON that is not a snapshot", 200, R"({"version":12})", {}},
      {"JSON array", 200, "[1,2]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub agent(c.status, c.body);
    Fixture fx;
    fx.cfg.PortLocal = agent.port();
    auto l = lines(fx.report());
    EXPECT_EQ(std::vector<std::string>(l.begin() + 6, l.end()), c.want);
  }
}

TEST(StatusReport, NoLocalAgentLineWhenTheApiIsOff) {
  Fixture fx;
  fx.cfg.PortLocal = 0;
  EXPECT_EQ(lines(fx.report()).size(), 6u);
  fx.cfg.PortLocal = -1;
  EXPECT_EQ(lines(fx.report()).size(), 6u);
}

// A wedged agent that accepts the request and never answers must not hang the report.
TEST(StatusReport, AWedgedAgentCountsAsNotRunning) {
  Stub agent(200, R"({"version":"1"})", 10s);
  Fixture fx;
  fx.cfg.PortLocal = agent.port();
  fx.deps.healthTimeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto l = lines(fx.report());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(l.back(), "agent:    not running (no local API)");
}

TEST(StatusReport, ServerLines) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"accepted", 200, R"({"data":{"status":"online","online":true}})",
       "server:   HTTP 200, device status=online online=true"},
      {"rejected token", 401, R"({"success":false,"message":"invalid agent token"})",
       "server:   token rejected — vuelve a `login` (o `pair` legacy)"},
      {"500 without data", 500, R"({"success":false,"message":"boom"})",
       "server:   HTTP 500, device status= online=false"},
      {"not JSON", 502, "<html>Bad Gateway</html>", "server:   HTTP 502, device status= online=false"},
      {"data of the wrong shape", 200, R"({"data":{"status":"online","online":"yes"}})",
       "server:   HTTP 200, device status= online=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub server(c.status, c.body);
    Fixture fx;
    fx.enrol(server.base());
    fx.cfg.PortLocal = 0;
    auto l = lines(fx.report());
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[6], c.want);
  }
}

TEST(StatusReport, AnUnreachableServerIsALine) {
  Fixture fx;
  std::string url = "http://127.0.0.1:" + std::to_string(net::nettest::ClosedPort());
  fx.enrol(url);
  fx.cfg.PortLocal = 0;
  auto l = lines(fx.report());
  ASSERT_EQ(l.size(), 7u);
  EXPECT_THAT(l[6], StartsWith("server:   unreachable (GET " + url + "/edge/v1/status: "));
  EXPECT_EQ(l[6].back(), ')');

  // A server URL that cannot form a request is reported the same way.
  fx.cfg.ServerURL = "http://bad host";
  l = lines(fx.report());
  ASSERT_EQ(l.size(), 7u);
  EXPECT_THAT(l[6], StartsWith("server:   unreachable ("));
}

// A server on another machine over plain http would be sent the token in the clear: the status
// request is refused before it leaves, unless the configuration allows insecure http, which the
// report then says on a line of its own. (The proxy stands in for that server.)
TEST(StatusReport, PlainHttpServerElsewhereOnlyWhenAllowed) {
  net::nettest::TinyProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  Fixture fx;
  fx.deps.http = net::NewHttpClient({[&](const std::string& name) { return name == "http_proxy" ? proxy_url : ""; }});
  fx.enrol("http://tarvo.lab:8000");
  fx.cfg.PortLocal = 0;
  auto l = lines(fx.report());
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[6],
            "server:   unreachable (GET http://tarvo.lab:8000/edge/v1/status: plain http to \"tarvo.lab\" is refused: "
            "http:// and ws:// are accepted only for localhost and loopback addresses (allow_insecure_http: true in "
            "config.json for a lab))");
  EXPECT_TRUE(proxy.requests().empty());

  fx.cfg.AllowInsecureHTTP = true;
  l = lines(fx.report());
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[6], "http:     allow_insecure_http activo: http:// y ws:// sin cifrar a cualquier host (solo laboratorio)");
  EXPECT_THAT(l[7], StartsWith("server:   HTTP 200"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0], StartsWith("GET http://tarvo.lab:8000/edge/v1/status HTTP/1.1\r\n"));
}

TEST(StatusReport, NoServerLineWithoutTokenOrServer) {
  Stub server(200, R"({"data":{"status":"online","online":true}})");
  Fixture fx;
  fx.cfg.PortLocal = 0;
  fx.cfg.ServerURL = server.base();
  EXPECT_EQ(lines(fx.report()).size(), 6u);
  fx.cfg.ServerURL = "";
  fx.cfg.Token = "tok";
  EXPECT_EQ(lines(fx.report()).size(), 6u);
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace edge::diagnostics
