#include "net/http_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "net/beast_internal.h"
#include "net/cancel_guard.h"
#include "net/dial.h"
#include "net/errors.h"
#include "net/url.h"

namespace edge::net {

const Error& ErrBodyRead() {
  static const Error e = Error::sentinel("reading the response body failed");
  return e;
}

std::optional<Error> BodyReadError(const Error& err) {
  if (!err.is(ErrBodyRead())) return std::nullopt;
  // The deepest error that still is the kind: the occurrence itself, below the prefixes.
  Error e = err;
  for (auto c = e.cause(); c && c->is(ErrBodyRead()); c = e.cause()) e = *c;
  return e;
}

namespace detail {
namespace {

constexpr int kMaxRedirects = 10;
// More interim (1xx) answers than this before the real one is a broken server.
constexpr int kMaxInterimAnswers = 5;
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// Body bytes are read from the socket in pieces of up to this size.
constexpr std::size_t kReadChunk = 64 * 1024;
// The body of a redirect is read (and dropped) up to this much so the connection can serve
// the next request; a longer one closes the connection instead.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// A body's announced length is reserved up front, but never more than this: the server's
// Content-Length is not trusted with the agent's memory.
constexpr std::uint64_t kMaxReserve = 64ull << 20;
// Idle connections: how long one may wait for its next request (servers close theirs after
// a minute or two), how many per destination and in all.
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr std::size_t kMaxIdlePerKey = 2;
constexpr std::size_t kMaxIdle = 16;

// A response body kept in a string up to a limit. Bytes beyond it end the read with
// error::body_limit and mark the body truncated, so nothing more is taken from the peer.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::optional<std::size_t> limit;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
      ec = {};
      if (!length) return;
      std::uint64_t want = std::min<std::uint64_t>(*length, kMaxReserve);
      if (body_.limit) want = std::min<std::uint64_t>(want, *body_.limit);
      body_.data.reserve(static_cast<std::size_t>(want));
    }

    template <class ConstBuffers>
    std::size_t put(const ConstBuffers& buffers, ErrorCode& ec) {
      ec = {};
      std::size_t used = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t n = b.size();
        if (body_.limit) {
          std::size_t room = *body_.limit - std::min(*body_.limit, body_.data.size());
          if (n > room) {
            body_.data.append(p, room);
            body_.truncated = true;
            ec = http::error::body_limit;
            return used + room;
          }
        }
        body_.data.append(p, n);
        used += n;
      }
      return used;
    }

    void finish(ErrorCode& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::response_parser<LimitedBody>;

// An open connection with the bytes read beyond the last answer (none on a healthy one).
struct Conn {
  Transport transport;
  beast::flat_buffer buffer;
  std::string key;
  Clock::time_point idle_since;

  // Runs `fn` with the connection's stream (plain or TLS).
  template <class Fn>
  void With(Fn&& fn) {
    if (transport.tls) {
      fn(*transport.tls);
    } else {
      fn(*transport.tcp);
    }
  }
  void Close() {
    ErrorCode ignored;
    transport.lowest().socket().close(ignored);
  }
};

// Whether an idle connection can take a request: the peer has neither closed it nor sent
// anything since the last answer (a server's idle close shows as a readable socket).
bool StillQuiet(Conn& c) {
  auto& sock = c.transport.lowest().socket();
  ErrorCode ec;
  sock.non_blocking(true, ec);
  if (ec) return false;
  char b;
  sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  ErrorCode ignored;
  sock.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

// Idle connections by destination. Network thread only.
class Pool {
 public:
  std::unique_ptr<Conn> Take(const std::string& key) {
    Prune();
    // The most recently used first: it is the least likely to have been closed by the peer.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      std::unique_ptr<Conn> c = std::move(*it);
      idle_.erase(std::next(it).base());
      if (StillQuiet(*c)) return c;
      c->Close();
      return Take(key);
    }
    return nullptr;
  }

  void Put(std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    const std::string key = c->key;
    idle_.push_back(std::move(c));
    // The newest few are kept, per destination and in all.
    std::size_t same = 0;
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->key == key && ++same > kMaxIdlePerKey) {
        idle_[i]->Close();
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    while (idle_.size() > kMaxIdle) {
      idle_.front()->Close();
      idle_.pop_front();
    }
  }

  void Clear() {
    for (auto& c : idle_) c->Close();
    idle_.clear();
  }

 private:
  void Prune() {
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front()->idle_since > kIdleTimeout) {
      idle_.front()->Close();
      idle_.pop_front();
    }
  }

  std::deque<std::unique_ptr<Conn>> idle_;  // oldest first
};

// One request and its answer on one connection: everything Do needs for a hop.
struct Hop {
  Url url;
  std::string method;
  std::string wire;  // the request as sent: head and body
  DialSpec dial;
  std::string pool_key;
  bool keep_alive = true;
  bool replayable = false;  // may be sent again on a fresh connection
  bool follow_redirects = true;
  std::optional<std::size_t> body_limit;
  std::chrono::milliseconds connect_timeout{0};
  Clock::time_point deadline = Clock::time_point::max();
  Error deadline_cause = ErrTimeout();
};

struct HopOutcome {
  std::optional<HttpResponse> response;
  std::optional<Error> error;  // without the request's prefix
  bool in_body = false;        // the headers had arrived
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The text of a failure to exchange a request on an open connection.
std::string ExchangeErrorText(const ErrorCode& ec, bool got_some) {
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message || IsEof(ec)) return got_some ? "unexpected EOF" : "EOF";
  if (ec == http::error::header_limit) {
    return "server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes";
  }
  if (ec.category() == ErrorCode(http::error::bad_version).category()) {
    return "malformed HTTP response: " + ErrorText(ec);
  }
  return ErrorText(ec);
}

// One hop on the network thread: a connection from the pool or a fresh dial, the request
// written, the answer read. Deadlines are timers that end the hop by closing its connection.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(IoExecutor ex, Pool* pool, std::shared_ptr<std::atomic<int>> lookups, Hop hop,
           std::function<void(HopOutcome)> done)
      : ex_(ex),
        pool_(pool),
        lookups_(std::move(lookups)),
        hop_(std::move(hop)),
        done_(std::move(done)),
        timer_(ex),
        connect_timer_(ex) {}

  void Start() {
    if (hop_.deadline != Clock::time_point::max()) {
      timer_.expires_at(hop_.deadline);
      timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
        if (!ec) self->Abort(self->hop_.deadline_cause);
      });
    }
    if (hop_.keep_alive) conn_ = pool_->Take(hop_.pool_key);
    if (conn_) {
      reused_ = true;
      return Send();
    }
    Dial();
  }

  // Ends the hop now with `cause` (a time-out, the context's end).
  void Abort(const Error& cause) {
    if (finished_) return;
    if (dial_) {
      // The dial's completion drops dial_; keep it alive through the call.
      auto dial = dial_;
      return dial->Abort(cause);
    }
    Fail(cause);
  }

 private:
  void Dial() {
    if (hop_.connect_timeout.count() > 0 && Clock::now() + hop_.connect_timeout < hop_.deadline) {
      connect_timer_.expires_after(hop_.connect_timeout);
      connect_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
        if (!ec) {
          self->Abort(Error("timeout after " + duration_text(self->hop_.connect_timeout), ErrTimeout()));
        }
      });
    }
    DialSpec spec = hop_.dial;
    spec.lookups = lookups_;
    dial_ = TransportDial::Start(ex_, std::move(spec), [self = shared_from_this()](DialOutcome o) {
      self->OnDialed(std::move(o));
    });
  }

  void OnDialed(DialOutcome o) {
    dial_.reset();
    connect_timer_.cancel();
    if (finished_) return;
    if (o.error) return Fail(*o.error);
    conn_ = std::make_unique<Conn>();
    conn_->transport = std::move(*o.transport);
    conn_->key = hop_.pool_key;
    conn_->buffer.reserve(kReadChunk);
    Send();
  }

  void Send() {
    conn_->With([this](auto& stream) {
      asio::async_write(stream, asio::buffer(hop_.wire),
                        [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                          if (self->finished_) return;
                          // A server may answer before it has read the whole request (a
                          // refusal of a body it does not want) and close: its answer is
                          // still read when the write broke off.
                          self->write_error_ = ec;
                          self->ReadHeader();
                        });
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    parser_->get().body().limit = hop_.body_limit;
    if (hop_.method == "HEAD") parser_->skip(true);
    conn_->With([this](auto& stream) {
      http::async_read_header(stream, conn_->buffer, *parser_,
                              [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                                self->OnHeader(ec);
                              });
    });
  }

  void OnHeader(const ErrorCode& ec) {
    if (finished_) return;
    if (ec) return Broken(ec);
    int status = static_cast<int>(parser_->get().result_int());
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer (100 Continue, 103 Early Hints): the real one follows.
      if (++interim_ > kMaxInterimAnswers) return Fail(Error("too many 1xx responses"));
      return ReadHeader();
    }
    in_body_ = true;
    response_.status = status;
    for (const auto& f : parser_->get()) {
      response_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    redirect_ = hop_.follow_redirects && IsRedirect(status) && !response_.headers.Get("Location").empty();
    if (redirect_) parser_->get().body().limit = kRedirectBodyLimit;
    if (parser_->is_done()) return Complete();
    ReadBody();
  }

  void ReadBody() {
    conn_->With([this](auto& stream) {
      http::async_read_some(stream, conn_->buffer, *parser_,
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                              self->OnBody(ec);
                            });
    });
  }

  void OnBody(ErrorCode ec) {
    if (finished_) return;
    if (ec == http::error::body_limit) return Complete();  // truncated: the rest stays unread
    if (ec == ssl::error::stream_truncated && parser_->need_eof()) {
      // A body that ends with the connection, from a TLS server that closed without its
      // close_notify: the end of the body all the same.
      parser_->put_eof(ec);
    }
    if (ec) {
      // A redirect is followed whatever became of its body.
      if (redirect_) return Complete();
      return Broken(ec);
    }
    if (parser_->is_done()) return Complete();
    ReadBody();
  }

  // The connection failed under the exchange.
  void Broken(const ErrorCode& ec) {
    bool got_some = parser_ && parser_->got_some();
    if (!in_body_ && reused_ && !retried_ && hop_.replayable && !got_some && conn_->buffer.size() == 0) {
      // The pooled connection had been closed by the server before it saw the request (its
      // idle close crossed our write): the request never reached it, so it is sent again on a
      // fresh connection, once.
      retried_ = true;
      reused_ = false;
      write_error_ = {};
      conn_->Close();
      conn_.reset();
      parser_.reset();
      return Dial();
    }
    const ErrorCode& cause = !got_some && write_error_ ? write_error_ : ec;
    Fail(Error(ExchangeErrorText(cause, got_some || in_body_)));
  }

  void Complete() {
    auto& body = parser_->get().body();
    response_.truncated = body.truncated;
    response_.body = redirect_ ? std::string() : std::move(body.data);
    bool reusable = hop_.keep_alive && parser_->is_done() && parser_->keep_alive() &&
                    !parser_->need_eof() && !body.truncated && !write_error_ && conn_->buffer.size() == 0;
    if (reusable) {
      pool_->Put(std::move(conn_));
    } else {
      conn_->Close();
      conn_.reset();
    }
    HopOutcome o;
    o.response = std::move(response_);
    Finish(std::move(o));
  }

  void Fail(const Error& err) {
    HopOutcome o;
    o.error = err;
    o.in_body = in_body_ && !redirect_;
    Finish(std::move(o));
  }

  void Finish(HopOutcome o) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    connect_timer_.cancel();
    // Closed, not destroyed: an operation may still be under way on it, and ends with the
    // close; the connection goes with this object once nothing refers to it.
    if (conn_) conn_->Close();
    auto done = std::move(done_);
    done(std::move(o));
  }

  IoExecutor ex_;
  Pool* pool_;
  std::shared_ptr<std::atomic<int>> lookups_;
  Hop hop_;
  std::function<void(HopOutcome)> done_;
  asio::steady_timer timer_;
  asio::steady_timer connect_timer_;
  std::shared_ptr<TransportDial> dial_;
  std::unique_ptr<Conn> conn_;
  std::optional<Parser> parser_;
  HttpResponse response_;
  ErrorCode write_error_;
  int interim_ = 0;
  bool reused_ = false;
  bool retried_ = false;
  bool in_body_ = false;
  bool redirect_ = false;
  bool finished_ = false;
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Field values may not break the request's framing.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "GET http://host:port/path: " — never the query or the user information.
std::string Prefix(const std::string& method, const Url& u) {
  return method + " " + u.scheme + "://" + u.HostPort() + u.path + ": ";
}

// Same scheme, host and port: where credentials may follow a redirect.
bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && to_lower_ascii(a.host) == to_lower_ascii(b.host) &&
         a.PortOrDefault() == b.PortOrDefault();
}

std::string WireRequest(const std::string& method, const Url& url, const Headers& headers,
                        const std::string& body, const std::optional<Url>& proxy, bool keep_alive) {
  // A plain http request through a proxy names the whole URL; everything else the path.
  bool absolute = proxy && url.scheme == "http";
  std::string target = url.RequestTarget();
  if (absolute) target = url.scheme + "://" + url.HostPort() + target;
  std::string w = method + " " + target + " HTTP/1.1\r\n";
  if (!headers.Has("Host")) w += "Host: " + url.HostPort() + "\r\n";
  for (const auto& [name, value] : headers) {
    // The framing is this client's to decide.
    if (to_lower_ascii(name) == "content-length" || to_lower_ascii(name) == "transfer-encoding" ||
        to_lower_ascii(name) == "connection") {
      continue;
    }
    w += name + ": " + value + "\r\n";
  }
  if (url.has_user && !headers.Has("Authorization")) {
    w += "Authorization: " + BasicAuth(url.user, url.password) + "\r\n";
  }
  if (absolute && proxy->has_user) {
    w += "Proxy-Authorization: " + BasicAuth(proxy->user, proxy->password) + "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    w += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keep_alive) w += "Connection: close\r\n";
  w += "\r\n";
  w += body;
  return w;
}

// The client: one network thread, its idle connections and the TLS configurations, shared
// by every Do.
class BeastClient final : public HttpClient {
 public:
  explicit BeastClient(HttpClientOptions options)
      : options_(std::move(options)), lookups_(std::make_shared<std::atomic<int>>(0)) {}

  ~BeastClient() override {
    if (!io_) return;  // never used: no thread, no connections
    io_->Stop();
    pool_.Clear();
    if (lookups_->load() > 0) {
      // A name lookup cannot be interrupted, and tearing the network thread's context down
      // waits for it (up to the resolver's own time-outs): that happens in the background.
      std::thread([io = std::move(io_)]() mutable { io.reset(); }).detach();
    }
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    std::string method = Upper(req.method.empty() ? "GET" : req.method);
    auto parsed = ParseUrl(req.url);
    if (!parsed) return fail(Error(method + " " + RedactUrl(req.url) + ": " + parsed.error().message(), parsed.error()));
    Url url = *parsed;
    if (!IsToken(method)) return fail(errorf("{}invalid method {}", Prefix(method, url), quote(method)));
    for (const auto& [name, value] : req.headers) {
      if (!IsToken(name)) return fail(errorf("{}invalid header field name {}", Prefix(method, url), quote(name)));
      if (!IsFieldValue(value)) {
        return fail(errorf("{}invalid header field value for {}", Prefix(method, url), quote(name)));
      }
    }

    // One deadline for the whole exchange, redirects included; the earlier of the request's
    // own limit and the context's.
    auto deadline = Clock::time_point::max();
    Error deadline_cause = ErrTimeout();
    if (req.timeout.count() > 0) {
      deadline = Clock::now() + req.timeout;
      deadline_cause = Error("timeout after " + duration_text(req.timeout), ErrTimeout());
    }
    if (auto d = ctx.deadline(); d && *d < deadline) {
      deadline = *d;
      deadline_cause = Context::deadline_error();
    }

    Headers headers = req.headers;
    std::string body = req.body;
    const Url first = url;
    for (int redirects = 0;;) {
      const std::string prefix = Prefix(method, url);
      if (url.scheme != "http" && url.scheme != "https") {
        return fail(errorf("{}unsupported protocol scheme {}", prefix, quote(url.scheme)));
      }
      if (url.host.empty()) return fail(Error(prefix + "no host in request URL"));
      if (auto st = CheckCleartext(url, req.allow_insecure_http); !st) {
        return fail(Error(prefix + st.error().message(), st.error()));
      }
      if (ctx.done()) return fail(Error(prefix + ctx.err().message(), ctx.err()));

      const bool verify = !(req.insecure_tls && SameOrigin(url, first));
      auto hop = MakeHop(req, method, url, headers, body, verify, deadline, deadline_cause);
      if (!hop) return fail(Error(prefix + hop.error().message(), hop.error()));
      HopOutcome o = Run(ctx, std::move(*hop));
      if (o.error) {
        Error what = *o.error;
        if (o.in_body) what = Error::of_kind(ErrBodyRead(), what.message(), what);
        return fail(Error(prefix + what.message(), what));
      }
      HttpResponse& resp = *o.response;
      // A redirect without a Location is an answer like any other.
      std::string location = resp.headers.Get("Location");
      if (!req.follow_redirects || !IsRedirect(resp.status) || location.empty()) return std::move(resp);

      auto next = ResolveReference(url, location);
      if (!next) {
        return fail(errorf("{}failed to parse Location header {}: {}", prefix, quote(RedactUrl(location)),
                           next.error().message()));
      }
      // Browsers turn a POST that met 301 or 302, and anything but HEAD that met 303, into a
      // GET without a body; 307 and 308 repeat the request as it was.
      if ((resp.status == 303 && method != "HEAD") ||
          ((resp.status == 301 || resp.status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        for (const char* h : {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language",
                              "Content-Location"}) {
          headers.Del(h);
        }
      }
      // Credentials were meant for the origin that was asked, not for wherever it points to.
      if (!SameOrigin(url, *next)) {
        headers.Del("Authorization");
        headers.Del("Cookie");
      }
      url = std::move(*next);
      if (++redirects > kMaxRedirects) {
        return fail(Error(Prefix(method, url) + "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      }
    }
  }

 private:
  Result<Hop> MakeHop(const HttpRequest& req, const std::string& method, const Url& url,
                      const Headers& headers, const std::string& body, bool verify,
                      Clock::time_point deadline, const Error& deadline_cause) {
    Hop hop;
    hop.url = url;
    hop.method = method;
    hop.keep_alive = req.keep_alive;
    hop.replayable = body.empty() && (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE");
    hop.follow_redirects = req.follow_redirects;
    hop.body_limit = req.body_limit;
    hop.connect_timeout = req.connect_timeout;
    hop.deadline = deadline;
    hop.deadline_cause = deadline_cause;
    hop.dial.target = url;
    hop.dial.verify = verify;
    if (req.use_env_proxy) {
      auto proxy = ProxyFor(options_.getenv, url);
      if (!proxy) return fail(proxy.error());
      hop.dial.proxy = *proxy;
    }
    hop.dial.tunnel = url.scheme == "https";
    if (url.scheme == "https") {
      auto tls = TlsConfig(hop.dial.verify);
      if (!tls) return fail(tls.error());
      hop.dial.tls = *tls;
    }
    hop.wire = WireRequest(method, url, headers, body, hop.dial.proxy, req.keep_alive);
    // Connections are shared only between requests that would have opened the same one.
    hop.pool_key = url.scheme + "://" + url.HostPortOrDefault();
    if (hop.dial.proxy) hop.pool_key += " via " + hop.dial.proxy->String();
    if (!hop.dial.verify) hop.pool_key += " unverified";
    return hop;
  }

  // The TLS configurations are made once per client: loading the trust store is not free.
  Result<std::shared_ptr<ssl::context>> TlsConfig(bool verify) {
    std::lock_guard lk(tls_mu_);
    auto& slot = verify ? verified_ : unverified_;
    if (!slot) {
      auto tls = NewClientTls(verify);
      if (!tls) return fail(tls.error());
      slot = std::move(*tls);
    }
    return slot;
  }

  // The network thread starts with the first request: an agent that fetches nothing (no
  // update check, no cash machine) keeps no idle thread for it.
  IoThread& io() {
    std::call_once(io_started_, [this] { io_ = std::make_unique<IoThread>(); });
    return *io_;
  }

  HopOutcome Run(const Context& ctx, Hop hop) {
    IoThread& io = this->io();
    auto waiter = std::make_shared<Waiter<HopOutcome>>();
    auto op = std::make_shared<Exchange>(io.executor(), &pool_, lookups_, std::move(hop),
                                         [waiter](HopOutcome o) { waiter->Set(std::move(o)); });
    // Only a weak reference stays here, so the exchange always ends on the network thread.
    std::weak_ptr<Exchange> weak = op;
    asio::post(io.executor(), [op = std::move(op)] { op->Start(); });
    CancelGuard guard(ctx, [weak, ex = io.executor(), &ctx] {
      asio::post(ex, [weak, why = ctx.err()] {
        if (auto o = weak.lock()) o->Abort(why);
      });
    });
    return waiter->Wait();
  }

  HttpClientOptions options_;
  std::once_flag io_started_;
  std::unique_ptr<IoThread> io_;
  Pool pool_;  // network thread only
  std::shared_ptr<std::atomic<int>> lookups_;
  std::mutex tls_mu_;
  std::shared_ptr<ssl::context> verified_;
  std::shared_ptr<ssl::context> unverified_;
};

}  // namespace
}  // namespace detail

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<detail::BeastClient>(std::move(options));
}

}  // namespace edge::net
