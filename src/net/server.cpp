// HttpServer and WsServer: the server core with its accept loop, and the two facades.
#include <limits>

#include "net/http_server.h"
#include "net/server_core.h"
#include "net/ws_server.h"

namespace edge::net {
namespace detail {

void ServerCore::DoAccept() {
  acceptor_.async_accept([this](const ErrorCode& ec, tcp::socket sock) {
    if (draining_ || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const ErrorCode& ec2) {
        if (!ec2) DoAccept();
      });
      return;
    }
    ServeHttp(this, std::move(sock));
    DoAccept();
  });
}

}  // namespace detail

// ---- HttpServer ----

struct HttpServer::Impl {
  explicit Impl(detail::ServerSettings s) : core(std::move(s)) {}
  detail::ServerCore core;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const HttpServerOptions& options,
                                                       Handler handler) {
  detail::ServerSettings s;
  s.address = options.address;
  s.port = options.port;
  s.header_timeout = options.read_header_timeout;
  s.body_idle_timeout = options.body_idle_timeout;
  s.write_timeout = options.write_timeout;
  s.max_header_bytes = options.max_header_bytes;
  s.max_body_bytes = options.max_body_bytes;
  s.http = std::move(handler);
  s.quick = options.quick;
  s.workers.max_threads = options.max_workers;
  s.workers.idle_timeout = options.worker_idle_timeout;
  auto impl = std::make_shared<Impl>(std::move(s));
  if (auto st = impl->core.Listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const { return impl_->core.port(); }
std::string HttpServer::address() const { return impl_->core.address(); }
std::size_t HttpServer::worker_threads() const { return impl_->core.WorkerThreads(); }
Status HttpServer::Shutdown(std::chrono::milliseconds grace) { return impl_->core.Shutdown(grace); }

// ---- WsServer ----

struct WsServer::Impl {
  explicit Impl(detail::ServerSettings s) : core(std::move(s)) {}
  detail::ServerCore core;
};

WsServer::WsServer(std::shared_ptr<Impl> impl, bool tls) : impl_(std::move(impl)), tls_(tls) {}
WsServer::~WsServer() { Stop(); }

Result<std::unique_ptr<WsServer>> WsServer::Start(const WsServerOptions& options,
                                                  WsHandlers handlers) {
  namespace ssl = detail::ssl;
  detail::ServerSettings s;
  s.address = options.address;
  s.port = options.port;
  s.header_timeout = options.read_header_timeout;
  s.max_body_bytes = options.max_body_bytes;
  s.max_message_bytes = options.max_message_bytes;
  s.http = std::move(handlers.http);
  s.upgrade = std::move(handlers.upgrade);
  s.serve = std::move(handlers.serve);
  // Each accepted websocket holds its worker for as long as it is open: no bound, or the
  // connections past it would wait for others to close.
  s.workers.max_threads = std::numeric_limits<std::size_t>::max();
  bool tls = !options.cert_pem.empty() || !options.key_pem.empty();
  if (tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    detail::ErrorCode ec;
    ctx->use_certificate_chain(detail::asio::buffer(options.cert_pem), ec);
    if (ec) return fail("tls: server certificate: " + detail::ErrorText(ec));
    ctx->use_private_key(detail::asio::buffer(options.key_pem), ssl::context::pem, ec);
    if (ec) return fail("tls: server key: " + detail::ErrorText(ec));
    s.tls = std::move(ctx);
  }
  auto impl = std::make_shared<Impl>(std::move(s));
  if (auto st = impl->core.Listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<WsServer>(new WsServer(std::move(impl), tls));
}

int WsServer::port() const { return impl_->core.port(); }
std::string WsServer::address() const { return impl_->core.address(); }
bool WsServer::tls() const { return tls_; }
std::string WsServer::WsBase() const { return (tls_ ? "wss://" : "ws://") + address(); }
std::string WsServer::HttpBase() const { return (tls_ ? "https://" : "http://") + address(); }
void WsServer::Stop() { impl_->core.Stop(); }

}  // namespace edge::net
