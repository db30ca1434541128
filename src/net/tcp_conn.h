// A plain TCP connection to a device on the local network (a receipt printer's raw port): no
// proxy, no TLS, blocking calls on the caller's thread, each bounded by a limit and a Context.
//
// Threads: one thread uses a connection at a time; the Context of a call may be cancelled from
// any thread, which ends the call promptly. A call that ends by its limit or by the context
// closes the connection (later calls fail with ErrClosed()).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace edge::net {

// What a connection may reach. kNetwork: a device of the network only, never this computer
// (a loopback or unspecified address) nor a link-local, multicast or broadcast address, for a
// name that a caller less trusted than the configuration chose.
enum class Reach { kAny, kNetwork };

// Marks a dial that Reach::kNetwork refused; recognised with is(), also when wrapped.
const Error& ErrNotNetworkAddress();

// "loopback", "unspecified", "link-local", "multicast" or "broadcast" for an address (IPv4, or
// IPv6 without brackets; an IPv4-mapped one counts as its IPv4 address) that no device of the
// network has; nullopt for any other address and for text that is no address.
std::optional<std::string_view> NonNetworkAddressKind(std::string_view address);

class TcpConn {
 public:
  // Connects to HOST:PORT within `limit` and the context. HOST is an address (IPv6 without
  // brackets) or a name, looked up first (each of its addresses tried in turn). Errors:
  // "lookup HOST: no such host", "connection refused", "i/o timeout" (the limit passed; is
  // ErrTimeout()), or the context's error. With Reach::kNetwork a host with any address that
  // NonNetworkAddressKind names is not connected to at all: "address 127.0.0.1 is loopback,
  // not a network device's" (is ErrNotNetworkAddress()).
  [[nodiscard]] static Result<TcpConn> Dial(const Context& ctx, std::string_view host,
                                            uint16_t port, std::chrono::milliseconds limit,
                                            Reach reach = Reach::kAny);

  TcpConn(TcpConn&&) noexcept;
  TcpConn& operator=(TcpConn&&) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  // Closes the socket at once (Close is the orderly end).
  ~TcpConn();

  // Writes every byte, within the context and, when given, `limit`.
  [[nodiscard]] Status Write(const Context& ctx, std::string_view data,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The bytes that arrive within `limit` and the context: waits for the first, then returns it
  // with whatever came along with it (at most `max`, at least 1). ErrTimeout() when nothing
  // came in time, ErrEOF() when the peer ended its side.
  [[nodiscard]] Result<std::string> Read(const Context& ctx, std::size_t max,
                                         std::chrono::milliseconds limit);

  // The orderly end: the end of the stream goes after every byte written, then what the peer
  // still sends is read and dropped until it closes its side too, for at most `linger` (and
  // within the context), and the socket is closed. Waiting for the peer's end matters: a socket
  // closed with unread bytes, or one that later receives some, is reset, and a device that
  // sees a reset may drop what it had not yet taken from its buffer.
  // True when the peer ended its side within the wait.
  bool Close(const Context& ctx, std::chrono::milliseconds linger);

 private:
  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace edge::net
