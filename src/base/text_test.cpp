/*
 * Checks the text helpers mostly through tables of input and expected output, with failure
 * messages that show the input. The cases gather around the places where the code changes branch:
 * sequences that are not valid UTF-8, unit changes in durations, the two ends of the 64-bit range,
 * and times before 1970. Non-ASCII text is written as byte escapes, so the expected bytes are
 * visible in the table.
 */
#include "base/text.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace edge {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteLikeStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Literals are split where a letter such as "a" follows a hex escape, which would otherwise
  // swallow it as another digit. The case with a NUL passes its length, as the string would end at
  // that byte without it. An invalid sequence is escaped one byte at a time: "\xc3(" fails at the
  // first byte, and "(" is then read afresh and kept.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xc3\xb1" "and\xc3\xba", "\"caf\xc3\xa9 \xc3\xb1" "and\xc3\xba\""},
      {"\xf0\x9f\x98\x80 ok", "\"\xf0\x9f\x98\x80 ok\""},
      {"\xe2\x80\x94 \xe2\x80\xa6 \xe2\x82\xac", "\"\xe2\x80\x94 \xe2\x80\xa6 \xe2\x82\xac\""},
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},        // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line / paragraph separator
      {"\xc2\x85", R"("\u0085")"},               // C1 control
      {"\xc2\xad", R"("\u00ad")"},               // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},           // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},           // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},           // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},   // supplementary private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                   // truncated sequence
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},             // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
}

TEST(Text, DurationText) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Below one second a single unit is used: 999999999 gives up six fraction digits and leaves 999,
  // hence "999.999999ms". From one second up, the seconds are written even when zero, as in
  // "1m0s". The minimum has no positive counterpart in int64_t, so its magnitude is formed
  // unsigned and ends in 808 where the maximum ends in 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {6h, "6h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-90s, "-1m30s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want) << c.d.count() << "ns";
}

TEST(Text, RoundTo) {
  using std::chrono::nanoseconds;
  // Chosen so that neighbouring units round in different directions: to 1us the remainder is 645ns
  // and goes up, to 1ms it is 273645ns and goes down, to 1s it is 918273645ns and goes up.
  const nanoseconds d = 1h + 15min + 30s + 918273645ns;
  const nanoseconds max(std::numeric_limits<int64_t>::max());
  const nanoseconds min(std::numeric_limits<int64_t>::min());
  struct Case {
    nanoseconds d, m, want;
  };
  // At the limits, `max` is odd, so rounding to 2ns leaves 1, exactly half; going up would pass
  // the range, and the result stays at `max`. For `min` and 3ns the remainder is 2, more than
  // half, and the step down saturates in the same way.
  const Case cases[] = {
      {d, 1ns, d},
      {d, 1us, 1h + 15min + 30s + 918274us},
      {d, 1ms, 1h + 15min + 30s + 918ms},
      {d, 1s, 1h + 15min + 31s},
      {d, 2s, 1h + 15min + 30s},
      {d, 1min, 1h + 16min},
      {d, 1h, 1h},
      {1500ms, 1s, 2s},  // halfway rounds away from zero
      {1499ms, 1s, 1s},
      {-1500ms, 1s, -2s},
      {-1499ms, 1s, -1s},
      {d, 0ns, d},
      {d, -1s, d},
      {max, 2ns, max},  // saturates instead of overflowing
      {min, 3ns, min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.d, c.m), c.want) << duration_text(c.d) << " to " << duration_text(c.m);
  }
}

TEST(Text, Rfc3339Utc) {
  using namespace std::chrono;
  // The fraction is dropped, not rounded: 999ms past the second still prints :20.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1794684500)) + 999ms),
            "2026-11-14T19:28:20Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // Seconds are floored, so -500ms belongs to second -1, the last one of 1969; truncating toward
  // zero would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(-500ms)), "1969-12-31T23:59:59Z");
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // Trimming from the end steps back over continuation bytes to the start of a character before
  // judging it, so \xc3\xa9 is seen as one letter. A byte that is not valid UTF-8 counts as no
  // space and stops the trimming, which keeps the spaces inside the last case.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},                    // no-break space
      {"\xe3\x80\x80x\xe2\x80\xa8", "x"},            // ideographic space, line separator
      {"\xc2\x85x\xe2\x80\x80", "x"},                // NEL, en quad
      {"\xc3\xa9", "\xc3\xa9"},                      // a non-space ending in a continuation byte
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},            // zero width space is not white space
      {"\xff x \xff", "\xff x \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

TEST(Text, SmallHelpers) {
  EXPECT_EQ(list_text({}), "[]");
  EXPECT_EQ(list_text({"print", "cashdro"}), "[print cashdro]");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  // Only A to Z change; the bytes of a non-ASCII capital pass through as they are.
  EXPECT_EQ(to_lower_ascii("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_TRUE(equal_fold_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(equal_fold_ascii("type", "types"));
  EXPECT_TRUE(valid_utf8("ok \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xc3"));
  // The system's text starts with a capital, which errno_text lowers when the second character is
  // not a capital too.
  EXPECT_EQ(errno_text(ENOENT), "no such file or directory");
  EXPECT_EQ(path_error("open", "/x/config.json", EACCES), "open /x/config.json: permission denied");
}

// Long ASCII runs are passed over a word at a time: a character on either side of a word's edge
// must still be looked at, valid or not.
TEST(Text, Utf8IsCheckedAtEveryOffsetOfALongText) {
  struct Case {
    std::string_view piece;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true},          // é
      {"\xf0\x9f\x98\x80", true},  // an emoji
      {"\xc3", false},              // cut short
      {"\xff", false},              // never valid
      {"\xc0\xaf", false},          // overlong '/'
      {"\xed\xa0\x80", false},      // a surrogate
  };
  for (const auto& c : cases) {
    // Lengths just below, at and above the eight-byte word, plus longer runs, so that the piece
    // falls inside a word, across an edge and in the tail that is decoded byte by byte.
    for (size_t len : {size_t{7}, size_t{8}, size_t{9}, size_t{31}, size_t{64}}) {
      // `at` equal to `len` puts the piece last, where a lone \xc3 is cut off by the end of the
      // text; elsewhere the "a" after it is what makes it invalid.
      for (size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        s.insert(at, c.piece);
        EXPECT_EQ(valid_utf8(s), c.valid) << "piece of " << c.piece.size() << " at " << at << " of " << len;
      }
    }
  }
  // 1000 bytes are exactly 125 words, so the scan ends on a word with no tail left to decode.
  EXPECT_TRUE(valid_utf8(std::string(1000, 'x')));
}

}  // namespace
}  // namespace edge
