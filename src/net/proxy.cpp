#include "net/proxy.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace edge::net {
namespace {

using Ip = std::array<unsigned char, 16>;  // IPv4 kept in its IPv4-mapped IPv6 form

std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

struct Cidr {
  Ip net{};
  int bits = 0;  // prefix length over the 16-byte form
  bool Contains(const Ip& ip) const {
    for (int i = 0; i < 16; ++i) {
      int keep = std::min(8, std::max(0, bits - i * 8));
      auto mask = static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
      if ((ip[i] & mask) != (net[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string addr = s.substr(0, slash);
  std::string len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  auto ip = ParseIp(addr);
  if (!ip) return std::nullopt;
  bool v4 = addr.find(':') == std::string::npos;
  int bits = std::stoi(len);
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

// net.SplitHostPort: "host:port" or "[host]:port"; false when there is no port part.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

struct NoProxyRules {
  bool all = false;
  struct IpRule {
    Ip ip;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // always starts with '.'
    std::string port;
    bool match_host;  // the bare name matches too
  };
  std::vector<Cidr> cidrs;
  std::vector<IpRule> ips;
  std::vector<DomainRule> domains;
};

NoProxyRules ParseNoProxy(const std::string& value) {
  NoProxyRules r;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    std::string p = to_lower_ascii(trim_space(
        std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? value.size() + 1 : comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      r.all = true;
      return r;
    }
    if (auto cidr = ParseCidr(p)) {
      r.cidrs.push_back(*cidr);
      continue;
    }
    std::string host;
    std::string port;
    if (SplitHostPort(p, host, port)) {
      if (host.empty()) continue;  // ":80" names no host: a malformed entry
    } else {
      host = p;
      port.clear();
    }
    if (auto ip = ParseIp(host)) {
      r.ips.push_back({*ip, port});
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    bool match_host = false;
    if (host.front() != '.') {
      match_host = true;
      host = "." + host;
    }
    r.domains.push_back({host, port, match_host});
  }
  return r;
}

bool UseProxy(const NoProxyRules& rules, const Url& target) {
  if (rules.all) return false;
  std::string host = to_lower_ascii(trim_space(target.host));
  std::string port = std::to_string(target.PortOrDefault());
  auto ip = ParseIp(host);
  if (ip) {
    for (const auto& c : rules.cidrs) {
      if (c.Contains(*ip)) return false;
    }
    for (const auto& m : rules.ips) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& d : rules.domains) {
    bool hit = host.ends_with(d.suffix) || (d.match_host && host == d.suffix.substr(1));
    if (hit && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

std::optional<Url> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (auto u = ParseUrl(value)) return *u;
  if (auto u = ParseUrl("http://" + value)) return *u;
  return std::nullopt;
}

std::string FirstSet(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  if (!v.empty()) return v;
  return getenv(lower);
}

}  // namespace

Getenv ProcessGetenv() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

ProxyEnv ProxyEnv::FromEnvironment(const Getenv& getenv) {
  ProxyEnv e;
  e.http_proxy = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
  e.https_proxy = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  e.no_proxy = FirstSet(getenv, "NO_PROXY", "no_proxy");
  e.cgi = !getenv("REQUEST_METHOD").empty();
  return e;
}

std::optional<Url> ProxyForUrl(const ProxyEnv& env, const Url& target) {
  std::optional<Url> proxy;
  if (target.scheme == "https" || target.scheme == "wss") {
    proxy = ParseProxy(env.https_proxy);
  } else if (target.scheme == "http" || target.scheme == "ws") {
    if (!env.cgi) proxy = ParseProxy(env.http_proxy);
  }
  if (!proxy) return std::nullopt;
  if (!UseProxy(ParseNoProxy(env.no_proxy), target)) return std::nullopt;
  return proxy;
}

}  // namespace edge::net
