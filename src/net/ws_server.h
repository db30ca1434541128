// A websocket and HTTP server on one listener, plain or TLS: tests use it as a stand-in for
// the platform server, and the development server is built on it. Upgrade requests go to an
// `upgrade` decider that may refuse them with any HTTP answer (401 for a bad token) before a
// `serve` callback gets the accepted connection; other requests get the `http` handler.
//
// Threads: network I/O runs on the server's thread; the decider, the HTTP handler and each
// accepted connection's `serve` run on worker threads of their own. Stop() (and the
// destructor) closes the listener and every connection, and waits for the callbacks to
// return; `serve` must return once its connection's calls fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http_server.h"
#include "net/websocket.h"

namespace edge::net {

struct WsServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port chosen by the system
  // Both set: serve TLS with this certificate (chain) and private key, in PEM.
  std::string cert_pem;
  std::string key_pem;
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  // Time for the TLS handshake and each request's headers.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(5);
  std::size_t max_body_bytes = 8 << 20;
};

struct WsHandlers {
  // Requests that are not websocket upgrades. Empty: 404 for all.
  Handler http;
  // Upgrade requests: std::nullopt accepts, a Response refuses with that answer. Empty: accept.
  std::function<std::optional<Response>(const Request&)> upgrade;
  // An accepted connection (with its upgrade request); it is shut down when this returns.
  // Empty: upgrades are answered as plain HTTP requests.
  std::function<void(WsConn& conn, const Request& upgrade)> serve;
};

class WsServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<WsServer>> Start(const WsServerOptions& options,
                                                               WsHandlers handlers);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  [[nodiscard]] int port() const;
  // "127.0.0.1:port"
  [[nodiscard]] std::string address() const;
  [[nodiscard]] bool tls() const;
  // "ws://127.0.0.1:port" or "wss://..." and "http://..." or "https://...", without a slash.
  [[nodiscard]] std::string WsBase() const;
  [[nodiscard]] std::string HttpBase() const;

  // Closes the listener and every connection at once and waits for the callbacks to return.
  // Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit WsServer(std::shared_ptr<Impl> impl, bool tls);
  std::shared_ptr<Impl> impl_;
  bool tls_;
};

}  // namespace edge::net
