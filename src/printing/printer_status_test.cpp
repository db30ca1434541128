// Printer states from what printers and spoolers report, and the names of direct network
// printers. The status bytes of the table are those an Epson TM printer answers.
#include "printing/printer_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace edge::printing {
namespace {

using B = std::optional<uint8_t>;
// An answer that never came. It differs from the byte 0x00, which did arrive and is then refused
// for its fixed bits.
constexpr B kNone = std::nullopt;

// The rows fix an order: paper out, cover open, error, offline. When none of these shows, all
// three answers must be there, and then near end beats ready; otherwise the state is Unknown.
TEST(DecodeStatus, StateTable) {
  struct Case {
    const char* what;
    // 0x12 is the idle answer: bits 1 and 4 set, bits 0 and 7 clear. On top of it n1 adds 0x08 for
    // offline; n2 adds 0x04 for the cover, 0x20 for a stop at paper end and 0x40 for an error; n4
    // adds 0x0C for near end and 0x60 for paper end.
    B n1, n2, n4;
    PrinterState want;
  };
  // In 0x1A, 0x36, 0x7E the second byte is 0x12 + 0x20 + 0x04, so paper end and open cover are
  // both reported and paper wins. 0x0A carries the offline bit but lacks bit 4, so it is dropped
  // whole and the result is Unknown, not Offline.
  const Case cases[] = {
      {"nothing to report", 0x12, 0x12, 0x12, PrinterState::Ready},
      {"near-end sensor", 0x12, 0x12, 0x1E, PrinterState::PaperNearEnd},
      {"near end, one bit of the pair", 0x12, 0x12, 0x16, PrinterState::PaperNearEnd},
      {"out of paper (offline because of it)", 0x1A, 0x32, 0x7E, PrinterState::PaperOut},
      {"paper end sensor alone", 0x12, 0x12, 0x72, PrinterState::PaperOut},
      {"stopped at paper end alone", 0x1A, 0x32, 0x12, PrinterState::PaperOut},
      {"cover open", 0x1A, 0x16, 0x12, PrinterState::CoverOpen},
      {"cover open while out of paper: paper first", 0x1A, 0x36, 0x7E, PrinterState::PaperOut},
      {"error (a jammed cutter)", 0x1A, 0x52, 0x12, PrinterState::Error},
      {"error and cover: the cover first", 0x1A, 0x56, 0x12, PrinterState::CoverOpen},
      {"offline with no cause", 0x1A, 0x12, 0x12, PrinterState::Offline},
      {"offline, near end too", 0x1A, 0x12, 0x1E, PrinterState::Offline},
      // Faults stand on whatever answers came; printing states need all three.
      {"no answer at all", kNone, kNone, kNone, PrinterState::Unknown},
      {"only the first: not offline", 0x12, kNone, kNone, PrinterState::Unknown},
      {"only the first: offline", 0x1A, kNone, kNone, PrinterState::Offline},
      {"the last missing", 0x12, 0x12, kNone, PrinterState::Unknown},
      {"the last missing, cover open", 0x1A, 0x16, kNone, PrinterState::CoverOpen},
      {"near end, the second missing", 0x12, kNone, 0x1E, PrinterState::Unknown},
      // A byte that is not a status answer counts as none.
      {"garbage 'H' (bit 1 clear)", 0x48, 0x48, 0x48, PrinterState::Unknown},
      {"bit 7 set", 0x92, 0x12, 0x12, PrinterState::Unknown},
      {"bit 0 set", 0x12, 0x13, 0x12, PrinterState::Unknown},
      {"bit 4 clear: no offline", 0x0A, 0x12, 0x12, PrinterState::Unknown},
      {"garbage beside a paper end", 0xFF, 0x00, 0x7E, PrinterState::PaperOut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeStatus(c.n1, c.n2, c.n4), c.want) << c.what;
  }
}

TEST(DecodeStatus, NamesTextsAndWhatHoldsJobs) {
  struct Case {
    PrinterState s;
    std::string_view name, text, log;
    // Paper out, cover open, offline and unreachable hold jobs. Error and Unknown do not, so a
    // vague report alone stops no printing.
    bool holds;
  };
  const Case cases[] = {
      {PrinterState::Ready, "ready", "lista", "ready", false},
      {PrinterState::PaperNearEnd, "paper_near_end", "poco papel", "paper near end", false},
      {PrinterState::PaperOut, "paper_out", "sin papel", "paper out", true},
      {PrinterState::CoverOpen, "cover_open", "tapa abierta", "cover open", true},
      {PrinterState::Offline, "offline", "fuera de línea", "offline", true},
      {PrinterState::Error, "error", "error", "error", false},
      {PrinterState::Unreachable, "unreachable", "sin conexión", "unreachable", true},
      {PrinterState::Unknown, "unknown", "estado desconocido", "status unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateName(c.s), c.name);
    EXPECT_EQ(StateText(c.s), c.text);
    EXPECT_EQ(StateLogText(c.s), c.log);
    EXPECT_EQ(StateHoldsJobs(c.s), c.holds) << c.name;
  }
}

// What drivers report through the spooler, bit by bit and in the combinations they set.
TEST(StateFromSpoolerStatus, Table) {
  struct Case {
    const char* what;
    uint32_t status;
    // nullopt is kept apart from Ready: a driver that reports nothing does not prove that the
    // printer can print.
    std::optional<PrinterState> want;
  };
  // Several bits can be set at once, and the order of the status bytes applies here too: 0x10 |
  // 0x2 | 0x80 is 0x92 and gives PaperOut, 0x2 | 0x80 is 0x82 and gives Error. Activity and
  // low-toner bits alone give nullopt.
  const Case cases[] = {
      {"nothing reported (most drivers, Wine)", 0, std::nullopt},
      {"PAPER_OUT", 0x10, PrinterState::PaperOut},
      {"PAPER_OUT | ERROR | OFFLINE", 0x10 | 0x2 | 0x80, PrinterState::PaperOut},
      {"DOOR_OPEN", 0x400000, PrinterState::CoverOpen},
      {"DOOR_OPEN | OFFLINE", 0x400000 | 0x80, PrinterState::CoverOpen},
      {"ERROR", 0x2, PrinterState::Error},
      {"PAPER_JAM", 0x8, PrinterState::Error},
      {"PAPER_PROBLEM", 0x40, PrinterState::Error},
      {"USER_INTERVENTION", 0x100000, PrinterState::Error},
      {"NO_TONER", 0x40000, PrinterState::Error},
      {"OUTPUT_BIN_FULL", 0x800, PrinterState::Error},
      {"OUT_OF_MEMORY", 0x200000, PrinterState::Error},
      {"PAGE_PUNT", 0x80000, PrinterState::Error},
      {"ERROR | OFFLINE: the error", 0x2 | 0x80, PrinterState::Error},
      {"OFFLINE", 0x80, PrinterState::Offline},
      {"NOT_AVAILABLE", 0x1000, PrinterState::Offline},
      {"SERVER_OFFLINE", 0x2000000, PrinterState::Offline},
      {"PAUSED", 0x1, PrinterState::Offline},
      {"PRINTING | BUSY | IO_ACTIVE", 0x400 | 0x200 | 0x100, std::nullopt},
      {"WARMING_UP | POWER_SAVE | INITIALIZING", 0x10000 | 0x1000000 | 0x8000, std::nullopt},
      {"TONER_LOW | MANUAL_FEED | WAITING | PROCESSING", 0x20000 | 0x20 | 0x2000 | 0x4000, std::nullopt},
      {"PENDING_DELETION | SERVER_UNKNOWN | DRIVER_UPDATE_NEEDED", 0x4 | 0x800000 | 0x4000000,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateFromSpoolerStatus(c.status), c.want) << c.what;
  }
}

TEST(TcpPrinterName, ParsesOrSaysWhatIsWrong) {
  EXPECT_TRUE(IsTcpPrinterName("tcp://10.0.0.5"));
  // Only the scheme counts, in upper or lower case. The parser refuses a path, yet such a name is
  // still a network printer, so the CUPS code takes its TCP branch and does not hand it to lp.
  EXPECT_TRUE(IsTcpPrinterName("TCP://x/y"));
  EXPECT_FALSE(IsTcpPrinterName("EPSON TM-T20"));
  EXPECT_FALSE(IsTcpPrinterName("\\\\server\\tcp://"));

  auto ok = ParseTcpPrinter("tcp://10.0.0.5");
  // ASSERT, not EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (PrinterEndpoint{"10.0.0.5", 9100}));
  auto v6 = ParseTcpPrinter("tcp://[fd00::7]:9101");
  ASSERT_TRUE(v6) << v6.error().message();
  // The brackets only keep the colons of the address apart from the port; the stored host has
  // none.
  EXPECT_EQ(*v6, (PrinterEndpoint{"fd00::7", 9101}));

  auto bad = ParseTcpPrinter("tcp://10.0.0.5:9100/queue");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(printer "tcp://10.0.0.5:9100/queue": a path is not allowed (expected tcp://HOST[:PORT]))");
}

TEST(TcpPrinterName, SocketDeviceUris) {
  struct Case {
    std::string uri;
    std::optional<PrinterEndpoint> want;
  };
  // A lone "/" and a query are accepted and dropped; a user part, port 0 or an empty host is
  // refused. The empty string is what optionValue returns when lpoptions names no device.
  const Case cases[] = {
      {"socket://127.0.0.1:9101/?waiteof=false&snmp=false", PrinterEndpoint{"127.0.0.1", 9101}},
      {"socket://cocina.local", PrinterEndpoint{"cocina.local", 9100}},
      {"SOCKET://[fd00::9]:9100?contimeout=30", PrinterEndpoint{"fd00::9", 9100}},
      {"ipp://10.0.0.5/ipp/print", std::nullopt},
      {"usb://EPSON/TM-T20", std::nullopt},
      {"lpd://10.0.0.5/queue", std::nullopt},
      {"socket://", std::nullopt},
      {"socket://u@10.0.0.5", std::nullopt},
      {"socket://10.0.0.5:0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketDeviceEndpoint(c.uri), c.want) << c.uri;
  }
}

}  // namespace
}  // namespace edge::printing
