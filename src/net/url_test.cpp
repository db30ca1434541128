#include "net/url.h"

#include <gtest/gtest.h>

namespace edge::net {
namespace {

// The examples of RFC 3986 section 5.4, normal and abnormal, from one base.
TEST(ResolveReference, StandardExamples) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const struct {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      // Absolute references keep their own everything; the scheme's case does not matter.
      {"HTTPS://other:8443/x/../y?z", "https://other:8443/y?z"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(*base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
}

// User name and password are kept decoded: written back they are escaped again, so the text
// names the same host (a '/' or '@' in a password must not move it) and parses at all.
TEST(Url, UserinfoIsEscapedWhenWritten) {
  struct Case {
    const char* in;
    const char* user;
    const char* password;
    const char* text;
  };
  const Case cases[] = {
      {"https://u:%2F@tarvo.example/m.json", "u", "/", "https://u:%2F@tarvo.example/m.json"},
      {"https://u:%80@tarvo.example/", "u", "\x80", "https://u:%80@tarvo.example/"},
      {"https://a%40b:p%3Aq%40r@tarvo.example/", "a@b", "p:q@r", "https://a%40b:p:q%40r@tarvo.example/"},
      {"https://a%3Ab@tarvo.example/", "a:b", "", "https://a%3Ab@tarvo.example/"},
      {"https://a%20b:c%25d@tarvo.example/", "a b", "c%d", "https://a%20b:c%25d@tarvo.example/"},
      {"https://ana.m-1_~:s3cr$t!@tarvo.example/", "ana.m-1_~", "s3cr$t!", "https://ana.m-1_~:s3cr$t!@tarvo.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->String(), c.text);
    auto again = ParseUrl(u->String());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->host, "tarvo.example");
    EXPECT_EQ(again->user, u->user);
    EXPECT_EQ(again->password, u->password);
  }
}

// A host is a name or an address; brackets hold an IPv6 address and nothing else. What parses
// is written back to a text that parses to the same URL.
TEST(Url, HostsAndBrackets) {
  const struct {
    const char* in;
    const char* host;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"http://[::1]:9310/x", "::1", nullptr},
      {"https://[2001:db8::7]/", "2001:db8::7", nullptr},
      {"http://[::ffff:127.0.0.1]:80/", "::ffff:127.0.0.1", nullptr},
      {"http://[fe80::1%25eth0]:8080/", "fe80::1%25eth0", nullptr},
      {"http://127.0.0.1:9310/", "127.0.0.1", nullptr},
      {"https://tarvo.example/", "tarvo.example", nullptr},
      {"http://a]b:c:1/", nullptr, R"(parse "http://a]b:c:1/": invalid character "]" in host name)"},
      {"http://a:b:1/", nullptr, R"(parse "http://a:b:1/": invalid character ":" in host name)"},
      {"http://a[b/", nullptr, R"(parse "http://a[b/": invalid character "[" in host name)"},
      {"http://ab]/", nullptr, R"(parse "http://ab]/": invalid character "]" in host name)"},
      {"https://user:pa%40ss@[[\x89" "1]:8443/p/a?q=1", nullptr,
       R"(parse "https://user:xxxxx@[[\x891]:8443/p/a": invalid IPv6 host)"},
      {"https://u:p@[\x89]/", nullptr, R"(parse "https://u:xxxxx@[\x89]/": invalid IPv6 host)"},
      {"http://[127.0.0.1]/", nullptr, R"(parse "http://[127.0.0.1]/": invalid IPv6 host)"},
      {"http://[tarvo.example]:80/", nullptr, R"(parse "http://[tarvo.example]:80/": invalid IPv6 host)"},
      {"http://[fe80::1%25]/", nullptr, R"(parse "http://[fe80::1%25]/": invalid IPv6 host)"},
      {"http://[fe80::1%eth0]/", nullptr, R"(parse "http://[fe80::1%eth0]/": invalid IPv6 host)"},
      {"http://[]:1/", nullptr, R"(parse "http://[]:1/": missing host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(u) << u->host;
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->String(), c.in);
    auto again = ParseUrl(u->String());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->host, u->host);
  }
}

TEST(ResolveReference, HostWithoutPathAndOtherSchemes) {
  auto base = ParseUrl("https://u:pw@shop.test:8443");
  ASSERT_TRUE(base);
  auto rel = ResolveReference(*base, "next?page=2");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->String(), "https://u:pw@shop.test:8443/next?page=2");

  auto mail = ResolveReference(*base, "mailto:caja@shop.test");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_EQ(mail->host, "");
  EXPECT_EQ(mail->path, "caja@shop.test");

  // A colon after the first slash is part of a relative path, not a scheme.
  auto colon = ResolveReference(*base, "./a:b");
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->String(), "https://u:pw@shop.test:8443/a:b");

  EXPECT_FALSE(ResolveReference(*base, "http://[::1/x"));
}

TEST(Url, WithoutSecretsKeepsSchemeHostAndPathAsWritten) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://docs.example/t/1.pdf?sig=abc&exp=9#p2", "https://docs.example/t/1.pdf"},
      {"http://ana:pa@ss@127.0.0.1:8080/doc?x", "http://127.0.0.1:8080/doc"},
      {"http://token@host", "http://host"},
      {"HTTP://Host/Doc?q", "HTTP://Host/Doc"},
      {"http://[::1]:9/a#frag", "http://[::1]:9/a"},
      {"http://host/a@b?c", "http://host/a@b"},  // an '@' in the path is no user info
      {"ftp://u:p@h\\x?y", "ftp://h\\x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"no scheme?secret", "no scheme"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlWithoutSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace edge::net

namespace edge::net {
namespace {

// Plain http and ws only reach this machine; what counts as this machine is written literally
// (no name that only a resolver could turn into a loopback address).
TEST(Cleartext, PlainSchemesOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://localhost:8080/x", true},  {"ws://LOCALHOST/edge/v1/connect", false},
      {"http://127.0.0.1:1", true},       {"http://127.45.6.7/", true},
      {"http://[::1]:9310/", true},       {"HTTP://[::ffff:127.0.0.1]/", true},
      {"https://shop.example/", true},    {"wss://10.0.0.2/edge/v1/connect", true},
      {"http://10.0.0.2:8000", false},    {"ws://10.0.0.2/edge/v1/connect", false},
      {"http://shop.example/doc", false}, {"http://localhost.evil.example/", false},
      {"http://localhost./", false},      {"http://127.1/", false},
      {"http://0x7f.0.0.1/", false},      {"http://[::2]/", false},
      {"http://u:p@10.0.0.2/?password=x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(CheckCleartext(std::string_view(c.url), false)), c.ok) << c.url;
    EXPECT_TRUE(CheckCleartext(std::string_view(c.url), true)) << c.url;
  }
  auto refused = CheckCleartext(std::string_view("http://u:p@10.0.0.2/?password=x"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "plain http to \"10.0.0.2\" is refused: http:// and ws:// are accepted only for localhost and loopback "
            "addresses (allow_insecure_http: true in config.json for a lab)");
}

}  // namespace
}  // namespace edge::net
