// One HTTP connection of the server: reads requests (headers, then the body), hands them to
// the handlers, writes the answers and keeps the connection alive between them, each step
// under its deadline.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/text.h"
#include "net/server_core.h"

namespace edge::net::detail {
namespace {

bool IsNetworkEnd(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != ErrorCode(http::error::end_of_stream).category();
}

// Answers written without a handler, before closing the connection.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kTooManyHosts =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: too many Host headers";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An absolute-form request target ("http://127.0.0.1:9310/health?x=1"), which HTTP/1.1
// servers must accept, split into its authority and the origin-form target the handlers
// expect ("/health?x=1"). Nothing for the usual "/path" form.
struct AbsoluteTarget {
  std::string authority;
  std::string target;
};
std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view t) {
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = t.substr(0, sep);
  if (!equal_fold_ascii(scheme, "http") && !equal_fold_ascii(scheme, "https")) return std::nullopt;
  std::string_view rest = t.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  AbsoluteTarget out{std::string(rest.substr(0, end)), ""};
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  out.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  return out;
}

// How long a closing connection keeps reading what the client still sends, so that the
// response is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Room for a request's headers (and what follows them) in one read; the buffer grows for
// larger headers.
constexpr std::size_t kReadChunk = 8 << 10;
// The most a body read asks for at once: large enough that a megabyte body takes a few reads,
// small enough that the string never runs far ahead of what has arrived.
constexpr std::size_t kBodyWindow = 256 << 10;

template <class Stream>
class HttpConn final : public ConnBase, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  HttpConn(ServerCore* core, Stream&& stream)
      : core_(core), stream_(std::move(stream)), deadline_(core->executor(), [this] { Close(); }) {
    // Beast reads as much as the buffer has room for, and never less than 512 bytes: an empty
    // buffer would read a browser's request headers in 512-byte pieces.
    buf_.reserve(kReadChunk);
    ErrorCode ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  void Start() {
    if constexpr (kTls) {
      ArmTimer(core_->settings().header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const ErrorCode& ec) {
                                self->CancelTimer();
                                if (ec || self->closed_) return self->Close();
                                self->ReadNext();
                              });
    } else {
      ReadNext();
    }
  }

  void CloseIfIdle() override {
    if (!active_) Close();
  }
  void ForceClose() override { Close(); }

 private:
  void ReadNext() {
    if (closed_) return;
    if (core_->draining()) return Close();
    too_large_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->settings().max_header_bytes));
    parser_->body_limit(boost::none);
    ArmTimer(core_->settings().header_timeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(const ErrorCode& ec) {
    CancelTimer();
    if (closed_) return;
    if (ec) {
      if (ec == http::error::header_limit) return WriteRawAndClose(kHeaderTooLarge);
      if (IsNetworkEnd(ec)) return Close();
      return WriteRawAndClose(kBadRequest);
    }
    auto& msg = parser_->get();
    // With two Host headers it is open which one names the server; the host check of the
    // loopback API must never pick one. Refused before any handler runs.
    if (msg.count(http::field::host) > 1) return WriteRawAndClose(kTooManyHosts);
    SetActive(true);
    if (core_->settings().serve && beast::websocket::is_upgrade(msg)) return HandleUpgrade();
    std::size_t max_body = core_->settings().max_body_bytes;
    if (auto len = parser_->content_length(); len && *len > max_body) {
      too_large_ = true;
      return Dispatch();
    }
    parser_->body_limit(max_body);
    if (parser_->is_done()) return Dispatch();
    if (equal_fold_ascii(std::string_view(msg[http::field::expect]), "100-continue")) {
      ArmTimer(core_->settings().write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](const ErrorCode& ec2, std::size_t) {
                          if (ec2 || self->closed_) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // A body of known length (the usual case) goes straight from the socket into the request's
  // string, in reads as large as the socket offers (up to kBodyWindow each): a print job of
  // several megabytes takes a few dozen reads and is never copied whole. A chunked body goes
  // through the parser.
  void ReadBody() {
    auto len = parser_->content_length();
    if (!len) return ReadChunkedBody();
    const auto want = static_cast<std::size_t>(*len);
    body_.clear();
    // Room for the whole body at once (it is within the cap), so it is never moved while it
    // grows; memory the reads have not reached yet stays untouched.
    body_.reserve(want);
    // What arrived with the headers; the bytes after the body belong to the next request.
    auto in = buf_.data();
    const std::size_t have = std::min(in.size(), want);
    body_.append(static_cast<const char*>(in.data()), have);
    body_got_ = have;
    buf_.consume(have);
    ReadBodySome(want);
  }

  // body_ holds the bytes received (body_got_ of them) and, after them, room the next reads
  // fill: it is extended by a window at a time, each byte written once.
  void ReadBodySome(std::size_t want) {
    if (body_got_ == want) return Dispatch();
    if (body_.size() - body_got_ < kBodyWindow / 2) body_.resize(std::min(want, body_got_ + kBodyWindow));
    ArmTimer(core_->settings().body_idle_timeout);
    stream_.async_read_some(asio::buffer(body_.data() + body_got_, body_.size() - body_got_),
                            [self = this->shared_from_this(), want](const ErrorCode& ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();  // cut short: nobody to answer
                              self->body_got_ += n;
                              self->ReadBodySome(want);
                            });
  }

  // A piece at a time, so that the pause limit counts from the last bytes that came.
  void ReadChunkedBody() {
    if (parser_->is_done()) {
      body_ = std::move(parser_->get().body());
      return Dispatch();
    }
    ArmTimer(core_->settings().body_idle_timeout);
    http::async_read_some(stream_, buf_, *parser_,
                          [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                            if (self->closed_) return;
                            if (ec == http::error::body_limit) {
                              self->too_large_ = true;
                              self->body_ = std::string();
                              return self->Dispatch();
                            }
                            if (ec) return self->Close();
                            self->ReadChunkedBody();
                          });
  }

  Request MakeRequest() {
    auto& msg = parser_->get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto abs = SplitAbsoluteTarget(r.target)) {
      // The target's authority is the request's host, whatever a Host header says.
      r.target = std::move(abs->target);
      if (!abs->authority.empty()) r.headers.Set("Host", std::move(abs->authority));
    }
    if (!too_large_) r.body = std::move(body_);
    body_ = std::string();  // empty again (also after the move) for the next request
    r.body_too_large = too_large_;
    r.remote_address = remote_;
    return r;
  }

  // The context of a request handed to a worker; see Watch.
  void WatchedContext(Request& r) {
    req_ctx_ = Context::background().with_cancel();
    r.ctx = req_ctx_;
  }

  // While a handler runs, a read in the background notices a client that goes away (a page
  // closed or navigated elsewhere) and ends the request's context, so a handler waiting on a
  // slow device stops early. Bytes that arrive instead are the start of the next pipelined
  // request: they stay in the buffer for it and the watch ends there. Plain connections only:
  // the loopback API is plain HTTP, and a TLS stream would need its read and write ordered.
  void Watch() {
    if constexpr (!kTls) {
      if (closed_) return;
      watching_ = true;
      auto& sock = beast::get_lowest_layer(stream_).socket();
      sock.async_read_some(buf_.prepare(scratch_.size()),
                           [self = this->shared_from_this()](const ErrorCode& ec, std::size_t n) {
                             self->OnWatch(ec, n);
                           });
    }
  }

  void OnWatch(const ErrorCode& ec, std::size_t n) {
    watching_ = false;
    if (!ec) {
      buf_.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      req_ctx_.cancel();  // the client closed its side or the connection broke
    }
    if (closed_) return;
    if (deferred_) {
      Response resp = std::move(*deferred_);
      deferred_.reset();
      WriteResponse(std::move(resp));
    }
  }

  void Dispatch() {
    CancelTimer();  // the handler takes its own time; the answer's write has its deadline
    Request r = MakeRequest();
    // A quick request is answered here and now: no thread hand-over there and back.
    if (core_->Quick(r)) return WriteResponse(core_->CallHttp(r));
    WatchedContext(r);
    auto ex = core_->executor();
    ServerCore* core = core_;
    bool queued = core_->Submit([self = this->shared_from_this(), core, ex, r = std::move(r)]() mutable {
      Response resp = core->CallHttp(r);
      asio::post(ex, [self, resp = std::move(resp)]() mutable { self->WriteResponse(std::move(resp)); });
    });
    if (!queued) return Close();
    Watch();
  }

  void HandleUpgrade() {
    auto ex = core_->executor();
    ServerCore* core = core_;
    Request req = MakeRequest();
    WatchedContext(req);
    bool queued = core_->Submit([self = this->shared_from_this(), core, ex, r = std::move(req)] {
      auto decision = core->Decide(r);
      asio::post(ex, [self, decision = std::move(decision), r]() mutable {
        self->OnDecision(std::move(decision), std::move(r));
      });
    });
    if (!queued) Close();
  }

  void OnDecision(std::optional<Response> refusal, Request r) {
    if (closed_) return;
    if (core_->stopping()) return Close();
    if (refusal) {
      too_large_ = true;  // the connection closes after a refused upgrade
      return WriteResponse(std::move(*refusal));
    }
    // From here the websocket owns the stream; this object only fades away.
    SetActive(false);
    closed_ = true;
    StopTimer();
    core_->AcceptWs(std::move(stream_), parser_->release(), std::move(r));
  }

  void WriteResponse(Response resp) {
    if (closed_) return;
    if (watching_) {
      // The answer goes out once the background read has given the socket back.
      deferred_ = std::move(resp);
      ErrorCode ec;
      beast::get_lowest_layer(stream_).socket().cancel(ec);
      return;
    }
    auto& req = parser_->get();
    bool keep = req.keep_alive() && !too_large_ && !core_->draining() &&
                !equal_fold_ascii(resp.headers.Get("Connection"), "close");
    unsigned status = resp.status >= 100 && resp.status <= 999 ? static_cast<unsigned>(resp.status) : 500;
    const bool bodyless = status < 200 || status == 204 || status == 304;
    const bool head = req.method() == http::verb::head;
    // The head is written here in one piece and goes out with the body in one gathered write:
    // the same bytes as Beast's serializer, which walks a sequence of a dozen small buffers.
    std::string& out = out_head_;
    out.clear();
    out += req.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason == "<unknown-status>") {
      out += "status code " + std::to_string(status);
    } else {
      out += reason;
    }
    out += "\r\n";
    for (const auto& [name, value] : resp.headers) {
      if (equal_fold_ascii(name, "Content-Length") || equal_fold_ascii(name, "Transfer-Encoding") ||
          equal_fold_ascii(name, "Connection")) {
        continue;
      }
      // A line break in a field would start a field (or a body) of its own.
      if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (!bodyless) {
      out += "Content-Length: ";
      out += std::to_string(resp.body.size());
      out += "\r\n";
    }
    if (!keep && req.version() >= 11) out += "Connection: close\r\n";
    if (keep && req.version() < 11) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    out_body_ = bodyless || head ? std::string() : std::move(resp.body);
    keep_ = keep;
    const std::array<asio::const_buffer, 2> bufs = {asio::buffer(out_head_), asio::buffer(out_body_)};
    ArmTimer(core_->settings().write_timeout);
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
      self->out_body_ = std::string();
      self->SetActive(false);
      if (self->closed_) return;
      if (ec) return self->Close();
      if (!self->keep_) return self->Linger();
      self->ReadNext();
    });
  }

  void WriteRawAndClose(std::string_view raw) {
    ArmTimer(core_->settings().write_timeout);
    asio::async_write(stream_, asio::buffer(raw.data(), raw.size()),
                      [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                        if (ec || self->closed_) return self->Close();
                        self->Linger();
                      });
  }

  // Ends our side, then reads and drops what the client still sends for a short while before
  // closing: closing with unread data would reset the connection and could destroy the
  // response before the client reads it.
  void Linger() {
    if (closed_) return;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    ErrorCode ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    ArmTimer(kLinger);
    Drain();
  }

  void Drain() {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.async_read_some(asio::buffer(scratch_),
                         [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                           if (ec || self->closed_) return self->Close();
                           self->Drain();
                         });
  }

  void SetActive(bool active) {
    if (active == active_) return;
    active_ = active;
    core_->AddInFlight(active ? 1 : -1);
  }

  // The connection's one deadline: the request headers, a TLS handshake, a pause in the body,
  // an answer's write, the linger. A deadline set replaces the one before it.
  void ArmTimer(std::chrono::milliseconds d) { deadline_.Set(Clock::now() + d, this->shared_from_this()); }
  void CancelTimer() { deadline_.Clear(); }
  void StopTimer() { deadline_.Stop(); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    req_ctx_.cancel();
    SetActive(false);
    StopTimer();
    beast::get_lowest_layer(stream_).close();
  }

  ServerCore* core_;
  Stream stream_;
  LazyDeadline deadline_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string body_;  // the body of the request being read
  std::size_t body_got_ = 0;
  std::string out_head_;  // the answer being written: its head (reused) and its body
  std::string out_body_;
  std::array<char, 4096> scratch_{};
  std::string remote_;
  bool active_ = false;
  bool closed_ = false;
  bool keep_ = false;
  bool too_large_ = false;
  // The context of the request being handled, and the background read that ends it.
  Context req_ctx_ = Context::background();
  bool watching_ = false;
  std::optional<Response> deferred_;
};

}  // namespace

void ServeHttp(ServerCore* core, tcp::socket sock) {
  TcpStream tcp_stream(std::move(sock));
  if (const auto& tls = core->settings().tls) {
    auto c = std::make_shared<HttpConn<TlsStream>>(core, TlsStream(std::move(tcp_stream), *tls));
    core->Register(c);
    c->Start();
  } else {
    auto c = std::make_shared<HttpConn<TcpStream>>(core, std::move(tcp_stream));
    core->Register(c);
    c->Start();
  }
}

}  // namespace edge::net::detail
