// The ESC/POS renderer of the printer simulator: what a job's bytes show as text.
#include <string>

#include <gtest/gtest.h>

#include "printersim/printersim.h"

namespace edge::printersim {
namespace {

using namespace std::string_literals;

// The cases run through RenderJob one after another, and each call builds a new Renderer, so a
// table picked with ESC t in one case never reaches the next. EXPECT_EQ carries on after a
// mismatch, and the name streamed after it tells which row failed.
TEST(RenderJob, Table) {
  struct Case {
    const char* name;
    // A std::string because jobs contain NUL bytes: a literal with NULs needs the s suffix, or it
    // would end at the first one. Without it "\x1dV\x00" would be just GS V and show as <1D 56>
    // instead of a cut. Literals are split after some escapes because \x takes every hex digit
    // that follows: "\x1bd" would not be ESC and d.
    std::string bytes;
    std::string text;
  };
  // A copy of the renderer's own marker, which is private to render.cpp, so both must change
  // together.
  const std::string cut = "------------- cut -------------\n";
  // For GS V B 3 this line is all that shows: the 3 is consumed as a parameter and adds no blank
  // lines.
  const std::string partial = "--------- partial cut ---------\n";
  // clang-format off
  const Case cases[] = {
      {"text lines, CR ignored", "Hola\r\nMundo\n", "Hola\nMundo\n"},
      {"last line without LF", "abc", "abc\n"},
      {"styles skipped", "\x1b@\x1b!\x30\x1b" "E\x01\x1b" "a\x01\x1d!\x11\x1bM\x01Total\x1b" "E\x00\x1b-\x02!\n"s,
       "Total!\n"},
      {"ESC d feeds lines", "a\x1b" "d\x03" "b\n", "a\n\n\nb\n"},
      {"ESC J feeds lines", "\x1bJ\x02", "\n\n"},
      {"feed capped", "\x1b" "d\xff", std::string(10, '\n')},
      {"full cut", "Fin\n\x1dV\x00"s, "Fin\n" + cut},
      {"cut ends a pending line", "Fin\x1dV0", "Fin\n" + cut},
      {"feed and partial cut", "\x1dVB\x03", partial},
      {"partial cut", "\x1dV1", partial},
      {"drawer pulse", "a\n\x1bp\x00\x19\xfa" "b\n"s, "a\n[drawer pulse]\nb\n"},
      {"real-time drawer pulse", "\x10\x14\x01\x00\x01"s, "[drawer pulse]\n"},
      {"code page 858", "\x1bt\x13\xa0\x82\xa1\xa2\xa3\xa4\xa5\x81\xa8\xad\xd5\x9a\x87\n",
       "áéíóúñÑü¿¡€Üç\n"},
      {"858 is the power-on table", "\xa4\x61\xf8", "ña°\n"},
      {"ESC @ goes back to 858", "\x1bt\x00\xd5\x1b@\xd5"s, "╒€\n"},
      {"windows-1252", "\x1bt\x10\xf1\x80\xbf", "ñ€¿\n"},
      {"unknown table in hex", "\x1bt\x63\xa4", "<A4>\n"},
      {"unknown command in hex", "a\x1bz" "b\x07\n", "a<1B 7A>b<07>\n"},
      {"job ends inside a command", "ab\x1bp\x00"s, "ab<1B 70 00>\n"},
      {"job ends inside an image", "\x1dv0\x00\x10\x00\x10\x00"s + std::string(20, '\xff'),
       "<1D 76 30 00 10 00 10 00 FF FF FF FF FF FF FF FF>[12 more bytes]\n"},
      {"status requests skipped", "a\x10\x04\x01" "b\x10\x05\x02\n", "ab\n"},
      {"raster image skipped by its size", "\x1dv0\x00\x02\x00\x03\x00\n\n\x1b\x1b\x0a\x0a" "after\n"s,
       "[image 16x3]\nafter\n"},
      {"QR code shown at its print function",
       "\x1d(k\x04\x00\x31\x41\x32\x00"
       "\x1d(k\x03\x00\x31\x43\x06"
       "\x1d(k\x07\x00\x31\x50\x30http"
       "\x1d(k\x03\x00\x31\x51\x30"s,
       "[qr]\n"},
      {"counted barcode", "\x1dkI\x05{B123", "[barcode]\n"},
      {"NUL-ended barcode", "\x1dk\x04" "ABC\x00" "x"s, "[barcode]\nx\n"},
      {"bit image", "\x1b*\x21\x02\x00" "aaaaaa" "z"s, "[image 2x24]\nz\n"},
      {"tab stops and a tab", "\x1b" "D\x08\x10\x00" "a\tb"s, "a\tb\n"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(RenderJob(c.bytes), c.text) << c.name;
}

}  // namespace
}  // namespace edge::printersim
