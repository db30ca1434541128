// Which HTTP proxy, if any, an outgoing connection goes through, decided from the standard
// environment variables the way Go's ProxyFromEnvironment decides it, so the agent behaves like
// the other tools on a shop's network:
//   - HTTPS_PROXY / https_proxy for https and wss targets, HTTP_PROXY / http_proxy for http and
//     ws targets (the upper-case name wins when both are set; an empty value means none);
//     HTTP_PROXY is ignored when REQUEST_METHOD is set (a CGI environment, where a request
//     header could have set it);
//   - a proxy value without a scheme means http:// ("proxy:3128");
//   - NO_PROXY / no_proxy: comma-separated entries; "*" bypasses the proxy for everything;
//     "x.com" matches x.com and its subdomains (a.x.com), ".x.com" and "*.x.com" only the
//     subdomains;
//     "host:port" and "[v6]:port" match that port only; IP addresses and CIDR ranges
//     ("10.0.0.0/8", "fe80::/10") match address literals.
// Unlike Go, loopback destinations ("localhost", 127.0.0.0/8, ::1) are NOT bypassed
// automatically: list them in NO_PROXY when a proxy must not see them. (This also lets tests
// and the development server put a proxy in front of 127.0.0.1.) Internationalised host names
// are compared as written. Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "net/url.h"

namespace edge::net {

// Reads an environment variable; "" when unset. Injected so tests never touch the real
// environment.
using Getenv = std::function<std::string(const std::string& name)>;

// The process environment.
Getenv ProcessGetenv();

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD was set

  static ProxyEnv FromEnvironment(const Getenv& getenv);
};

// The proxy for a connection to `target` (scheme http, https, ws or wss), or nullopt for a
// direct connection. A proxy value that does not parse as a URL is ignored.
std::optional<Url> ProxyForUrl(const ProxyEnv& env, const Url& target);

}  // namespace edge::net
