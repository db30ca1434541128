// A page's job rules: what of its text, its raw bytes and its ticket's code data reaches the
// printer, on every printer family.
#include "printing/local_job.h"

#include <gtest/gtest.h>

#include <string>

#include "printing/escpos.h"
#include "printing/escpos_test_util.h"
#include "printing/print_command.h"

namespace edge::printing {
namespace {

using protocol::PrintPayload;
using protocol::Ticket;
using protocol::TicketLine;

TEST(LocalJob, TextKeepsCharactersTabsAndLineBreaks) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"Star Line mode drawer commands", "Mesa 4\x07\x1c\x1a\x19\n", "Mesa 4\n"},
      {"layout and accents", "Caf\xc3\xa9\t2,50\r\n", "Caf\xc3\xa9\t2,50\r\n"},
      // The drawer command goes whole, its parameters with it, before the other controls go.
      {"ESC p with its parameters", std::string("uno\x1bp\x00\x19" "2dos", 11), "unodos"},
      {"DEL, C1 controls and stray bytes", "a\x7f" "b\xc2\x9b" "c\xff", "abc"},
      {"ESC @ and GS V", "\x1b@hola\x1dV\x01", "@holaV"},
  };
  for (const auto& c : cases) {
    PrintPayload p;
    p.Text = c.in;
    ASSERT_TRUE(CleanLocalJob(p)) << c.name;
    EXPECT_EQ(Hex(p.Text), Hex(c.out)) << c.name;
  }
}

TEST(LocalJob, RawBytesLoseSingleDrawerBytesStandingAsCommands) {
  struct Case {
    std::string bytes;
    std::string kept;
  } cases[] = {
      {H("41 07 42 1A 43 19 44"), H("41 42 43 44")},
      {H("1B 21 19 41 07"), H("1B 21 19 41")},  // a style's value stays, the BEL after it goes
      {H("1D 76 30 00 01 00 01 00 07 0A"), H("1D 76 30 00 01 00 01 00 07 0A")},  // image data
  };
  for (const auto& c : cases) {
    PrintPayload p;
    p.RawBase64 = encodeStdBase64(c.bytes);
    ASSERT_TRUE(CleanLocalJob(p)) << Hex(c.bytes);
    auto kept = decodeStdBase64(p.RawBase64);
    ASSERT_TRUE(kept) << p.RawBase64;
    EXPECT_EQ(Hex(*kept), Hex(c.kept)) << Hex(c.bytes);
  }
}

// QR data reaches the printer byte for byte inside GS ( k: a drawer pulse in it must not.
TEST(LocalJob, CodeDataKeepsPrintableCharactersOnly) {
  PrintPayload p;
  p.Ticket = Ticket{"T",
                    {TicketLine{.Kind = "qr", .Data = std::string("https://t.example/\x1bp\x00\x19\xc3\xb1", 24)},
                     TicketLine{.Kind = "barcode", .Data = std::string("AB\x10\x14\x01\x00\x05" "12", 9)},
                     TicketLine{.Kind = "text", .Text = "Mesa 4"}}};
  ASSERT_TRUE(CleanLocalJob(p));
  ASSERT_TRUE(p.Ticket);
  EXPECT_EQ(p.Ticket->Lines[0].Data, "https://t.example/p\xc3\xb1");
  EXPECT_EQ(p.Ticket->Lines[1].Data, "AB12");
  EXPECT_EQ(p.Ticket->Lines[2].Text, "Mesa 4");
  for (const auto* key : {"escpos-80", "escpos-58", "plain-80"}) {
    const std::string bytes = RenderTicket(*p.Ticket, false, ResolveProfile(key));
    EXPECT_EQ(bytes.find("\x1bp"), std::string::npos) << key << ": " << Hex(bytes);
    EXPECT_EQ(findDrawerCommand(bytes), std::string::npos) << key << ": " << Hex(bytes);
  }
}

}  // namespace
}  // namespace edge::printing
