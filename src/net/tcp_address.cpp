/*
 * Turns typed text into a host and port, or into an error that says what is wrong. The URL parser
 * checks the scheme, cuts the text at the first "/", "?" or "#", refuses "@" and then any such
 * tail, and hands what remains to the host-and-port parser, adding the expected form to its error.
 * That parser has one branch for bracketed IPv6 and one for names and IPv4; both leave the port
 * text to a single shared check.
 */
#include "net/tcp_address.h"

#include <fmt/core.h>

#include "base/text.h"
#include "net/url.h"

namespace edge::net {
namespace {

constexpr std::string_view kScheme = "tcp://";

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

Result<uint16_t> parsePort(std::string_view digits) {
  if (digits.empty()) return fail("missing port after \":\"");
  // The guard in the loop keeps this from wrapping: the largest result is 65535 * 10 + 9 = 655359.
  // A run of twenty nines stops growing at 99999, yet its later digits are still checked, so a
  // stray letter is reported as an invalid port.
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(fmt::format("invalid port {}", quote(digits)));
    // Past five digits the value no longer matters: it is out of range either way.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return fail(fmt::format("port {} is outside 1-65535", digits));
  return static_cast<uint16_t>(value);
}

}  // namespace

bool HasTcpScheme(std::string_view text) {
  return text.size() >= kScheme.size() && equal_fold_ascii(text.substr(0, kScheme.size()), kScheme);
}

Result<TcpAddress> ParseHostPort(std::string_view text, uint16_t default_port) {
  TcpAddress a;
  a.port = default_port;
  std::string_view port;
  // Kept apart from the port text so that "h:" fails for its missing port, while "h" takes the
  // default.
  bool has_port = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing \"]\" after the IPv6 address");
    std::string_view inner = text.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos || !IsIpLiteral(inner)) {
      return fail(fmt::format("invalid IPv6 address {}", quote(inner)));
    }
    a.host = std::string(inner);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(fmt::format("unexpected {} after the IPv6 address", quote(rest)));
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = text.find(':');
    // One colon can only introduce a port; a second, as in "fd00::5", would make the split
    // ambiguous.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return fail("an IPv6 address needs brackets ([ADDRESS]:PORT)");
    }
    // Without a colon the count is npos, which takes the whole text.
    std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return fail("missing host");
    for (size_t i = 0; i < host.size(); ++i) {
      if (!nameChar(host[i])) return fail(fmt::format("invalid character {} in host", quote(host.substr(i, 1))));
    }
    a.host = std::string(host);
  }
  if (has_port) {
    auto p = parsePort(port);
    if (!p) return fail(p.error());
    a.port = *p;
  }
  return a;
}

Result<TcpAddress> ParseTcpUrl(std::string_view text, uint16_t default_port) {
  auto refuse = [](std::string_view why) {
    return fail(fmt::format("{} (expected tcp://HOST[:PORT])", why));
  };
  if (!HasTcpScheme(text)) return refuse("not a tcp:// address");
  std::string_view rest = text.substr(kScheme.size());
  // With no delimiter this is npos and the authority is the whole rest; rest[end] may be read only
  // after that is ruled out.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The authority comes first in the text, so its fault is the one named.
  if (authority.find('@') != std::string_view::npos) return refuse("user information is not allowed");
  if (end != std::string_view::npos) {
    switch (rest[end]) {
      case '/':
        return refuse("a path is not allowed");
      case '?':
        return refuse("a query is not allowed");
      default:
        return refuse("a fragment is not allowed");
    }
  }
  auto a = ParseHostPort(authority, default_port);
  if (!a) return refuse(a.error().message());
  return a;
}

}  // namespace edge::net
