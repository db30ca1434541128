// The drawer filter of a page's raw bytes read command by command, and the printable-character
// filter of a page's text and code data.
#include <gtest/gtest.h>

#include <string>

#include "printing/escpos.h"
#include "printing/escpos_test_util.h"

namespace edge::printing {
namespace {

TEST(DrawerFilter, SingleDrawerBytesGoWhereTheyStandAsCommands) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"Star Line mode BEL, SUB and EM between text", H("48 07 6F 1A 6C 19 61 0A"), H("48 6F 6C 61 0A")},
      {"a run of them", H("41 07 07 19 1A 42"), H("41 42")},
      {"ESC ! n: the value is a parameter", H("1B 21 19 41"), H("1B 21 19 41")},
      {"ESC a n, then a BEL", H("1B 61 07 07 41"), H("1B 61 07 41")},
      {"QR data inside GS ( k", H("1D 28 6B 06 00 31 50 30 07 19 1A 0A"), H("1D 28 6B 06 00 31 50 30 07 19 1A 0A")},
      {"raster image GS v 0: 2x1 bytes of data, then a BEL",
       H("1D 76 30 00 02 00 01 00 07 1A 07 0A"), H("1D 76 30 00 02 00 01 00 07 1A 0A")},
      {"bit image ESC * m=0, 3 columns", H("1B 2A 00 03 00 19 07 1A 07 42"), H("1B 2A 00 03 00 19 07 1A 42")},
      {"bit image ESC * m=33 takes 3 bytes a column", H("1B 2A 21 01 00 07 19 1A 19"), H("1B 2A 21 01 00 07 19 1A")},
      {"GS ( L graphics data", H("1D 28 4C 03 00 30 07 07 1A"), H("1D 28 4C 03 00 30 07 07")},
      {"GS 8 L with a four-byte count", H("1D 38 4C 02 00 00 00 07 19 07"), H("1D 38 4C 02 00 00 00 07 19")},
      {"CODE128 by count (GS k 73 n)", H("1D 6B 49 02 07 19 1A"), H("1D 6B 49 02 07 19")},
      {"CODE39 data up to its NUL", H("1D 6B 04 41 07 00 07 42"), H("1D 6B 04 41 07 00 42")},
      {"FS p: logo number and mode", H("1C 70 01 07 07"), H("1C 70 01 07")},
      {"DLE EOT n", H("10 04 01 07 41"), H("10 04 01 41")},
      // A tab value not above the one before it ends the command and prints as it comes.
      {"ESC D ends at a value not above the last", H("1B 44 08 0C 05 07"), H("1B 44 08 0C 05")},
      // The EM that ended the tab positions goes; a NUL ends them in its place.
      {"ESC D ended by a drawer byte", H("1B 44 70 19 80 41"), H("1B 44 70 00 80 41")},
      {"ESC D ended by a drawer byte at the end", H("41 1B 44 70 19"), H("41 1B 44 70 00")},
      {"ESC D ended by a command cut short", H("1B 44 70 1D 28 6B 09"), H("1B 44 70 00")},
      // A leader before a control byte stands alone; a NUL keeps it from the byte after.
      {"a lone leader keeps standing alone", H("1B 1A 0A"), H("1B 00 0A")},
      {"a lone ESC never joins the next byte", H("0A 1B 19 24 41"), H("0A 1B 00 24 41")},
      // GS v is raster data only before "0": the byte after it stays the same kind of byte.
      {"GS v before a dropped byte", H("1D 76 07 30 00 41"), H("1D 76 00 30 00 41")},
      {"GS v at the end", H("41 1D 76"), H("41 1D 76 00")},
      {"an unknown command is its leader and letter", H("1B 7E 07 07 41"), H("1B 7E 41")},
      // Data ending in ESC, then the byte after the EM: ESC p would meet; a NUL stands between.
      {"no drawer command made by a join", H("1D 28 6B 01 00 1B 19 70 41"), H("1D 28 6B 01 00 1B 00 70 41")},
      // The next copy's bytes would finish these.
      {"a command cut short at the end goes", H("41 1D 28 6B 10 00 31 50"), H("41")},
      {"an image cut short at the end goes", H("41 1D 76 30 00 08 00 08 00 FF"), H("41")},
      {"data ending in a leader gets a NUL after it", H("1D 28 6B 01 00 1C 07"), H("1D 28 6B 01 00 1C 00")},
      // The drawer commands themselves still go wherever they stand.
      {"ESC p", H("41 1B 70 00 19 FA 42"), H("41 42")},
      {"DLE DC4", H("10 14 01 00 05 44"), H("44")},
      // The pulse inside a QR code's data goes, and the code, now short of its data, with it.
      {"ESC p inside GS ( k", H("41 1D 28 6B 08 00 31 50 30 1B 70 00 19 C3"), H("41")},
      {"a receipt passes whole", H("1B 40 1B 74 13 1B 61 01 48 6F 6C 61 0A 1B 64 04 1D 56 42 00"),
       H("1B 40 1B 74 13 1B 61 01 48 6F 6C 61 0A 1B 64 04 1D 56 42 00")},
  };
  for (const auto& c : cases) {
    std::string data = c.in;
    stripDrawerCommandsInPlace(data);
    EXPECT_EQ(Hex(data), Hex(c.out)) << c.name;
    EXPECT_EQ(findDrawerCommand(data), std::string::npos) << c.name;
    EXPECT_EQ(findDrawerCommand(data + data), std::string::npos) << c.name << ": two copies";
    std::string again = data;
    stripDrawerCommandsInPlace(again);
    EXPECT_EQ(Hex(again), Hex(data)) << c.name << ": filtered twice";
  }
}

TEST(DrawerFilter, FindsTheCommandsAPrinterReads) {
  struct Case {
    std::string data;
    size_t at;
  } cases[] = {
      {H("41 42 0A"), std::string::npos},
      {H("41 07"), 1},
      {H("41 42 1A"), 2},
      {H("19"), 0},
      {H("41 1B 70 00 19 FA"), 1},
      {H("1B 07 0A"), 0},
      {H("10 14 01 00 05"), 0},
      {H("1B 21 07"), std::string::npos},                     // a parameter
      {H("1D 76 30 00 01 00 01 00 07 07"), 9},                  // the image's byte, then a BEL
      {H("1D 28 6B 05 00 31 50 30 1B 70 41"), std::string::npos},  // QR data
  };
  for (const auto& c : cases) EXPECT_EQ(findDrawerCommand(c.data), c.at) << Hex(c.data);
}

TEST(PrintableText, KeepsCharactersAndTheLayoutAsked) {
  struct Case {
    std::string in;
    std::string layout;  // with tab, CR and LF kept
    std::string data;    // printable characters only
  } cases[] = {
      {"Mesa 4\t2,50\r\n", "Mesa 4\t2,50\r\n", "Mesa 42,50"},
      {"a\x07" "b\x1c" "c\x1a" "d\x19" "e", "abcde", "abcde"},  // Star Line mode drawer commands
      {std::string("uno\x1b" "p\x00\x19" "2", 8), "unop2", "unop2"},
      {"Caf\xc3\xa9 2,50 \xe2\x82\xac", "Caf\xc3\xa9 2,50 \xe2\x82\xac", "Caf\xc3\xa9 2,50 \xe2\x82\xac"},
      {"x\x7f" "y\xc2\x85" "z", "xyz", "xyz"},           // DEL and a C1 control (NEL)
      {"a\xff" "b\xc3" "c\xe2\x82", "abc", "abc"},      // bytes that start no character
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself is a character
      {std::string("\x1b\x70\x00\x19\xc3", 5), "p", "p"},
  };
  for (const auto& c : cases) {
    std::string layout = c.in;
    keepPrintable(layout, true);
    EXPECT_EQ(Hex(layout), Hex(c.layout)) << Hex(c.in);
    std::string data = c.in;
    keepPrintable(data, false);
    EXPECT_EQ(Hex(data), Hex(c.data)) << Hex(c.in);
  }
}

}  // namespace
}  // namespace edge::printing
