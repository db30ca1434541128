// What printers answer and what people write as a printer's address. Input: three presence
// flags and three reply bytes (the DLE EOT 1, 2 and 4 answers), four bytes of spooler status,
// then a printer name.
// Properties: a status decodes to a state a printer can be in (never unreachable); a printing
// state (ready, paper near end) only from three answers; spooler bits never claim ready; a
// direct network printer's name that parses names an endpoint whose own text parses back to it,
// and the same address as a CUPS socket device gives the same endpoint.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "fuzz_util.h"
#include "printing/printer_status.h"

using namespace edge;
using namespace edge::printing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  std::optional<uint8_t> replies[3];
  for (int i = 0; i < 3; ++i) {
    if ((data[0] >> i) & 1) replies[i] = data[1 + i];
  }
  const PrinterState s = DecodeStatus(replies[0], replies[1], replies[2]);
  FUZZ_CHECK(s != PrinterState::Unreachable, "a reply never reads as no connection");
  if (s == PrinterState::Ready || s == PrinterState::PaperNearEnd) {
    FUZZ_CHECK(replies[0] && replies[1] && replies[2], "printing states need three answers");
  }
  FUZZ_CHECK(!StateName(s).empty() && !StateText(s).empty() && !StateLogText(s).empty(),
             "every state has its words");

  const uint32_t bits = uint32_t{data[4]} | uint32_t{data[5]} << 8 | uint32_t{data[6]} << 16 |
                        uint32_t{data[7]} << 24;
  if (auto spooled = StateFromSpoolerStatus(bits)) {
    FUZZ_CHECK(*spooled != PrinterState::Ready && *spooled != PrinterState::Unknown &&
                   *spooled != PrinterState::Unreachable && *spooled != PrinterState::PaperNearEnd,
               "spooler bits only tell of faults");
  }
  FUZZ_CHECK(!StateFromSpoolerStatus(0), "no bits, no state");

  const std::string name(fuzz::AsText(data + 8, size - 8));
  auto ep = ParseTcpPrinter(name);
  if (!IsTcpPrinterName(name)) FUZZ_CHECK(!ep, "only tcp:// names parse");
  (void)SocketDeviceEndpoint(name);
  if (!ep) return 0;
  FUZZ_CHECK(!ep->host.empty() && ep->port != 0, "an endpoint has a host and a port");
  const bool v6 = ep->host.find(':') != std::string::npos;
  const std::string authority =
      fmt::format("{}{}{}:{}", v6 ? "[" : "", ep->host, v6 ? "]" : "", ep->port);
  auto again = ParseTcpPrinter("tcp://" + authority);
  FUZZ_CHECK(again && *again == *ep, "an endpoint's own text parses back to it");
  auto device = SocketDeviceEndpoint("socket://" + name.substr(6));
  FUZZ_CHECK(device && *device == *ep, "the same address as a socket device agrees");
  return 0;
}
