// The server core shared by HttpServer and WsServer: settings, the listening socket, the
// network thread, the worker pool and the registry of open connections. Internal to net/.
#pragma once

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <vector>

#include "base/text.h"
#include "base/worker_pool.h"
#include "net/beast_internal.h"
#include "net/http_server.h"
#include "net/ws_server.h"

namespace edge::net::detail {

struct ServerSettings {
  std::string address;
  int port = 0;
  std::shared_ptr<ssl::context> tls;
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_idle_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 8 << 20;
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  Handler http;
  std::function<bool(const Request&)> quick;
  WorkerPool::Options workers;
  std::function<std::optional<Response>(const Request&)> upgrade;
  std::function<void(WsConn&, const Request&)> serve;
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

class ServerCore {
 public:
  explicit ServerCore(ServerSettings s)
      : settings_(std::move(s)), acceptor_(io_.io()), retry_(io_.io()), pool_(settings_.workers) {
    ws_settings_.max_message_bytes = settings_.max_message_bytes;
    ws_settings_.handshake_timeout = settings_.header_timeout;
    ws_settings_.tls = settings_.tls;
  }
  ~ServerCore() { Stop(); }

  Status Listen() {
    ErrorCode ec;
    std::string where = settings_.address + ":" + std::to_string(settings_.port);
    auto addr = asio::ip::make_address(settings_.address, ec);
    if (ec) return fail(fmt::format("listen tcp {}: invalid address", where));
    tcp::endpoint ep(addr, static_cast<unsigned short>(settings_.port));
    where = EndpointText(ep);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail(fmt::format("listen tcp {}: socket: {}", where, ErrorText(ec)));
#ifndef _WIN32
    // A restarted agent rebinds at once although connections of the old one linger in
    // TIME_WAIT. On Windows the same option would let a second process bind a port that is
    // already being listened on, so there the default (exclusive) binding stays.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(ep, ec);
    if (ec) return fail(fmt::format("listen tcp {}: bind: {}", where, ErrorText(ec)));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp {}: listen: {}", where, ErrorText(ec)));
    auto local = acceptor_.local_endpoint(ec);
    port_ = local.port();
    address_ = EndpointText(local);
    asio::post(io_.executor(), [this] { DoAccept(); });
    return {};
  }

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  const ServerSettings& settings() const { return settings_; }
  IoExecutor executor() { return io_.executor(); }

  // ---- network thread ----

  bool draining() const { return draining_; }
  bool stopping() const { return stopping_; }

  void Register(const std::shared_ptr<ConnBase>& c) {
    std::erase_if(conns_, [](const std::weak_ptr<ConnBase>& w) { return w.expired(); });
    conns_.push_back(c);
  }

  void AddInFlight(int delta) {
    {
      std::lock_guard lk(mu_);
      in_flight_ += delta;
    }
    cv_.notify_all();
  }

  bool Submit(std::function<void()> task) { return pool_.Submit(std::move(task)); }
  std::size_t WorkerThreads() const { return pool_.Threads(); }

  bool Quick(const Request& r) const {
    if (!settings_.quick) return false;
    try {
      return settings_.quick(r);
    } catch (...) {
      return false;  // a worker then answers it, with a 500 if the handler fails the same way
    }
  }

  Response CallHttp(Request& r) const {
    if (!settings_.http) return NotFound();
    try {
      return settings_.http(r);
    } catch (...) {
      // A handler fault must not take the server down; the client sees a plain 500.
      Response resp;
      resp.status = 500;
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "internal server error\n";
      return resp;
    }
  }

  std::optional<Response> Decide(const Request& r) const {
    if (!settings_.upgrade) return std::nullopt;
    try {
      return settings_.upgrade(r);
    } catch (...) {
      Response resp;
      resp.status = 500;
      return resp;
    }
  }

  template <class Stream>
  void AcceptWs(Stream&& stream, BeastRequest req, Request r) {
    AcceptWebsocket(io_.io(), std::move(stream), std::move(req), ws_settings_,
                    [this, r = std::move(r)](std::shared_ptr<WsCore> core) {
                      if (!core) return;
                      if (stopping_) return core->Shutdown();
                      {
                        std::lock_guard lk(mu_);
                        std::erase_if(ws_, [](const std::weak_ptr<WsCore>& w) { return w.expired(); });
                        ws_.push_back(core);
                      }
                      bool queued = pool_.Submit([this, core, r] {
                        auto impl = std::make_unique<WsConn::Impl>();
                        impl->core = core;
                        WsConn conn(std::move(impl));
                        try {
                          settings_.serve(conn, r);
                        } catch (...) {
                        }
                      });
                      if (!queued) core->Shutdown();
                    });
  }

  // ---- any thread ----

  Status Shutdown(std::chrono::milliseconds grace) {
    if (stopped_) return {};
    RunOn<int>(io_.executor(), [this] {
      draining_ = true;
      ErrorCode ec;
      acceptor_.close(ec);
      retry_.cancel();
      ForEachConn([](ConnBase& c) { c.CloseIfIdle(); });
      return 0;
    });
    int left = 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, grace, [&] { return in_flight_ <= 0; });
      left = in_flight_;
    }
    CloseAll();
    if (left > 0) {
      return fail(fmt::format("http: server shutdown: {} request(s) still in flight after {}", left,
                              duration_text(grace)));
    }
    return {};
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    CloseAll();
    pool_.Join();
    io_.Stop();
  }

 private:
  void CloseAll() {
    RunOn<int>(io_.executor(), [this] {
      draining_ = true;
      stopping_ = true;
      ErrorCode ec;
      acceptor_.close(ec);
      retry_.cancel();
      ForEachConn([](ConnBase& c) { c.ForceClose(); });
      std::vector<std::shared_ptr<WsCore>> cores;
      {
        std::lock_guard lk(mu_);
        for (auto& w : ws_) {
          if (auto c = w.lock()) cores.push_back(c);
        }
      }
      for (auto& c : cores) c->Shutdown();
      return 0;
    });
  }

  template <class Fn>
  void ForEachConn(Fn fn) {
    auto conns = conns_;
    for (auto& w : conns) {
      if (auto c = w.lock()) fn(*c);
    }
  }

  void DoAccept();

  // Declared first so that it is destroyed last: every network object below belongs to it.
  IoThread io_;
  ServerSettings settings_;
  WsAcceptSettings ws_settings_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  WorkerPool pool_;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stopped_{false};

  // Network-thread state.
  bool draining_ = false;
  bool stopping_ = false;
  std::vector<std::weak_ptr<ConnBase>> conns_;

  // Shared with waiting threads.
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;  // requests read and not yet answered
  std::vector<std::weak_ptr<WsCore>> ws_;
};

// Serves an accepted connection: HTTP requests, and a websocket upgrade when the server has
// one (http_conn.cpp). Network thread.
void ServeHttp(ServerCore* core, tcp::socket sock);

}  // namespace edge::net::detail
