#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "net/http_client.h"
#include "net/self_signed_cert.h"
#include "net/test_util.h"
#include "net/ws_server.h"
#include "base/test_support.h"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using nettest::SilentListener;
using nettest::TinyProxy;

WsClock::time_point In(std::chrono::milliseconds d) { return WsClock::now() + d; }

Getenv Env(std::map<std::string, std::string> vars = {}) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A one-shot signal between threads.
class Flag {
 public:
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

void Echo(WsConn& c, const Request&) {
  for (;;) {
    auto m = c.ReadMessage();
    if (!m) return;
    auto st = m->binary ? c.WriteBinary(m->data, In(5s)) : c.Write(m->data, In(5s));
    if (!st) return;
  }
}

void Drain(WsConn& c, const Request&) {
  while (c.Read()) {
  }
}

class WsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = new CertPem(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  static std::unique_ptr<WsServer> Serve(WsHandlers h, bool tls = false) {
    WsServerOptions o;
    if (tls) {
      o.cert_pem = cert_->cert_pem;
      o.key_pem = cert_->key_pem;
    }
    auto s = WsServer::Start(o, std::move(h));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  static WsDialOptions Options(const std::string& url) {
    WsDialOptions o;
    o.url = url;
    o.getenv = Env();  // never the machine's own proxy settings
    return o;
  }

  static std::unique_ptr<WsConn> MustDial(const WsDialOptions& o) {
    auto c = Dial(Context::background(), o);
    EXPECT_TRUE(c) << c.error().err.message();
    return c ? std::move(*c) : nullptr;
  }

  static CertPem* cert_;
};

CertPem* WsTest::cert_ = nullptr;

class WsRoundTripTest : public WsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WsRoundTripTest, MessagesHeadersAndOrderlyClose) {
  bool tls = GetParam();
  std::mutex mu;
  Request upgrade;
  std::string server_end;
  Flag served;
  WsHandlers h;
  h.upgrade = [&](const Request& r) -> std::optional<Response> {
    std::lock_guard lk(mu);
    upgrade = r;
    return std::nullopt;
  };
  h.serve = [&](WsConn& c, const Request&) {
    for (;;) {
      auto m = c.ReadMessage();
      if (!m) {
        std::lock_guard lk(mu);
        server_end = m.error().message();
        break;
      }
      auto st = m->binary ? c.WriteBinary(m->data, In(5s)) : c.Write(m->data, In(5s));
      if (!st) break;
    }
    served.Set();
  };
  auto srv = Serve(std::move(h), tls);
  ASSERT_TRUE(srv);

  auto o = Options(srv->WsBase() + "/edge/v1/connect?v=1");
  o.headers = {{"Authorization", "Bearer t0ken"}, {"User-Agent", "tarvo-edge-agent/test"}};
  o.insecure_tls = tls;
  auto c = MustDial(o);
  ASSERT_TRUE(c);

  ASSERT_TRUE(c->Write("{\"type\":\"hello\"}", In(5s)));
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "{\"type\":\"hello\"}");
  EXPECT_FALSE(m->binary);
  // Binary messages are read like text ones.
  ASSERT_TRUE(c->WriteBinary(std::string("\0\x01\xff", 3), In(5s)));
  auto b = c->Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::string("\0\x01\xff", 3));

  {
    std::lock_guard lk(mu);
    EXPECT_EQ(upgrade.target, "/edge/v1/connect?v=1");
    EXPECT_EQ(upgrade.headers.Get("authorization"), "Bearer t0ken");
    EXPECT_EQ(upgrade.headers.Get("user-agent"), "tarvo-edge-agent/test");
    EXPECT_EQ(upgrade.headers.Get("Sec-WebSocket-Extensions"), "");
    EXPECT_EQ(upgrade.headers.Get("Sec-WebSocket-Protocol"), "");
  }

  // The close frame is answered by the peer, whose Read reports our code and reason.
  auto closed = c->Close(kCloseNormal, "agent stopping", In(5s));
  EXPECT_TRUE(closed) << closed.error().message();
  ASSERT_TRUE(served.WaitFor(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(server_end, "websocket: close 1000 (normal): agent stopping");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsRoundTripTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

TEST_F(WsTest, PeerCloseEndsReadWithItsCodeAndReason) {
  WsHandlers h;
  h.serve = [](WsConn& c, const Request&) { (void)c.Close(kCloseNormal, "bye", In(5s)); };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  auto r = c->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: close 1000 (normal): bye");
}

// A side that is going away writes its close frame and waits only briefly for the answer: a
// peer that never answers the close (it does not even read) must not hold the caller until the
// close deadline, while a peer that answers at once still completes the closing handshake.
TEST_F(WsTest, CloseWithAReplyWaitDoesNotWaitForASilentPeer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Flag release, served;
    std::mutex mu;
    std::string close_reason;
    WsHandlers h;
    h.serve = [&](WsConn& c, const Request&) {
      c.OnControl([&](WsControl kind, std::string_view payload) {
        std::lock_guard lk(mu);
        if (kind == WsControl::kClose) close_reason = std::string(payload);
      });
      (void)release.WaitFor(60s);
      (void)c.Read();
      served.Set();
    };
    auto srv = Serve(std::move(h), tls);
    auto o = Options(srv->WsBase() + "/");
    o.insecure_tls = true;
    auto c = MustDial(o);
    ASSERT_TRUE(c);
    std::string read_end;
    std::thread reader([&] {  // a session always has a read going
      auto r = c->Read();
      read_end = r ? *r : r.error().message();
    });
    auto sent = std::async(std::launch::async, [&] {
      return c->Close(kCloseNormal, "agent stopping", In(60s), 100ms);
    });
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "waited for the peer's reply";
    auto st = sent.get();
    EXPECT_TRUE(st) << st.error().message();
    reader.join();
    EXPECT_EQ(read_end, "use of closed network connection");
    release.Set();
    ASSERT_TRUE(served.WaitFor(10s));
    std::lock_guard lk(mu);
    EXPECT_EQ(close_reason, "agent stopping") << "the close frame reached the peer";
  }
}

TEST_F(WsTest, CloseWithAReplyWaitCompletesTheHandshakeWithAnAnsweringPeer) {
  Flag served;
  std::mutex mu;
  std::string server_end;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request&) {
    auto r = c.Read();
    std::lock_guard lk(mu);
    server_end = r ? *r : r.error().message();
    served.Set();
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  std::thread reader([&] { (void)c->Read(); });
  auto st = c->Close(kCloseNormal, "agent stopping", In(30s), 20s);
  EXPECT_TRUE(st) << st.error().message();
  reader.join();
  ASSERT_TRUE(served.WaitFor(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(server_end, "websocket: close 1000 (normal): agent stopping");
}

TEST_F(WsTest, TlsCertificateIsVerifiedUnlessInsecure) {
  WsHandlers h;
  h.serve = Echo;
  auto srv = Serve(std::move(h), true);
  auto o = Options(srv->WsBase() + "/");
  auto refused = Dial(Context::background(), o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().err.message().starts_with("tls: failed to verify certificate: "))
      << refused.error().err.message();
  EXPECT_EQ(refused.error().http_status, 0);

  o.insecure_tls = true;
  auto c = MustDial(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("x", In(5s)));
  EXPECT_EQ(c->Read().value_or(""), "x");
}

// With the certificate in the trust store (OpenSSL's SSL_CERT_FILE), the name in the URL must
// still match the certificate.
TEST_F(WsTest, TlsHostNameIsChecked) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the machine's certificate stores decide, not SSL_CERT_FILE (see WindowsTrust)";
#endif
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string host;
    std::string want_error;  // "" = connects
  } cases[] = {
      {{"localhost"}, {"127.0.0.1"}, "127.0.0.1", ""},
      {{"localhost"}, {"127.0.0.1"}, "localhost", ""},
      {{"other.test"}, {}, "127.0.0.1", "tls: failed to verify certificate: IP address mismatch"},
      {{"other.test"}, {}, "localhost", "tls: failed to verify certificate: hostname mismatch"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("net-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    auto cert = MakeSelfSignedCert(c.dns, c.ips);
    ASSERT_TRUE(cert);
    auto file = dir / "trust.pem";
    std::ofstream(file) << cert->cert_pem;
    ::setenv("SSL_CERT_FILE", file.string().c_str(), 1);
    WsServerOptions so;
    so.cert_pem = cert->cert_pem;
    so.key_pem = cert->key_pem;
    WsHandlers h;
    h.serve = Drain;
    auto srv = WsServer::Start(so, std::move(h));
    ASSERT_TRUE(srv);
    auto r = Dial(Context::background(),
                  Options("wss://" + c.host + ":" + std::to_string((*srv)->port()) + "/"));
    ::unsetenv("SSL_CERT_FILE");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << c.host << ": " << r.error().err.message();
    } else {
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(r.error().err.message(), c.want_error);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WsTest, RefusedUpgradeExposesTheStatus) {
  for (int status : {401, 403, 503}) {
    WsHandlers h;
    h.upgrade = [status](const Request&) -> std::optional<Response> {
      Response r;
      r.status = status;
      r.headers.Set("Content-Type", "application/json");
      r.body = "{\"error\":\"no\"}";
      return r;
    };
    h.serve = Drain;
    auto srv = Serve(std::move(h));
    auto r = Dial(Context::background(), Options(srv->WsBase() + "/edge/v1/connect"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status, status);
    EXPECT_EQ(r.error().err.message(), "websocket: bad handshake");
  }
}

TEST_F(WsTest, HandshakeTimesOutAgainstASilentServer) {
  struct Case {
    std::string scheme;
    std::string want;
  } cases[] = {{"ws", "websocket: handshake: i/o timeout"}, {"wss", "tls: i/o timeout"}};
  SilentListener silent;
  for (const auto& c : cases) {
    auto o = Options(c.scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/x");
    o.handshake_timeout = 300ms;
    auto start = WsClock::now();
    auto r = Dial(Context::background(), o);
    auto took = WsClock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err.message(), c.want);
    EXPECT_TRUE(r.error().err.is(ErrTimeout()));
    EXPECT_EQ(r.error().http_status, 0);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(WsTest, DialEndsWhenTheContextEnds) {
  SilentListener silent;
  auto o = Options("ws://127.0.0.1:" + std::to_string(silent.port()) + "/x");

  auto cancelled = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  auto start = WsClock::now();
  auto r = Dial(cancelled, o);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(WsClock::now() - start, 3s);
  EXPECT_EQ(r.error().err.message(), "websocket: handshake: context canceled");
  EXPECT_TRUE(r.error().err.is(Context::canceled_error()));

  auto r2 = Dial(Context::background().with_timeout(150ms), o);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().err.message(), "websocket: handshake: context deadline exceeded");
  EXPECT_TRUE(r2.error().err.is(Context::deadline_error()));
}

TEST_F(WsTest, DialErrorsWithoutAnHttpAnswer) {
  int port = nettest::ClosedPort();
  auto r = Dial(Context::background(), Options("ws://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(r.error().http_status, 0);

  auto bad = Dial(Context::background(), Options("https://127.0.0.1/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().err.message(), "malformed ws or wss URL");
}

TEST_F(WsTest, MessageOverTheLimitFailsTheRead) {
  WsHandlers h;
  h.serve = [](WsConn& c, const Request& r) {
    if (!c.Write(std::string(1024, 'a'), In(5s))) return;
    if (!c.Write(std::string(1025, 'b'), In(5s))) return;
    Drain(c, r);
  };
  auto srv = Serve(std::move(h));
  auto o = Options(srv->WsBase() + "/");
  o.max_message_bytes = 1024;
  auto c = MustDial(o);
  ASSERT_TRUE(c);
  auto first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1024u);
  auto second = c->Read();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "websocket: read limit exceeded");
}

// A dialled connection reads ahead of its Reads, holding back once a large message waits: every
// message still comes out whole and in order, and the peer's close only after them.
TEST_F(WsTest, MessagesThatWaitAreReadInOrderBeforeThePeersClose) {
  const std::vector<std::string> sent = {std::string(100 * 1024, 'a'), "b", std::string(200 * 1024, 'c'),
                                         "d", std::string(3, 'e')};
  Flag written;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request&) {
    for (const auto& m : sent) {
      if (!c.Write(m, In(5s))) return;
    }
    written.Set();
    (void)c.Close(kCloseNormal, "done", In(5s));
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(written.WaitFor(5s));
  std::this_thread::sleep_for(50ms);  // what will be read ahead is read
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = c->Read();
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    EXPECT_EQ(m->size(), sent[i].size()) << i;
    EXPECT_TRUE(*m == sent[i]) << i;
  }
  auto end = c->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "websocket: close 1000 (normal): done");
}

// A shutdown fails the next Read at once, also when messages have come in that no Read took.
TEST_F(WsTest, ShutdownWinsOverMessagesNotYetRead) {
  Flag written;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request& r) {
    if (c.Write("one", In(5s)) && c.Write("two", In(5s))) written.Set();
    Drain(c, r);
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  auto first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "one");
  ASSERT_TRUE(written.WaitFor(5s));
  std::this_thread::sleep_for(50ms);  // "two" has come in
  c->Shutdown();
  auto r = c->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
}

// The agent's connection answers the server's pings also while no Read is waiting (its session
// is busy with a command between two Reads).
TEST_F(WsTest, ADialledConnectionAnswersPingsBetweenReads) {
  Flag pong_seen, read_once;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request& r) {
    c.OnControl([&](WsControl kind, std::string_view payload) {
      if (kind == WsControl::kPong && payload == "busy?") pong_seen.Set();
    });
    std::thread reader([&] { Drain(c, r); });  // control frames arrive through a read
    if (c.Write("hello", In(5s)) && read_once.WaitFor(5s)) (void)c.Ping("busy?", In(5s));
    reader.join();
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  auto first = c->Read();
  ASSERT_TRUE(first);
  read_once.Set();
  EXPECT_TRUE(pong_seen.WaitFor(5s));
  c->Shutdown();
}

// ReadUntil lets a reader keep time: it returns empty when its point comes or Wake is called
// (also a Wake that came before it), leaving the connection usable.
TEST_F(WsTest, ReadUntilReturnsEmptyAtItsPointOrOnAWake) {
  Flag send;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request& r) {
    if (!send.WaitFor(10s) || !c.Write("late", In(5s))) return;
    Drain(c, r);
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);

  auto start = WsClock::now();
  auto r = c->ReadUntil(In(100ms));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_GE(WsClock::now() - start, 90ms);

  start = WsClock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    c->Wake();
  });
  r = c->ReadUntil(In(30s));
  waker.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_LT(WsClock::now() - start, 10s);

  c->Wake();  // before the call: the next ReadUntil returns at once
  r = c->ReadUntil(In(30s));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  send.Set();
  auto m = c->Read();  // a plain Read ignores wake-ups
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "late");
}

TEST_F(WsTest, PingIsAnsweredWithItsData) {
  Flag pong_seen;
  std::mutex mu;
  std::string pong_data;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request& r) {
    c.OnControl([&](WsControl kind, std::string_view payload) {
      if (kind != WsControl::kPong) return;
      {
        std::lock_guard lk(mu);
        pong_data = payload;
      }
      pong_seen.Set();
    });
    if (!c.Ping("are you there", In(5s))) return;
    Drain(c, r);
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  std::atomic<int> activity{0};
  std::string ping_data;
  c->OnActivity([&] { ++activity; });
  c->OnControl([&](WsControl kind, std::string_view payload) {
    std::lock_guard lk(mu);
    if (kind == WsControl::kPing) ping_data = payload;
  });
  Result<std::string> read = fail("not read");
  std::thread reader([&] { read = c->Read(); });  // pings are handled inside reads

  ASSERT_TRUE(pong_seen.WaitFor(5s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pong_data, "are you there");
    EXPECT_EQ(ping_data, "are you there");
  }
  EXPECT_GE(activity.load(), 1);
  c->Shutdown();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrClosed()));
}

TEST_F(WsTest, ReadDeadlinePasses) {
  WsHandlers h;
  h.serve = Drain;
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  c->SetReadDeadline(In(200ms));
  auto start = WsClock::now();
  auto r = c->Read();
  auto took = WsClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().is(ErrTimeout()));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
  // A read that timed out leaves the connection unusable.
  EXPECT_FALSE(c->Write("late", In(1s)));
}

// A peer that stops reading: a write blocks until its own deadline, also after a run of writes
// with a far one (the timer then waits for that later point and must be moved back).
TEST_F(WsTest, WriteDeadlinePassesWhenThePeerStopsReading) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WsHandlers h;
  h.serve = [released](WsConn&, const Request&) { released.wait(); };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Write("hola", In(10s)));
  const std::string big(1 << 20, 'x');
  Status st;
  auto took = WsClock::duration::zero();
  for (int i = 0; i < 64 && st; ++i) {  // until the socket's buffers are full
    auto start = WsClock::now();
    st = c->Write(big, In(300ms));
    took = WsClock::now() - start;
  }
  release.set_value();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrTimeout())) << st.error().message();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

// The other way round: a write with a near deadline ends in time, and a later one with a far
// deadline that waits on a slow peer is not cut off at the earlier point.
TEST_F(WsTest, AFarWriteDeadlineOutlivesAnEarlierNearOne) {
  WsHandlers h;
  h.serve = [](WsConn& c, const Request& r) {
    std::this_thread::sleep_for(700ms);  // reads nothing for a while, then everything
    Drain(c, r);
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("hola", In(200ms)));
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 24; ++i) {  // more than the socket's buffers hold: a write waits
    auto st = c->Write(big, In(10s));
    ASSERT_TRUE(st) << "write " << i << ": " << st.error().message();
  }
}

// The session's pattern: every ping (or message) pushes the read deadline further out, so a
// quiet but pinging server keeps the connection; once the pings stop, the deadline passes.
TEST_F(WsTest, ActivityCanExtendTheReadDeadline) {
  WsHandlers h;
  h.serve = [](WsConn& c, const Request& r) {
    for (int i = 0; i < 8; ++i) {
      if (!c.Ping("", In(1s))) return;
      std::this_thread::sleep_for(50ms);
    }
    Drain(c, r);
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  WsConn* raw = c.get();
  c->OnActivity([raw] { raw->SetReadDeadline(In(150ms)); });
  c->SetReadDeadline(In(150ms));
  auto start = WsClock::now();
  auto r = c->Read();
  auto took = WsClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout()));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

TEST_F(WsTest, ShutdownUnblocksAPendingRead) {
  WsHandlers h;
  h.serve = Drain;
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  Result<std::string> r = fail("not read");
  std::thread reader([&] { r = c->Read(); });
  std::this_thread::sleep_for(100ms);
  auto start = WsClock::now();
  c->Shutdown();
  reader.join();
  EXPECT_LT(WsClock::now() - start, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_FALSE(c->Write("x", In(1s)));
}

// One thread reads while another writes and the server pings in between: the automatic pongs
// share the connection with the writer.
TEST_F(WsTest, WritesRunWhileAReadWaits) {
  WsHandlers h;
  h.serve = [](WsConn& c, const Request&) {
    for (;;) {
      auto m = c.Read();
      if (!m || !c.Ping("p", In(5s)) || !c.Write(*m, In(5s))) return;
    }
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  constexpr int kCount = 200;
  std::vector<std::string> got;
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto m = c->Read();
      if (!m) return;
      got.push_back(*m);
    }
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(c->Write("m" + std::to_string(i), In(5s)));
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
}

// Messages answered on the network thread as they arrive never reach Read; a message that
// arrives behind one still waiting for a Read is not answered there, so nothing is overtaken;
// an answerer that throws hands its message to Read.
TEST_F(WsTest, AnswersOnArrivalSkipTheReaderButOvertakeNothing) {
  Flag taken, finished;
  std::vector<std::string> server_got;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request&) {
    auto expect = [&]() {
      auto m = c.Read();
      server_got.push_back(m ? *m : "error: " + m.error().message());
    };
    if (!c.Write("q1", In(5s))) return;
    expect();  // its answer, written while the other side's Read waits on
    if (!c.Write("throw", In(5s)) || !c.Write("plain", In(5s))) return;
    if (!taken.WaitFor(5s)) return;
    // Read ahead while nobody reads: the second waits behind the first.
    if (!c.Write("plain2", In(5s)) || !c.Write("q2", In(5s))) return;
    expect();  // "done", not an answer to q2
    finished.Set();
    Drain(c, Request{});
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  std::atomic<int> arrived{0};
  c->OnActivity([&] { ++arrived; });
  c->AnswerOnArrival(
      [](const WsMessage& m) -> std::optional<std::string> {
        if (m.data == "throw") throw std::runtime_error("not this one");
        if (m.data.starts_with("q")) return "a:" + m.data;
        return std::nullopt;
      },
      5s);
  for (std::string want : {"throw", "plain"}) {
    auto m = c->ReadUntil(In(5s));
    ASSERT_TRUE(m && *m) << want << ": " << (m ? "nothing came" : m.error().message());
    EXPECT_EQ(**m, want);
  }
  taken.Set();
  // Both later messages have arrived (and been looked at) before anything reads them.
  for (auto until = WsClock::now() + 5s; arrived.load() < 5 && WsClock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(arrived.load(), 5);
  for (std::string want : {"plain2", "q2"}) {
    auto m = c->ReadUntil(In(3s));
    ASSERT_TRUE(m && *m) << want << ": " << (m ? "nothing came" : m.error().message());
    EXPECT_EQ(**m, want);
  }
  ASSERT_TRUE(c->Write("done", In(5s)));
  ASSERT_TRUE(finished.WaitFor(5s));
  c->Shutdown();
  srv.reset();
  EXPECT_EQ(server_got, (std::vector<std::string>{"a:q1", "done"}));
}

// A connection whose answer is still on the wire (the peer reads slowly, or not at all).
// 24 MB through loopback sockets takes a moment under Wine on a busy machine: the limits here
// only keep a broken build from hanging, they are not what the tests measure.
constexpr auto kStalledLimit = std::chrono::seconds(40);

class WsStalledAnswerTest : public WsTest {
 protected:
  void SetUp() override {
    WsHandlers h;
    h.serve = [this](WsConn& c, const Request&) {
      if (!c.Write("big", In(5s))) return;
      if (!read_.WaitFor(kStalledLimit)) return;  // reads nothing until told
      for (int i = 0; i < 2; ++i) {
        auto m = c.Read();
        server_got_.push_back(m ? (m->size() > 100 ? "answer of " + std::to_string(m->size()) : *m)
                                : "error: " + m.error().message());
      }
      finished_.Set();
      Drain(c, Request{});
    };
    srv_ = Serve(std::move(h));
    c_ = MustDial(Options(srv_->WsBase() + "/"));
    ASSERT_TRUE(c_);
    c_->AnswerOnArrival(
        [this](const WsMessage&) -> std::optional<std::string> {
          answering_.Set();
          return answer_;
        },
        kStalledLimit);
    reader_ = std::thread([this] { (void)c_->ReadUntil(In(kStalledLimit)); });
    // The answer's write starts right after the answerer returns, on the network thread, before
    // anything posted to that thread later: a Write from here finds it on the wire.
    ASSERT_TRUE(answering_.WaitFor(5s));
  }
  void TearDown() override {
    read_.Set();
    if (c_) {
      c_->Wake();
      c_->Shutdown();
    }
    if (reader_.joinable()) reader_.join();
    srv_.reset();
  }

  const std::string answer_ = std::string(24 << 20, 'x');  // more than the sockets' buffers hold
  Flag answering_, read_, finished_;
  std::vector<std::string> server_got_;
  std::unique_ptr<WsServer> srv_;
  std::unique_ptr<WsConn> c_;
  std::thread reader_;
};

// A write of another thread follows the answer instead of failing.
TEST_F(WsStalledAnswerTest, AWriteWaitsForTheAnswer) {
  std::thread later([this] {
    std::this_thread::sleep_for(200ms);
    read_.Set();
  });
  Status st = c_->Write("after", In(kStalledLimit));
  later.join();
  EXPECT_TRUE(st) << st.error().message();
  ASSERT_TRUE(finished_.WaitFor(kStalledLimit));
  EXPECT_EQ(server_got_, (std::vector<std::string>{"answer of " + std::to_string(answer_.size()), "after"}));
}

// Writes queued behind the answer all end when the connection is shut down.
TEST_F(WsStalledAnswerTest, QueuedWritesFailWhenTheConnectionGoes) {
  constexpr int kWriters = 3;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, ended, failed, i] {
      if (!c_->Write("w" + std::to_string(i), In(30s))) ++*failed;
      ++*ended;
    });
  }
  std::this_thread::sleep_for(100ms);  // queued behind the answer
  c_->Shutdown();
  for (auto until = WsClock::now() + 5s; ended->load() < kWriters && WsClock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ended->load(), kWriters) << "a queued write still waits after the shutdown";
  if (ended->load() < kWriters) {
    for (auto& w : writers) w.detach();  // stuck for good: the failure above says so
    return;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed->load(), kWriters);
}

TEST_F(WsTest, ProxyTunnelFromTheEnvironment) {
  struct Case {
    std::string name;
    bool tls;
    std::map<std::string, std::string> env;  // "PROXY" stands for the proxy's address
    bool through_proxy;
    std::string auth;  // expected Proxy-Authorization, "" = none
  } cases[] = {
      {"ws with credentials", false, {{"HTTP_PROXY", "http://agent:s3cret@PROXY"}}, true,
       "Basic YWdlbnQ6czNjcmV0"},
      {"wss, lower case, no scheme", true, {{"https_proxy", "PROXY"}}, true, ""},
      {"ws proxy ignored for wss", true, {{"HTTP_PROXY", "http://PROXY"}}, false, ""},
      {"no_proxy names the server", false,
       {{"http_proxy", "http://PROXY"}, {"NO_PROXY", "example.test,127.0.0.1"}}, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProxy proxy;
    WsHandlers h;
    h.serve = Echo;
    auto srv = Serve(std::move(h), c.tls);
    for (auto& [k, v] : c.env) {
      if (auto p = v.find("PROXY"); p != std::string::npos) {
        v.replace(p, 5, "127.0.0.1:" + std::to_string(proxy.port()));
      }
    }
    auto o = Options(srv->WsBase() + "/edge/v1/connect");
    o.getenv = Env(c.env);
    o.insecure_tls = c.tls;
    auto conn = MustDial(o);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write("through", In(5s)));
    EXPECT_EQ(conn->Read().value_or(""), "through");
    auto seen = proxy.requests();
    if (!c.through_proxy) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    std::string target = "127.0.0.1:" + std::to_string(srv->port());
    EXPECT_TRUE(seen[0].starts_with("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n"))
        << seen[0];
    bool has_auth = seen[0].find("Proxy-Authorization: " + c.auth + "\r\n") != std::string::npos;
    EXPECT_EQ(has_auth, !c.auth.empty()) << seen[0];
  }
}

TEST_F(WsTest, ProxyRefusalIsNotTheServersAnswer) {
  TinyProxy proxy(407);
  auto o = Options("ws://127.0.0.1:9/edge/v1/connect");
  o.getenv = Env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  auto r = Dial(Context::background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.message(), "proxyconnect tcp: 407 Proxy Authentication Required");
  EXPECT_EQ(r.error().http_status, 0);
}

TEST_F(WsTest, ServerAnswersPlainHttpOnTheSameListener) {
  WsHandlers h;
  h.http = [](const Request& r) {
    Response resp;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = "{\"route\":\"" + r.method + " " + r.Path() + "\"}";
    return resp;
  };
  h.serve = Echo;
  auto srv = Serve(std::move(h));
  auto client = NewHttpClient();
  HttpRequest req;
  req.method = "POST";
  req.url = srv->HttpBase() + "/edge/v1/login";
  req.body = "{}";
  auto resp = client->Do(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"route\":\"POST /edge/v1/login\"}");

  auto c = MustDial(Options(srv->WsBase() + "/edge/v1/connect"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("ok", In(5s)));
  EXPECT_EQ(c->Read().value_or(""), "ok");
}

TEST_F(WsTest, StopClosesConnectionsPromptly) {
  Flag started;
  Flag served;
  WsHandlers h;
  h.serve = [&](WsConn& c, const Request& r) {
    started.Set();
    Drain(c, r);
    served.Set();
  };
  auto srv = Serve(std::move(h));
  auto c = MustDial(Options(srv->WsBase() + "/"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(started.WaitFor(5s));
  auto start = WsClock::now();
  srv->Stop();
  EXPECT_LT(WsClock::now() - start, 2s);
  EXPECT_TRUE(served.WaitFor(1s));
  c->SetReadDeadline(In(2s));
  auto r = c->Read();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrTimeout())) << r.error().message();
}

}  // namespace
}  // namespace edge::net
