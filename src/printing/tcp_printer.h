// Direct network printers ("tcp://HOST[:PORT]") inside the print systems: what RawPrint,
// PrintText, PrintPDF and ReadState do for such a name, the same in the Windows and the CUPS
// print system (no print system is involved: the bytes go over a connection of the agent's
// own). Re-entrant; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "printing/printer_status.h"
#include "printing/printers.h"

namespace edge::printing {

// The bytes of the file at `path` as one raw job to the printer named `name`.
[[nodiscard]] Status tcpRawPrintFile(const Context& ctx, const std::string& name,
                                     const std::string& path);
// One raw job with `data`: Mode "text", Copies 1, Transport "tcp-raw". `reach` as TcpRawPrint.
[[nodiscard]] Result<PrintResult> tcpPrintText(const Context& ctx, const std::string& name,
                                               std::string_view data,
                                               net::Reach reach = net::Reach::kAny);
// Why a PDF is never sent to the direct network printer `name`: its port takes printer bytes as
// they are, and a receipt printer would print the document's source, metres of it.
Error tcpPdfRefusal(std::string_view name);
// The printer's state; nullopt for a name that does not parse.
std::optional<PrinterState> tcpReadState(const Context& ctx, const std::string& name);

}  // namespace edge::printing
