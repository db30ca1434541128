// Websocket connections with a blocking interface: the client side the agent dials to the
// platform server, and (through WsServer) the server side used by tests and the development
// server. No subprotocol and no compression are offered or accepted.
//
// Network I/O runs on a network thread (one per dialled connection; the server's thread for
// accepted ones); every call below blocks its caller until the operation ends, and every
// operation is bounded: reads by the read deadline, writes, pings and closes by their own
// deadline, the opening handshake by its timeout. Shutdown() ends everything at once.
// From its first Read on, a dialled connection reads ahead of its Reads (a little: 64 KiB, or
// one larger message), so a Read that finds a message waiting returns it at once and pings are
// answered also between Reads; an accepted connection reads only while a Read waits.
//
// Threads: one thread may Read while others write (Write, WriteBinary, Ping, Close). Data writes
// of several threads go out one after the other; one that waits behind another may wait for as
// long as that one's deadline allows, and fails at once if its own deadline has passed when its
// turn comes. Pings from the peer are answered automatically with a pong carrying the same
// data, written through the control path while a Write may be in progress; a pong that cannot
// be written within 10 seconds, or whose write fails, fails the Read in progress with that
// error. SetReadDeadline, OnActivity, OnControl and Shutdown may be called from any thread,
// also from inside the callbacks; so may Wake.
//
// Error texts are short and lower case: "dial tcp 127.0.0.1:9: connect: connection refused",
// "tls: failed to verify certificate: self-signed certificate", "websocket: bad handshake",
// "i/o timeout", "websocket: close 1000 (normal): bye",
// "websocket: close 1006 (abnormal closure): unexpected EOF", "websocket: read limit exceeded",
// "use of closed network connection". Timeouts wrap ErrTimeout(), local shutdown ErrClosed().
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/errors.h"
#include "net/headers.h"
#include "net/proxy.h"

namespace edge::net {

using WsClock = std::chrono::steady_clock;

// Close status codes of RFC 6455 used by the agent.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;

// Default limit of one incoming message: 32 MiB.
inline constexpr std::size_t kDefaultMaxMessageBytes = 33554432;

enum class WsControl { kPing, kPong, kClose };

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);  // made by Dial and WsServer only
  // Shuts the connection down (see Shutdown) and, for a dialled connection, stops its network
  // thread. No call may be in progress on another thread.
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next data message, text and binary alike. Fails when the read deadline passes
  // ("i/o timeout"), the peer closes, a message exceeds the size limit ("websocket: read limit
  // exceeded"), a pong cannot be written, or the connection is shut down. After a failure the
  // connection is unusable.
  [[nodiscard]] Result<std::string> Read();
  // The same, but returns std::nullopt when `until` comes first, or when Wake() is called
  // during the wait (or before it, once); the connection stays usable then. A message that
  // is waiting is returned before a wake-up.
  [[nodiscard]] Result<std::optional<std::string>> ReadUntil(WsClock::time_point until);
  // Ends a ReadUntil in progress, or the next one, with std::nullopt. Any thread.
  void Wake();
  // The same, telling text from binary.
  [[nodiscard]] Result<WsMessage> ReadMessage();

  // When a Read in progress (or the next one) fails with "i/o timeout". The point may be moved
  // while a Read waits. WsClock::time_point::max() (the default) means no deadline.
  void SetReadDeadline(WsClock::time_point deadline);

  // Called on the network thread whenever a data message, a ping or a pong arrives, before the
  // Read returns (so a session can extend its read deadline from here). Must not block and must
  // not call Read or the writing calls.
  void OnActivity(std::function<void()> fn);
  // Called on the network thread for every ping, pong and close frame with its payload (a
  // close frame's reason text). Same rules as OnActivity.
  void OnControl(std::function<void(WsControl kind, std::string_view payload)> fn);

  // Called on the network thread for a data message that arrives while no message read before
  // it waits for a Read and no write is on the wire. A text it returns is written back at once
  // from there (within `write_timeout`) and the message is not handed to Read; std::nullopt
  // hands it to Read as usual. For small answers that need nothing but the message (a ping):
  // they skip the hand-over to the reading thread and back. Writes of other threads wait for
  // such an answer to be written; a failed answer shows as the failure of the next Read. Same
  // rules as OnActivity; nullptr removes it.
  using Answerer = std::function<std::optional<std::string>(const WsMessage&)>;
  void AnswerOnArrival(Answerer fn, WsClock::duration write_timeout);

  // One text message; fails with "i/o timeout" when not written by `deadline` (the connection
  // is then shut down, since a half-written frame cannot be taken back). Writes of several
  // threads go out one after the other, in the order they reach the network thread.
  [[nodiscard]] Status Write(std::string_view text, WsClock::time_point deadline);
  [[nodiscard]] Status WriteBinary(std::string_view data, WsClock::time_point deadline);
  // A ping with up to 125 bytes of data.
  [[nodiscard]] Status Ping(std::string_view data, WsClock::time_point deadline);
  // Sends a close frame with `code` and `reason` and waits, until `deadline`, for the peer's
  // close frame; then the connection is closed. A Read in progress on another thread ends with
  // the peer's close ("websocket: close 1000 (normal): ..."). Fails when the close frame cannot
  // be written or the peer does not answer in time (the connection is shut down then).
  [[nodiscard]] Status Close(int code, std::string_view reason, WsClock::time_point deadline);
  // The same for a side that is going away, as a stopping agent is: the close frame must be
  // written by `deadline`, then the peer's close frame is waited for at most `reply_wait`, and
  // the connection is closed either way, so a peer that never answers the close cannot hold the
  // stop up. Succeeds once the close frame is written; fails when it cannot be written in time.
  [[nodiscard]] Status Close(int code, std::string_view reason, WsClock::time_point deadline,
                             WsClock::duration reply_wait);

  // Closes the connection at once, without a close frame. Every call in progress, on any
  // thread, fails with "use of closed network connection". Idempotent; any thread.
  void Shutdown();

  // "ip:port" of each end, for logs.
  [[nodiscard]] std::string RemoteAddress() const;
  [[nodiscard]] std::string LocalAddress() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct WsDialOptions {
  // ws:// or wss:// with host, optional port and path (and query).
  std::string url;
  // Extra request headers of the upgrade (Authorization, User-Agent, ...).
  Headers headers;
  // Skip the verification of the server's certificate (wss only). Otherwise the certificate
  // must chain to the system's trust store and name the URL's host.
  bool insecure_tls = false;
  // Name lookup, connect, proxy tunnel, TLS and upgrade must all finish within this time.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(15);
  // Largest incoming message; a larger one fails the read.
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  // Where the proxy variables are read (see proxy.h); empty: the process environment.
  Getenv getenv;
};

struct DialError {
  Error err;
  // The HTTP status of the server's answer to the upgrade request when it refused it (for
  // example 401); 0 when no HTTP answer came (lookup, connect, proxy, TLS, time-out). A proxy's
  // refusal of the tunnel is not the server's answer and leaves this 0.
  int http_status = 0;
};

using DialResult = std::expected<std::unique_ptr<WsConn>, DialError>;

// Opens a websocket to options.url, through the proxy the environment names for it (an HTTP
// CONNECT tunnel, with basic Proxy-Authorization when the proxy URL carries user:password).
// Returns early, with the context's error, when `ctx` is cancelled or its deadline passes.
[[nodiscard]] DialResult Dial(const Context& ctx, const WsDialOptions& options);

}  // namespace edge::net
