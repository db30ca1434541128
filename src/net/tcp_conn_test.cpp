// TcpConn against raw loopback peers (Winsock under Wine, POSIX sockets on Linux): the round trip
// a status query makes, the orderly end a printer sees, and every way a call ends early.
#include "net/tcp_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/errors.h"
#include "net/test_util.h"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using namespace nettest;

// One peer connection accepted on a thread of its own and handed to `serve`.
class OnePeer {
 public:
  template <class Serve>
  explicit OnePeer(Serve serve) {
    listen_ = ListenLoopback(&port_);
    thread_ = std::thread([this, serve] {
      int fd = static_cast<int>(::accept(listen_, nullptr, nullptr));
      if (fd < 0) return;
      serve(fd);
      closeSock(fd);
    });
  }
  ~OnePeer() {
    wakeAccept(listen_);
    thread_.join();
    if (listen_ >= 0) closeSock(listen_);
  }
  OnePeer(const OnePeer&) = delete;
  OnePeer& operator=(const OnePeer&) = delete;
  [[nodiscard]] uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TcpConn, WritesReadsAndEndsInOrder) {
  std::string got;
  bool peer_saw_end = false;
  std::optional<OnePeer> peer;
  peer.emplace([&](int fd) {
    char b[3];
    if (::recv(fd, b, 3, MSG_WAITALL) != 3) return;
    SendAll(fd, "\x12");
    got = ReadUntilClosed(fd, 10s, &peer_saw_end);  // the rest, up to the client's end
  });
  const Context ctx = Context::background();
  auto conn = TcpConn::Dial(ctx, "127.0.0.1", peer->port(), 3s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Write(ctx, "\x10\x04\x01"));
  auto reply = conn->Read(ctx, 16, 5s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "\x12");
  ASSERT_TRUE(conn->Write(ctx, std::string(200000, 'x')));
  // The peer closes once it has seen the end: Close sees its end in turn.
  EXPECT_TRUE(conn->Close(ctx, 10s));
  EXPECT_EQ(conn->Write(ctx, "x").error().message(), ErrClosed().message());
  peer.reset();  // the peer's thread has finished
  EXPECT_TRUE(peer_saw_end);
  EXPECT_EQ(got, std::string(200000, 'x'));
}

TEST(TcpConn, APeersCloseReadsAsEof) {
  std::optional<OnePeer> peer;
  peer.emplace([](int fd) { SendAll(fd, "ok"); });  // then the peer's end closes the socket
  const Context ctx = Context::background();
  auto conn = TcpConn::Dial(ctx, "127.0.0.1", peer->port(), 3s);
  ASSERT_TRUE(conn) << conn.error().message();
  std::string got;
  Result<std::string> r = std::string();
  while ((r = conn->Read(ctx, 16, 5s))) got += *r;
  EXPECT_EQ(got, "ok");
  EXPECT_TRUE(r.error().is(ErrEOF())) << r.error().message();
}

TEST(TcpConn, DialFailuresReadAsTheirCause) {
  const Context ctx = Context::background();
  auto refused = TcpConn::Dial(ctx, "127.0.0.1", static_cast<uint16_t>(ClosedPort()), 3s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection refused");

  auto named = TcpConn::Dial(ctx, "tarvo-no-such-host.invalid", 9100, 3s);
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message().starts_with("lookup tarvo-no-such-host.invalid: "))
      << named.error().message();

  Context cancelled = ctx.with_cancel();
  cancelled.cancel();
  auto gone = TcpConn::Dial(cancelled, "127.0.0.1", 9, 3s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Context::canceled_error()));
}

#ifndef _WIN32
// A peer that never answers the connection (a printer switched off on the network): the dial
// ends at its limit. Linux drops the handshakes a full listening queue cannot take, which is
// what such a peer looks like (Windows refuses them instead).
TEST(TcpConn, DialEndsAtItsLimit) {
  int port = 0;
  const int fd = ListenLoopback(&port, 0);
  ASSERT_GE(fd, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  auto conn = TcpConn::Dial(Context::background(), "127.0.0.1", static_cast<uint16_t>(port), 300ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(ErrTimeout())) << conn.error().message();
  for (int c : fillers) closeSock(c);
  closeSock(fd);
}
#endif

TEST(TcpConn, NamesAreLookedUp) {
  SilentListener listener;
  auto conn = TcpConn::Dial(Context::background(), "localhost", static_cast<uint16_t>(listener.port()), 3s);
  ASSERT_TRUE(conn) << conn.error().message();
}

// A peer that says nothing: the read ends at its limit (and the connection with it), or at once
// when the context is cancelled from another thread.
TEST(TcpConn, ReadEndsAtItsLimitOrTheCancel) {
  SilentListener listener;
  const Context ctx = Context::background();
  auto conn = TcpConn::Dial(ctx, "127.0.0.1", static_cast<uint16_t>(listener.port()), 3s);
  ASSERT_TRUE(conn) << conn.error().message();
  auto quiet = conn->Read(ctx, 1, 100ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().is(ErrTimeout()));
  EXPECT_TRUE(conn->Read(ctx, 1, 100ms).error().is(ErrClosed()));

  auto again = TcpConn::Dial(ctx, "127.0.0.1", static_cast<uint16_t>(listener.port()), 3s);
  ASSERT_TRUE(again) << again.error().message();
  Context c = ctx.with_cancel();
  std::thread canceller([c] {
    std::this_thread::sleep_for(100ms);
    c.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = again->Read(c, 1, 60s);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Context::canceled_error()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the cancel ended the read";
}

// A peer that takes nothing more: a write bound only by the context ends when it is cancelled.
TEST(TcpConn, CancelEndsAStalledWrite) {
  SilentListener listener;  // never accepts, never reads: the buffers fill up
  const Context ctx = Context::background();
  auto conn = TcpConn::Dial(ctx, "127.0.0.1", static_cast<uint16_t>(listener.port()), 3s);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string big(64 << 20, 'x');
  Context c = ctx.with_cancel();
  std::thread canceller([c] {
    std::this_thread::sleep_for(300ms);
    c.cancel();
  });
  auto st = conn->Write(c, big);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Context::canceled_error()));
}

// A peer that keeps its side open after the end: Close gives up after its wait.
TEST(TcpConn, CloseWaitsForThePeerAtMostItsLinger) {
  SilentListener listener;
  const Context ctx = Context::background();
  auto conn = TcpConn::Dial(ctx, "127.0.0.1", static_cast<uint16_t>(listener.port()), 3s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_FALSE(conn->Close(ctx, 200ms));
}

// Addresses that no device of the network has, by kind; any other address, and text that is no
// address, has none.
TEST(NonNetworkAddress, Kinds) {
  struct Case {
    const char* address;
    std::optional<std::string_view> kind;
  } cases[] = {
      {"127.0.0.1", "loopback"},       {"127.255.0.9", "loopback"},     {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"}, {"0.0.0.0", "unspecified"},      {"0.1.2.3", "unspecified"},
      {"::", "unspecified"},           {"169.254.10.1", "link-local"},  {"fe80::1", "link-local"},
      {"::ffff:169.254.1.1", "link-local"}, {"224.0.0.251", "multicast"}, {"239.1.1.1", "multicast"},
      {"ff02::1", "multicast"},        {"255.255.255.255", "broadcast"},
      {"10.0.0.5", std::nullopt},      {"192.168.1.255", std::nullopt}, {"169.253.1.1", std::nullopt},
      {"8.8.8.8", std::nullopt},       {"fd00::5", std::nullopt},       {"2001:db8::1", std::nullopt},
      {"localhost", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NonNetworkAddressKind(c.address), c.kind) << c.address;
}

// A dial that may reach network devices only never connects to this computer, however its
// address is written; the same dial without the rule connects.
TEST(TcpConn, NetworkReachNeverConnectsToThisComputer) {
  int port = 0;
  const int fd = ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  const auto p = static_cast<uint16_t>(port);
  for (const char* host : {"127.0.0.1", "localhost", "::ffff:127.0.0.1"}) {
    auto conn = TcpConn::Dial(Context::background(), host, p, 3s, Reach::kNetwork);
    ASSERT_FALSE(conn) << host;
    EXPECT_TRUE(conn.error().is(ErrNotNetworkAddress())) << conn.error().message();
    EXPECT_TRUE(conn.error().message().starts_with("address ")) << conn.error().message();
    EXPECT_TRUE(conn.error().message().ends_with(" is loopback, not a network device's")) << conn.error().message();
  }
  pollfd pending = pollIn(fd);
  EXPECT_EQ(pollSocks(&pending, 1, 0), 0) << "a connection reached the listener";
  EXPECT_TRUE(TcpConn::Dial(Context::background(), "127.0.0.1", p, 3s));
  closeSock(fd);
}

}  // namespace
}  // namespace edge::net
