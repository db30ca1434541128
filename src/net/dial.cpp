/*
 * Opens the client side of a connection in asynchronous steps: address lookup, TCP connect, a
 * CONNECT exchange when a proxy must tunnel, and a TLS handshake when a context is given. The
 * handler of one step starts the next and holds a shared pointer to the dial, so the object lives
 * as long as an operation is pending. Success, failure and abort all end in Finish, which calls
 * the callback once; handlers that run later see finished_ and return. stage_ names the step in
 * progress and becomes the prefix of its error text.
 */
#include "net/dial.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"
#include "net/tls_trust.h"

namespace edge::net::detail {
namespace {

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and
  // is not counted in n.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string TlsErrorText(const ErrorCode& ec, SSL* ssl, bool verify) {
  // Asked first because a rejected certificate otherwise shows up only as a general handshake
  // error. Skipped without verification, where the stored result may be bad although it did not
  // stop the handshake.
  if (verify && ssl) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(vr);
    }
  }
  if (IsEof(ec)) return "tls: handshake: unexpected EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return std::string("tls: ") + reason;
    }
  }
  return "tls: " + ErrorText(ec);
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewClientTls(bool verify) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  if (verify) {
    EDGE_TRY(ConfigureTrust(tls->native_handle()));
    tls->set_verify_mode(ssl::verify_peer);
  } else {
    tls->set_verify_mode(ssl::verify_none);
  }
  return tls;
}

Result<std::optional<Url>> ProxyFor(const Getenv& getenv, const Url& target) {
  // An empty getenv falls back to the process environment.
  auto env = ProxyEnv::FromEnvironment(getenv ? getenv : ProcessGetenv());
  auto proxy = ProxyForUrl(env, target);
  if (proxy && proxy->scheme != "http") {
    return fail(errorf("proxyconnect tcp: proxy scheme {} is not supported", quote(proxy->scheme)));
  }
  return proxy;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  // User "a" with password "b" encodes "a:b" and gives "Basic YTpi".
  std::string pair(user);
  pair += ':';
  pair += password;
  return "Basic " + Base64(pair);
}

bool IsEof(const ErrorCode& ec) {
  // The same event as three layers report it: the socket, a TLS stream cut off without its closing
  // alert, and Beast's HTTP parser.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

// ---- TransportDial ----

std::shared_ptr<TransportDial> TransportDial::Start(IoExecutor ex, DialSpec spec, Done done) {
  // Begin is kept out of the constructor because shared_from_this works only once a shared_ptr
  // owns the object.
  auto d = std::make_shared<TransportDial>(ex, std::move(spec), std::move(done));
  d->Begin();
  return d;
}

TransportDial::TransportDial(IoExecutor ex, DialSpec spec, Done done)
    : ex_(ex), spec_(std::move(spec)), done_(std::move(done)), resolver_(ex) {
  transport_.tcp = std::make_unique<TcpStream>(ex);
}

void TransportDial::Begin() {
  // With a proxy, the proxy's name is looked up and dialled; the target's name is not resolved
  // here.
  const Url& to = spec_.proxy ? *spec_.proxy : spec_.target;
  via_ = spec_.proxy ? "proxyconnect tcp: " : "";
  stage_ = via_ + "dial tcp: lookup " + to.host;
  const std::string port = std::to_string(to.PortOrDefault());
  if (IsIpLiteral(to.host)) {
    // An address needs no lookup: it is read here rather than through Asio's resolver, whose
    // first use starts a lookup thread that stays for as long as the network thread runs.
    ErrorCode ec;
    auto results = resolver_.resolve(to.host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    // Posted rather than called directly, so that a bad address cannot run the done callback
    // before Start has returned.
    asio::post(ex_, [self = shared_from_this(), ec, results = std::move(results)] {
      self->OnAddresses(ec, results);
    });
    return;
  }
  auto flags = tcp::resolver::flags();
  resolving_ = true;
  if (spec_.lookups) ++*spec_.lookups;
  resolver_.async_resolve(
      to.host, port, flags,
      [self = shared_from_this()](const ErrorCode& ec, tcp::resolver::results_type r) {
        self->OnResolve(ec, r);
      });
}

// Does nothing once the dial has ended. An abort during the handshake with cause "x" reads "tls:
// x".
void TransportDial::Abort(const Error& cause) {
  if (finished_) return;
  DialOutcome o;
  o.error = Error(stage_ + ": " + cause.message(), cause);
  Finish(std::move(o));
}

void TransportDial::Fail(std::string text) {
  DialOutcome o;
  o.error = Error(std::move(text));
  Finish(std::move(o));
}

void TransportDial::OnResolve(const ErrorCode& ec, const tcp::resolver::results_type& results) {
  // Cleared, and the count lowered, before OnAddresses checks finished_: an aborted dial's lookup
  // must be counted down too, and Finish copies resolving_ into the outcome.
  resolving_ = false;
  if (spec_.lookups) --*spec_.lookups;
  OnAddresses(ec, results);
}

void TransportDial::OnAddresses(const ErrorCode& ec, const tcp::resolver::results_type& results) {
  if (finished_) return;
  if (ec) {
    bool not_found = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
    return Fail(stage_ + ": " + (not_found ? std::string("no such host") : ErrorText(ec)));
  }
  stage_ = via_ + "dial tcp " + (spec_.proxy ? spec_.proxy->host : spec_.target.host);
  transport_.tcp->async_connect(
      results,
      [self = shared_from_this()](const ErrorCode&, const tcp::endpoint& next) {
        // Runs before each attempt, so if all addresses fail the error names the last one tried.
        // Returning true lets the attempt go ahead.
        self->stage_ = self->via_ + "dial tcp " + EndpointText(next);
        return true;
      },
      [self = shared_from_this()](const ErrorCode& ec2, const tcp::endpoint&) {
        self->OnConnect(ec2);
      });
}

void TransportDial::OnConnect(const ErrorCode& ec) {
  if (finished_) return;
  if (ec) return Fail(stage_ + ": connect: " + ErrorText(ec));
  if (spec_.proxy && spec_.tunnel) return SendConnect();
  AfterTunnel();
}

// The HTTP CONNECT request that asks the proxy for a tunnel to the server.
void TransportDial::SendConnect() {
  stage_ = "proxyconnect tcp";
  std::string target = spec_.target.HostPortOrDefault();
  // Kept in a member because async_write does not copy the buffer; the text must outlive this
  // call.
  request_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (spec_.proxy->has_user) {
    request_ += "Proxy-Authorization: " + BasicAuth(spec_.proxy->user, spec_.proxy->password) + "\r\n";
  }
  request_ += "\r\n";
  asio::async_write(*transport_.tcp, asio::buffer(request_),
                    [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                      if (self->finished_) return;
                      if (ec) return self->Fail(self->stage_ + ": " + ErrorText(ec));
                      self->ReadConnectReply();
                    });
}

void TransportDial::ReadConnectReply() {
  // The read may take in bytes beyond the blank line; n counts only up to and including it. If
  // 16384 bytes arrive without a blank line, the read ends with not_found.
  asio::async_read_until(
      *transport_.tcp, asio::dynamic_buffer(reply_, 16 * 1024), "\r\n\r\n",
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
        if (self->finished_) return;
        if (ec) {
          if (ec == asio::error::not_found) return self->Fail("proxyconnect tcp: answer too long");
          return self->Fail(self->stage_ + ": " + (IsEof(ec) ? "unexpected EOF" : ErrorText(ec)));
        }
        self->OnConnectReply(n);
      });
}

void TransportDial::OnConnectReply(std::size_t header_len) {
  // "HTTP/1.1 200 Connection established"
  std::string line = reply_.substr(0, reply_.find("\r\n"));
  auto sp = line.find(' ');
  // All that follows the first space, so "HTTP/1.1 407 Denied" fails with the text "407 Denied".
  std::string status = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  if (!line.starts_with("HTTP/1.") || !status.starts_with("200")) {
    return Fail("proxyconnect tcp: " + (status.empty() ? "malformed answer " + quote(line) : status));
  }
  // Nothing may follow the answer before the client speaks through the tunnel.
  if (reply_.size() > header_len) return Fail("proxyconnect tcp: unexpected data after the answer");
  AfterTunnel();
}

void TransportDial::AfterTunnel() {
  if (!spec_.tls) {
    DialOutcome o;
    o.transport = std::move(transport_);
    return Finish(std::move(o));
  }
  stage_ = "tls";
  transport_.tls_config = spec_.tls;
  // The connected socket moves into the TLS stream; the emptied TcpStream is then dropped so that
  // only one of the two pointers stays set.
  transport_.tls = std::make_unique<TlsStream>(std::move(*transport_.tcp), *spec_.tls);
  transport_.tcp.reset();
  SSL* ssl = transport_.tls->native_handle();
  // The target's host even behind a proxy, since the handshake runs through the tunnel with the
  // server itself.
  const std::string& host = spec_.target.host;
  bool ip = IsIpLiteral(host);
  // Server name indication carries names only, never addresses.
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  // Chain verification alone would accept a valid certificate issued for another host. Addresses
  // are matched against the certificate's IP entries, names against its host names.
  if (spec_.verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set1_host(ssl, host.c_str());
    }
  }
  transport_.tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const ErrorCode& ec) {
    if (self->finished_) return;
    if (ec) {
      return self->Fail(TlsErrorText(ec, self->transport_.tls->native_handle(), self->spec_.verify));
    }
    DialOutcome o;
    o.transport = std::move(self->transport_);
    self->Finish(std::move(o));
  });
}

void TransportDial::Finish(DialOutcome outcome) {
  if (finished_) return;
  // Set before the callback runs, so an Abort made from inside it has no effect.
  finished_ = true;
  // True when the dial ends while a name lookup is still out; cancelling the resolver does not
  // interrupt a system lookup already running.
  outcome.lookup_pending = resolving_;
  if (outcome.error) {
    resolver_.cancel();
    // Closing makes pending socket operations complete with an error. On success the transport has
    // already moved into the outcome, and this branch is not taken.
    if (transport_.tcp || transport_.tls) transport_.lowest().close();
  }
  // Moved to a local so that what the callback captured is released on return, even if a pending
  // handler still holds this object.
  auto done = std::move(done_);
  done(std::move(outcome));
}

}  // namespace edge::net::detail
