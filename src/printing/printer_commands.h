// The "printers" and "test-print" command-line commands. The command line parses the flags
// (and loads the configuration) and calls these with plain values; they talk to the print
// system and write their Spanish/English results to `out`. Called once per process, on the
// main thread.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "printing/printers.h"

namespace edge::printing {

// Flags of test-print besides --config.
struct TestPrintFlags {
  std::string printer;  // "impresora (default: config / sistema)"
  std::string pdf;      // "archivo PDF a imprimir (default: ticket de texto)"
  std::string text;     // "texto a imprimir en crudo"
};

// What the built-in test ticket shows about this machine.
struct TestTicketFacts {
  std::string version;     // the agent's version
  std::string hostname;    // empty when it cannot be read
  std::string local_time;  // the local time, RFC 3339 with the zone offset
};

// The facts of this machine now.
TestTicketFacts CurrentTestTicketFacts();

// The built-in test ticket: ESC @, "tarvo-edge-agent <version>", "prueba de impresión" (UTF-8,
// unconverted), the host name, the local time, three blank lines and a full cut (GS V 0).
std::string testTicket(const TestTicketFacts& facts);

// The local time `t` in RFC 3339 with whole seconds and the zone offset `offset`
// ("2026-11-14T09:30:00+01:00"; "Z" when the offset is zero).
std::string rfc3339Local(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
// The local zone's offset from UTC at `t` (defined by the platform's printers file).
std::chrono::seconds localUtcOffset(std::chrono::system_clock::time_point t);

// printers: one line per printer, "* NAME" for the default and "  NAME" for the others, or
// "(no printers found)". A listing error is returned.
[[nodiscard]] Status cmdPrinters(PrintSystem& system, std::ostream& out);

// test-print: chooses the printer (the --printer flag, then `config_printer`, then the system's
// default or first printer), prints the PDF file, the --text bytes or the test ticket, and
// reports "ok: printer=%q mode=%s transport=%s bytes=%d". Print and file errors are returned.
[[nodiscard]] Status cmdTestPrint(const TestPrintFlags& flags, std::string_view config_printer,
                                  PrintSystem& system, std::ostream& out,
                                  const TestTicketFacts& facts = CurrentTestTicketFacts());

}  // namespace edge::printing
