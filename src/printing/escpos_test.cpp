/*
 * Pins the exact output of ticket rendering and of the drawer filter, byte by byte. Most tests are
 * tables of small cases: an input goes through one function under a named profile and the result
 * is compared with a literal, often as hex text so that a mismatch can be read. Builders such as
 * Row and Data make ticket lines for both the single-function tests and the whole-ticket tests.
 * Two results are also checked independently: character bytes against the system's own converter,
 * and the drawer filter against a simpler scan written here. The tests share no changing state, so
 * their order does not matter.
 */
#include "printing/escpos.h"
#include "printing/escpos_test_util.h"
#include "printing/print_command.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace edge::printing {
namespace {

using protocol::Ticket;
using protocol::TicketLine;

// Takes an exact table key: the iterator is dereferenced as it is, so the key must be one of the
// five in FixedTable. Aliases, blanks and capitals are left to ResolveProfile, which lets the
// ResolveProfile test use this lookup as its independent expectation.
const PrinterProfile& P(std::string_view key) { return printerProfiles().find(key)->second; }

TicketLine Line(std::string kind) {
  TicketLine l;
  l.Kind = std::move(kind);
  return l;
}

// ---------------------------------------------------------------------------------------------
// Profiles

TEST(Profiles, FixedTable) {
  // Listed in key order, because a std::map iterates that way and the vectors are compared
  // position by position. "escpos-80" comes before "escpos-80-42" since a prefix sorts first. The
  // values follow the field order of PrinterProfile, so a field added in the middle of that struct
  // shifts these initialisers.
  const std::vector<PrinterProfile> want = {
      {"escpos-58", 58, 32, true, 19, true, 4},
      {"escpos-80", 80, 48, true, 19, true, 6},
      {"escpos-80-42", 80, 42, true, 19, true, 6},
      {"plain-58", 58, 32, false, 0, false, 0},
      {"plain-80", 80, 48, false, 0, false, 0},
  };
  std::vector<PrinterProfile> got;
  for (const auto& [key, profile] : printerProfiles()) {
    // The map key and the profile's own Key are stored separately. They must agree, since Key is
    // the name reported with a print result.
    EXPECT_EQ(key, profile.Key);
    got.push_back(profile);
  }
  EXPECT_EQ(got, want);
}

TEST(Profiles, ResolveProfile) {
  // The second column is a table key, not an alias. For example " 58MM " is trimmed to "58MM",
  // lower-cased to "58mm" and expanded to "escpos-58", while "58 mm" matches nothing because inner
  // blanks stay, and so ends at the default.
  const struct {
    std::string name;
    std::string key;
  } cases[] = {
      {" 58MM ", "escpos-58"},
      {"TEXT", "plain-80"},
      {"plain-58", "plain-58"},
      {"star-80", "escpos-80"},
      {"", "escpos-80"},
      {"   ", "escpos-80"},
      {"80", "escpos-80"},
      {"80mm", "escpos-80"},
      {"escpos", "escpos-80"},
      {"58", "escpos-58"},
      {"plain", "plain-80"},
      {"\tEscPos-80-42\n", "escpos-80-42"},
      {"\u00A0escpos-58\u3000", "escpos-58"},  // Unicode white space is trimmed too
      {"58 mm", "escpos-80"},                   // no alias: falls back
      {"plain58", "escpos-80"},
  };
  for (const auto& c : cases) {
    // Compares whole profiles through the defaulted operator==, so a right Key with a wrong width
    // or code page fails too.
    EXPECT_EQ(ResolveProfile(c.name), P(c.key)) << "name " << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Text tables

TEST(TextReplacer, Replacements) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\u2013b\u2014c", "a-b-c"},
      {"\u201Chola\u201D", "\"hola\""},
      {"\u2018x\u2019", "'x'"},
      {"espera\u2026", "espera..."},
      {"a\u00A0b\tc", "a b c"},
      {"\u2026\u2026", "......"},
      {"sin cambios: é € ñ", "sin cambios: é € ñ"},
      // Bytes that are not UTF-8 pass unchanged; a pattern right after them still matches.
      {"\xE2\x80\xE2\x80\x93\xC2", "\xE2\x80-\xC2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(textReplacer().Replace(c.in), c.out) << Hex(c.in);
  // Two dashes, four curly quotes, the ellipsis, the no-break space and the tab make nine. A new
  // pair has to change this count and should bring a case above.
  EXPECT_EQ(textReplacer().Pairs().size(), 9u);
}

// Converts one character to code page 858 with the system (the C library's iconv; Windows'
// own code page 858), independently of our table.
std::optional<uint8_t> IconvCP858(char32_t ch) {
#ifdef _WIN32
  // Code page 858 is 850 with the euro sign at 0xD5 (where 850 has the dotless i); systems
  // without the 858 table (Wine) are read through 850 with that one position put back.
  const bool has858 = IsValidCodePage(858) != FALSE;
  // In 850 position 0xD5 is the dotless i, so on the fallback path the euro sign has to be
  // answered here and the dotless i refused. Otherwise the converter would report bytes that
  // differ from code page 858.
  if (!has858 && ch == U'\u20AC') return uint8_t{0xD5};
  if (!has858 && ch == U'\u0131') return std::nullopt;
  // One UTF-16 unit, so the function suits characters up to U+FFFF; anything higher would be cut
  // to its low 16 bits.
  wchar_t w = static_cast<wchar_t>(ch);
  char out[8] = {};
  BOOL usedDefault = FALSE;
  // WC_NO_BEST_FIT_CHARS stops Windows from quietly choosing a similar letter. A character without
  // an exact match then becomes the default character and sets usedDefault, which the next line
  // turns into "no byte".
  int n = WideCharToMultiByte(has858 ? 858 : 850, WC_NO_BEST_FIT_CHARS, &w, 1, out, sizeof out, nullptr, &usedDefault);
  if (n != 1 || usedDefault) return std::nullopt;
  return static_cast<uint8_t>(out[0]);
#else
  std::string utf8;
  // Encodes by hand for U+0080 to U+FFFF: there is no one-byte form for ASCII and no four-byte
  // form. U+00E9 gives C0|03 = C3 and 80|29 = A9; U+20AC takes the other branch and gives E2 82
  // AC.
  if (ch < 0x800) {
    utf8 = {static_cast<char>(0xC0 | (ch >> 6)), static_cast<char>(0x80 | (ch & 0x3F))};
  } else {
    utf8 = {static_cast<char>(0xE0 | (ch >> 12)), static_cast<char>(0x80 | ((ch >> 6) & 0x3F)),
            static_cast<char>(0x80 | (ch & 0x3F))};
  }
  iconv_t cd = iconv_open("IBM858", "UTF-8");
  // A C library without this code page yields no value. An empty optional never equals a byte, so
  // the charset test then fails instead of passing without a check.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char out[8] = {};
  // iconv moves both pointers forward and lowers both counts as it converts, so it gets copies;
  // `out` itself must stay put for the length check below.
  char* in_p = utf8.data();
  size_t in_left = utf8.size();
  char* out_p = out;
  size_t out_left = sizeof out;
  const size_t rc = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  // Besides an error return, exactly one byte must have been written, because a table entry maps a
  // character to a single byte.
  if (rc == static_cast<size_t>(-1) || out_p - out != 1) return std::nullopt;
  return static_cast<uint8_t>(out[0]);
#endif
}

TEST(Charset, EveryEntryIsItsCodePage858Position) {
  const auto table = escposCharset();
  ASSERT_EQ(table.size(), 37u);
  std::set<char32_t> chars;
  for (const auto& e : table) {
    chars.insert(e.ch);
    EXPECT_EQ(IconvCP858(e.ch), e.byte) << "U+" << fmt::format("{:04X}", uint32_t(e.ch));
    EXPECT_EQ(escposByte(e.ch), e.byte);
  }
  // Inserting a repeated character leaves the set smaller, so 37 here means that no character is
  // listed twice.
  EXPECT_EQ(chars.size(), 37u);
  // Characters that code page 858 has but the table leaves out still print as "?".
  for (char32_t ch : {U'Ø', U'ÿ', U'Ã', U'\u0080', U'\u00A0', U'\u2013', U'A', U'\uFFFD'}) {
    // 'A' needs no entry because encodeText copies printable ASCII directly, and U+2013 and U+00A0
    // need none because the replacement pass has turned them into ASCII before the table is asked.
    EXPECT_EQ(escposByte(ch), std::nullopt) << uint32_t(ch);
  }
}

TEST(EncodeText, Bytes) {
  // The same text is encoded for both kinds of profile, and the columns differ just where a
  // character has a table byte. Broken UTF-8 must not swallow its neighbours: in 61 C3 28 E2 82 FF
  // the C3 has no continuation byte, so it gives one "?", the "(" after it survives, and E2, 82
  // and FF give one "?" each. The control character case passes its length explicitly, since the
  // leading NUL would otherwise end the literal at once.
  const struct {
    std::string name;
    std::string text;
    std::string escpos;  // hex
    std::string plain;   // hex
  } cases[] = {
      {"worked example", "Año 2€ \u2013 \u201Cok\u201D\u2026",
       "41 A4 6F 20 32 D5 20 2D 20 22 6F 6B 22 2E 2E 2E",
       "41 3F 6F 20 32 3F 20 2D 20 22 6F 6B 22 2E 2E 2E"},
      {"line breaks become spaces", "a\nb\r\nc", "61 20 62 20 20 63", "61 20 62 20 20 63"},
      {"tab and no-break space", "a\tb\u00A0c", "61 20 62 20 63", "61 20 62 20 63"},
      {"control characters and DEL", std::string("\x00\x07\x1B\x7F~", 5), "3F 3F 3F 3F 7E",
       "3F 3F 3F 3F 7E"},
      {"character outside the table", "ø→", "3F 3F", "3F 3F"},
      {"invalid UTF-8, one ? per byte", "a\xC3(\xE2\x82\xFF", "61 3F 28 3F 3F 3F",
       "61 3F 28 3F 3F 3F"},
      {"surrogate half", "\xED\xA0\x80", "3F 3F 3F", "3F 3F 3F"},
      {"Spanish capitals", "ÁÉÍÓÚÑÜ¿¡", "B5 90 D6 E0 E9 A5 9A A8 AD",
       "3F 3F 3F 3F 3F 3F 3F 3F 3F"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(encodeText(c.text, P("escpos-80"))), c.escpos) << c.name;
    EXPECT_EQ(Hex(encodeText(c.text, P("plain-80"))), c.plain) << c.name;
  }
}

TEST(Wrap, Lines) {
  using V = std::vector<std::string>;
  // A long word does not fill up the line before it: at width 4 "ab abcdefgh cd" leaves "ab"
  // alone, cuts "abcd" and "efgh", and puts "cd" on a new line because "efgh cd" would need 7. An
  // empty paragraph between two others keeps its line, but text of nothing except white space
  // gives one empty line however many line feeds it holds. Replacement comes before measuring, so
  // "a…" counts as four characters.
  const struct {
    std::string text;
    int width;
    V want;
  } cases[] = {
      {"uno dos tres", 7, {"uno dos", "tres"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"ab abcdefgh cd", 4, {"ab", "abcd", "efgh", "cd"}},
      {"", 10, {""}},
      {"   \n  ", 10, {""}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"abc", 0, {"a", "b", "c"}},
      {"ab", -5, {"a", "b"}},
      {"  uno   dos\r\ntres  ", 20, {"uno dos", "tres"}},
      {"uno\u3000dos\u2003tres", 20, {"uno dos tres"}},  // Unicode spaces split words
      {"uno\u00A0dos", 3, {"uno", "dos"}},                // no-break space becomes a space
      {"ñññññ", 4, {"ññññ", "ñ"}},                         // widths count characters
      {"a\u2026", 4, {"a..."}},                            // replaced before measuring
      {"a\u2026", 2, {"a.", ".."}},
      {"exacto1 exacto2", 7, {"exacto1", "exacto2"}},
      {"uno dos", 7, {"uno dos"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap(c.text, c.width), c.want) << '"' << c.text << "\" at " << c.width;
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

TEST(WriteAligned, Bytes) {
  // The commands nest: alignment, bold, size, the text, the line feed, then size, bold and
  // alignment are reset in reverse order. Bold and size appear only when used, but the alignment
  // pair is there for every line, even an empty one. Resetting after the line feed keeps one
  // line's style from reaching the next. "Center" falls back to left because the words match
  // case-sensitively.
  const struct {
    std::string profile, text, align;
    bool bold;
    int scale;
    std::string want;  // hex
  } cases[] = {
      {"escpos-80", "Hi", "left", false, 1, "1B 61 00 48 69 0A 1B 61 00"},
      {"escpos-80", "Hi", "center", false, 1, "1B 61 01 48 69 0A 1B 61 00"},
      {"escpos-80", "Hi", "right", false, 1, "1B 61 02 48 69 0A 1B 61 00"},
      {"escpos-80", "Hi", "Center", false, 1, "1B 61 00 48 69 0A 1B 61 00"},
      {"escpos-80", "Hi", "justify", false, 1, "1B 61 00 48 69 0A 1B 61 00"},
      {"escpos-80", "Hi", "right", true, 2,
       "1B 61 02 1B 45 01 1D 21 11 48 69 0A 1D 21 00 1B 45 00 1B 61 00"},
      {"escpos-80", "€", "", false, 2, "1B 61 00 1D 21 11 D5 0A 1D 21 00 1B 61 00"},
      {"escpos-80", "", "left", true, 1, "1B 61 00 1B 45 01 0A 1B 45 00 1B 61 00"},
  };
  for (const auto& c : cases) {
    // Starts from a filled string to show that the function appends and leaves earlier output
    // alone; the 6 below is the length of this prefix.
    std::string out = "prefix";
    writeAligned(out, P(c.profile), c.text, c.align, c.bold, c.scale);
    EXPECT_EQ(Hex(out.substr(6)), c.want) << c.profile << " " << c.text << " " << c.align;
    EXPECT_EQ(out.substr(0, 6), "prefix");
  }

  // Plain: padding from the full width, in characters; bold and scale ignored.
  const struct {
    // Padding on 32 columns is 32 - 2 = 30 for "ab" on the right and (32 - 3) / 2 = 14, rounded
    // down, for a centred "abc". "ñandú" is seven bytes but five characters, so it gets 27. Text
    // wider than the paper gets no padding and is not cut, since wrapping is the caller's work.
    std::string profile, text, align;
    std::string want;
  } plain[] = {
      {"plain-58", "ab", "right", std::string(30, ' ') + "ab\n"},
      {"plain-58", "ab", "center", std::string(15, ' ') + "ab\n"},
      {"plain-58", "abc", "center", std::string(14, ' ') + "abc\n"},
      {"plain-58", "ab", "left", "ab\n"},
      {"plain-58", "ab", "RIGHT", "ab\n"},
      {"plain-58", "ñandú", "right", std::string(27, ' ') + "?and?\n"},
      {"plain-58", std::string(40, 'x'), "right", std::string(40, 'x') + "\n"},
      {"plain-58", std::string(40, 'x'), "center", std::string(40, 'x') + "\n"},
      {"plain-80", "ab", "center", std::string(23, ' ') + "ab\n"},
  };
  for (const auto& c : plain) {
    // All four combinations must give the same bytes, as a plain profile has no way to show bold
    // or double size.
    for (int scale : {1, 2}) {
      for (bool bold : {false, true}) {
        std::string out;
        writeAligned(out, P(c.profile), c.text, c.align, bold, scale);
        EXPECT_EQ(out, c.want) << c.profile << " " << c.text << " " << c.align;
      }
    }
  }
}

TicketLine Row(std::string left, std::string right, bool bold = false) {
  TicketLine l = Line("row");
  l.Left = std::move(left);
  l.Right = std::move(right);
  l.Bold = bold;
  return l;
}

TEST(RowBytes, Layout) {
  const std::string L0 = H("1B 61 00");
  const std::string nl_reset = H("0A 1B 61 00");
  // A shared line is sent left-aligned with its gap made of real spaces, so the expected text
  // holds the padding and the frame stays the same from line to line.
  const auto esc_line = [&](const std::string& text) { return L0 + text + nl_reset; };
  // Left gets the width minus Right minus one space. With a five-character Right on 32 columns
  // that is 26, so 26 letters still fit beside it. A Right of 27 leaves exactly 4, so "abcdef"
  // breaks into "abcd" and "ef", then 3 spaces fill the last line to 32. A Right of 28 leaves 3,
  // which is too few, so it moves to its own right-aligned line. Lengths count characters after
  // replacement and trimming: "2,50 €" is 6.
  const struct {
    std::string name, profile;
    int width;
    TicketLine line;
    int scale;
    std::string want;
  } cases[] = {
      {"left and right share the line", "escpos-58", 32, Row("Café con leche", "2,50 €"), 1,
       esc_line("Caf\x82 con leche" + std::string(12, ' ') + "2,50 \xD5")},
      {"empty left", "escpos-58", 32, Row("", "9,99"), 1,
       esc_line(std::string(28, ' ') + "9,99")},
      {"right trimmed and replaced", "escpos-58", 32, Row("a", " \u201C1\u201D\t"), 1,
       esc_line("a" + std::string(28, ' ') + "\"1\"")},
      {"left wraps, last line carries the right text", "escpos-58", 32,
       Row("Bocadillo de jamón ibérico con tomate", "12,00"), 1,
       esc_line("Bocadillo de jam\xA2n ib\x82rico") +
           esc_line("con tomate" + std::string(17, ' ') + "12,00")},
      {"left fills the available width: one space minimum", "escpos-58", 32,
       Row(std::string(26, 'a'), "12345"), 1,
       esc_line(std::string(26, 'a') + " 12345")},
      {"right too long: own right-aligned line", "escpos-58", 32,
       Row("Total", std::string(28, 'r')), 1,
       esc_line("Total") + H("1B 61 02") + std::string(28, 'r') + nl_reset},
      {"available of exactly 4 still shares", "escpos-58", 32,
       Row("abcdef", std::string(27, 'r')), 1,
       esc_line("abcd") + esc_line("ef" + std::string(3, ' ') + std::string(27, 'r'))},
      {"bold and double size frame every line", "escpos-80", 24, Row("TOTAL", "5,70 €", true),
       2,
       H("1B 61 00 1B 45 01 1D 21 11") + "TOTAL" + std::string(13, ' ') + "5,70 \xD5" +
           H("0A 1D 21 00 1B 45 00 1B 61 00")},
      {"plain profile", "plain-58", 32, Row("Café", "2,50 €"), 1,
       "Caf?" + std::string(22, ' ') + "2,50 ?\n"},
      {"plain profile, right on its own line", "plain-58", 32,
       Row("Total", std::string(28, 'r')), 1,
       "Total\n" + std::string(4, ' ') + std::string(28, 'r') + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(rowBytes(P(c.profile), c.width, c.line, c.scale)), Hex(c.want)) << c.name;
  }
}

TicketLine Data(std::string kind, std::string data) {
  TicketLine l = Line(std::move(kind));
  l.Data = std::move(data);
  return l;
}

TEST(WriteBarcode, Bytes) {
  // Everything before the length byte is constant. That byte also counts the two bytes 7B 42 which
  // select the code set: "AB-12é34" loses its é, leaving 7 + 2 = 09, and the 40-character limit
  // gives 42 = 2A. If nothing printable remains, not even the alignment commands are sent. The
  // limit is for the barcode; the plain profile prints all 50 characters.
  const std::string head = "1B 61 01 1D 68 40 1D 77 02 1D 48 02 1D 6B 49";
  const std::string fifty = std::string(25, 'A') + std::string(25, 'B');
  const struct {
    std::string name, profile, data, want;
  } cases[] = {
      {"non-printable characters dropped", "escpos-80", "AB-12é34",
       head + " 09 7B 42 41 42 2D 31 32 33 34 0A 1B 61 00"},
      {"cut to 40 characters", "escpos-80", fifty,
       head + " 2A 7B 42 " + Hex(fifty.substr(0, 40)) + " 0A 1B 61 00"},
      {"nothing printable", "escpos-80", "\t\n\xC3\xA9", ""},
      {"empty", "escpos-80", "", ""},
      {"plain: centred text, not cut", "plain-80", fifty + "\x01",
       Hex(fifty + "\n")},
      {"plain: centred", "plain-80", "AB-12é34", Hex(std::string(20, ' ') + "AB-1234\n")},
  };
  for (const auto& c : cases) {
    std::string out;
    writeBarcode(out, P(c.profile), Data("barcode", c.data));
    EXPECT_EQ(Hex(out), c.want) << c.name;
  }
}

TEST(WriteQR, Bytes) {
  // Holds module size 04, so it fits escpos-58 alone. The data length that follows it in each case
  // is two bytes, low byte first, and counts 31 50 30 as well: "T1" gives 3 + 2 = 05 00, and 400
  // bytes give 403 = 0x193, sent as 93 01. Storing the data has to come before the print command
  // in `tail`.
  const std::string head =
      "1B 61 01 1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 04 1D 28 6B 03 00 31 45 31";
  const std::string tail = "1D 28 6B 03 00 31 51 30 0A 1B 61 00";
  std::string big;
  // Runs through all 256 byte values, NUL and ESC among them, to show that QR data is neither
  // filtered nor ended early.
  for (int i = 0; i < 500; ++i) big.push_back(static_cast<char>(i % 256));
  const struct {
    std::string name, profile, data, want;
  } cases[] = {
      {"module size of the profile", "escpos-58", "T1",
       head + " 1D 28 6B 05 00 31 50 30 54 31 " + tail},
      {"bytes stored as they are", "escpos-58", "é\x01",
       head + " 1D 28 6B 06 00 31 50 30 C3 A9 01 " + tail},
      {"first 400 of 500 bytes", "escpos-58", big,
       head + " 1D 28 6B 93 01 31 50 30 " + Hex(big.substr(0, 400)) + " " + tail},
      {"empty", "escpos-58", "", ""},
      {"plain: centred text", "plain-58", "https://x.y/1",
       Hex(std::string(9, ' ') + "https://x.y/1\n")},
  };
  for (const auto& c : cases) {
    std::string out;
    writeQR(out, P(c.profile), Data("qr", c.data));
    EXPECT_EQ(Hex(out), c.want) << c.name;
  }
  std::string out;
  writeQR(out, P("escpos-80"), Data("qr", "x"));
  // Three bytes of alignment, nine of the model command and seven of the size command come first,
  // so the size itself stands at offset 19.
  EXPECT_EQ(out[19], 6) << "escpos-80 module size";
}

TEST(WriteCut, Bytes) {
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"escpos-80", "1B 64 04 1D 56 42 00"},
           {"escpos-58", "1B 64 04 1D 56 42 00"},
           {"plain-80", "0A 0A 0A"}}) {
    std::string out;
    writeCut(out, P(key));
    EXPECT_EQ(Hex(out), want) << key;
  }
}

// ---------------------------------------------------------------------------------------------
// Tickets

TicketLine Text(std::string text, std::string align = "", bool bold = false, int size = 0) {
  // The default size 0 prints at normal size, because lineScale doubles a line only when its size
  // is exactly 2.
  TicketLine l = Line("text");
  l.Text = std::move(text);
  l.Align = std::move(align);
  l.Bold = bold;
  l.Size = size;
  return l;
}

TicketLine Sized(std::string kind, int size) {
  TicketLine l = Line(std::move(kind));
  l.Size = size;
  return l;
}

TEST(RenderTicket, Streams) {
  const std::string init = "1B 40 1B 74 13 ";
  const std::string cut = "1B 64 04 1D 56 42 00";
  const std::string drawer = "1B 70 00 19 FA ";
  const auto lf = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0A ";
    return s;
  };
  const std::string long_text(30, 'x');
  const std::string long_hex = Hex(long_text);
  // A cut anywhere, even as the first line, turns off the automatic one at the end. Size 2 halves
  // the columns for wrapping: 30 letters on 48 columns break after 24, and each piece has its own
  // frame. Size 3 is not doubled, so the same text stays on one line. Feed counts 0 and -3 both
  // become 1, and 11 becomes 10.
  const struct {
    std::string name;
    std::string profile;
    bool drawer;
    std::vector<TicketLine> lines;
    std::string want;  // hex
  } cases[] = {
      {"worked example", "escpos-80", false, {Text("Hola", "center", true)},
       init + "1B 61 01 1B 45 01 48 6F 6C 61 0A 1B 45 00 1B 61 00 " + cut},
      {"no lines", "escpos-80", false, {}, init + cut},
      {"no lines, plain", "plain-80", false, {}, ""},
      {"drawer pulse after the code table", "escpos-58", true, {}, init + drawer + cut},
      {"no drawer on plain profiles", "plain-58", true, {Text("a")}, "61 0A"},
      {"cut in the middle: no automatic cut", "escpos-80", false,
       {Line("cut"), Text("a")}, init + cut + " 1B 61 00 61 0A 1B 61 00"},
      {"explicit cut on plain", "plain-80", false, {Line("cut")}, "0A 0A 0A"},
      {"feed sizes clamp to 1..10", "plain-80", false,
       {Sized("feed", 0), Sized("feed", -3), Sized("feed", 3), Sized("feed", 11)},
       lf(1) + lf(1) + lf(3) + lf(10)},
      {"feed carries no commands", "escpos-80", false, {Sized("feed", 2)},
       init + "0A 0A " + cut},
      {"size 2 wraps at half the columns", "escpos-80", false,
       {Text(long_text, "", false, 2)},
       init + "1B 61 00 1D 21 11 " + Hex(long_text.substr(0, 24)) +
           " 0A 1D 21 00 1B 61 00 1B 61 00 1D 21 11 " + Hex(long_text.substr(24)) +
           " 0A 1D 21 00 1B 61 00 " + cut},
      {"size 3 is normal size at full width", "escpos-80", false,
       {Text(long_text, "", false, 3)}, init + "1B 61 00 " + long_hex + " 0A 1B 61 00 " + cut},
      {"rule ignores the line's style and size", "escpos-58", false,
       {[] {
         // Sets every style that a rule must ignore; if Size were honoured, there would be 16
         // dashes instead of 32.
         TicketLine l = Sized("rule", 2);
         l.Align = "center";
         l.Bold = true;
         return l;
       }()},
       init + "1B 61 00 " + Hex(std::string(32, '-')) + " 0A 1B 61 00 " + cut},
      {"rule on plain", "plain-58", false, {Line("rule")}, Hex(std::string(32, '-')) + " 0A"},
      {"unknown and empty kinds print as text", "plain-80", false,
       [] {
         TicketLine a = Text("a");
         a.Kind = "";
         TicketLine b = Text("b");
         b.Kind = "Cut";  // kinds match case-sensitively
         TicketLine c = Text("c");
         c.Kind = "banner";
         return std::vector<TicketLine>{a, b, c};
       }(),
       "61 0A 62 0A 63 0A"},
      {"text wraps into several aligned lines", "plain-58", false,
       {Text("uno dos tres cuatro cinco seis siete ocho", "right")},
       Hex(std::string(2, ' ') + "uno dos tres cuatro cinco seis\n" + std::string(22, ' ') +
           "siete ocho\n")},
      {"row on a size 2 line uses half width", "plain-80", false,
       [] {
         // The half width applies on plain profiles too, although they cannot print double size: 1
         // + 22 + 1 fills 24 of the 48 columns.
         TicketLine l = Row("a", "1");
         l.Size = 2;
         return std::vector<TicketLine>{l};
       }(),
       Hex("a" + std::string(22, ' ') + "1\n")},
      {"barcode and qr lines", "plain-58", false,
       {Data("barcode", "12"), Data("qr", "q")},
       Hex(std::string(15, ' ') + "12\n" + std::string(15, ' ') + "q\n")},
  };
  for (const auto& c : cases) {
    Ticket t;
    // Every case carries a title that is missing from its expected bytes, so a title that reached
    // the printer would fail all of them.
    t.Title = "no impreso";
    t.Lines = c.lines;
    // The expected text passes through the helpers as well, so that uneven blanks where its pieces
    // were joined do not count as a difference.
    EXPECT_EQ(Hex(RenderTicket(t, c.drawer, P(c.profile))), Hex(H(c.want))) << c.name;
  }
}

// A realistic receipt: double-size bold header, accents, the euro sign, typographic dashes,
// wrapped rows, a bold total, a barcode, a QR code, an explicit cut and the drawer pulse.
Ticket Receipt() {
  Ticket t;
  t.Title = "Ticket 0042";
  // Both receipt tests render these lines, so a change here needs new expected output in each of
  // them.
  t.Lines = {
      Text("Cafetería Ñandú", "center", true, 2),
      Text("C/ Mayor 1 \u2013 Madrid", "center"),
      Line("rule"),
      Row("Café con leche", "2,50 €"),
      Row("Tostada de pan integral con tomate y aceite de oliva virgen", "3,20 €"),
      Line("rule"),
      [] {
        TicketLine l = Row("TOTAL", "5,70 €", true);
        l.Size = 2;
        return l;
      }(),
      Sized("feed", 1),
      Text("¡Gracias por su visita!", "center"),
      Data("barcode", "T-0042-2026"),
      Data("qr", "https://tarvo.example/t/0042"),
      Line("cut"),
  };
  return t;
}

TEST(RenderTicket, ReceiptEscpos80) {
  // The long row shows the break: a six-character price leaves 48 - 6 - 1 = 41 columns, "Tostada …
  // tomate y" takes 36, and adding "aceite" would make 43. The second line then fills up as 22 +
  // 20 + 6 = 48.
  const std::string want = H(
      // ESC @, ESC t 19, drawer pulse
      "1B 40 1B 74 13"
      "1B 70 00 19 FA"
      // "Cafetería Ñandú", centre, bold, double size
      "1B 61 01 1B 45 01 1D 21 11 43 61 66 65 74 65 72 A1 61 20 A5 61 6E 64 A3"
      "0A 1D 21 00 1B 45 00 1B 61 00"
      // "C/ Mayor 1 - Madrid", centre
      "1B 61 01 43 2F 20 4D 61 79 6F 72 20 31 20 2D 20 4D 61 64 72 69 64 0A 1B"
      "61 00"
      // rule: 48 dashes
      "1B 61 00 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D"
      "2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D"
      "2D 2D 2D 0A 1B 61 00"
      // "Café con leche" + 28 spaces + "2,50 €"
      "1B 61 00 43 61 66 82 20 63 6F 6E 20 6C 65 63 68 65 20 20 20 20 20 20 20"
      "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 32 2C 35"
      "30 20 D5 0A 1B 61 00"
      // "Tostada de pan integral con tomate y"
      "1B 61 00 54 6F 73 74 61 64 61 20 64 65 20 70 61 6E 20 69 6E 74 65 67 72"
      "61 6C 20 63 6F 6E 20 74 6F 6D 61 74 65 20 79 0A 1B 61 00"
      // "aceite de oliva virgen" + 20 spaces + "3,20 €"
      "1B 61 00 61 63 65 69 74 65 20 64 65 20 6F 6C 69 76 61 20 76 69 72 67 65"
      "6E 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 33 2C 32"
      "30 20 D5 0A 1B 61 00"
      // rule
      "1B 61 00 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D"
      "2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D 2D"
      "2D 2D 2D 0A 1B 61 00"
      // "TOTAL" + 13 spaces + "5,70 €", bold, double size (24 columns)
      "1B 61 00 1B 45 01 1D 21 11 54 4F 54 41 4C 20 20 20 20 20 20 20 20 20 20"
      "20 20 20 35 2C 37 30 20 D5 0A 1D 21 00 1B 45 00 1B 61 00"
      // feed
      "0A"
      // "¡Gracias por su visita!", centre
      "1B 61 01 AD 47 72 61 63 69 61 73 20 70 6F 72 20 73 75 20 76 69 73 69 74"
      "61 21 0A 1B 61 00"
      // CODE128 "T-0042-2026"
      "1B 61 01 1D 68 40 1D 77 02 1D 48 02 1D 6B 49 0D 7B 42 54 2D 30 30 34 32"
      "2D 32 30 32 36 0A 1B 61 00"
      // QR "https://tarvo.example/t/0042", module 6
      "1B 61 01 1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03"
      "00 31 45 31 1D 28 6B 1F 00 31 50 30 68 74 74 70 73 3A 2F 2F 74 61 72 76"
      "6F 2E 65 78 61 6D 70 6C 65 2F 74 2F 30 30 34 32 1D 28 6B 03 00 31 51 30"
      "0A 1B 61 00"
      // explicit cut (no automatic one after it)
      "1B 64 04 1D 56 42 00");
  // Checks the literal itself first, so a byte lost or doubled while editing the hex shows up as a
  // wrong length and not as a puzzling mismatch.
  ASSERT_EQ(want.size(), 523u);
  EXPECT_EQ(Hex(RenderTicket(Receipt(), true, P("escpos-80"))), Hex(want));
}

TEST(RenderTicket, ReceiptPlain80) {
  // The size 2 heading is wrapped at 24 columns but centred on the full 48, (48 - 15) / 2 = 16,
  // whereas the TOTAL row is laid out within 24. The drawer is requested here as well and must
  // leave no trace on a plain profile.
  const std::string want =
      std::string(16, ' ') + "Cafeter?a ?and?\n" +
      std::string(14, ' ') + "C/ Mayor 1 - Madrid\n" +
      std::string(48, '-') + "\n" +
      "Caf? con leche" + std::string(28, ' ') + "2,50 ?\n" +
      "Tostada de pan integral con tomate y\n" +
      "aceite de oliva virgen" + std::string(20, ' ') + "3,20 ?\n" +
      std::string(48, '-') + "\n" +
      "TOTAL" + std::string(13, ' ') + "5,70 ?\n" +
      "\n" +
      std::string(12, ' ') + "?Gracias por su visita!\n" +
      std::string(18, ' ') + "T-0042-2026\n" +
      std::string(10, ' ') + "https://tarvo.example/t/0042\n" +
      "\n\n\n";
  EXPECT_EQ(RenderTicket(Receipt(), true, P("plain-80")), want);
}

// ---------------------------------------------------------------------------------------------
// Drawer filter

TEST(StripDrawerKick, Bytes) {
  // Taking out one command can build another: in 1B 10 14 61 62 63 70 00 19 FA the five bytes from
  // 10 to 63 go first, 1B then meets 70, and that command goes with its three parameters, leaving
  // nothing. Trailing ESC, DLE and GS bytes are removed one after another, so 41 1B 1D 10 1B ends
  // as 41.
  const struct {
    std::string in, want;  // hex
    // What the loopback API's filter keeps when it differs (it also reads the bytes command by
    // command; see the drawer filter's own tests).
    std::optional<std::string> page = std::nullopt;
  } cases[] = {
      {"41 1B 70 00 19 FA 42", "41 42"},
      {"1B 07 43", "43"},
      {"10 14 01 00 05 44", "44"},
      // Left open at the end, a command would take its rest from the next copy or job.
      {"41 1B", "41"},
      {"41 10", "41"},
      {"41 1D", "41"},
      {"41 1B 1D 10 1B", "41"},
      {"70 00 19 FA 1B", "70 00 19 FA", "70 00 FA"},  // EM stands as a command
      {"1B 40 41 0A 1D 56 00", "1B 40 41 0A 1D 56 00"},
      {"41 1B 70 00", "41"},          // cut short: dropped to the end
      {"41 10 14 01 00", "41"},
      {"1B 07", ""},
      {"1B 1B 70 00 19 FA 41", "1B 41"},  // the first ESC is not part of the pattern
      {"1B 70 1B 07 00 00 45", "00 45"},  // pattern bytes inside a skipped command go with it
      // Inside other data; that data, one byte short now, would take the next copy's first.
      {"1D 28 6B 05 00 31 50 30 1B 07 41", "1D 28 6B 05 00 31 50 30 41", ""},
      {"1B 40 1B 70 00 19 FA 1B 70 01 19 FA 48 0A", "1B 40 48 0A"},
      {"10 04 1B 61 01 70", "10 04 1B 61 01 70"},
      {"", ""},
      // Taking one command out joins its neighbours into another: that one goes too.
      {"1B 10 14 61 62 63 70 00 19 FA", ""},
      {"1B 1B 07 07", ""},
      {"41 1B 1B 07 70 00 19 FA 42", "41 42"},
      {"41 10 1B 07 14 01 00 05 42", "41 42"},
      {"1B 1B 1B 07 07 07 43", "43"},
      {"41 1B 1B 07", "41"},  // the join leaves a lone ESC at the end: it goes too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(stripDrawerKick(H(c.in))), Hex(H(c.want))) << c.in;
    // The loopback API's form on Base64, in the text's own buffer.
    std::string b64 = encodeStdBase64(H(c.in));
    ASSERT_TRUE(stripDrawerCommandsBase64(b64)) << c.in;
    EXPECT_EQ(b64, encodeStdBase64(H(c.page.value_or(c.want)))) << c.in;
  }
  // Three ways to miss standard Base64: padding left out, the URL-safe letters, and data after the
  // padding.
  for (std::string bad : {"QQ", "-_8=", "QQ==QQ"}) {
    const std::string before = bad;
    EXPECT_FALSE(stripDrawerCommandsBase64(bad));
    EXPECT_EQ(bad, before) << "a refused text is left as it was";
  }
  // A rendered ticket with the drawer pulse loses exactly the pulse.
  Ticket t;
  t.Lines = {Text("x")};
  EXPECT_EQ(stripDrawerKick(RenderTicket(t, true, P("escpos-80"))),
            RenderTicket(t, false, P("escpos-80")));
}

// The filter as one scan, with no look at the joins it makes: the oracle for input where that
// is enough.
std::string stripOnce(std::string_view d) {
  // Copies bytes that start no command and never looks back at what it has written. From 1B 1B 07
  // 07 it keeps the first ESC, skips the pair and keeps the last BEL, so its result 1B 07 is
  // itself a command. The random test therefore trusts it only when no such pair remains.
  std::string out;
  for (size_t i = 0; i < d.size();) {
    if (i + 1 < d.size()) {
      if ((d[i] == 0x1B && d[i + 1] == 'p') || (d[i] == 0x10 && d[i + 1] == 0x14)) {
        // Two command bytes and three parameters. For a command cut short this steps past the end,
        // which ends the loop and drops the rest.
        i += 5;
        continue;
      }
      if (d[i] == 0x1B && d[i + 1] == 0x07) {
        i += 2;
        continue;
      }
    }
    out.push_back(d[i++]);
  }
  while (!out.empty() && (out.back() == 0x1B || out.back() == 0x10 || out.back() == 0x1D)) {
    out.pop_back();
  }
  return out;
}

// The first drawer command (1B 70, 1B 07, 10 14) in `d`, or npos.
size_t findDrawerCommand(std::string_view d) {
  // Inside this namespace the name hides the header's findDrawerCommand, which reads command by
  // command; this one looks at bare byte pairs wherever they stand. Writing the bound as i + 1
  // keeps empty input from wrapping around an unsigned size.
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if ((d[i] == 0x1B && (d[i + 1] == 'p' || d[i + 1] == 0x07)) ||
        (d[i] == 0x10 && d[i + 1] == 0x14)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Matches each byte at its earliest place, which is enough to decide the question. The filter's
// result has to pass this because it may delete bytes but not change, add or reorder them.
bool isSubsequence(std::string_view part, std::string_view whole) {
  size_t j = 0;
  for (char c : whole) {
    if (j < part.size() && part[j] == c) ++j;
  }
  return j == part.size();
}

TEST(StripDrawerKick, NoDrawerCommandSurvivesRandomBytes) {
  // Bytes drawn mostly from the command bytes, so that nested and joined commands are common.
  const std::string alphabet = H("1B 1B 1B 10 10 70 07 14 00 19 FA 41");
  // A fixed seed repeats the same run on a given standard library. The distributions below may
  // draw differently on another one, so the count at the end is a loose lower limit and not an
  // exact figure.
  std::mt19937 rng(20261114);
  int joined = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string in(std::uniform_int_distribution<size_t>(0, 40)(rng), '\0');
    for (auto& c : in) {
      // Every fourth round uses evenly spread bytes; the others draw from the alphabet, where ESC
      // fills 3 of 12 places and DLE 2.
      c = round % 4 == 0 ? static_cast<char>(rng())
                         : alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    }
    const std::string out = stripDrawerKick(in);
    SCOPED_TRACE(Hex(in));
    ASSERT_EQ(findDrawerCommand(out), std::string::npos) << Hex(out);
    // Nothing left open for the next copy to finish.
    ASSERT_TRUE(out.empty() || (out.back() != 0x1B && out.back() != 0x10 && out.back() != 0x1D))
        << Hex(out);
    ASSERT_EQ(stripDrawerKick(out), out);
    ASSERT_TRUE(isSubsequence(out, in)) << Hex(out);
    // If a single scan leaves no command, the filter must agree with it exactly, which shows that
    // it removes no more than needed. Otherwise the round counts as a join, and just the general
    // checks above apply.
    const std::string once = stripOnce(in);
    if (findDrawerCommand(once) == std::string::npos) {
      ASSERT_EQ(Hex(out), Hex(once));
    } else {
      ++joined;
    }
  }
  // The draw above must have produced the joins this filter exists for.
  EXPECT_GT(joined, 300);
}

TEST(StripDrawerKick, DeepNestingGoesAway) {
  // ESC x n, BEL x n: every removal joins the next pair.
  const size_t n = 100000;
  // The first removal is the pair in the middle, and each one after it joins the next ESC and BEL,
  // 100000 times in all. A filter that started over from the beginning after each removal would
  // need steps in the order of n squared.
  EXPECT_EQ(stripDrawerKick(std::string(n, '\x1B') + std::string(n, '\x07') + "A"), "A");
  // DLE x n, then n times DC4 and its three bytes.
  std::string chain;
  for (int i = 0; i < 1000; ++i) chain += "\x10";
  // The innermost DLE meets the first DC4 and takes xyz with it as parameters, which brings the
  // next DLE up against the next DC4. All 1000 levels must go, and "B" shows that the last removal
  // stops after its three bytes.
  for (int i = 0; i < 1000; ++i) chain += "\x14xyz";
  EXPECT_EQ(stripDrawerKick(chain + "B"), "B");
}

}  // namespace
}  // namespace edge::printing
