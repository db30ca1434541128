/*
 * Keeps the last known state of each printer and logs when it changes. Job-time and background
 * reads both go through ReadNow, which calls the supplied reader and hands its answer to record,
 * the one place that writes readings. The mutex guards the watched names and the readings, and is
 * released while a printer is being asked, so a slow one does not block those who only want the
 * stored state.
 */
#include "printing/printer_monitor.h"

#include "base/text.h"

namespace edge::printing {

PrinterMonitor::PrinterMonitor(Read read, LoggerPtr log, Now now)
    : read_(std::move(read)),
      log_(std::move(log)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

std::optional<PrinterState> PrinterMonitor::BeforeJob(const Context& ctx, const std::string& printer) {
  {
    // The lock must end before ReadNow, whose record step takes the same non-recursive mutex.
    std::lock_guard lk(mu_);
    watched_.insert(printer);
    if (auto it = readings_.find(printer); it != readings_.end() && it->second.State == PrinterState::Unknown) {
      return PrinterState::Unknown;
    }
  }
  return ReadNow(ctx, printer);
}

std::optional<PrinterState> PrinterMonitor::ReadNow(const Context& ctx, const std::string& printer) {
  if (!read_ || printer.empty()) return std::nullopt;
  auto state = read_(ctx, printer);
  // A read cut short by a stop says nothing about the printer.
  if (ctx.done()) return state;
  record(printer, state);
  return state;
}

void PrinterMonitor::ReadAll(const Context& ctx, const std::vector<std::string>& also) {
  std::set<std::string> printers;
  {
    std::lock_guard lk(mu_);
    printers = watched_;
  }
  for (const auto& p : also) {
    // Added to the local copy only, so these names are not watched afterwards; the set also merges
    // a name present in both lists into one read.
    if (!p.empty()) printers.insert(p);
  }
  for (const auto& p : printers) {
    if (ctx.done()) return;
    (void)ReadNow(ctx, p);
  }
}

void PrinterMonitor::Run(const Context& ctx, const std::function<std::vector<std::string>()>& also,
                         std::chrono::nanoseconds period) {
  // A zero or negative period would make the loop below ask without pause.
  if (period <= std::chrono::nanoseconds::zero()) period = kPrinterWatchPeriod;
  do {
    ReadAll(ctx, also ? also() : std::vector<std::string>{});
  } while (ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(period)));
}

void PrinterMonitor::record(const std::string& printer, std::optional<PrinterState> state) {
  std::optional<PrinterState> before;
  {
    std::lock_guard lk(mu_);
    auto it = readings_.find(printer);
    if (it != readings_.end()) before = it->second.State;
    if (!state) {
      // Dropping the old reading keeps a stale alert from lingering, and makes the next answer
      // count as a first reading.
      if (it != readings_.end()) readings_.erase(it);
      return;
    }
    // Stored even when the state is unchanged, so the time is that of the latest answer.
    readings_[printer] = PrinterReading{printer, *state, now_()};
  }
  // A first reading is news unless all is well.
  const bool changed = before ? *before != *state : *state != PrinterState::Ready;
  if (changed && log_) log_->logf("printer {}: {}", quote(printer), StateLogText(*state));
}

std::vector<PrinterReading> PrinterMonitor::Readings() const {
  std::lock_guard lk(mu_);
  std::vector<PrinterReading> out;
  out.reserve(readings_.size());
  for (const auto& [name, r] : readings_) out.push_back(r);
  return out;
}

std::optional<PrinterReading> PrinterMonitor::ReadingOf(const std::string& printer) const {
  std::lock_guard lk(mu_);
  auto it = readings_.find(printer);
  if (it == readings_.end()) return std::nullopt;
  return it->second;
}

std::vector<PrinterReading> PrinterMonitor::Alerts() const {
  std::vector<PrinterReading> out = Readings();
  std::erase_if(out, [](const PrinterReading& r) {
    return r.State == PrinterState::Ready || r.State == PrinterState::Unknown;
  });
  return out;
}

bool GoesRaw(const protocol::PrintPayload& p) {
  return p.Ticket.has_value() || !p.RawBase64.empty() || !p.Text.empty();
}

}  // namespace edge::printing
