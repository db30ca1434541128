// The Windows print spooler and the shell's print verbs, as the Windows print system uses them.
//
// The agent is native code, so it calls the spooler itself: no PowerShell start and no C#
// compile per receipt (seconds a cashier waits), and printing still works where PowerShell runs
// in Constrained Language Mode and refuses to compile anything. WindowsPrintSystem holds the
// logic around these calls (which transport, which fallback, which messages) and is built and
// tested on every platform with a fake; the real implementation (windows_spooler_win.cpp) exists
// only in Windows builds and is tested there, under Wine against a real print queue.
//
// Implementations hold no per-job state: every call may run on any thread, concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace edge::printing {

// The document name every raw job carries in the spooler's queue.
inline constexpr std::string_view kRawDocumentName = "tarvo ticket";

class WindowsSpooler {
 public:
  virtual ~WindowsSpooler() = default;

  // The local printers and printer connections in the spooler's order; the one the system
  // names as the default printer is marked. No default is no error.
  // Failure: "EnumPrinters: <code> (<system message>)".
  [[nodiscard]] virtual Result<std::vector<protocol::Printer>> Printers() = 0;

  // `data` as one RAW job named kRawDocumentName on `printer`: open, start the document and its
  // page, write until every byte is taken, end the page and the document, close. The context is
  // checked between writes; a job whose context ends is aborted (never ended as if complete).
  // Failure: "<call>: <code> (<system message>)" with call OpenPrinter, StartDocPrinter,
  // StartPagePrinter, WritePrinter, EndPagePrinter or EndDocPrinter; "WritePrinter: <context
  // error>" for an ended context.
  [[nodiscard]] virtual Status WriteRaw(const Context& ctx, const std::string& printer,
                                        std::string_view data) = 0;

  // The Status of `printer` as the spooler keeps it (GetPrinterW, level 2): PRINTER_STATUS_* bits,
  // set by drivers that report their printer's state; 0 from the many that report nothing (and
  // from Wine). Failure: "OpenPrinter: ..." or "GetPrinter: <code> (<system message>)".
  [[nodiscard]] virtual Result<uint32_t> PrinterStatus(const std::string& printer) = 0;

  // The shell's "printto" verb on `file` with `printer` as its one (double-quoted) argument, or
  // the "print" verb (default printer) when `printer` is empty, with a hidden window; waits for
  // the program the verb starts to end, within the context. The program is ended when the
  // context ends first. Failure: "ShellExecuteEx <verb>: <code> (<system message>)", or the
  // context's error.
  [[nodiscard]] virtual Status ShellPrint(const Context& ctx, const std::string& file,
                                          const std::string& printer) = 0;
};

#ifdef _WIN32
// The machine's spooler and shell.
std::shared_ptr<WindowsSpooler> MakeSystemSpooler();
#endif

}  // namespace edge::printing
