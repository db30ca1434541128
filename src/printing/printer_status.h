// What a receipt printer says about itself, and direct network printers.
//
// ESC/POS printers answer DLE EOT n (10 04 n) with one status byte per query, on any connection
// to their raw port, between jobs. The agent asks on a connection of its own, never inside a
// job's bytes (a query in the middle of a ticket could be taken for part of an image or a code),
// and only asks printers it sends raw bytes to: an office printer on a raw port could print the
// query as a page.
//
// A direct network printer is named "tcp://HOST[:PORT]" (port 9100 when left out) wherever a
// printer name is accepted; its jobs go over a raw TCP connection, no print system involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/tcp_conn.h"

namespace edge::printing {

enum class PrinterState {
  Ready,
  PaperNearEnd,
  PaperOut,
  CoverOpen,
  Offline,
  Error,
  Unreachable,  // no connection to the printer
  Unknown,      // connected, but it did not answer (many printers never do; they print as ever)
};

// "ready", "paper_near_end", "paper_out", "cover_open", "offline", "error", "unreachable",
// "unknown": the names in JSON.
std::string_view StateName(PrinterState s);
// For people at the till (Spanish): "lista", "poco papel", "sin papel", "tapa abierta",
// "fuera de línea", "error", "sin conexión", "estado desconocido".
std::string_view StateText(PrinterState s);
// For log lines: "ready", "paper near end", "paper out", "cover open", "offline", "error",
// "unreachable", "status unknown".
std::string_view StateLogText(PrinterState s);
// The state of a name StateName gives; nullopt for any other text.
std::optional<PrinterState> StateFromName(std::string_view name);
// "⚠️ Cocina: sin papel": one alert as the tray and the status report show it.
std::string AlertText(std::string_view printer, PrinterState s);
// True for the states in which a spooled job waits instead of spending an attempt: paper_out,
// cover_open, offline, unreachable.
bool StateHoldsJobs(PrinterState s);

// True for a byte shaped as a real-time status answer (bits 1 and 4 set, bits 0 and 7 clear).
bool isStatusByte(uint8_t b);

// The replies to DLE EOT 1, 2 and 4 (nullopt: no reply) as one state. n=1 bit 3: offline;
// n=2 bit 2: cover open, bit 5: stopped at paper end, bit 6: error; n=4 bits 2-3: paper near
// end, bits 5-6: paper end. A byte that is not a status byte (bits 0, 1, 4 and 7 must read
// 0, 1, 1, 0) counts as no reply. No usable reply at all: Unknown. A fault is read from whatever
// replies came; ready and paper_near_end only from all three (a missing one could hide a fault).
PrinterState DecodeStatus(std::optional<uint8_t> n1, std::optional<uint8_t> n2,
                          std::optional<uint8_t> n4);

// A printer's network address: HOST (a name or an address, IPv6 without brackets) and PORT.
struct PrinterEndpoint {
  std::string host;
  uint16_t port = 9100;
  bool operator==(const PrinterEndpoint&) const = default;
};

using config::kRawPrinterPort;
inline constexpr std::string_view kTransportTcpRaw = "tcp-raw";
// Connect limit of a direct network printer (jobs and status queries).
inline constexpr std::chrono::seconds kPrinterConnectLimit{3};
// Reply limit of one status query.
inline constexpr std::chrono::seconds kStatusReplyLimit{1};

// True when `name` starts with "tcp://" (any case): the name is a direct network printer's.
bool IsTcpPrinterName(std::string_view name);
// "tcp://HOST[:PORT]" into its endpoint ("[v6]" in brackets when a port follows). Anything else
// in the name (a path, a user, a query, an empty host, a port outside 1..65535) is an error
// naming what is wrong.
[[nodiscard]] Result<PrinterEndpoint> ParseTcpPrinter(std::string_view name);
// The endpoint of a CUPS device URI "socket://HOST[:PORT][/...][?...]", or nullopt for any other.
std::optional<PrinterEndpoint> SocketDeviceEndpoint(std::string_view device_uri);

// Asks DLE EOT 1, 2 and 4 on a connection of its own (connect limit kPrinterConnectLimit, each
// reply within `reply_limit`), within the context. No connection: Unreachable. A printer that
// does not answer the first query is not asked the others (Unknown after one reply limit).
PrinterState QueryPrinterStatus(const Context& ctx, const PrinterEndpoint& ep,
                                std::chrono::milliseconds reply_limit = kStatusReplyLimit);

// One raw job: connect (kPrinterConnectLimit), write every byte, bound by the context; then a
// clean close. Errors name the endpoint: "tcp://HOST:PORT: connect: <reason>". With
// net::Reach::kNetwork an endpoint that is no network device's is never connected to.
[[nodiscard]] Status TcpRawPrint(const Context& ctx, const PrinterEndpoint& ep,
                                 std::string_view data, net::Reach reach = net::Reach::kAny);

// Windows spooler printers: the PRINTER_STATUS_* bits of GetPrinterW level 2 as a state, or
// nullopt when the bits say nothing about paper, door, line or errors (0 is what most drivers,
// and Wine, report).
std::optional<PrinterState> StateFromSpoolerStatus(uint32_t status);

}  // namespace edge::printing
