// URLs the agent dials or is given (server URL, documents, proxies) and the proxy rules of the
// environment. Input: up to four lines — a URL, HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
// Properties: a URL that parses writes a text that parses to the same text; the server URL's
// normalisation is idempotent; a chosen proxy has a host.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"
#include "net/proxy.h"
#include "net/url.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(4);
  size_t field = 0;
  for (char c : fuzz::AsText(data, size)) {
    if (c == '\n' && field < 3) {
      ++field;
      continue;
    }
    lines[field].push_back(c);
  }
  const std::string& url = lines[0];

  (void)net::RedactUrl(url);
  (void)config::ParseURL(url);
  const std::string normal = config::normalizeServerURL(url);
  FUZZ_CHECK(config::normalizeServerURL(normal) == normal,
             "normalising a server URL twice changes nothing");

  auto u = net::ParseUrl(url);
  if (!u) return 0;
  (void)u->HostPort();
  (void)u->PortOrDefault();
  (void)u->HostPortOrDefault();
  (void)u->RequestTarget();
  (void)u->Redacted();
  const std::string text = u->String();
  auto again = net::ParseUrl(text);
  FUZZ_CHECK(again.has_value(), "a parsed URL's text parses again");
  FUZZ_CHECK(again->String() == text, "a parsed URL's text is stable");

  net::ProxyEnv env;
  env.http_proxy = lines[1];
  env.https_proxy = lines[2];
  env.no_proxy = lines[3];
  for (bool cgi : {false, true}) {
    env.cgi = cgi;
    if (auto proxy = net::ProxyForUrl(env, *u)) {
      FUZZ_CHECK(!proxy->host.empty(), "a chosen proxy has a host");
    }
  }
  return 0;
}
