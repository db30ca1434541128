#include "printing/local_job.h"

#include "printing/escpos.h"
#include "printing/print_command.h"

namespace edge::printing {

std::string_view JobSourceName(JobSource source) {
  return source == JobSource::kServer ? "server" : "local";
}

JobSource ParseJobSource(std::string_view name) {
  return name == "server" ? JobSource::kServer : JobSource::kLocal;
}

Status CleanLocalJob(protocol::PrintPayload& p) {
  p.OpenDrawer = false;
  p.URL.clear();
  // A job may be megabytes: the Base64 is decoded, filtered and encoded back in its own buffer.
  if (!p.RawBase64.empty() && !stripDrawerCommandsBase64(p.RawBase64)) {
    return fail("invalid raw_base64");
  }
  // A text is characters and line breaks: a drawer command goes whole first (its parameters
  // would print otherwise), then every other byte that is no character.
  stripDrawerKickInPlace(p.Text);
  keepPrintable(p.Text, /*layout=*/true);
  // A code's data reaches the printer inside its command (QR data byte for byte): characters
  // only, so no printer reads a command in it.
  if (p.Ticket) {
    for (auto& line : p.Ticket->Lines) keepPrintable(line.Data, /*layout=*/false);
  }
  // A job made only of drawer commands would be accepted and then fail in the spool, where the
  // page never hears of it.
  if (!p.Ticket && p.RawBase64.empty() && p.Text.empty() && p.PDFBase64.empty()) {
    return fail("nothing to print once the cash-drawer commands are removed");
  }
  return {};
}

}  // namespace edge::printing
