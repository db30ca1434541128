// Test helpers of the loopback API (included by *_test.cpp only): a temporary directory, a
// logger that keeps its lines, a scriptable print system, a raw HTTP/1.1 client that sends
// exactly the header lines it is given, and a running API over a real Agent on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "link/agent.h"
#include "localapi/localapi.h"
#include "net/headers.h"
#include "printing/printers.h"

namespace edge::localapi::testutil {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tarvo-localapi-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  LoggerPtr logger() {
    return std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  // Lines whose message (after the date and time) contains `needle`.
  std::vector<std::string> matching(const std::string& needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return lines.size();
  }
};

// The machine's printers as a test scripts them. With `hold`, a listing blocks until its
// context ends (a print system that hangs).
class FakePrinters : public printing::PrintSystem {
 public:
  std::mutex mu;
  std::vector<protocol::Printer> list = {{"Caja", true}, {"Cocina", false}};
  std::optional<std::string> failure;
  bool hold = false;
  std::condition_variable cv;
  int listings = 0;
  bool sawCancel = false;

  Result<std::vector<protocol::Printer>> Printers(const Context& ctx) override {
    std::unique_lock lk(mu);
    ++listings;
    cv.notify_all();
    if (hold) {
      lk.unlock();
      ctx.wait();
      lk.lock();
      sawCancel = true;
      return fail(ctx.err());
    }
    if (failure) return fail(*failure);
    return list;
  }
  bool waitListings(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return listings >= n; });
  }
  // What the spool worker printed (text and raw jobs), by printer name, in order.
  std::vector<std::pair<std::string, std::string>> printed;

  bool waitPrinted(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return printed.size() >= n; });
  }
  edge::Status RawPrint(const Context&, const std::string&, const std::string&) override {
    return fail("not used");
  }
  Result<printing::PrintResult> PrintText(const Context&, const std::string& printer,
                                          std::string_view data) override {
    std::lock_guard lk(mu);
    printed.emplace_back(printer, std::string(data));
    cv.notify_all();
    printing::PrintResult r;
    r.Printer = printer;
    r.Mode = "text";
    r.Transport = "fake";
    r.Copies = 1;
    r.Bytes = static_cast<int64_t>(data.size());
    return r;
  }
  Result<printing::PrintResult> PrintPDF(const Context&, const std::string&, std::string_view,
                                         int) override {
    return fail("not used");
  }
};

// ---- raw HTTP ----

inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// A listening socket on a free loopback port (another agent holding the port).
inline int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct Reply {
  int status = 0;
  net::Headers headers;
  std::string body;
  std::string error;  // what went wrong on the client side, if anything
};

// Sends `request` as it is on a fresh connection and reads the answer until the server closes
// the connection (the requests say "Connection: close").
inline Reply roundTrip(int port, const std::string& request,
                      std::chrono::milliseconds limit = 20s) {
  Reply r;
  int fd = connectLoopback(port);
  if (fd < 0) {
    r.error = "connect failed";
    return r;
  }
  std::string_view out = request;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (400) before the whole body is sent
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::string in;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.error = "timed out";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (r.error.empty()) r.error = "no complete response: " + in;
    return r;
  }
  std::string head = in.substr(0, end);
  r.body = in.substr(end + 4);
  size_t pos = head.find("\r\n");
  std::string statusLine = head.substr(0, pos);
  if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
    }
    pos = next;
  }
  return r;
}

struct Req {
  std::string method = "GET";
  std::string target = "/health";
  // The Host header; nullopt: "127.0.0.1:<port>"; "" leaves the header out.
  std::optional<std::string> host;
  net::Headers headers;
  std::optional<std::string> body;
};

inline Reply send(int port, const Req& q) {
  std::string text = q.method + " " + q.target + " HTTP/1.1\r\n";
  std::string host = q.host ? *q.host : "127.0.0.1:" + std::to_string(port);
  if (!host.empty()) text += "Host: " + host + "\r\n";
  for (const auto& [k, v] : q.headers) text += k + ": " + v + "\r\n";
  if (q.body) text += "Content-Length: " + std::to_string(q.body->size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (q.body) text += *q.body;
  return roundTrip(port, text);
}

// ---- a running API ----

inline config::Config baseConfig(const std::string& dir) {
  config::Config cfg = config::Config::Default(dir + "/config.json");
  cfg.ServerURL = "https://App.Tarvo.example/pos/";
  cfg.Token = std::string(40, 't');
  return cfg;
}

// The API of a real Agent (never connected) on a free port. With a spool unless `spool` is
// false; the spool lives in <temp dir>/spool, beside the configuration file.
class Api {
 public:
  explicit Api(std::function<void(config::Config&)> edit = {}, bool spool = true) {
    config::Config cfg = baseConfig(dir.path());
    if (edit) edit(cfg);
    link::AgentDeps deps;
    deps.printers = printers;
    deps.no_spool = !spool;
    deps.hostname = [] { return Result<std::string>("caja-test"); };
    agent = link::Agent::NewAgent(cfg, log.logger(), deps);
    std::promise<int> bound;
    auto fut = bound.get_future();
    thread = std::jthread([this, b = std::move(bound)]() mutable {
      bool told = false;
      serveLocalOn(ctx, agent, 0, [&](int p) {
        told = true;
        b.set_value(p);
      });
      if (!told) b.set_value(-1);
    });
    if (fut.wait_for(20s) == std::future_status::ready) port = fut.get();
    EXPECT_GT(port, 0) << "the API did not start";
  }
  ~Api() { stop(); }
  // Ends the context and waits until the server has stopped.
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  Reply send(Req q) const { return testutil::send(port, q); }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  LogSink log;
  std::shared_ptr<FakePrinters> printers = std::make_shared<FakePrinters>();
  std::shared_ptr<link::Agent> agent;
  Context ctx = Context::background().with_cancel();
  int port = 0;

 private:
  std::jthread thread;
};

}  // namespace edge::localapi::testutil
