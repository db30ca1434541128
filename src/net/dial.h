// Internal to src/net: the client side of a connection, as the websocket dial and the HTTP
// client both open it. Name lookup; TCP connect, to the proxy when the environment names one;
// the proxy's CONNECT tunnel (with basic Proxy-Authorization when the proxy URL carries
// user:password); then TLS, with SNI for host names and, unless verification is off, the
// server's certificate checked against the system's trust store and the URL's host name or
// address. Include only from .cpp files of this folder.
//
// Threads: a TransportDial lives on one network thread; Start, Abort and the completion run
// there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/beast_internal.h"
#include "net/proxy.h"
#include "net/url.h"

namespace edge::net::detail {

// A client TLS configuration: TLS 1.2 or later; `verify`: the peer's chain must reach the
// system's trust store (the name check is per connection, see DialSpec).
[[nodiscard]] Result<std::shared_ptr<ssl::context>> NewClientTls(bool verify);

// The proxy the environment names for `target`, or nullopt for a direct connection. Only http
// proxies are spoken to ("proxyconnect tcp: proxy scheme \"socks5\" is not supported").
[[nodiscard]] Result<std::optional<Url>> ProxyFor(const Getenv& getenv, const Url& target);

// "Basic " and the Base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

// The end of a stream: EOF, or a TLS peer that closed without its close_notify.
bool IsEof(const ErrorCode& ec);

// An open connection: exactly one of `tcp` and `tls` is set.
struct Transport {
  std::shared_ptr<ssl::context> tls_config;  // before `tls`, which refers to it
  std::unique_ptr<TcpStream> tcp;
  std::unique_ptr<TlsStream> tls;

  TcpStream& lowest() { return tls ? tls->next_layer() : *tcp; }
};

struct DialSpec {
  Url target;                // the server the connection is for (its host and port)
  std::optional<Url> proxy;  // connect to this proxy first
  // Through a proxy: true asks it for a tunnel to the target (CONNECT); false leaves the
  // connection ending at the proxy (plain http requests in absolute form).
  bool tunnel = true;
  std::shared_ptr<ssl::context> tls;  // TLS to the target over the connection; null: none
  bool verify = true;                 // check the certificate's name against target.host
  // Counts name lookups under way (they outlive an aborted dial until the resolver returns),
  // for an owner that must not wait for them when it shuts its network thread down.
  std::shared_ptr<std::atomic<int>> lookups;
};

struct DialOutcome {
  std::optional<Transport> transport;
  std::optional<Error> error;
  bool lookup_pending = false;  // ended while the name lookup was still running
};

class TransportDial : public std::enable_shared_from_this<TransportDial> {
 public:
  using Done = std::function<void(DialOutcome)>;

  // Begins the dial; `done` runs once, on the network thread, with the open transport or the
  // error ("dial tcp 127.0.0.1:9: connect: connection refused",
  // "tls: failed to verify certificate: self-signed certificate", ...).
  static std::shared_ptr<TransportDial> Start(IoExecutor ex, DialSpec spec, Done done);

  // Ends the dial now with "<stage>: <cause>" wrapping `cause` (a time-out, a cancellation);
  // `done` runs before Abort returns. Nothing happens once the dial has finished.
  void Abort(const Error& cause);

  TransportDial(IoExecutor ex, DialSpec spec, Done done);  // use Start

 private:
  void Begin();
  void OnResolve(const ErrorCode& ec, const tcp::resolver::results_type& results);
  // Connects to the addresses found (or fails with the lookup's error).
  void OnAddresses(const ErrorCode& ec, const tcp::resolver::results_type& results);
  void OnConnect(const ErrorCode& ec);
  void SendConnect();
  void ReadConnectReply();
  void OnConnectReply(std::size_t header_len);
  void AfterTunnel();
  void Fail(std::string text);
  void Finish(DialOutcome outcome);

  IoExecutor ex_;
  DialSpec spec_;
  Done done_;
  tcp::resolver resolver_;
  Transport transport_;
  bool finished_ = false;
  bool resolving_ = false;
  std::string via_;
  std::string stage_;
  std::string request_;
  std::string reply_;
};

}  // namespace edge::net::detail
