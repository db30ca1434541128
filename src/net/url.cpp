/*
 * Splits a URL text into its parts, resolves references against a base, writes the parts back as
 * text, and decides which hosts may be reached in the clear. ParseUrl cuts the text from the
 * outside in, then checks user info, host and port, so the writers can put a parsed value together
 * again without checking it. User name and password are held decoded, while path, query and
 * fragment stay as written. ResolveReference either parses the reference as a whole URL or lays it
 * over a copy of the base. Parse errors quote the text through RedactText, since no parsed value
 * exists yet to redact.
 */
#include "net/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace edge::net {
namespace {

// Returns -1 for anything that is not a hex digit, which PercentDecode turns into an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" to '/' and leaves every other character alone, '+' included. One malformed escape
// fails the whole text.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after the '%': in "ab%4" the '%' is at 2 and the size is 4,
    // so 4 >= 4 fails before s[i + 2] is read.
    if (i + 2 >= s.size()) return fail("invalid URL escape");
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return fail(fmt::format("invalid URL escape {}", quote(s.substr(i, 3))));
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  // The cast matters: isalpha and isalnum are undefined for negative values, which a byte above
  // 0x7f is where char is signed.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The characters user information may hold (RFC 3986: unreserved, sub-delims, ':' and percent
// escapes; '@' too, as the platform's parser takes it). Anything else makes the URL invalid: a
// backslash above all, since "http://evil.example\@tarvo.example" names evil.example to a
// browser while a lax parser would find tarvo.example in it.
bool ValidUserinfo(std::string_view s) {
  // A '%' passes here whatever follows it; a malformed escape is caught later, when ParseUrl
  // decodes the user and password.
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Redaction by text alone, for text that may not parse: the query and fragment are cut and a
// password in the user info is replaced.
std::string RedactText(std::string_view text) {
  std::string s(text.substr(0, text.find_first_of("?#")));
  auto sep = s.find("://");
  if (sep == std::string::npos) return s;
  auto auth_end = s.find('/', sep + 3);
  std::string_view authority = std::string_view(s).substr(sep + 3, auth_end == std::string::npos ? std::string::npos : auth_end - sep - 3);
  // The last '@' ends the user info, but the first ':' starts the password, so a password holding
  // either character is replaced whole.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return s;
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return s;
  return s.substr(0, sep + 3 + colon + 1) + "xxxxx" + s.substr(sep + 3 + at);
}

bool IsIpv6Address(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// What may stand between brackets: an IPv6 address, optionally with an escaped zone
// ("fe80::1%25eth0"). Anything else in brackets would be written back in a form that no longer
// parses to the same host, and names nothing that can be dialled.
bool ValidBracketedHost(std::string_view host) {
  // "fe80::1%25eth0" splits into the address "fe80::1" and the zone "eth0". The two are checked
  // apart because inet_pton does not take the escaped zone.
  auto zone = host.find("%25");
  if (zone == std::string_view::npos) return IsIpv6Address(host);
  std::string_view name = host.substr(zone + 3);
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return IsIpv6Address(host.substr(0, zone));
}

}  // namespace

bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  // Sixteen bytes hold either result: an IPv4 address fills four of them.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 12, kMapped)) return v6[12] == 127;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(v6, v6 + 16, kLoopback);
}

// The comparison is exact and ParseUrl keeps the host's case, so "LOCALHOST" does not count as
// local.
bool IsLocalHost(std::string_view host) { return host == "localhost" || IsLoopbackIP(host); }

Status CheckCleartext(const Url& url, bool allow_insecure_http) {
  // Schemes are compared in lower case, as ParseUrl stores them; a Url filled in by hand must do
  // the same or the rule does not apply to it.
  if (allow_insecure_http || (url.scheme != "http" && url.scheme != "ws") || IsLocalHost(url.host)) return {};
  return fail(fmt::format(
      "plain {} to {} is refused: http:// and ws:// are accepted only for localhost and loopback addresses "
      "(allow_insecure_http: true in config.json for a lab)",
      url.scheme, quote(url.host)));
}

Status CheckCleartext(std::string_view url, bool allow_insecure_http) {
  auto u = ParseUrl(url);
  if (!u) return {};
  return CheckCleartext(*u, allow_insecure_http);
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail(fmt::format("parse {}: missing scheme", quote(RedactText(text))));
  if (!ValidScheme(text.substr(0, sep))) {
    return fail(fmt::format("parse {}: invalid scheme", quote(RedactText(text))));
  }
  u.scheme = to_lower_ascii(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }

  // The last '@' separates the user info, so an '@' inside a password does not move the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!ValidUserinfo(info)) {
      return fail(fmt::format("parse {}: net/url: invalid userinfo", quote(RedactText(text))));
    }
    authority = authority.substr(at + 1);
    u.has_user = true;
    std::string_view user = info;
    // Split at the first ':' and decoded only afterwards, so an escaped "%3A" in the user name is
    // not taken for the separator.
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      auto pass = PercentDecode(info.substr(colon + 1));
      if (!pass) return fail(fmt::format("parse {}: {}", quote(RedactText(text)), pass.error().message()));
      u.password = *pass;
      u.has_password = true;
    }
    auto dec = PercentDecode(user);
    if (!dec) return fail(fmt::format("parse {}: {}", quote(RedactText(text)), dec.error().message()));
    u.user = *dec;
  }

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("parse {}: missing ']' in host", quote(RedactText(text))));
    }
    u.host = std::string(authority.substr(1, close - 1));
    if (!u.host.empty() && !ValidBracketedHost(u.host)) {
      return fail(fmt::format("parse {}: invalid IPv6 host", quote(RedactText(text))));
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(fmt::format("parse {}: invalid port", quote(RedactText(text))));
      port = after.substr(1);
    }
  } else {
    // The last ':' starts the port. An IPv6 address without brackets, "::1", leaves ':' as its
    // host part and is refused by the check that follows.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    // Brackets belong only around a whole IPv6 literal, and a ':' outside them would be taken
    // for one when the host is written back ("a]b:c" would come out as "[a]b:c]").
    if (auto bad = authority.find_first_of(":[]"); bad != std::string_view::npos) {
      return fail(fmt::format("parse {}: invalid character {} in host name", quote(RedactText(text)),
                              quote(authority.substr(bad, 1))));
    }
    u.host = std::string(authority);
  }
  // Checked digit by digit because std::stoi would accept a sign or leading spaces.
  for (char c : port) {
    if (c < '0' || c > '9') {
      return fail(fmt::format("parse {}: invalid port {}", quote(RedactText(text)), quote(port)));
    }
  }
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return fail(fmt::format("parse {}: invalid port {}", quote(RedactText(text)), quote(port)));
  }
  u.port = std::string(port);
  if (u.host.empty()) return fail(fmt::format("parse {}: missing host", quote(RedactText(text))));
  return u;
}

namespace {

// RFC 3986 section 5.2.4: "." and ".." segments resolved away.
std::string RemoveDotSegments(std::string_view in) {
  // Moves one segment at a time from `in` to `out`; a ".." takes the last one back. For
  // "/a/b/../d", out grows to "/a/b", shrinks to "/a", and ends as "/a/d".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // With nothing left in out there is nothing to remove, so "/../x" gives "/x" and cannot
      // climb above the root.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts after a leading '/', so each segment moves together with the slash
      // before it.
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// The scheme of a reference ("https" of "https://x"), or "" when it is relative.
std::string_view SchemeOf(std::string_view ref) {
  // A host and port without a scheme reads as one: "localhost:8080/x" gives "localhost".
  auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto scheme = ref.substr(0, colon);
  // A ':' after the first '/', '?' or '#' belongs to the path, query or fragment.
  if (scheme.find_first_of("/?#") != std::string_view::npos || !ValidScheme(scheme)) return {};
  return scheme;
}

}  // namespace

Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (auto scheme = SchemeOf(ref); !scheme.empty()) {
    std::string_view rest = ref.substr(scheme.size() + 1);
    // Returned without a host and without an error, so a caller that means to dial the result has
    // to check for an empty host. "http:x" ends here too.
    if (!rest.starts_with("//")) {
      Url u;
      u.scheme = to_lower_ascii(scheme);
      u.path = std::string(rest);
      return u;
    }
    auto u = ParseUrl(ref);
    if (!u) return u;
    u->path = RemoveDotSegments(u->path);
    return u;
  }
  if (ref.starts_with("//")) {
    auto u = ParseUrl(base.scheme + ":" + std::string(ref));
    if (!u) return u;
    u->path = RemoveDotSegments(u->path);
    return u;
  }
  // Starting from a copy keeps the base's scheme, user info, host and port. The base's fragment is
  // never inherited.
  Url t = base;
  t.fragment.clear();
  if (auto hash = ref.find('#'); hash != std::string_view::npos) {
    t.fragment = std::string(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  std::string_view path = ref;
  bool has_query = false;
  std::string_view query;
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    has_query = true;
    query = ref.substr(q + 1);
    path = ref.substr(0, q);
  }
  if (path.empty()) {
    if (has_query) {
      t.has_query = true;
      t.raw_query = std::string(query);
    }
    return t;
  }
  if (path.front() == '/') {
    t.path = RemoveDotSegments(path);
  } else {
    // Merged with the base path up to its last '/' (a base with a host and no path counts
    // as "/").
    std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    merged.append(path);
    t.path = RemoveDotSegments(merged);
  }
  // Once the reference has a path, the base query is dropped even if the reference has none.
  t.has_query = has_query;
  t.raw_query = std::string(query);
  return t;
}

std::string Url::HostPort() const {
  // A parsed host holds a ':' only when it is an IPv6 literal, so that alone decides whether
  // brackets go back on.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

int Url::PortOrDefault() const {
  // std::stoi throws on text that is not a number; ParseUrl guarantees at most five digits, and a
  // port set by hand must keep to that.
  if (!port.empty()) return std::stoi(port);
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::HostPortOrDefault() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(PortOrDefault());
}

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  // Tests has_query rather than the text, so a bare "?" with nothing after it is kept.
  if (has_query) t += "?" + raw_query;
  return t;
}

namespace {
// User name and password are kept decoded; written back they are escaped again, or a '/' or
// '@' in a password would move the host ("u:%2F@shop" must not become "u:/@shop").
std::string escapeUserinfo(std::string_view s, bool is_user) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // A ':' in a user name becomes "%3A", since the first ':' starts the password when the URL is
    // parsed again; inside the password it can stay.
    if (std::isalnum(b) != 0 || std::string_view("-._~$&+,;=!'()*").find(c) != std::string_view::npos ||
        (c == ':' && !is_user)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}
}  // namespace

std::string Url::String() const {
  std::string s = scheme + "://";
  if (has_user) {
    s += escapeUserinfo(user, true);
    if (has_password) s += ":" + escapeUserinfo(password, false);
    s += "@";
  }
  s += HostPort() + path;
  if (has_query) s += "?" + raw_query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::string Url::Redacted() const {
  std::string s = scheme + "://";
  if (has_user) {
    s += escapeUserinfo(user, true);
    // Written for an empty password as well, so the text does not tell whether one was set.
    if (has_password) s += ":xxxxx";
    s += "@";
  }
  return s + HostPort() + path;
}

std::string UrlWithoutSecrets(std::string_view text) {
  std::string s(text.substr(0, text.find_first_of("?#")));
  auto sep = s.find("://");
  if (sep == std::string::npos) return s;
  const size_t start = sep + 3;
  // A backslash ends the authority as '/' does, so an '@' after it is not taken for the end of
  // user info. With neither present, find_first_of gives npos and min falls back to the end of the
  // text.
  const size_t end = std::min(s.find_first_of("/\\", start), s.size());
  // The last '@' of the authority ends the user info (a password may hold '@' itself).
  auto at = std::string_view(s).substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) s.erase(start, at + 1);
  return s;
}

std::string RedactUrl(std::string_view text) {
  if (auto u = ParseUrl(text)) return u->Redacted();
  return RedactText(text);
}

}  // namespace edge::net
