// Test helpers of the loopback API (included by *_test.cpp only): a scriptable print system, a
// raw HTTP/1.1 client that sends exactly the header lines it is given, and a running API over a
// real Agent on 127.0.0.1.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "config/config.h"
#include "link/agent.h"
#include "localapi/localapi.h"
#include "net/headers.h"
#include "net/test_util.h"
#include "printing/printers.h"

namespace edge::localapi::testutil {

using namespace std::chrono_literals;

using TempDir = testkit::TempDir;
using LogSink = testkit::LogLines;
using net::nettest::ConnectLoopback;
using net::nettest::ListenLoopback;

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
  // The states printers tell; a printer without an entry cannot tell.
  std::map<std::string, printing::PrinterState> states;
  std::optional<printing::PrinterState> ReadState(const Context&, const std::string& p) override {
    std::lock_guard lk(mu);
    auto it = states.find(p);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
};

// ---- raw HTTP ----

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
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    r.error = "connect failed";
    return r;
  }
  net::nettest::SendAll(fd, request);  // the server may answer (400) before the whole body is sent
  bool closed = false;
  std::string in = net::nettest::ReadUntilClosed(fd, limit, &closed);
  if (!closed) r.error = "timed out";
  net::nettest::closeSock(fd);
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

// A page's POST /print of `body`, with the marker header pages send.
inline Req printPost(std::string body) {
  Req q;
  q.method = "POST";
  q.target = "/print";
  q.headers.Set("X-Tarvo-Edge", "1");
  q.body = std::move(body);
  return q;
}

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
// false; the spool lives in <temp dir>/spool, beside the configuration file. The print system is
// `printers` unless `system` is given (the machine's own, say).
class Api {
 public:
  explicit Api(std::function<void(config::Config&)> edit = {}, bool spool = true,
               std::shared_ptr<printing::PrintSystem> system = nullptr) {
    config::Config cfg = baseConfig(dir.path());
    if (edit) edit(cfg);
    link::AgentDeps deps;
    deps.printers = system ? std::move(system) : printers;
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
