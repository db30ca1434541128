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

// The resolution rules themselves (RFC 3986 examples) are in url_test.cpp; here, how the
// updater uses them.
TEST(ResolveReference, AFileBesideAManifest) {
  auto base = ParseUrl("https://tarvo.example.com/downloads/edge-agent/latest/manifest.json");
  ASSERT_TRUE(base);
  EXPECT_EQ(text(ResolveReference(*base, "tarvo-edge-agent.exe")).value_or(""),
            "https://tarvo.example.com/downloads/edge-agent/latest/tarvo-edge-agent.exe");
  auto bare = ParseUrl("http://127.0.0.1:8080");
  ASSERT_TRUE(bare);
  EXPECT_EQ(text(ResolveReference(*bare, "a.exe")).value_or(""), "http://127.0.0.1:8080/a.exe");
  // A fragment never reaches a server.
  EXPECT_EQ(text(ResolveReference(*base, "a.exe#part")).value_or(""),
            "https://tarvo.example.com/downloads/edge-agent/latest/a.exe");
}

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
