// Addresses of plain TCP peers on the local network, as people write them: "HOST[:PORT]" and
// the "tcp://HOST[:PORT]" URLs that name a device reached over a raw connection (a receipt
// printer's port). Strict on purpose: a name that means anything more (a path, a user, a query)
// is refused with the reason rather than half used. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge::net {

struct TcpAddress {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
};

// "HOST[:PORT]": HOST a name (letters, digits, '-', '_' and '.') or an address, an IPv6 address
// in brackets ("[fd00::5]:9100"); `default_port` when no port is written. The error is the
// reason alone: "missing host", "invalid port \"x\"", "port 0 is outside 1-65535",
// "invalid character \" \" in host", "an IPv6 address needs brackets", ...
[[nodiscard]] Result<TcpAddress> ParseHostPort(std::string_view text, uint16_t default_port);

// "tcp://HOST[:PORT]" (the scheme in any case) and nothing else. The error is the reason with
// the expected form: "a path is not allowed (expected tcp://HOST[:PORT])"; likewise for user
// information, a query, a fragment and every error of ParseHostPort.
[[nodiscard]] Result<TcpAddress> ParseTcpUrl(std::string_view text, uint16_t default_port);

// True when `text` starts with "tcp://" in any case.
bool HasTcpScheme(std::string_view text);

}  // namespace edge::net
