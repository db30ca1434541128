// Internal to src/net: the Boost.Asio/Beast types shared by websocket.cpp and server.cpp.
// Include only from .cpp files of this folder; public headers stay free of Boost so that the
// rest of the program never compiles Beast (and a Windows backend can replace it).
//
// Every network object lives on one io_context and is touched only by that context's thread.
// The blocking facades (WsConn, HttpServer, WsServer) post their work there and wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "net/error_text.h"
#include "net/websocket.h"

namespace edge::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = WsClock;
using ErrorCode = boost::system::error_code;

// Told when the transport starts and finishes each write, so a websocket can bound the writes
// it never asked for (the automatic pongs). Called on the network thread.
class WriteObserver {
 public:
  virtual void OnTransportWriteStart() = 0;
  virtual void OnTransportWriteEnd() = 0;

 protected:
  ~WriteObserver() = default;
};

// A Beast rate policy that never limits anything; it only reports writes to an observer.
class WatchPolicy {
 public:
  void Observe(WriteObserver* observer) { observer_ = observer; }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kUnlimited = (std::numeric_limits<std::size_t>::max)();
  std::size_t available_read_bytes() const noexcept { return kUnlimited; }
  std::size_t available_write_bytes() {
    if (observer_) observer_->OnTransportWriteStart();
    return kUnlimited;
  }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t) {
    if (observer_) observer_->OnTransportWriteEnd();
  }
  void on_timer() const noexcept {}

  WriteObserver* observer_ = nullptr;
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, WatchPolicy>;
using TlsStream = ssl::stream<TcpStream>;
using BeastRequest = http::request<http::string_body>;
using IoExecutor = asio::io_context::executor_type;

// A connection's deadline for one kind of wait (request headers, a write). Moving a timer is a
// system call, and a busy connection would move it for every request or message: the timer
// instead waits for the earliest deadline set while it runs and, when it fires, calls
// `expired` if the deadline now in force has passed, waits again for a later one, and stops
// when none is set. Network thread only.
class LazyDeadline {
 public:
  LazyDeadline(const asio::any_io_executor& ex, std::function<void()> expired)
      : timer_(ex), expired_(std::move(expired)) {}

  // `keep` holds the owner (and so this object) alive while a wait runs.
  void Set(Clock::time_point at, const std::shared_ptr<void>& keep) {
    deadline_ = at;
    if (waiting_ && timer_.expiry() <= at) return;
    timer_.expires_at(at);  // a wait in progress ends with operation_aborted
    Wait(keep);
  }

  // No deadline in force; a wait in progress runs out on its own and does nothing.
  void Clear() { deadline_ = kNone; }

  // Ends the wait now, so that it no longer keeps the owner alive.
  void Stop() {
    deadline_ = kNone;
    ++gen_;
    waiting_ = false;
    timer_.cancel();
  }

 private:
  static constexpr Clock::time_point kNone = Clock::time_point::max();

  void Wait(std::shared_ptr<void> keep) {
    waiting_ = true;
    auto gen = ++gen_;
    timer_.async_wait([this, keep = std::move(keep), gen](const ErrorCode& ec) {
      if (gen != gen_) return;  // replaced by a later wait, or stopped
      waiting_ = false;
      if (ec || deadline_ == kNone) return;
      if (Clock::now() >= deadline_) return expired_();
      timer_.expires_at(deadline_);
      Wait(keep);
    });
  }

  asio::steady_timer timer_;
  std::function<void()> expired_;
  std::uint64_t gen_ = 0;
  bool waiting_ = false;
  Clock::time_point deadline_ = kNone;
};

// One network thread running an io_context until Stop().
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return io_; }
  IoExecutor executor() { return io_.get_executor(); }

  // Stops the loop and joins the thread. Handlers not yet run are destroyed with the
  // io_context. Must not be called from the network thread itself.
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<IoExecutor> work_;
  std::thread thread_;
};

// A one-shot result slot a facade call waits on; the first Set wins.
template <class T>
class Waiter {
 public:
  void Set(T value) {
    {
      std::lock_guard lk(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Runs `fn` on the network thread and returns what it returns. Not from the network thread.
template <class T, class Fn>
T RunOn(const IoExecutor& ex, Fn fn) {
  auto w = std::make_shared<Waiter<T>>();
  asio::post(ex, [w, fn = std::move(fn)]() mutable { w->Set(fn()); });
  return w->Wait();
}

// The websocket connection behind a WsConn, client or server side, plain or TLS.
class WsCore {
 public:
  virtual ~WsCore() = default;
  // The next message; with `until`, std::nullopt once that point comes (or Wake is called)
  // before one does.
  virtual Result<std::optional<WsMessage>> Read(std::optional<Clock::time_point> until) = 0;
  virtual void Wake() = 0;
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  virtual void OnActivity(std::function<void()> fn) = 0;
  virtual void OnControl(std::function<void(WsControl, std::string_view)> fn) = 0;
  virtual void AnswerOnArrival(WsConn::Answerer fn, Clock::duration write_timeout) = 0;
  virtual Status Write(std::string_view data, bool binary, Clock::time_point deadline) = 0;
  virtual Status Ping(std::string_view data, Clock::time_point deadline) = 0;
  // Waits for the peer's close frame until `deadline`, or at most `reply_wait` once the frame is
  // written (see WsConn::Close).
  virtual Status Close(int code, std::string_view reason, Clock::time_point deadline,
                       Clock::duration reply_wait) = 0;
  virtual void Shutdown() = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
};

struct WsAcceptSettings {
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  Clock::duration handshake_timeout = std::chrono::seconds(5);
  std::shared_ptr<ssl::context> tls;  // kept alive for TLS streams
};

// Completes the server side of an upgrade: answers `req` with 101 on `stream` and calls `done`
// on the network thread with the connection, or with nullptr when the handshake failed.
using AcceptDone = std::function<void(std::shared_ptr<WsCore>)>;
void AcceptWebsocket(asio::io_context& io, TcpStream&& stream, BeastRequest req,
                     const WsAcceptSettings& settings, AcceptDone done);
void AcceptWebsocket(asio::io_context& io, TlsStream&& stream, BeastRequest req,
                     const WsAcceptSettings& settings, AcceptDone done);

// "ip:port" ("[v6]:port").
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace edge::net::detail

namespace edge::net {

struct WsConn::Impl {
  std::unique_ptr<detail::IoThread> io;  // a dialled connection owns its network thread
  std::shared_ptr<detail::WsCore> core;
};

}  // namespace edge::net
