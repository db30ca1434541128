// The program's icon as the build embeds it: a Windows icon file whose six images (16, 32, 48,
// 64, 128 and 256 pixels) are each a 32-bit RGBA PNG. The resource compiler copies the images
// as they are, and the shell only reads PNG images whose directory entry agrees with them.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "base/test_support.h"

namespace edge::diagnostics {
namespace {

uint32_t le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
         static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
}

TEST(Icon, SixPngImagesOfTheRightSizes) {
  const std::string ico = testkit::readFile(EDGE_ICON_FILE);
  ASSERT_GE(ico.size(), 6u) << EDGE_ICON_FILE;
  EXPECT_EQ(le16(ico, 0), 0u);  // reserved
  EXPECT_EQ(le16(ico, 2), 1u);  // an icon, not a cursor
  const uint32_t count = le16(ico, 4);
  ASSERT_EQ(count, 6u);
  ASSERT_GE(ico.size(), 6 + 16 * count);

  std::set<uint32_t> sizes;
  size_t end = 6 + 16 * count;  // images follow the directory, one after another
  for (uint32_t i = 0; i < count; i++) {
    SCOPED_TRACE("image " + std::to_string(i));
    const size_t e = 6 + 16 * i;
    // Width and height of 256 are written as 0.
    const uint32_t side = static_cast<uint8_t>(ico[e]) == 0 ? 256 : static_cast<uint8_t>(ico[e]);
    EXPECT_EQ(static_cast<uint8_t>(ico[e + 1]) == 0 ? 256u : static_cast<uint8_t>(ico[e + 1]), side);
    EXPECT_EQ(static_cast<uint8_t>(ico[e + 2]), 0u);  // no palette
    EXPECT_EQ(le16(ico, e + 4), 1u);                  // planes
    EXPECT_EQ(le16(ico, e + 6), 32u);                 // bits per pixel
    const uint32_t size = le32(ico, e + 8);
    const uint32_t offset = le32(ico, e + 12);
    EXPECT_EQ(offset, end) << "images must not overlap or leave gaps";
    ASSERT_LE(uint64_t{offset} + size, ico.size());
    end = offset + size;
    sizes.insert(side);

    const std::string png = ico.substr(offset, size);
    ASSERT_GE(png.size(), 8u + 25u + 12u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(png, 8), 13u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), side);                   // width
    EXPECT_EQ(be32(png, 20), side);                   // height
    EXPECT_EQ(static_cast<uint8_t>(png[24]), 8u);     // bits per channel
    EXPECT_EQ(static_cast<uint8_t>(png[25]), 6u);     // RGBA
    // Nothing after the image's end marker: the directory's size is the PNG's.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
  EXPECT_EQ(end, ico.size());
  EXPECT_EQ(sizes, (std::set<uint32_t>{16, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace edge::diagnostics
