#include "net/http_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "net/http_server.h"
#include "net/self_signed_cert.h"
#include "net/test_util.h"
#include "net/ws_server.h"
#include "base/test_support.h"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixed environment for the proxy variables.
Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

Response Route(const Request& r) {
  Response resp;
  std::string path = r.Path();
  auto redirect = [&](int status, std::string location) {
    resp.status = status;
    resp.headers.Set("Location", std::move(location));
    resp.body = "see elsewhere";
    return resp;
  };
  if (path == "/hundred") {
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.body = std::string(100, 'z');
  } else if (path == "/old") {
    return redirect(302, "/new");
  } else if (path == "/new") {
    resp.body = "moved";
  } else if (path == "/peer") {
    resp.body = r.remote_address;
  } else if (path == "/echo") {
    resp.status = 202;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.headers.Set("X-Seen-Agent", r.headers.Get("User-Agent"));
    resp.headers.Set("X-Seen-Type", r.headers.Get("Content-Type"));
    resp.headers.Set("X-Seen-Authorization", r.headers.Get("Authorization"));
    resp.body = r.method + ":" + r.body;
  } else if (path == "/moved") {
    return redirect(301, "/echo");
  } else if (path == "/found") {
    return redirect(302, "/echo");
  } else if (path == "/see-other") {
    return redirect(303, "/echo");
  } else if (path == "/temporary") {
    return redirect(307, "/echo");
  } else if (path == "/permanent") {
    return redirect(308, "/echo");
  } else if (path == "/to") {
    return redirect(302, r.QueryValue("url"));
  } else if (path.starts_with("/hops/")) {
    // /hops/N redirects N times (relative each time) before it lands.
    int n = std::atoi(path.c_str() + 6);
    if (n > 0) return redirect(302, std::to_string(n - 1));
    resp.body = "landed";
  } else if (path == "/dir/sub/rel") {
    return redirect(302, "../landing?from=rel");
  } else if (path == "/dir/landing") {
    resp.body = "landing " + r.RawQuery();
  } else {
    return NotFound();
  }
  return resp;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::Listen({}, Route);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    base_ = "http://" + server_->address();
  }

  HttpRequest Req(const std::string& path) const {
    HttpRequest r;
    r.url = base_ + path;
    r.use_env_proxy = false;
    r.timeout = 10s;
    return r;
  }

  // A TLS server with the fixture's routes and a self-signed certificate for localhost and
  // 127.0.0.1.
  static std::unique_ptr<WsServer> TlsServer(const CertPem& cert) {
    WsServerOptions o;
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    WsHandlers h;
    h.http = Route;
    auto srv = WsServer::Start(o, std::move(h));
    EXPECT_TRUE(srv) << srv.error().message();
    return srv ? std::move(*srv) : nullptr;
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

  // No Content-Type of the client's own on a bare POST.
  auto bare = Req("/echo");
  bare.method = "post";
  resp = client_->Do(Context::background(), bare);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("x-seen-type"), "");
  EXPECT_EQ(resp->body, "POST:");

  // An HTTP error status is an answer, not an error.
  resp = client_->Do(Context::background(), Req("/missing"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "404 page not found\n");

  // HEAD: the length is announced, no body follows and none is waited for.
  auto head = Req("/hundred");
  head.method = "HEAD";
  resp = client_->Do(Context::background(), head);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->headers.Get("Content-Length"), "100");
  EXPECT_EQ(resp->body, "");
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
  // The connection a cut body was left on is not handed to the next request.
  EXPECT_TRUE(client_->Do(Context::background(), Req("/new")));
}

// Framings a server may choose, each cut by a limit or not. The server announces far more than
// the limit allows and then stalls: a client that waited for the rest would time out.
TEST(HttpClientBody, FramingsAndLimits) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string answer;
    bool close_after = false;  // the body ends with the connection
    std::optional<std::size_t> limit;
    std::string body;
    bool truncated = false;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, {}, "hello world"},
      {"chunked", chunked, false, {}, "hello world"},
      {"chunked at its exact limit", chunked, false, 11, "hello world"},
      {"chunked cut", chunked, false, 7, "hello w", true},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nhello world", true, {}, "hello world"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, {}, "ok"},
      {"announced far beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100, 'a'),
       false, 50, std::string(50, 'a'), true},
      {"chunked beyond the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'b') + "\r\n", false, 60,
       std::string(60, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::ScriptedServer server([&](nettest::RawConn& conn) {
      if (conn.ReadRequest().empty()) return;
      conn.Send(c.answer);
      if (!c.close_after) conn.Pause(10s);  // the rest never comes
    });
    HttpRequest req;
    req.url = server.base() + "/doc";
    req.use_env_proxy = false;
    req.timeout = 3s;
    req.body_limit = c.limit;
    auto resp = NewHttpClient()->Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->truncated, c.truncated);
  }
}

// Headers arrive, then the body breaks off: told apart from failures before the answer.
TEST(HttpClientBody, BrokenBodyIsABodyReadError) {
  struct Case {
    std::string name;
    std::string answer;  // sent, then the connection is closed
    std::string what;
    bool body_read;
  } cases[] = {
      {"content-length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", "unexpected EOF",
       true},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nabc", "unexpected EOF",
       true},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF", false},
      {"no answer at all", "", "EOF", false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response: bad version", false},
  };
  const auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " (tls)" : ""));
      nettest::ScriptedServer server(
          [&](nettest::RawConn& conn) {
            if (!conn.ReadRequest().empty()) conn.Send(c.answer);
          },
          tls ? cert->cert_pem : "", tls ? cert->key_pem : "");
      HttpRequest req;
      req.url = server.base() + "/doc?secret=1";
      req.use_env_proxy = false;
      req.insecure_tls = true;
      req.timeout = 5s;
      auto resp = NewHttpClient()->Do(Context::background(), req);
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "GET " + server.base() + "/doc: " + c.what);
      EXPECT_EQ(resp.error().is(ErrBodyRead()), c.body_read);
      auto read = BodyReadError(resp.error());
      ASSERT_EQ(read.has_value(), c.body_read);
      if (read) {
        EXPECT_EQ(read->message(), c.what);
      }
    }
  }
}

// A body that trickles in is ended by the time limit or the context, as a body-read failure
// that keeps its cause.
TEST(HttpClientBody, TimeLimitAndCancellationDuringASlowBody) {
  nettest::ScriptedServer server([](nettest::RawConn& conn) {
    if (conn.ReadRequest().empty()) return;
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (conn.Pause(20ms) && conn.Send("x")) {
    }
  });
  HttpRequest req;
  req.url = server.base() + "/slow";
  req.use_env_proxy = false;
  auto client = NewHttpClient();

  req.timeout = 300ms;
  auto start = Clock::now();
  auto timed = client->Do(Context::background(), req);
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "GET " + req.url + ": timeout after 300ms");
  EXPECT_TRUE(timed.error().is(ErrTimeout()));
  auto read = BodyReadError(timed.error());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->message(), "timeout after 300ms");
  EXPECT_TRUE(read->is(ErrTimeout()));

  req.timeout = 30s;
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  start = Clock::now();
  auto cancelled = client->Do(ctx, req);
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 3s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "GET " + req.url + ": context canceled");
  EXPECT_TRUE(cancelled.error().is(Context::canceled_error()));
  EXPECT_TRUE(cancelled.error().is(ErrBodyRead()));
}

TEST_F(HttpClientTest, RedirectsRewriteTheMethodAsBrowsersDo) {
  struct Case {
    std::string method, path;
    std::string want_body, want_type;
  } cases[] = {
      {"POST", "/moved", "GET:", ""},
      {"POST", "/found", "GET:", ""},
      {"POST", "/see-other", "GET:", ""},
      {"PUT", "/see-other", "GET:", ""},
      {"PUT", "/found", "PUT:{\"a\":1}", "application/json"},
      {"POST", "/temporary", "POST:{\"a\":1}", "application/json"},
      {"POST", "/permanent", "POST:{\"a\":1}", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = Req(c.path);
    req.method = c.method;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"}};
    req.body = "{\"a\":1}";
    auto resp = client_->Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 202);
    EXPECT_EQ(resp->body, c.want_body);
    EXPECT_EQ(resp->headers.Get("X-Seen-Type"), c.want_type);
    // Same origin: the credentials go along.
    EXPECT_EQ(resp->headers.Get("X-Seen-Authorization"), "Bearer t0ken");
  }
}

TEST_F(HttpClientTest, RedirectsAreResolvedAndCounted) {
  auto resp = client_->Do(Context::background(), Req("/dir/sub/rel"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "landing from=rel");

  resp = client_->Do(Context::background(), Req("/hops/10"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "landed");

  resp = client_->Do(Context::background(), Req("/hops/11"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + base_ + "/hops/0: stopped after 10 redirects");

  // Not followed when asked not to, nor to a scheme other than http(s).
  auto req = Req("/old");
  req.follow_redirects = false;
  resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/new");
  EXPECT_EQ(resp->body, "see elsewhere");

  resp = client_->Do(Context::background(), Req("/to?url=ftp%3A%2F%2F127.0.0.1%2Ffile"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET ftp://127.0.0.1/file: unsupported protocol scheme \"ftp\"");
}

// https to http is followed as browsers follow it; credentials stay with their origin.
TEST_F(HttpClientTest, RedirectAcrossOriginsDropsAuthorization) {
  auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  auto tls = TlsServer(*cert);
  ASSERT_TRUE(tls);
  auto req = Req("/to");
  req.url = tls->HttpBase() + "/to?url=" + base_ + "/echo";
  req.insecure_tls = true;
  req.headers = {{"Authorization", "Bearer t0ken"}, {"User-Agent", "tarvo-edge-agent/test"}};
  auto resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "GET:");
  EXPECT_EQ(resp->headers.Get("X-Seen-Authorization"), "");
  EXPECT_EQ(resp->headers.Get("X-Seen-Agent"), "tarvo-edge-agent/test");
}

// Plain http to another machine is refused before a byte is sent, as the first URL and as a
// redirect's target; the proxy that would carry it sees nothing unless the request allows it.
TEST_F(HttpClientTest, PlainHttpOffThisMachineIsRefusedUnlessAllowed) {
  nettest::TinyProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto client = NewHttpClient({Env({{"http_proxy", proxy_url}, {"NO_PROXY", "127.0.0.1"}})});
  struct Case {
    std::string name;
    std::string path;  // on the fixture's server; empty: the remote URL itself
  } cases[] = {
      {"first URL", ""},
      {"redirect", "/to?url=http%3A%2F%2Fshop.example%2Fdoc%3Ftoken%3Dx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = proxy.requests().size();
    auto req = Req(c.path);
    if (c.path.empty()) req.url = "http://shop.example/doc?token=x";
    req.use_env_proxy = true;
    auto refused = client->Do(Context::background(), req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "GET http://shop.example/doc: plain http to \"shop.example\" is refused: http:// and ws:// are "
              "accepted only for localhost and loopback addresses (allow_insecure_http: true in config.json for a lab)");
    EXPECT_EQ(proxy.requests().size(), before);

    req.allow_insecure_http = true;
    auto resp = client->Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), before + 1);
    EXPECT_TRUE(proxy.requests().back().starts_with("GET http://shop.example/doc?token=x HTTP/1.1\r\n"))
        << proxy.requests().back();
  }
}

// insecure_tls is for the URL's own origin: a redirect to another server is verified, so that
// server's certificate is refused and it is never sent the request.
TEST_F(HttpClientTest, InsecureTlsStaysWithItsOrigin) {
  auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  auto first = TlsServer(*cert);
  ASSERT_TRUE(first);
  std::atomic<int> seen{0};
  WsServerOptions o;
  o.cert_pem = cert->cert_pem;
  o.key_pem = cert->key_pem;
  WsHandlers h;
  h.http = [&seen](const Request& r) {
    ++seen;
    return Route(r);
  };
  auto other = WsServer::Start(o, std::move(h));
  ASSERT_TRUE(other) << other.error().message();

  auto req = Req("/old");
  req.url = first->HttpBase() + "/old";
  req.insecure_tls = true;
  auto same = client_->Do(Context::background(), req);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->body, "moved");

  const std::string target = (*other)->HttpBase() + "/echo";
  req.url = first->HttpBase() + "/to?url=" + target;
  auto elsewhere = client_->Do(Context::background(), req);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().message().starts_with("GET " + target + ": tls: ")) << elsewhere.error().message();
  EXPECT_EQ(seen.load(), 0);

  // Asked for directly, the other server is the request's own origin again.
  req.url = target;
  auto direct = client_->Do(Context::background(), req);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(seen.load(), 1);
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
  // A redirect's body is drained, so the hop after it runs on the same connection.
  EXPECT_TRUE(client_->Do(Context::background(), Req("/old")));
  EXPECT_EQ(peer(true), a);
}

// A pooled connection the server closes just as the next request arrives: a GET is sent
// again on a fresh connection; a POST, which the server might have acted on, is not.
TEST(HttpClientPool, StaleConnectionIsRetriedOnceForIdempotentRequests) {
  for (std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    nettest::ScriptedServer server([](nettest::RawConn& conn) {
      while (!conn.ReadRequest().empty()) {
        // The first connection answers once, then drops the next request unanswered.
        if (conn.index() == 0 && !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")) return;
        if (conn.index() == 0) {
          conn.ReadRequest();
          return;
        }
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
      }
    });
    auto client = NewHttpClient();
    HttpRequest req;
    req.url = server.base() + "/x";
    req.use_env_proxy = false;
    req.timeout = 5s;
    req.method = method;
    auto first = client->Do(Context::background(), req);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->body, "first");
    auto second = client->Do(Context::background(), req);
    if (method == "GET") {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->body, "fresh");
      EXPECT_EQ(server.connections(), 2);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "POST " + req.url + ": EOF");
      EXPECT_EQ(server.connections(), 1);
    }
  }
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
  EXPECT_FALSE(resp.error().is(ErrBodyRead()));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // The connect limit covers the TLS handshake, which a silent server never finishes.
  req.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  req.timeout = 10s;
  req.connect_timeout = 200ms;
  start = Clock::now();
  resp = client_->Do(Context::background(), req);
  took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + req.url + ": tls: timeout after 200ms");
  EXPECT_TRUE(resp.error().is(ErrTimeout()));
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
  EXPECT_LT(took, 600ms);  // woken at once, not at some later tick

  resp = client_->Do(Context::background().with_timeout(150ms), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), prefix + "context deadline exceeded");
  EXPECT_TRUE(resp.error().is(Context::deadline_error()));

  // Already over: nothing is sent.
  resp = client_->Do(ctx, Req("/new"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + base_ + "/new: context canceled");
}

TEST_F(HttpClientTest, ErrorTextLeavesQueryAndUserOut) {
  int port = nettest::ClosedPort();
  auto req = Req("/");
  req.url = "http://caja:hunter3@127.0.0.1:" + std::to_string(port) +
            "/Cashdro3WS/index3.php?name=u&password=hunter2";
  auto resp = client_->Do(Context::background(), req);
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_EQ(msg, "GET http://127.0.0.1:" + std::to_string(port) + "/Cashdro3WS/index3.php: dial tcp 127.0.0.1:" +
                     std::to_string(port) + ": connect: connection refused");

  // Header values cannot smuggle a line into the request.
  req = Req("/echo?q=1");
  req.headers = {{"X-Note", "a\r\nInjected: 1"}};
  resp = client_->Do(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + base_ + "/echo: invalid header field value for \"X-Note\"");
}

TEST_F(HttpClientTest, UserInformationBecomesBasicAuthorization) {
  auto req = Req("/echo");
  req.url = "http://u:p%40ss@" + server_->address() + "/echo";
  auto resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->headers.Get("X-Seen-Authorization"), "Basic dTpwQHNz");  // u:p@ss
}

TEST_F(HttpClientTest, TlsIsVerifiedUnlessInsecure) {
  auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  auto srv = TlsServer(*cert);
  ASSERT_TRUE(srv);
  auto req = Req("/echo");
  req.url = srv->HttpBase() + "/echo";
  req.method = "POST";
  req.body = "over tls";
  auto refused = client_->Do(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "POST " + req.url + ": tls: failed to verify certificate: self-signed certificate");

  req.insecure_tls = true;
  auto resp = client_->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "POST:over tls");
  // An unverified connection is never handed to a request that wants verification.
  req.insecure_tls = false;
  EXPECT_FALSE(client_->Do(Context::background(), req));
}

// With the certificate in the trust store (OpenSSL's SSL_CERT_FILE), the name in the URL must
// still match the certificate.
TEST_F(HttpClientTest, TlsHostNameIsChecked) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the machine's certificate stores decide, not SSL_CERT_FILE (see WindowsTrust)";
#endif
  struct Case {
    std::vector<std::string> dns, ips;
    std::string host;
    std::string want_error;  // "" = answered
  } cases[] = {
      {{"localhost"}, {"127.0.0.1"}, "127.0.0.1", ""},
      {{"localhost"}, {"127.0.0.1"}, "localhost", ""},
      {{"other.test"}, {}, "127.0.0.1", "tls: failed to verify certificate: IP address mismatch"},
      {{"other.test"}, {}, "localhost", "tls: failed to verify certificate: hostname mismatch"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.dns[0]);
    auto cert = MakeSelfSignedCert(c.dns, c.ips);
    ASSERT_TRUE(cert);
    auto file = dir / "trust.pem";
    std::ofstream(file) << cert->cert_pem;
    ::setenv("SSL_CERT_FILE", file.string().c_str(), 1);
    auto client = NewHttpClient();  // reads the trust store on its first TLS request
    auto srv = TlsServer(*cert);
    ASSERT_TRUE(srv);
    auto req = Req("/new");
    req.url = "https://" + c.host + ":" + std::to_string(srv->port()) + "/new";
    auto resp = client->Do(Context::background(), req);
    ::unsetenv("SSL_CERT_FILE");
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "moved");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "GET " + req.url + ": " + c.want_error);
    }
  }
  std::filesystem::remove_all(dir);
}

// Plain http goes to the proxy in absolute form; NO_PROXY and use_env_proxy=false go direct.
TEST_F(HttpClientTest, PlainHttpThroughTheEnvironmentsProxy) {
  nettest::TinyProxy proxy;
  std::string proxy_url = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool use_env_proxy;
    bool via;
  } cases[] = {
      {"proxied", {{"http_proxy", proxy_url}}, true, true},
      {"upper case wins", {{"HTTP_PROXY", proxy_url}, {"http_proxy", "http://127.0.0.1:1"}}, true, true},
      {"not asked to", {{"http_proxy", proxy_url}}, false, false},
      {"bypassed", {{"http_proxy", proxy_url}, {"NO_PROXY", "example.test, 127.0.0.1"}}, true, false},
      {"https proxy only", {{"https_proxy", proxy_url}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = proxy.requests().size();
    auto client = NewHttpClient({Env(c.env)});
    auto req = Req("/new?x=1");
    req.use_env_proxy = c.use_env_proxy;
    auto resp = client->Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.via ? "via proxy" : "moved");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), before + (c.via ? 1 : 0));
    if (c.via) {
      EXPECT_TRUE(seen.back().starts_with("GET " + base_ + "/new?x=1 HTTP/1.1\r\nHost: " + server_->address() +
                                          "\r\n"))
          << seen.back();
      EXPECT_NE(seen.back().find("\r\nProxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"), std::string::npos)
          << seen.back();
    }
  }
}

// https goes through a CONNECT tunnel, and the certificate is still checked end to end.
TEST_F(HttpClientTest, HttpsThroughAConnectTunnel) {
  auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  auto srv = TlsServer(*cert);
  ASSERT_TRUE(srv);
  nettest::TinyProxy proxy;
  auto client = NewHttpClient({Env({{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}})});
  auto req = Req("/echo");
  req.url = srv->HttpBase() + "/echo";
  req.use_env_proxy = true;

  auto refused = client->Do(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "GET " + req.url + ": tls: failed to verify certificate: self-signed certificate");

  req.insecure_tls = true;
  auto resp = client->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "GET:");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::string target = srv->address();
  EXPECT_EQ(seen[1], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");

  nettest::TinyProxy refusing(407);
  auto refusing_client =
      NewHttpClient({Env({{"https_proxy", "http://127.0.0.1:" + std::to_string(refusing.port())}})});
  resp = refusing_client->Do(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + req.url + ": proxyconnect tcp: 407 Proxy Authentication Required");
}

}  // namespace
}  // namespace edge::net
