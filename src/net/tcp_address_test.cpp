/*
 * Table-driven tests of the URL parser, plus direct checks of the scheme test. The accepting table
 * compares whole addresses, and the refusing one compares exact messages, so rewording an error in
 * the parser breaks it. Host and port parsing is exercised only through the URL form.
 */
#include "net/tcp_address.h"

#include <gtest/gtest.h>

#include <string>

namespace edge::net {
namespace {

TEST(TcpUrl, AcceptsHostAndPortOnly) {
  struct Case {
    std::string text;
    TcpAddress want;
  };
  // Cases without a port expect the 9100 passed below. The host keeps its case while the scheme
  // ignores it, brackets are dropped, and a leading zero in the port is harmless: 09100 reads as
  // 9100.
  const Case cases[] = {
      {"tcp://192.168.1.50", {"192.168.1.50", 9100}},
      {"tcp://192.168.1.50:9101", {"192.168.1.50", 9101}},
      {"TCP://Cocina-1.local:65535", {"Cocina-1.local", 65535}},
      {"tcp://printer_2:1", {"printer_2", 1}},
      {"tcp://[fd00::5]", {"fd00::5", 9100}},
      {"tcp://[::1]:9100", {"::1", 9100}},
      {"tcp://h:09100", {"h", 9100}},
  };
  for (const auto& c : cases) {
    auto a = ParseTcpUrl(c.text, 9100);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(*a, c.want) << c.text;
  }
}

// Each fault is named, with the form that is expected; the first fault in the text wins.
TEST(TcpUrl, RefusesAnythingElseWithItsReason) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"socket://10.0.0.5", "not a tcp:// address"},
      {"tcp:/10.0.0.5", "not a tcp:// address"},
      {"tcp://", "missing host"},
      {"tcp://:9100", "missing host"},
      {"tcp://10.0.0.5/", "a path is not allowed"},
      {"tcp://10.0.0.5:9100/x?y", "a path is not allowed"},
      {"tcp://10.0.0.5?timeout=3", "a query is not allowed"},
      {"tcp://10.0.0.5#a", "a fragment is not allowed"},
      {"tcp://user@10.0.0.5", "user information is not allowed"},
      {"tcp://u:p@10.0.0.5/x", "user information is not allowed"},
      {"tcp://10.0.0.5:", "missing port after \":\""},
      {"tcp://10.0.0.5:91a", "invalid port \"91a\""},
      {"tcp://10.0.0.5:-1", "invalid port \"-1\""},
      {"tcp://10.0.0.5:0", "port 0 is outside 1-65535"},
      {"tcp://10.0.0.5:65536", "port 65536 is outside 1-65535"},
      {"tcp://10.0.0.5:99999999999999999999", "port 99999999999999999999 is outside 1-65535"},
      {"tcp://fd00::5", "an IPv6 address needs brackets ([ADDRESS]:PORT)"},
      {"tcp://[fd00::5", "missing \"]\" after the IPv6 address"},
      {"tcp://[10.0.0.5]:9100", "invalid IPv6 address \"10.0.0.5\""},
      {"tcp://[fd00::5%25eth0]", "invalid IPv6 address \"fd00::5%25eth0\""},
      {"tcp://[fd00::5]9100", "unexpected \"9100\" after the IPv6 address"},
      {"tcp://my printer", "invalid character \" \" in host"},
      {"tcp://impresora\xc3\xb1", "invalid character \"\\xc3\" in host"},
      {"tcp://a\\b", "invalid character \"\\\\\" in host"},
  };
  for (const auto& c : cases) {
    auto a = ParseTcpUrl(c.text, 9100);
    ASSERT_FALSE(a) << c.text;
    // The table holds bare reasons; the suffix added here proves that each refusal carries the
    // expected form exactly once.
    EXPECT_EQ(a.error().message(), c.why + " (expected tcp://HOST[:PORT])") << c.text;
  }
}

TEST(TcpUrl, SchemeTestIgnoresCase) {
  EXPECT_TRUE(HasTcpScheme("tcp://x"));
  // The prefix alone is enough here, although parsing the same text fails for its missing host.
  EXPECT_TRUE(HasTcpScheme("TcP://"));
  EXPECT_FALSE(HasTcpScheme("tcp:/x"));
  // Leading space is not trimmed, so the caller must do that first.
  EXPECT_FALSE(HasTcpScheme(" tcp://x"));
  EXPECT_FALSE(HasTcpScheme("EPSON TM-T20"));
}

}  // namespace
}  // namespace edge::net
