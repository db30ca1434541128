// The agent's view of its printers' states: read before a spooled job and every half minute in
// the background (so the till shows "sin papel" before the next ticket, not after it fails),
// logged when a state changes, and listed for /printers, the status snapshot and the tray.
//
// Only printers that take raw bytes are asked (the query is raw bytes itself): those that
// spooled tickets went to, and the configured printer.
// Threads: every member may be called from any thread; reads of different callers may overlap.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "printing/printer_status.h"
#include "protocol/protocol.h"

namespace edge::printing {

// How often watched printers are asked in the background.
inline constexpr std::chrono::seconds kPrinterWatchPeriod{30};

struct PrinterReading {
  std::string Printer;
  PrinterState State = PrinterState::Unknown;
  std::chrono::system_clock::time_point At{};
};

class PrinterMonitor {
 public:
  // A read of one printer's state; nullopt when that printer cannot tell.
  using Read = std::function<std::optional<PrinterState>(const Context&, const std::string& printer)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  PrinterMonitor(Read read, LoggerPtr log, Now now = {});

  // The state before a job for `printer`, which is watched from now on. A printer whose last
  // read got no answer (Unknown: it never answers) is not asked again before every job, which
  // would cost each ticket the reply limit; the background read renews that answer.
  std::optional<PrinterState> BeforeJob(const Context& ctx, const std::string& printer);
  // Asks `printer` now and records the answer.
  std::optional<PrinterState> ReadNow(const Context& ctx, const std::string& printer);
  // Asks every watched printer and those of `also` (the configured printer) once.
  void ReadAll(const Context& ctx, const std::vector<std::string>& also = {});
  // ReadAll every `period` (first at once) until the context ends.
  void Run(const Context& ctx, const std::function<std::vector<std::string>()>& also,
           std::chrono::nanoseconds period = kPrinterWatchPeriod);

  // The last reading of each printer that told its state, by name.
  [[nodiscard]] std::vector<PrinterReading> Readings() const;
  [[nodiscard]] std::optional<PrinterReading> ReadingOf(const std::string& printer) const;
  // Readings that need someone at the till: neither ready nor unknown (a printer that never
  // answers is no alert: it prints as ever).
  [[nodiscard]] std::vector<PrinterReading> Alerts() const;

 private:
  void record(const std::string& printer, std::optional<PrinterState> state);

  const Read read_;
  const LoggerPtr log_;
  const Now now_;
  mutable std::mutex mu_;
  std::set<std::string> watched_;                   // guarded by mu_
  std::map<std::string, PrinterReading> readings_;  // guarded by mu_
};

// True for a payload that goes to its printer as raw bytes (a ticket, raw bytes or text), the
// only kind whose printer is asked for its state.
bool GoesRaw(const protocol::PrintPayload& p);

}  // namespace edge::printing
