#include "base/base64.h"

#include <optional>

#include <gtest/gtest.h>

namespace edge::base64 {
namespace {

TEST(Base64, DecodeEachFormWithTheDecodersOffsets) {
  const struct {
    std::string in;
    Alphabet alphabet;
    bool padded;
    std::optional<std::string> out;  // nullopt: the error below
    std::string err;
  } cases[] = {
      {"aGVsbG8=", Alphabet::kStd, true, "hello", ""},
      {"aGVs\r\nbG8=\n", Alphabet::kStd, true, "hello", ""},  // MIME line breaks
      {"+/8=", Alphabet::kStd, true, "\xFB\xFF", ""},
      {"QR==", Alphabet::kStd, true, "A", ""},  // unused low bits are ignored
      {"", Alphabet::kStd, true, "", ""},
      {"aGVsbG8", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 4"},
      {"-_8=", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 0"},
      {"aGVs!G8=", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 4"},
      {"a=bc", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 1"},
      {"QQ==QQ", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 4"},
      {"QQ=", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 3"},
      {"a", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 0"},
      {"aG9s YQ==", Alphabet::kStd, true, std::nullopt, "illegal base64 data at input byte 4"},
      {"aGVsbG8", Alphabet::kStd, false, "hello", ""},
      {"aGVsbG8=", Alphabet::kStd, false, std::nullopt, "illegal base64 data at input byte 7"},
      {"-_8=", Alphabet::kURL, true, "\xFB\xFF", ""},
      {"-_8", Alphabet::kURL, false, "\xFB\xFF", ""},
      {"+/8=", Alphabet::kURL, true, std::nullopt, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Decode(c.in, c.alphabet, c.padded);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Base64, EncodeStdRoundTripsEveryTailLength) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x1bp\0\x19", 4), std::string("\xfb\xff\xfe\x00", 4)}) {
    const std::string enc = EncodeStd(bytes);
    EXPECT_EQ(enc.size() % 4, 0u) << enc;
    auto dec = Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
  }
  EXPECT_EQ(EncodeStd("\xfb\xff"), "+/8=");
  EXPECT_EQ(EncodeStd("hola"), "aG9sYQ==");
}

}  // namespace
}  // namespace edge::base64
