#include <gtest/gtest.h>

#include "net/url.h"

namespace edge::net {
namespace {

// The resolved URL as text, as the updater uses it.
Result<std::string> text(const Result<Url>& u) {
  if (!u) return std::unexpected(u.error());
  Url copy = *u;
  copy.fragment.clear();  // a fragment never reaches a server
  return copy.String();
}

TEST(ResolveReference, Rfc3986Examples) {
  // RFC 3986 section 5.4, over http (the base's scheme must be one the parser knows).
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other.example:8443/x/../y?z", "https://other.example:8443/y?z"},
      {"HTTP://h/p", "http://h/p"},
      // Not hierarchical: the scheme is kept (and the updater refuses all but http and https).
      {"mailto:x@y", "mailto://x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = text(ResolveReference(*base, c.ref));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ResolveReference, AFileBesideAManifest) {
  auto base = ParseUrl("https://tarvo.example.com/downloads/edge-agent/latest/manifest.json");
  ASSERT_TRUE(base);
  EXPECT_EQ(text(ResolveReference(*base, "tarvo-edge-agent.exe")).value_or(""),
            "https://tarvo.example.com/downloads/edge-agent/latest/tarvo-edge-agent.exe");
  auto bare = ParseUrl("http://127.0.0.1:8080");
  ASSERT_TRUE(bare);
  EXPECT_EQ(text(ResolveReference(*bare, "a.exe")).value_or(""), "http://127.0.0.1:8080/a.exe");
}

}  // namespace
}  // namespace edge::net

namespace edge::net {
namespace {

TEST(IsLoopbackIP, LoopbackRangesOnly) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
  }
  for (const char* no : {"localhost", "128.0.0.1", "10.0.0.1", "::2", "::", "::ffff:10.0.0.1", "127.1",
                         "0x7f.0.0.1", "::1%25lo", "[::1]", "", "example.com"}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
  }
}

}  // namespace
}  // namespace edge::net
