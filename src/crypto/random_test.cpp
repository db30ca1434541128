#include "crypto/random.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace edge::crypto {
namespace {

TEST(HexEncode, LowercaseTwoDigitsPerByteHighNibbleFirst) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0a, 0xff, 0x10}, "0aff10"},
      {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67}, "deadbeef01234567"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(c.in), c.want);
}

// A source that hands out fixed bytes, or fails: shows what RandomHex does with either.
class FixedSource : public RandomSource {
 public:
  explicit FixedSource(uint8_t first, bool fail = false) : next_(first), fail_(fail) {}
  Status Read(std::span<uint8_t> out) override {
    if (fail_) return edge::fail("random: source exhausted");
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  uint8_t next_;
  bool fail_;
};

TEST(RandomHex, UsesTheGivenSource) {
  FixedSource src(0xfe);
  auto hex = RandomHex(4, src);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(*hex, "feff0001");
}

TEST(RandomHex, PassesTheSourceErrorOn) {
  FixedSource src(0, /*fail=*/true);
  auto hex = RandomHex(8, src);
  ASSERT_FALSE(hex.has_value());
  EXPECT_EQ(hex.error().message(), "random: source exhausted");
}

TEST(SystemRandom, FillsWholeBuffersWithDifferentBytes) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; }));

  std::vector<uint8_t> empty;
  EXPECT_TRUE(RandomBytes(empty).has_value());
}

TEST(SystemRandom, FillsBuffersLargerThanOneBackendCall) {
  // The backends are called in 1 MiB pieces; the last piece must be filled too.
  std::vector<uint8_t> big((3u << 20) + 17, 0);
  SystemRandom src;
  ASSERT_TRUE(src.Read(big).has_value());
  auto tail_begin = big.end() - 64;
  EXPECT_FALSE(std::all_of(tail_begin, big.end(), [](uint8_t x) { return x == 0; }));
  auto mid = big.begin() + (2 << 20);
  EXPECT_FALSE(std::all_of(mid, mid + 64, [](uint8_t x) { return x == 0; }));
}

TEST(RandomHex, SystemSourceGivesLowercaseHexOfTwiceTheLength) {
  auto a = RandomHex(8);
  auto b = RandomHex(8);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace edge::crypto
