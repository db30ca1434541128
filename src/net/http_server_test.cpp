#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/test_util.h"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<HttpServer> MustListen(HttpServerOptions o, Handler h) {
  auto s = HttpServer::Listen(o, std::move(h));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.use_env_proxy = false;
  r.timeout = 10s;
  return r;
}

std::string Base(const HttpServer& s) { return "http://" + s.address(); }

TEST(HttpServerTest, HandlerSeesTheRequest) {
  std::mutex mu;
  Request seen;
  auto srv = MustListen({}, [&](const Request& r) {
    std::lock_guard lk(mu);
    seen = r;
    Response resp;
    resp.status = 201;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = "{\"ok\":true}\n";
    return resp;
  });
  ASSERT_TRUE(srv);
  auto client = NewHttpClient();
  auto req = Get(Base(*srv) + "/print?probe=1&name=a+b%21&empty=");
  req.method = "POST";
  req.headers = {{"X-Tarvo-Edge", "1"}, {"Content-Type", "application/json"}};
  req.body = "{\"text\":\"hola\"}";
  auto resp = client->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  EXPECT_EQ(resp->headers.Get("Content-Length"), "12");
  EXPECT_EQ(resp->body, "{\"ok\":true}\n");

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Path(), "/print");
  EXPECT_EQ(seen.RawQuery(), "probe=1&name=a+b%21&empty=");
  EXPECT_EQ(seen.QueryValue("probe"), "1");
  EXPECT_EQ(seen.QueryValue("name"), "a b!");
  EXPECT_EQ(seen.QueryValue("empty"), "");
  EXPECT_EQ(seen.QueryValue("absent"), "");
  EXPECT_EQ(seen.headers.Get("x-tarvo-edge"), "1");
  EXPECT_EQ(seen.body, "{\"text\":\"hola\"}");
  EXPECT_FALSE(seen.body_too_large);
  EXPECT_TRUE(seen.remote_address.starts_with("127.0.0.1:"));
}

TEST(HttpServerTest, HeadAnswersWithoutBody) {
  auto srv = MustListen({}, [](const Request&) {
    Response r;
    r.body = "0123456789";
    return r;
  });
  ASSERT_TRUE(srv);
  auto req = Get(Base(*srv) + "/health");
  req.method = "HEAD";
  auto resp = NewHttpClient()->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Length"), "10");
  EXPECT_EQ(resp->body, "");
}

TEST(HttpServerTest, BodyOverTheCapIsFlagged) {
  HttpServerOptions o;
  o.max_body_bytes = 16;
  auto srv = MustListen(o, [](const Request& r) {
    Response resp;
    resp.status = r.body_too_large ? 413 : 200;
    resp.body = r.body;
    return resp;
  });
  ASSERT_TRUE(srv);
  auto client = NewHttpClient();
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{16, 200}, {17, 413}, {100000, 413}};
  for (const auto& c : cases) {
    auto req = Get(Base(*srv) + "/print");
    req.method = "POST";
    req.body = std::string(c.size, 'x');
    auto resp = client->Do(Context::background(), req);
    ASSERT_TRUE(resp) << c.size << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.size;
    EXPECT_EQ(resp->body, c.status == 200 ? req.body : "") << c.size;
  }
}

TEST(HttpServerTest, SlowHeadersAreCutOff) {
  HttpServerOptions o;
  o.read_header_timeout = 200ms;
  auto srv = MustListen(o, [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv);
  int fd = nettest::ConnectLoopback(srv->port());
  ASSERT_GE(fd, 0);
  nettest::SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  auto start = Clock::now();
  bool closed = false;
  auto got = nettest::ReadUntilClosed(fd, 3s, &closed);
  auto took = Clock::now() - start;
  nettest::closeSock(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpServerTest, MalformedRequestGets400) {
  auto srv = MustListen({}, [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv);
  int fd = nettest::ConnectLoopback(srv->port());
  nettest::SendAll(fd, "NOT HTTP AT ALL\r\n\r\n");
  bool closed = false;
  auto got = nettest::ReadUntilClosed(fd, 3s, &closed);
  nettest::closeSock(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_TRUE(closed);
}

// Two Host headers: 400 before any handler runs (the first one used to decide).
TEST(HttpServerTest, TwoHostHeadersAreABadRequest) {
  std::atomic<int> calls{0};
  auto srv = MustListen({}, [&](const Request&) {
    calls++;
    return Response{};
  });
  ASSERT_TRUE(srv);
  const std::string host = "127.0.0.1:" + std::to_string(srv->port());
  const std::string requests[] = {
      "GET /health HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: evil.example\r\nhost: " + host + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    int fd = nettest::ConnectLoopback(srv->port());
    nettest::SendAll(fd, request);
    bool closed = false;
    auto got = nettest::ReadUntilClosed(fd, 3s, &closed);
    nettest::closeSock(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n400 Bad Request: too many Host headers")) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls.load(), 0);
}

// A full URL as the request target, which HTTP/1.1 servers accept: the handler sees the path
// and query as usual, and the URL's authority as the host.
TEST(HttpServerTest, AbsoluteFormTargetIsServedLikeItsPath) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, Host
  auto srv = MustListen({}, [&](const Request& r) {
    std::lock_guard lk(mu);
    seen.emplace_back(r.target, r.headers.Get("Host"));
    return Response{};
  });
  ASSERT_TRUE(srv);
  const std::string host = "127.0.0.1:" + std::to_string(srv->port());
  struct Case {
    std::string target, host_header, want_target, want_host;
  };
  const Case cases[] = {
      {"http://" + host + "/health", host, "/health", host},
      {"HTTP://" + host + "/health?probe=1", host, "/health?probe=1", host},
      {"http://" + host, host, "/", host},
      {"http://" + host + "?probe=1", host, "/?probe=1", host},
      {"http://localhost:1/health", host, "/health", "localhost:1"},  // the URL's host wins
      {"/health", host, "/health", host},
  };
  for (const auto& tc : cases) {
    int fd = nettest::ConnectLoopback(srv->port());
    nettest::SendAll(fd, "GET " + tc.target + " HTTP/1.1\r\nHost: " + tc.host_header +
                             "\r\nConnection: close\r\n\r\n");
    bool closed = false;
    auto got = nettest::ReadUntilClosed(fd, 3s, &closed);
    nettest::closeSock(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << tc.target << ": " << got;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].want_target) << cases[i].target;
    EXPECT_EQ(seen[i].second, cases[i].want_host) << cases[i].target;
  }
}

TEST(HttpServerTest, PortInUseIsAListenError) {
  auto first = MustListen({}, [](const Request&) { return Response{}; });
  ASSERT_TRUE(first);
  HttpServerOptions o;
  o.port = first->port();
  auto second = HttpServer::Listen(o, [](const Request&) { return Response{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: address already in use");
}

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Arrive() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lk, 5s, [&] { return open_; });
  }
  bool WaitArrived(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return arrived_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

TEST(HttpServerTest, ShutdownLetsRequestsInFlightFinish) {
  Gate gate;
  auto srv = MustListen({}, [&](const Request&) {
    gate.Arrive();
    Response r;
    r.body = "done";
    return r;
  });
  ASSERT_TRUE(srv);
  auto client = NewHttpClient();
  Result<HttpResponse> resp = fail("not sent");
  std::thread t([&] { resp = client->Do(Context::background(), Get(Base(*srv) + "/slow")); });
  ASSERT_TRUE(gate.WaitArrived(5s));
  // An idle keep-alive connection does not hold the shutdown up.
  int idle = nettest::ConnectLoopback(srv->port());
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    gate.Open();
  });
  auto start = Clock::now();
  auto st = srv->Shutdown(2s);
  auto took = Clock::now() - start;
  opener.join();
  t.join();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(took, 1500ms);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "done");
  bool closed = false;
  nettest::ReadUntilClosed(idle, 1s, &closed);
  EXPECT_TRUE(closed);
  nettest::closeSock(idle);
  // Nothing listens any more.
  int after = nettest::ConnectLoopback(srv->port());
  EXPECT_LT(after, 0);
  if (after >= 0) nettest::closeSock(after);
}

TEST(HttpServerTest, ShutdownGivesUpAfterTheGrace) {
  Gate gate;
  auto srv = MustListen({}, [&](const Request&) {
    gate.Arrive();
    return Response{};
  });
  ASSERT_TRUE(srv);
  auto client = NewHttpClient();
  Result<HttpResponse> resp = fail("not sent");
  std::thread t([&] { resp = client->Do(Context::background(), Get(Base(*srv) + "/stuck")); });
  ASSERT_TRUE(gate.WaitArrived(5s));
  auto start = Clock::now();
  auto st = srv->Shutdown(100ms);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http: server shutdown: 1 request(s) still in flight after 100ms");
  gate.Open();
  t.join();
  EXPECT_FALSE(resp);  // the connection was closed under the request
}

}  // namespace
}  // namespace edge::net
