// TcpConn over Asio, run on the caller's thread: each call starts one asynchronous operation on
// the connection's own io_context and runs that context until the operation completes, its
// limit passes or the caller's context is cancelled (which stops the io_context from the
// cancelling thread). No network thread of its own: a status query or a ticket costs no thread
// start.
#include "net/tcp_conn.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/cancel_guard.h"
#include "net/error_text.h"
#include "net/errors.h"

namespace edge::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = Context::Clock;

struct TcpConn::Impl {
  asio::io_context io{1};
  tcp::socket sock{io};
};

namespace {

// How a bounded operation ended.
enum class Ended { kDone, kLimit, kContext };

// What an operation's handler reports.
struct Outcome {
  bool done = false;
  ErrorCode ec;
  std::size_t n = 0;
};

Clock::time_point earliest(const Context& ctx, Clock::time_point t) {
  if (auto d = ctx.deadline(); d && *d < t) return *d;
  return t;
}

// Runs the connection's io_context on this thread until the operation that `start` begins
// completes, `until` (or the context's deadline) passes, or the context is cancelled. An
// operation still pending then is cancelled and the socket closed; its handler (which refers to
// `out`) has run when this returns.
template <class Start>
Ended runBounded(asio::io_context& io, tcp::socket& sock, const Context& ctx,
                 Clock::time_point until, Outcome& out, Start&& start) {
  io.restart();
  start();
  {
    detail::CancelGuard guard(ctx, [&io] { io.stop(); });
    const auto limit = earliest(ctx, until);
    while (!out.done && !io.stopped()) {
      if (io.run_one_until(limit) == 0) break;
    }
  }
  if (out.done) return Ended::kDone;
  // Cancelled before the socket is closed: Wine never completes a send that is pending when
  // its socket closes, only one that is cancelled. Where nothing can be cancelled, closing
  // ends the operation.
  ErrorCode ec;
  sock.cancel(ec);
  if (ec) sock.close(ec);
  io.restart();
  while (!out.done) {
    if (io.run_one() == 0) break;  // nothing left to run: the handler cannot come any more
  }
  sock.close(ec);
  return ctx.done() ? Ended::kContext : Ended::kLimit;
}

Error endedError(const Context& ctx, Ended ended) {
  return ended == Ended::kContext ? ctx.err() : ErrTimeout();
}

Error lookupError(const std::string& host, const Error& cause) {
  return Error("lookup " + host + ": " + cause.message(), cause);
}

// The addresses of `host`: an address as it is, a name through the system's resolver. The
// resolver cannot be interrupted, so a name is looked up on a thread of its own and waited for
// within the limit and the context; a lookup that outlives the wait ends on its own and its
// answer is dropped.
Result<std::vector<tcp::endpoint>> lookup(const Context& ctx, const std::string& host,
                                          uint16_t port, Clock::time_point until) {
  ErrorCode ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    ErrorCode ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, host, port] {
    ErrorCode found_ec;
    std::vector<tcp::endpoint> found;
    try {
      asio::io_context io(1);
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, std::to_string(port),
                                      tcp::resolver::numeric_service, found_ec);
      for (const auto& r : results) found.push_back(r.endpoint());
    } catch (const std::exception&) {
      found_ec = asio::error::no_memory;
    }
    {
      std::lock_guard lk(slot->mu);
      slot->done = true;
      slot->ec = found_ec;
      slot->endpoints = std::move(found);
    }
    slot->cv.notify_all();
  }).detach();

  auto registration = ctx.on_cancel([slot] {
    {
      std::lock_guard lk(slot->mu);
      slot->cancelled = true;
    }
    slot->cv.notify_all();
  });
  // Released before the registration goes: a cancel running at that moment takes the lock.
  std::unique_lock lk(slot->mu);
  slot->cv.wait_until(lk, earliest(ctx, until), [&] { return slot->done || slot->cancelled; });
  if (!slot->done) return fail(lookupError(host, ctx.done() ? ctx.err() : ErrTimeout()));
  if (slot->ec == asio::error::host_not_found || slot->ec == asio::error::host_not_found_try_again ||
      (!slot->ec && slot->endpoints.empty())) {
    return fail(lookupError(host, Error("no such host")));
  }
  if (slot->ec) return fail(lookupError(host, Error(detail::ErrorText(slot->ec))));
  return std::move(slot->endpoints);
}

std::optional<std::string_view> nonNetworkKind(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_unspecified()) return "unspecified";
  if (a.is_loopback()) return "loopback";
  if (a.is_multicast()) return "multicast";
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    // 0.0.0.0/8 means this host to the system, like the unspecified address itself.
    if ((v >> 24) == 0) return "unspecified";
    if ((v >> 16) == 0xA9FE) return "link-local";  // 169.254.0.0/16
    if (v == 0xFFFFFFFF) return "broadcast";
    return std::nullopt;
  }
  if (a.to_v6().is_link_local()) return "link-local";
  return std::nullopt;
}

}  // namespace

const Error& ErrNotNetworkAddress() {
  static const Error e = Error::sentinel("not a network device's address");
  return e;
}

std::optional<std::string_view> NonNetworkAddressKind(std::string_view address) {
  ErrorCode ec;
  const auto a = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::nullopt;
  return nonNetworkKind(a);
}

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::TcpConn(TcpConn&&) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&&) noexcept = default;
TcpConn::~TcpConn() = default;

Result<TcpConn> TcpConn::Dial(const Context& ctx, std::string_view host_text, uint16_t port,
                              std::chrono::milliseconds limit, Reach reach) {
  try {
    const std::string host(host_text);
    const auto until = Clock::now() + limit;
    if (ctx.done()) return fail(ctx.err());
    auto endpoints = lookup(ctx, host, port, until);
    if (!endpoints) return fail(endpoints.error());
    if (reach == Reach::kNetwork) {
      // Checked on the addresses the connection would use, so no spelling of an address
      // ("127.1", "2130706433", "[::ffff:127.0.0.1]") nor a name that stands for one gets by.
      for (const auto& endpoint : *endpoints) {
        if (auto kind = nonNetworkKind(endpoint.address())) {
          return fail(Error::of_kind(ErrNotNetworkAddress(),
                                     fmt::format("address {} is {}, not a network device's",
                                                 endpoint.address().to_string(), *kind)));
        }
      }
    }
    auto im = std::make_unique<Impl>();
    // Each address in turn, within the one limit; the last refusal is the error.
    ErrorCode last;
    for (const auto& endpoint : *endpoints) {
      ErrorCode ignored;
      im->sock.close(ignored);  // a fresh socket for each address (connecting opens it)
      Outcome out;
      const Ended ended = runBounded(im->io, im->sock, ctx, until, out, [&] {
        im->sock.async_connect(endpoint, [&out](const ErrorCode& ec) {
          out.done = true;
          out.ec = ec;
        });
      });
      if (ended != Ended::kDone) return fail(endedError(ctx, ended));
      if (!out.ec) {
        // Small writes (a status query, the tail of a ticket) go out at once.
        im->sock.set_option(tcp::no_delay(true), ignored);
        return TcpConn(std::move(im));
      }
      last = out.ec;
    }
    return fail(detail::ErrorText(last));
  } catch (const std::exception& e) {
    return fail(std::string("dial: ") + e.what());
  }
}

Status TcpConn::Write(const Context& ctx, std::string_view data,
                      std::optional<std::chrono::milliseconds> limit) {
  if (!impl_ || !impl_->sock.is_open()) return fail(ErrClosed());
  try {
    const auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
    Outcome out;
    const Ended ended = runBounded(impl_->io, impl_->sock, ctx, until, out, [&] {
      asio::async_write(impl_->sock, asio::buffer(data.data(), data.size()),
                        [&out](const ErrorCode& ec, std::size_t n) {
                          out.done = true;
                          out.ec = ec;
                          out.n = n;
                        });
    });
    if (ended != Ended::kDone) return fail(endedError(ctx, ended));
    if (out.ec) return fail(detail::ErrorText(out.ec));
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("write: ") + e.what());
  }
}

Result<std::string> TcpConn::Read(const Context& ctx, std::size_t max,
                                  std::chrono::milliseconds limit) {
  if (!impl_ || !impl_->sock.is_open()) return fail(ErrClosed());
  try {
    std::string buf(max == 0 ? 1 : max, '\0');
    Outcome out;
    const Ended ended = runBounded(impl_->io, impl_->sock, ctx, Clock::now() + limit, out, [&] {
      impl_->sock.async_read_some(asio::buffer(buf), [&out](const ErrorCode& ec, std::size_t n) {
        out.done = true;
        out.ec = ec;
        out.n = n;
      });
    });
    if (ended != Ended::kDone) return fail(endedError(ctx, ended));
    if (out.ec == asio::error::eof) return fail(ErrEOF());
    if (out.ec) return fail(detail::ErrorText(out.ec));
    buf.resize(out.n);
    return buf;
  } catch (const std::exception& e) {
    return fail(std::string("read: ") + e.what());
  }
}

bool TcpConn::Close(const Context& ctx, std::chrono::milliseconds linger) {
  if (!impl_ || !impl_->sock.is_open()) return false;
  bool peer_ended = false;
  try {
    ErrorCode ec;
    impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
    const auto until = Clock::now() + linger;
    std::array<char, 4096> scratch{};
    while (!ec) {
      Outcome out;
      const Ended ended = runBounded(impl_->io, impl_->sock, ctx, until, out, [&] {
        impl_->sock.async_read_some(asio::buffer(scratch), [&out](const ErrorCode& e, std::size_t n) {
          out.done = true;
          out.ec = e;
          out.n = n;
        });
      });
      if (ended != Ended::kDone) break;
      ec = out.ec;
      peer_ended = ec == asio::error::eof;
    }
  } catch (const std::exception&) {
    // Closed below all the same.
  }
  ErrorCode ignored;
  impl_->sock.close(ignored);
  return peer_ended;
}

}  // namespace edge::net
