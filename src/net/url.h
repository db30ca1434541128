// A small absolute-URL parser for the URLs the agent dials (http, https, ws, wss and proxy
// URLs), and the redaction used whenever a URL goes into an error text or a log line.
// Plain values; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace edge::net {

struct Url {
  std::string scheme;  // lower case
  std::string user;    // user info, percent-decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;       // without the brackets of an IPv6 literal; as written
  std::string port;       // decimal digits as written; empty when absent
  std::string path;       // as written (still escaped); may be empty
  std::string raw_query;  // after '?', without it
  bool has_query = false;
  std::string fragment;

  // "host:port" with brackets around an IPv6 literal; without ":port" when none was written.
  [[nodiscard]] std::string HostPort() const;
  // The port written, else 80 for http/ws and 443 for https/wss, else 0.
  [[nodiscard]] int PortOrDefault() const;
  // "host:port" with the port always present (the default one when none was written).
  [[nodiscard]] std::string HostPortOrDefault() const;
  // Path (or "/") followed by "?" and the query when there is one: the HTTP request target.
  [[nodiscard]] std::string RequestTarget() const;
  // The whole URL again.
  [[nodiscard]] std::string String() const;
  // The URL without its query and fragment, and with a password replaced by "xxxxx": safe for
  // error texts and logs (a CashDro query carries the machine's password).
  [[nodiscard]] std::string Redacted() const;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]". Fails on a missing
// scheme or host, a bad port, an unclosed IPv6 bracket, brackets around anything but an IPv6
// address (with an optional "%25zone"), and a ':', '[' or ']' in a host outside brackets.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

// The URL that `ref` (an absolute URL or a relative reference, as a Location header carries)
// points to when read from `base`, resolved as RFC 3986 section 5 does: "../d?q" from
// "http://h/a/b/c" is "http://h/a/d?q", "//other/x" keeps the scheme, "?q" keeps the path.
// A reference with a scheme but no authority ("mailto:x") comes back with that scheme, its
// text as the path and no host.
[[nodiscard]] Result<Url> ResolveReference(const Url& base, std::string_view ref);

// Redacted() of the parsed URL; for text that does not parse, everything from the first '?' or
// '#' is dropped instead.
std::string RedactUrl(std::string_view text);

// The URL as written down to its path, for error texts and log lines about a document a peer
// asked for: "scheme://host:port/path", without user info, query or fragment (a signed link's
// token or a password rides in those). Text that has no "://" is only cut at its first '?' or
// '#'. Nothing is parsed, lower-cased or re-escaped, so the text still reads as it was sent.
std::string UrlWithoutSecrets(std::string_view text);

// True when `host` is an IPv4 or IPv6 address literal (without brackets).
bool IsIpLiteral(std::string_view host);
// True when `host` is an IP address literal in a loopback range: 127.0.0.0/8 (also in its
// IPv4-mapped IPv6 form) or ::1. Names, "localhost" included, are not addresses.
bool IsLoopbackIP(std::string_view host);

// True for the hosts that plain http and ws may reach: exactly "localhost" and the loopback
// address literals of IsLoopbackIP. Traffic to them never leaves this machine.
bool IsLocalHost(std::string_view host);

// The one rule for every URL the agent sends a secret over or fetches a document from (the
// server URL and its websocket, the update URL, allowed origins, print URLs, redirects): https
// and wss go anywhere; http and ws, which carry the bearer token, passwords and documents in the
// clear, only to IsLocalHost, unless `allow_insecure_http` (config.json's allow_insecure_http,
// for a lab server) lifts the rule. Other schemes are not judged here. The error names the
// scheme and host only: plain http to "10.0.0.2" is refused: http:// and ws:// are accepted
// only for localhost and loopback addresses (allow_insecure_http: true in config.json for a lab)
[[nodiscard]] Status CheckCleartext(const Url& url, bool allow_insecure_http);
// The same for a URL text; a text that does not parse passes (its parser's error is for the
// caller to give).
[[nodiscard]] Status CheckCleartext(std::string_view url, bool allow_insecure_http);

}  // namespace edge::net
