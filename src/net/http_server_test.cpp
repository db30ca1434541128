#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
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

// The bytes of an answer: status line (with a reason for unknown codes), the handler's fields
// in order, the length, and the Connection field the request's version and wishes call for.
// Fields the server owns, and fields that would break the head, are left out.
TEST(HttpServerTest, AnswersAreWrittenExactly) {
  auto srv = MustListen({}, [](const Request& r) {
    Response resp;
    resp.headers.Set("X-A", "1");
    resp.body = "hi";
    if (r.Path() == "/nocontent") resp.status = 204;
    if (r.Path() == "/odd") resp.status = 432;
    if (r.Path() == "/broken") resp.status = 1000;
    if (r.Path() == "/fields") {
      resp.headers.Add("Content-Length", "99");
      resp.headers.Add("Connection", "keep-alive");
      resp.headers.Add("Transfer-Encoding", "chunked");
      resp.headers.Add("X-Bad", "a\r\nInjected: 1");
      resp.headers.Add("X-B", "2");
    }
    return resp;
  });
  ASSERT_TRUE(srv);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n";
  struct Case {
    std::string request, want;
    bool closes;
  };
  const Case cases[] = {
      {"GET /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", false},
      {"HEAD /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n", false},
      {"GET /nocontent HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", false},
      {"GET /odd HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 432 status code 432\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", false},
      {"GET /broken HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", false},
      {"GET /fields HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 2\r\n\r\nhi", false},
      {"GET /ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", true},
      {"GET /ok HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nhi", false},
      {"GET /ok HTTP/1.0\r\n" + host + "\r\n", "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi", true},
  };
  for (const auto& c : cases) {
    int fd = nettest::ConnectLoopback(srv->port());
    ASSERT_GE(fd, 0);
    nettest::SendAll(fd, c.request);
    bool closed = false;
    auto got = nettest::ReadUntilClosed(fd, c.closes ? 5s : 300ms, &closed);
    nettest::closeSock(fd);
    EXPECT_EQ(got, c.want) << c.request;
    EXPECT_EQ(closed, c.closes) << c.request;
  }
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

// The header deadline counts from the last request on a keep-alive connection: a client that
// keeps asking more often than the limit stays connected far beyond it, and is cut off about
// one limit after it falls silent. A shorter deadline set later (the linger after a closing
// answer) still comes first.
TEST(HttpServerTest, HeaderDeadlineFollowsTheLastRequest) {
  HttpServerOptions o;
  o.read_header_timeout = 300ms;
  auto srv = MustListen(o, [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv);
  const std::string host = "127.0.0.1:" + std::to_string(srv->port());
  int fd = nettest::ConnectLoopback(srv->port());
  ASSERT_GE(fd, 0);
  bool closed = false;
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {  // 6 x 150 ms: three times the limit
    nettest::SendAll(fd, "GET /a HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    last = Clock::now();
    auto got = nettest::ReadUntilClosed(fd, 150ms, &closed);
    ASSERT_FALSE(closed) << "request " << i;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
  (void)nettest::ReadUntilClosed(fd, 3s, &closed);
  auto took = Clock::now() - last;
  nettest::closeSock(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);

  o.read_header_timeout = 10s;
  auto slow = MustListen(o, [](const Request&) { return Response{}; });
  ASSERT_TRUE(slow);
  fd = nettest::ConnectLoopback(slow->port());
  ASSERT_GE(fd, 0);
  nettest::SendAll(fd, "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(slow->port()) +
                           "\r\nConnection: close\r\n\r\n");
  auto got = nettest::ReadUntilClosed(fd, 5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  ASSERT_TRUE(closed);  // the server has ended its side and lingers, dropping what still comes
  // Once it closes for good, bytes sent are answered with a reset. That happens after the
  // linger, long before the header deadline armed when the connection came in.
  auto start = Clock::now();
  bool reset = false;
  while (!reset && Clock::now() - start < 5s) {
    // The reset shows on whichever call comes next: the send or the read.
    reset = ::send(fd, "x", 1, nettest::kNoSigPipe) < 0;
    std::this_thread::sleep_for(50ms);
    char b;
    reset = reset || ::recv(fd, &b, 1, 0) < 0;
  }
  took = Clock::now() - start;
  nettest::closeSock(fd);
  EXPECT_TRUE(reset);
  EXPECT_LT(took, 3s);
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
  bool WaitArrived(std::chrono::milliseconds d, int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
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


// The bodies of the HTTP/1.1 responses in `wire`, in order, framed by their Content-Length;
// "1xx" interim answers have none and are skipped.
std::vector<std::string> ResponseBodies(std::string_view wire) {
  std::vector<std::string> out;
  while (!wire.empty()) {
    auto end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string head(wire.substr(0, end));
    wire.remove_prefix(end + 4);
    if (head.starts_with("HTTP/1.1 1")) continue;
    std::size_t len = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) len = std::stoul(head.substr(at + 16));
    out.emplace_back(wire.substr(0, std::min(len, wire.size())));
    wire.remove_prefix(std::min(len, wire.size()));
  }
  return out;
}

// Reads until `needle` has arrived (true) or `limit` passes (false).
bool ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string got;
  auto end = Clock::now() + limit;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p = nettest::pollIn(fd);
    if (nettest::pollSocks(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// However the body is framed and however it is cut into packets, the handler gets exactly its
// bytes, and bytes after it are the next request's.
TEST(HttpServerTest, BodiesArriveWholeHoweverTheyAreSent) {
  HttpServerOptions o;
  o.max_body_bytes = 64;
  auto srv = MustListen(o, [](const Request& r) {
    Response resp;
    resp.body = r.body_too_large ? "too large" : r.method + " [" + r.body + "]";
    return resp;
  });
  ASSERT_TRUE(srv);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n";
  const std::string close = "Connection: close\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, a moment apart
    bool expect_continue = false;     // wait for "100 Continue" after the first piece
    std::vector<std::string> bodies;  // the answers' bodies, in order
  };
  const Case cases[] = {
      {"headers and body in one packet",
       {"POST /a HTTP/1.1\r\n" + host + close + "Content-Length: 5\r\n\r\nhello"}, false, {"POST [hello]"}},
      {"body in pieces",
       {"POST /a HTTP/1.1\r\n" + host + close + "Content-Length: 11\r\n\r\nhe", "llo w", "orld"},
       false,
       {"POST [hello world]"}},
      {"empty body", {"POST /a HTTP/1.1\r\n" + host + close + "Content-Length: 0\r\n\r\n"}, false, {"POST []"}},
      {"a pipelined request right after the body",
       {"POST /a HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n" + host + close + "\r\n"},
       false,
       {"POST [abc]", "GET []"}},
      {"two bodies back to back",
       {"PUT /a HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nxy",
        "POST /a HTTP/1.1\r\n" + host + close + "Content-Length: 2\r\n\r\nzw"},
       false,
       {"PUT [xy]", "POST [zw]"}},
      {"chunked",
       {"POST /a HTTP/1.1\r\n" + host + close + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
        "6\r\n world\r\n0\r\n\r\n"},
       false,
       {"POST [hello world]"}},
      {"chunked beyond the cap",
       {"POST /a HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'c') +
        "\r\n0\r\n\r\n"},
       false,
       {"too large"}},
      {"Content-Length beyond the cap",
       {"POST /a HTTP/1.1\r\n" + host + "Content-Length: 65\r\n\r\n" + std::string(65, 'c')}, false, {"too large"}},
      {"100-continue",
       {"POST /a HTTP/1.1\r\n" + host + close + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n", "body"},
       true,
       {"POST [body]"}},
  };
  for (const auto& tc : cases) {
    int fd = nettest::ConnectLoopback(srv->port());
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);  // separate packets
      nettest::SendAll(fd, tc.pieces[i]);
      if (i == 0 && tc.expect_continue) {
        EXPECT_TRUE(ReadUntil(fd, "HTTP/1.1 100 Continue\r\n\r\n", 3s)) << tc.name;
      }
    }
    bool closed = false;
    auto got = nettest::ReadUntilClosed(fd, 5s, &closed);
    nettest::closeSock(fd);
    EXPECT_TRUE(closed) << tc.name;
    EXPECT_EQ(ResponseBodies(got), tc.bodies) << tc.name << ": " << got;
  }
}

// A client that stops halfway through its body and closes gets no handler run for it.
TEST(HttpServerTest, BodyCutShortReachesNoHandler) {
  std::atomic<int> calls{0};
  auto srv = MustListen({}, [&](const Request&) {
    calls++;
    return Response{};
  });
  ASSERT_TRUE(srv);
  int fd = nettest::ConnectLoopback(srv->port());
  nettest::SendAll(fd, "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nonly this");
  ::shutdown(fd, nettest::kShutBoth);
  bool closed = false;
  auto got = nettest::ReadUntilClosed(fd, 3s, &closed);
  nettest::closeSock(fd);
  EXPECT_EQ(got, "");
  // The server is still fine, and the cut request never reached the handler.
  auto resp = NewHttpClient()->Do(Context::background(), Get(Base(*srv) + "/after"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(calls.load(), 1);
}

// A body of several megabytes (a PDF job) arrives whole, byte for byte, and goes back whole.
TEST(HttpServerTest, LargeBodyArrivesIntact) {
  std::string sent(6 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  std::atomic<std::size_t> seen_size{0};
  auto srv = MustListen({}, [&](const Request& r) {
    seen_size = r.body.size();
    Response resp;
    resp.body = r.body;
    return resp;
  });
  ASSERT_TRUE(srv);
  auto req = Get(Base(*srv) + "/print");
  req.method = "POST";
  req.body = sent;
  auto resp = NewHttpClient()->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen_size.load(), sent.size());
  EXPECT_TRUE(resp->body == sent) << "the body came back changed (" << resp->body.size() << " bytes)";
}

// A quick request is answered on the network thread even while every worker is held by a
// handler that blocks: the server's own answers never wait behind a slow device.
TEST(HttpServerTest, QuickRequestsAnswerWhileEveryWorkerIsBusy) {
  Gate gate;
  std::atomic<int> quick_calls{0};
  HttpServerOptions o;
  o.max_workers = 2;
  o.quick = [](const Request& r) { return r.Path() == "/quick"; };
  auto srv = MustListen(o, [&](const Request& r) {
    Response resp;
    if (r.Path() == "/quick") {
      quick_calls++;
      resp.body = "quick";
      return resp;
    }
    gate.Arrive();
    resp.body = "slow";
    return resp;
  });
  ASSERT_TRUE(srv);
  std::vector<std::future<Result<HttpResponse>>> slow;
  for (int i = 0; i < 3; ++i) {  // two hold the workers, the third waits for one
    slow.push_back(std::async(std::launch::async, [&] {
      return NewHttpClient()->Do(Context::background(), Get(Base(*srv) + "/slow"));
    }));
  }
  ASSERT_TRUE(gate.WaitArrived(5s, 2));
  auto client = NewHttpClient();
  for (int i = 0; i < 3; ++i) {
    auto req = Get(Base(*srv) + "/quick?n=" + std::to_string(i));
    req.timeout = 2s;  // the gate holds the workers for 5 s
    auto resp = client->Do(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "quick");
  }
  EXPECT_EQ(quick_calls.load(), 3);
  EXPECT_EQ(gate.Arrived(), 2);
  EXPECT_EQ(srv->worker_threads(), 2u);
  gate.Open();
  for (auto& f : slow) {
    auto resp = f.get();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "slow");
  }
}

// At most max_workers handlers run at once; requests beyond that wait and are all answered
// once workers come free.
TEST(HttpServerTest, WorkersAreBoundedAndTheRestWait) {
  Gate gate;
  std::mutex mu;
  int running = 0;
  int most = 0;
  HttpServerOptions o;
  o.max_workers = 3;
  auto srv = MustListen(o, [&](const Request& r) {
    {
      std::lock_guard lk(mu);
      most = std::max(most, ++running);
    }
    gate.Arrive();
    {
      std::lock_guard lk(mu);
      --running;
    }
    Response resp;
    resp.body = r.Path();
    return resp;
  });
  ASSERT_TRUE(srv);
  constexpr int kRequests = 8;
  std::vector<std::future<Result<HttpResponse>>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      return NewHttpClient()->Do(Context::background(), Get(Base(*srv) + "/r" + std::to_string(i)));
    }));
  }
  ASSERT_TRUE(gate.WaitArrived(5s, 3));
  // The others are read and waiting: none of them gets a thread of its own.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.Arrived(), 3);
  EXPECT_EQ(srv->worker_threads(), 3u);
  gate.Open();
  for (int i = 0; i < kRequests; ++i) {
    auto resp = replies[i].get();
    ASSERT_TRUE(resp) << i << ": " << resp.error().message();
    EXPECT_EQ(resp->body, "/r" + std::to_string(i));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 3);
}

// Worker threads that have nothing to do end after the idle time; the server then starts new
// ones for the next requests.
TEST(HttpServerTest, IdleWorkersEnd) {
  Gate gate;
  HttpServerOptions o;
  o.max_workers = 4;
  o.worker_idle_timeout = 100ms;
  auto srv = MustListen(o, [&](const Request&) {
    gate.Arrive();
    return Response{};
  });
  ASSERT_TRUE(srv);
  auto burst = [&](int n) {
    std::vector<std::future<Result<HttpResponse>>> replies;
    for (int i = 0; i < n; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        return NewHttpClient()->Do(Context::background(), Get(Base(*srv) + "/x"));
      }));
    }
    return replies;
  };
  auto waitThreads = [&](std::size_t n) {
    auto end = Clock::now() + 5s;
    while (srv->worker_threads() != n && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return srv->worker_threads();
  };
  auto first = burst(3);
  ASSERT_TRUE(gate.WaitArrived(5s, 3));
  EXPECT_EQ(srv->worker_threads(), 3u);
  gate.Open();
  for (auto& f : first) EXPECT_TRUE(f.get());
  EXPECT_EQ(waitThreads(0), 0u);
  // Served again after the threads are gone.
  auto second = burst(2);
  for (auto& f : second) {
    auto resp = f.get();
    EXPECT_TRUE(resp) << resp.error().message();
  }
  EXPECT_EQ(waitThreads(0), 0u);
}

// A request's context ends when its client goes away while the request waits for a worker,
// so the handler that finally gets it does not wait on a device for nobody.
TEST(HttpServerTest, QueuedRequestSeesItsClientGone) {
  Gate gate;
  std::promise<bool> queued_done;
  HttpServerOptions o;
  o.max_workers = 1;
  auto srv = MustListen(o, [&](const Request& r) {
    if (r.Path() == "/hold") {
      gate.Arrive();
    } else {
      queued_done.set_value(!r.ctx.wait_for(5s));  // false: the whole time passed
    }
    return Response{};
  });
  ASSERT_TRUE(srv);
  auto hold = std::async(std::launch::async, [&] {
    return NewHttpClient()->Do(Context::background(), Get(Base(*srv) + "/hold"));
  });
  ASSERT_TRUE(gate.WaitArrived(5s));
  int fd = nettest::ConnectLoopback(srv->port());
  nettest::SendAll(fd, "GET /queued HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // read and queued behind /hold
  nettest::closeSock(fd);
  gate.Open();
  auto seen = queued_done.get_future();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_TRUE(hold.get());
}

}  // namespace
}  // namespace edge::net
