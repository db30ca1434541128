// A ticket as the server sends it (JSON), rendered for every printer profile, with and without
// the drawer pulse. Properties: plain profiles write printable ASCII and line feeds only;
// ESC/POS tickets hold the drawer pulse exactly when asked for it (QR data, printed as sent,
// aside), right after the initialisation.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "printing/escpos.h"
#include "protocol/protocol.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::Ticket ticket;
  if (!protocol::Unmarshal(fuzz::AsText(data, size), ticket)) return 0;
  bool has_qr = false;
  for (const auto& line : ticket.Lines) has_qr = has_qr || line.Kind == "qr";

  const std::string pulse("\x1Bp\x00\x19\xFA", 5);
  for (const auto& [key, profile] : printing::printerProfiles()) {
    for (bool drawer : {false, true}) {
      const std::string out = printing::RenderTicket(ticket, drawer, profile);
      if (!profile.ESCPOS) {
        for (char c : out) {
          FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7E), "plain output is printable text");
        }
        continue;
      }
      FUZZ_CHECK(out.size() >= 5 && out.compare(0, 4, "\x1B@\x1Bt", 4) == 0,
                 "an ESC/POS ticket starts with the initialisation");
      if (drawer) FUZZ_CHECK(out.compare(5, 5, pulse) == 0, "the pulse follows the start");
      if (!has_qr) {
        const size_t from = drawer ? 10 : 5;
        FUZZ_CHECK(fuzz::FindDrawerCommand(std::string_view(out).substr(from)) ==
                       std::string::npos,
                   "no other drawer command in a rendered ticket");
      }
    }
  }
  for (const auto& line : ticket.Lines) {
    (void)printing::wrap(line.Text, line.Size);
    (void)printing::encodeText(line.Text, printing::ResolveProfile(line.Align));
  }
  return 0;
}
