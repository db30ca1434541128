/*
 * Checks the codec against literal texts and against itself. The first test fixes the decoded
 * bytes or the exact error text for each row of a table, the second encodes short inputs and
 * decodes them again, and the third takes lengths 0 to 70 through a single buffer and compares
 * with the two-buffer result. Results are asserted before they are dereferenced, because reading
 * the value of a failed std::expected is undefined.
 */
#include "base/base64.h"

#include <optional>

#include <gtest/gtest.h>

namespace edge::base64 {
namespace {

// The offset depends on the fault: a wrong character is named itself, text that stops inside an
// unpadded quantum gives that quantum's start ("aGVsbG8" gives 4), and padding cut short gives the
// end of the text ("QQ=" gives 3).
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
  // The explicit length 4 keeps the NUL bytes, at which a plain literal would be cut off.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x1bp\0\x19", 4), std::string("\xfb\xff\xfe\x00", 4)}) {
    const std::string enc = EncodeStd(bytes);
    EXPECT_EQ(enc.size() % 4, 0u) << enc;
    auto dec = Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
  }
  // 0xFB 0xFF splits into the six-bit values 62, 63 and 60, so it reaches both characters in which
  // the alphabets differ.
  EXPECT_EQ(EncodeStd("\xfb\xff"), "+/8=");
  EXPECT_EQ(EncodeStd("hola"), "aG9sYQ==");
}

// A document decodes and encodes in its own buffer: the bytes must come out as from a second one.
TEST(Base64, InPlaceMatchesASecondBuffer) {
  std::string bytes;
  uint32_t x = 12345;
  for (size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    const std::string enc = EncodeStd(bytes);
    std::string buf = bytes;
    EncodeStdInPlace(buf, buf.size());
    EXPECT_EQ(buf, enc);
    // Encoding the front of a longer buffer (bytes stripped from a document) ignores the rest.
    std::string longer = bytes + "tail that goes";
    // The string must shrink as well as grow: at n = 0 it goes from 14 characters to 0, at n = 70
    // from 84 to 96.
    EncodeStdInPlace(longer, bytes.size());
    EXPECT_EQ(longer, enc);

    // The middle break can fall inside a quantum: four characters are split after the second.
    for (const std::string& text : {enc, enc + "\r\n", "\n" + enc.substr(0, enc.size() / 2) + "\r\n" + enc.substr(enc.size() / 2)}) {
      std::string in_place = text;
      auto m = DecodeTo(in_place, in_place.data());
      ASSERT_TRUE(m) << m.error().message();
      in_place.resize(*m);
      EXPECT_EQ(in_place, bytes);
      auto counted = DecodeTo(text, nullptr);
      ASSERT_TRUE(counted);
      EXPECT_EQ(*counted, bytes.size());
    }
    x = x * 1103515245 + 12345;
    bytes.push_back(static_cast<char>(x >> 16));
  }
  auto bad = DecodeTo("QQ==QQ", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace edge::base64
