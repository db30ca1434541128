// bench-compare's status row: what asking a direct network printer for its state costs before
// each job, on loopback. The three status queries (DLE EOT 1, 2, 4) on a connection of their
// own to an in-process printer simulator, beside the job they come before: a receipt of
// kQueueTextBytes sent to the same printer over its own connection.
#include <string>

#include <fmt/core.h>

#include "compare.h"
#include "printersim/printersim.h"
#include "printing/printer_status.h"

namespace bench::compare {

namespace {

// Rounds of one query and one job, after kStatusWarmup unmeasured ones.
constexpr int kStatusSamples = 200;
constexpr int kStatusWarmup = 10;

}  // namespace

StatusFigures measureStatus(const std::string& root) {
  StatusFigures f;
  auto sim = edge::printersim::PrinterSim::Start({.jobs_dir = root + "/status-jobs"});
  if (!sim) {
    f.error = sim.error().message();
    return f;
  }
  const edge::printing::PrinterEndpoint ep{"127.0.0.1", static_cast<uint16_t>((*sim)->port())};
  const std::string receipt = receiptText(kQueueTextBytes);
  const edge::Context ctx = edge::Context::background();
  for (int i = 0; i < kStatusWarmup + kStatusSamples; ++i) {
    const auto t0 = Clock::now();
    const auto state = edge::printing::QueryPrinterStatus(ctx, ep);
    const auto t1 = Clock::now();
    if (state != edge::printing::PrinterState::Ready) {
      f.error = fmt::format("the simulator read as {}", edge::printing::StateName(state));
      break;
    }
    if (auto st = edge::printing::TcpRawPrint(ctx, ep, receipt); !st) {
      f.error = st.error().message();
      break;
    }
    const auto t2 = Clock::now();
    if (i < kStatusWarmup) continue;
    f.query.push_back(micros(t1 - t0));
    f.job.push_back(micros(t2 - t1));
  }
  note("status queries done");
  return f;
}

}  // namespace bench::compare
