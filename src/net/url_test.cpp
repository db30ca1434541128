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

}  // namespace
}  // namespace edge::net
