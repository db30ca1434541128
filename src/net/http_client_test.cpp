#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "net/http_server.h"
#include "net/self_signed_cert.h"
#include "net/test_util.h"
#include "net/ws_server.h"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::Listen({}, [](const Request& r) { return Route(r); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    base_ = "http://" + server_->address();
  }

  static Response Route(const Request& r) {
    Response resp;
    std::string path = r.Path();
    if (path == "/hundred") {
      resp.headers.Set("Content-Type", "application/octet-stream");
      resp.body = std::string(100, 'z');
    } else if (path == "/old") {
      resp.status = 302;
      resp.headers.Set("Location", "/new");
    } else if (path == "/new") {
      resp.body = "moved";
    } else if (path == "/peer") {
      resp.body = r.remote_address;
    } else if (path == "/echo") {
      resp.status = 202;
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      resp.headers.Set("X-Seen-Agent", r.headers.Get("User-Agent"));
      resp.headers.Set("X-Seen-Type", r.headers.Get("Content-Type"));
      resp.body = r.method + ":" + r.body;
    } else {
      return NotFound();
    }
    return resp;
  }

  HttpRequest Req(const std::string& path) const {
    HttpRequest r;
    r.url = base_ + path;
    r.use_env_proxy = false;
    r.timeout = 10s;
    return r;
  }

  std::shared_ptr<HttpClient> client_ = NewHttpClient();
  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

TEST_F(HttpClientTest, StatusHeadersAndBody) {
  auto req = Req("/echo");
  req.method = "POST";
  req.headers = {{"User-Agent", "tarvo-edge-agent/test"}, {"Content-Type", "application/json"}};
  req.body = "{\"a\":1}";
  auto resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->headers.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp->headers.Get("x-seen-agent"), "tarvo-edge-agent/test");
  EXPECT_EQ(resp->headers.Get("x-seen-type"), "application/json");
  EXPECT_EQ(resp->body, "POST:{\"a\":1}");
  EXPECT_FALSE(resp->truncated);

  // No Content-Type of libcurl's own on a bare POST.
  auto bare = Req("/echo");
  bare.method = "POST";
  resp = client_->Do(Context::background(), bare);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("x-seen-type"), "");
  EXPECT_EQ(resp->body, "POST:");

  // An HTTP error status is an answer, not an error.
  resp = client_->Do(Context::background(), Req("/missing"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "404 page not found\n");
}

TEST_F(HttpClientTest, BodyLimit) {
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t size;
    bool truncated;
  } cases[] = {{std::nullopt, 100, false}, {100, 100, false}, {101, 100, false}, {99, 99, true},
               {0, 0, true}};
  for (const auto& c : cases) {
    auto req = Req("/hundred");
    req.body_limit = c.limit;
    auto resp = client_->Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string(c.size, 'z')) << c.limit.value_or(-1);
    EXPECT_EQ(resp->truncated, c.truncated) << c.limit.value_or(-1);
    EXPECT_EQ(resp->headers.Get("Content-Type"), "application/octet-stream");
  }
}

TEST_F(HttpClientTest, Redirects) {
  auto resp = client_->Do(Context::background(), Req("/old"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "moved");

  auto req = Req("/old");
  req.follow_redirects = false;
  resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/new");
}

TEST_F(HttpClientTest, KeepAliveReusesTheConnection) {
  auto peer = [&](bool keep) {
    auto req = Req("/peer");
    req.keep_alive = keep;
    auto resp = client_->Do(Context::background(), req);
    EXPECT_TRUE(resp);
    return resp ? resp->body : std::string();
  };
  std::string a = peer(true);
  std::string b = peer(true);
  EXPECT_EQ(a, b);
  std::string c = peer(false);
  std::string d = peer(false);
  EXPECT_NE(c, d);
  EXPECT_NE(b, c);
}

TEST_F(HttpClientTest, TimeoutAgainstASilentServer) {
  nettest::SilentListener silent;
  auto req = Req("/slow");
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow?token=abc";
  req.timeout = 200ms;
  auto start = Clock::now();
  auto resp = client_->Do(Context::background(), req);
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "GET http://127.0.0.1:" + std::to_string(silent.port()) + "/slow: timeout after 200ms");
  EXPECT_TRUE(resp.error().is(ErrTimeout()));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, ContextEndsTheTransfer) {
  nettest::SilentListener silent;
  auto req = Req("/slow");
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow";
  req.timeout = 30s;
  std::string prefix = "GET " + req.url + ": ";

  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto resp = client_->Do(ctx, req);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), prefix + "context canceled");
  EXPECT_TRUE(resp.error().is(Context::canceled_error()));
  EXPECT_LT(took, 600ms);  // woken at once, not at the next progress tick

  resp = client_->Do(Context::background().with_timeout(150ms), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), prefix + "context deadline exceeded");
  EXPECT_TRUE(resp.error().is(Context::deadline_error()));
}

TEST_F(HttpClientTest, ErrorTextLeavesTheQueryOut) {
  int port = nettest::ClosedPort();
  auto req = Req("/");
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/Cashdro3WS/index3.php?name=u&password=hunter2";
  auto resp = client_->Do(Context::background(), req);
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_TRUE(msg.starts_with("GET http://127.0.0.1:" + std::to_string(port) + "/Cashdro3WS/index3.php: "))
      << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_NE(msg.find("onnect"), std::string::npos) << msg;
}

TEST_F(HttpClientTest, TlsIsVerifiedUnlessInsecure) {
  auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  WsServerOptions o;
  o.cert_pem = cert->cert_pem;
  o.key_pem = cert->key_pem;
  WsHandlers h;
  h.http = Route;
  auto srv = WsServer::Start(o, std::move(h));
  ASSERT_TRUE(srv);
  auto req = Req("/new");
  req.url = (*srv)->HttpBase() + "/new";
  auto refused = client_->Do(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();

  req.insecure_tls = true;
  auto resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "moved");
}

// The proxy variables are read by libcurl from the real environment; the test sets them
// before the request and removes them after.
TEST_F(HttpClientTest, EnvironmentProxyOnlyWhenAsked) {
  nettest::TinyProxy proxy;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  auto req = Req("/new");
  req.use_env_proxy = true;
  auto via = client_->Do(Context::background(), req);
  req.use_env_proxy = false;
  auto direct = client_->Do(Context::background(), req);
  ::unsetenv("http_proxy");

  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "moved");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("GET " + base_ + "/new HTTP/1.1\r\n")) << seen[0];
}

}  // namespace
}  // namespace edge::net
