#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "net/url.h"

namespace edge::net {
namespace {

Getenv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UrlTest, ParsesTheParts) {
  auto u = ParseUrl("wss://user:p%40ss@[::1]:8443/edge/v1/connect?x=1#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->RequestTarget(), "/edge/v1/connect?x=1");
  EXPECT_EQ(u->Redacted(), "wss://user:xxxxx@[::1]:8443/edge/v1/connect");

  auto plain = ParseUrl("HTTP://Example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, "http");
  EXPECT_EQ(plain->RequestTarget(), "/");
  EXPECT_EQ(plain->HostPortOrDefault(), "Example.com:80");
}

TEST(UrlTest, RejectsBrokenUrls) {
  for (const char* bad : {"example.com/x", "http://", "http://host:port/", "http://[::1/x",
                          "http://host:99999/", "1http://x/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

// User information may only hold what RFC 3986 allows: with a backslash in it, a browser and
// a lax parser would disagree on the host ("http://evil.example\@tarvo.example").
TEST(UrlTest, UserinfoWithCharactersItMayNotHoldIsRefused) {
  for (const char* bad : {"https://evil.example\\@app.tarvo.example", "http://u\\p:x@host/",
                          "http://u:p\\@host/", "http://u p@host/", "http://u\"@host/"}) {
    auto u = ParseUrl(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_TRUE(u.error().message().ends_with(": net/url: invalid userinfo")) << u.error().message();
  }
  for (const char* good : {"http://u:p%5C@host/", "http://a-b.c_d~!$&'()*+,;=:x@host/",
                           "http://u@x@host/"}) {
    EXPECT_TRUE(ParseUrl(good)) << good;
  }
  EXPECT_EQ(ParseUrl("http://u:p%5C@host/")->password, "p\\");
}

TEST(UrlTest, RedactionDropsQueryAndPassword) {
  EXPECT_EQ(RedactUrl("https://10.0.0.5/Cashdro3WS/index3.php?operation=x&password=secret"),
            "https://10.0.0.5/Cashdro3WS/index3.php");
  EXPECT_EQ(RedactUrl("http://u:secret@proxy:3128/"), "http://u:xxxxx@proxy:3128/");
  // Text that does not parse is still cut at the query.
  EXPECT_EQ(RedactUrl("http://host:bad/p?password=secret"), "http://host:bad/p");
}

TEST(ProxyEnvTest, UpperCaseWinsAndCgiDropsHttpProxy) {
  auto env = ProxyEnv::FromEnvironment(FakeEnv({{"HTTP_PROXY", "http://upper:1"},
                                                {"http_proxy", "http://lower:1"},
                                                {"https_proxy", "http://secure:2"},
                                                {"no_proxy", "a.example"}}));
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://secure:2");
  EXPECT_EQ(env.no_proxy, "a.example");
  EXPECT_FALSE(env.cgi);

  ProxyEnv cgi = env;
  cgi.cgi = true;
  auto ws = ParseUrl("ws://server.example/");
  EXPECT_TRUE(ProxyForUrl(env, *ws));
  EXPECT_FALSE(ProxyForUrl(cgi, *ws));
}

TEST(ProxyForUrlTest, PicksTheVariableByScheme) {
  ProxyEnv env;
  env.http_proxy = "plain.proxy:3128";  // no scheme: http:// is assumed
  env.https_proxy = "http://user:pw@secure.proxy:8080";
  struct Case {
    const char* target;
    const char* want;  // "" = direct
  } cases[] = {
      {"ws://server.example/edge/v1/connect", "http://plain.proxy:3128"},
      {"http://server.example/", "http://plain.proxy:3128"},
      {"wss://server.example/edge/v1/connect", "http://user:pw@secure.proxy:8080"},
      {"https://server.example/", "http://user:pw@secure.proxy:8080"},
      {"ftp://server.example/", ""},
  };
  for (const auto& c : cases) {
    auto target = ParseUrl(c.target);
    ASSERT_TRUE(target) << c.target;
    auto proxy = ProxyForUrl(env, *target);
    EXPECT_EQ(proxy ? proxy->String() : "", c.want) << c.target;
  }
}

TEST(ProxyForUrlTest, NoProxyRules) {
  struct Case {
    const char* no_proxy;
    const char* target;
    bool proxied;
  } cases[] = {
      {"", "https://tarvo.example/", true},
      {"*", "https://tarvo.example/", false},
      {"tarvo.example", "https://tarvo.example/", false},
      {"tarvo.example", "https://api.tarvo.example/", false},
      {"tarvo.example", "https://nottarvo.example/", true},
      {".tarvo.example", "https://tarvo.example/", true},
      {".tarvo.example", "https://api.tarvo.example/", false},
      {"*.tarvo.example", "https://api.tarvo.example/", false},
      {"*.tarvo.example", "https://tarvo.example/", true},
      {"TARVO.example ", "https://api.Tarvo.EXAMPLE/", false},
      {"other.example, tarvo.example", "https://tarvo.example/", false},
      {"tarvo.example:8443", "https://tarvo.example:8443/", false},
      {"tarvo.example:8443", "https://tarvo.example/", true},
      {"tarvo.example:443", "wss://tarvo.example/", false},
      {"10.1.2.3", "wss://10.1.2.3:9000/", false},
      {"10.1.2.3:9000", "wss://10.1.2.3:9001/", true},
      {"10.0.0.0/8", "wss://10.200.3.4/", false},
      {"10.0.0.0/8", "wss://11.0.0.1/", true},
      {"fe80::/10", "wss://[fe80::1]/", false},
      {"[::1]:443", "wss://[::1]/", false},
      {"::1", "wss://[::1]:9/", false},
      {":443", "wss://tarvo.example/", true},
      // Loopback is not bypassed unless listed.
      {"", "ws://127.0.0.1:9310/", true},
      {"", "ws://localhost:9310/", true},
      {"127.0.0.1", "ws://127.0.0.1:9310/", false},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.http_proxy = "http://proxy:1";
    env.https_proxy = "http://proxy:2";
    env.no_proxy = c.no_proxy;
    auto target = ParseUrl(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(ProxyForUrl(env, *target).has_value(), c.proxied)
        << "NO_PROXY=" << c.no_proxy << " target " << c.target;
  }
}

}  // namespace
}  // namespace edge::net
