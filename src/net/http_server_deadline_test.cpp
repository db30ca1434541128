// Clients that hold a connection without doing their part: a reader that stopped reading a
// long answer, a client that announced a body and sends no more of it. The server runs in
// this process, so its threads and descriptors are counted from /proc/self.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "net/test_util.h"

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace edge::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef __linux__

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A connection whose receive buffer is as small as the kernel allows, so that an answer the
// test never reads fills it and the server's send buffer quickly.
int ConnectSmallWindow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int rcvbuf = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 300 stalled connections: readers that never read a 4 MB answer (more than the kernel buffers
// between the two ends), and clients that stop in the middle of a body (a short one, after
// "Expect: 100-continue", in a chunk). While they are open the server answers other clients
// and keeps to its thread bound; the write deadline and the body pause limit then end every
// one of them on the server's side. The header deadline is far off, so nothing else can.
TEST(HttpServerDeadlineTest, StalledClientsAreCutOffAndCostNoThreads) {
  constexpr std::size_t kWorkers = 4;
  constexpr int kReaders = 10;
  constexpr int kStalled = 300;
  const std::string big(4 << 20, 'b');
  HttpServerOptions o;
  o.read_header_timeout = 60s;
  o.body_idle_timeout = 1s;
  o.write_timeout = 1s;
  o.max_workers = kWorkers;
  const std::size_t threads_before = CountEntries("/proc/self/task");
  auto listened = HttpServer::Listen(o, [&](const Request& r) {
    Response resp;
    resp.body = r.Path() == "/big" ? big : "ok";
    return resp;
  });
  ASSERT_TRUE(listened) << listened.error().message();
  auto& srv = *listened;
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kCheckerThreads = 1;  // the thread checker starts one of its own, lazily
#else
  constexpr std::size_t kCheckerThreads = 0;
#endif
  // The network thread and the workers.
  const std::size_t thread_bound = threads_before + 1 + kWorkers + kCheckerThreads;
  const std::size_t fds_serving = CountEntries("/proc/self/fd");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n";

  const std::string stalls[] = {
      "POST /up HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\nabc",
      "POST /up HTTP/1.1\r\n" + host + "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
      "POST /up HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
  };
  std::vector<int> readers;
  std::vector<int> stalled;
  struct Closer {
    std::vector<int>* fds[2];
    ~Closer() {
      for (auto* v : fds) {
        for (int fd : *v) ::close(fd);
      }
    }
  } closer{{&readers, &stalled}};
  for (int i = 0; i < kStalled; ++i) {
    if (i < kReaders) {
      int fd = ConnectSmallWindow(srv->port());
      ASSERT_GE(fd, 0);
      nettest::SendAll(fd, "GET /big HTTP/1.1\r\n" + host + "\r\n");
      readers.push_back(fd);
    } else {
      int fd = nettest::ConnectLoopback(srv->port());
      ASSERT_GE(fd, 0);
      nettest::SendAll(fd, stalls[i % std::size(stalls)]);
      stalled.push_back(fd);
    }
  }

  // Others are answered meanwhile, each on a connection of its own.
  for (int i = 0; i < 8; ++i) {
    int fd = nettest::ConnectLoopback(srv->port());
    ASSERT_GE(fd, 0);
    nettest::SendAll(fd, "GET /ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    bool closed = false;
    auto got = nettest::ReadUntilClosed(fd, 10s, &closed);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  }
  EXPECT_LE(CountEntries("/proc/self/task"), thread_bound);

  // Every server side closes: only the test's own 300 descriptors stay.
  const std::size_t want_fds = fds_serving + kStalled;
  const auto give_up = Clock::now() + 20s;
  while (CountEntries("/proc/self/fd") > want_fds && Clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LE(CountEntries("/proc/self/fd"), want_fds) << "server connections still open";
  EXPECT_LE(CountEntries("/proc/self/task"), thread_bound);

  // A client stopped in its body sees the close (and no answer: there is nobody to give one to,
  // beyond the "100 Continue" it asked for).
  for (int fd : stalled) {
    bool closed = false;
    auto got = nettest::ReadUntilClosed(fd, 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.empty() || got == "HTTP/1.1 100 Continue\r\n\r\n") << got;
  }
  // A reader that stopped gets the answer cut short: what the kernel held, then the close.
  // (One is read: through its small window that takes a while.)
  {
    bool closed = false;
    auto got = nettest::ReadUntilClosed(readers.front(), 10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(got.size(), big.size());
  }

  // The server still serves once they are gone.
  int fd = nettest::ConnectLoopback(srv->port());
  ASSERT_GE(fd, 0);
  nettest::SendAll(fd, "GET /ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  bool closed = false;
  auto got = nettest::ReadUntilClosed(fd, 10s, &closed);
  ::close(fd);
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
}

#endif  // __linux__

// A body that arrives in pieces, each well within the pause limit, is read whole although it
// takes longer than the limit in all: the limit counts from the last piece, not the headers.
TEST(HttpServerDeadlineTest, BodyPauseLimitCountsFromTheLastBytes) {
  HttpServerOptions o;
  o.body_idle_timeout = 1s;
  auto listened = HttpServer::Listen(o, [](const Request& r) {
    Response resp;
    resp.body = std::to_string(r.body.size()) + ":" + r.body;
    return resp;
  });
  ASSERT_TRUE(listened) << listened.error().message();
  auto& srv = *listened;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> pieces;
    int fd = -1;
  };
  Case cases[] = {
      {"length", "POST /up HTTP/1.1\r\n" + host + "Content-Length: 6\r\nConnection: close\r\n\r\n",
       {"ab", "cd", "ef"}},
      {"chunked", "POST /up HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       {"2\r\nab\r\n", "2\r\ncd\r\n", "2\r\nef\r\n0\r\n\r\n"}},
  };
  for (auto& c : cases) {
    c.fd = nettest::ConnectLoopback(srv->port());
    ASSERT_GE(c.fd, 0);
    nettest::SendAll(c.fd, c.head);
  }
  for (std::size_t step = 0; step < 3; ++step) {
    std::this_thread::sleep_for(450ms);  // under half the limit each time, 1.35 s in all
    for (auto& c : cases) nettest::SendAll(c.fd, c.pieces[step]);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    auto got = nettest::ReadUntilClosed(c.fd, 5s, &closed);
    nettest::closeSock(c.fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n6:abcdef")) << got;
  }
}

}  // namespace
}  // namespace edge::net
