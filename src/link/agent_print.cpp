// The agent's printing operations: the print command, one print attempt, document downloads and
// the spool worker, all handing the agent's settings to the printing module.
#include "link/agent.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.h"
#include "net/http_client.h"
#include "printing/print_command.h"
#include "printing/printers.h"
#include "printing/spool.h"
#include "printing/spool_worker.h"

namespace edge::link {

printing::PrintEnv Agent::printEnv() const {
  printing::PrintEnv env;
  env.effective = [this] { return effective(); };
  env.allow_insecure_http = cfg_.AllowInsecureHTTP;
  env.printer_names = [this] { return printerNames(); };
  env.log = log_;
  env.printers = deps_.printers.get();
  env.http = deps_.http.get();
  if (deps_.timing.sleep) env.sleep = deps_.timing.sleep;
  return env;
}

Result<printing::PrintResult> Agent::cmdPrint(const Context& ctx, json::Raw payload) {
  return printing::cmdPrint(printEnv(), ctx, std::move(payload));
}

bool Agent::knowsPrinter(const Context& ctx, std::string_view printer) const {
  const std::string name = trim_space(printer);
  if (name.empty() || printerNames().Names(name)) return true;
  auto list = deps_.printers->Printers(ctx);
  return list && std::ranges::any_of(*list, [&](const protocol::Printer& p) { return p.Name == name; });
}

Result<printing::PrintResult> Agent::print(const Context& ctx, const protocol::PrintPayload& payload) {
  return printing::print(printEnv(), ctx, payload);
}

Result<printing::PrintResult> Agent::print(const Context& ctx, protocol::PrintPayload&& payload) {
  return printing::print(printEnv(), ctx, std::move(payload));
}

Result<printing::Document> Agent::fetch(const Context& ctx, const std::string& url) {
  return printing::fetch(printEnv(), ctx, url);
}

void Agent::spoolWorker(const Context& ctx) {
  if (!spool_) return;
  printing::SpoolWorkerOptions opts;
  opts.print = [this](const Context& c, protocol::PrintPayload&& p) -> edge::Status {
    auto r = print(c, std::move(p));
    if (!r) return fail(r.error());
    return {};
  };
  // A page's job goes to its printer, even to ask its state, only when the till knows that
  // printer, as when the page queued it: a job file is printed by the rules of where it came
  // from, and a role may have been taken out of the configuration since.
  opts.admit = [this](const Context& c, const printing::SpoolEntry& job) -> edge::Status {
    if (job.Source != printing::JobSource::kLocal || knowsPrinter(c, job.Printer)) return {};
    return fail(fmt::format("printer {} is not one of this workstation's printers", quote(trim_space(job.Printer))));
  };
  opts.served = [this] { addServed(); };
  opts.is_bad_payload = [](const Error& e) { return e.is(printing::errBadPrintPayload()); };
  // A job without a printer name goes to the configured one; without that, to the system's
  // default, which has a lane of its own (named "") and is not asked for its state. A role
  // stands for its printer: jobs by role and by address wait in one lane.
  opts.lane_of = [this](std::string_view printer) {
    const config::PrinterNames names = printerNames();
    if (auto n = trim_space(printer); !n.empty()) return names.Resolve(n);
    return names.Resolve(effective().Printer);
  };
  opts.status = [this](const Context& c, const std::string& lane,
                       const printing::SpoolEntry& job) -> std::optional<printing::PrinterState> {
    if (lane.empty() || !job.Raw) return std::nullopt;
    return monitor_->BeforeJob(c, lane);
  };
  opts.log = log_;
  opts.tick = deps_.timing.spool_tick;
  opts.hold_recheck = deps_.timing.spool_hold_recheck;
  opts.attempt_limit = deps_.timing.spool_attempt;
  printing::spoolWorker(ctx, spool_.get(), opts);
}

void Agent::printerWatch(const Context& ctx) {
  monitor_->Run(
      ctx, [this] { return std::vector<std::string>{printerNames().Resolve(effective().Printer)}; },
      deps_.timing.printer_watch);
}

}  // namespace edge::link
