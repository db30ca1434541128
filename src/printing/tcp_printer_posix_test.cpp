// Direct network printers against the printer simulator on loopback: every state it can be in,
// read through the status query, and raw jobs stored byte for byte with no status bytes in them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/test_support.h"
#include "printersim/printersim.h"
#include "printing/printer_status.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using printersim::PrinterSim;
namespace sim = printersim;

class SimulatedPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrinterSim::Start({.jobs_dir = tmp.sub("jobs")});
    ASSERT_TRUE(started) << started.error().message();
    printer = std::move(*started);
  }
  [[nodiscard]] PrinterEndpoint endpoint() const {
    return {"127.0.0.1", static_cast<uint16_t>(printer->port())};
  }

  testkit::TempDir tmp{"tcp-printer"};
  std::unique_ptr<PrinterSim> printer;
};

TEST_F(SimulatedPrinter, EveryStateReadsAsItIs) {
  struct Case {
    sim::PrinterState state;
    PrinterState want;
  };
  const Case cases[] = {
      {sim::PrinterState::kReady, PrinterState::Ready},
      {sim::PrinterState::kPaperNearEnd, PrinterState::PaperNearEnd},
      {sim::PrinterState::kPaperOut, PrinterState::PaperOut},
      {sim::PrinterState::kCoverOpen, PrinterState::CoverOpen},
      {sim::PrinterState::kOffline, PrinterState::Offline},
      {sim::PrinterState::kCutterError, PrinterState::Error},
      {sim::PrinterState::kOff, PrinterState::Unreachable},
      {sim::PrinterState::kReady, PrinterState::Ready},  // back on, on the same port
  };
  ASSERT_EQ(std::size(cases), sim::AllStates().size() + 1) << "a state of the simulator is left out";
  for (const auto& c : cases) {
    ASSERT_TRUE(printer->set_state(c.state));
    EXPECT_EQ(QueryPrinterStatus(Context::background(), endpoint()), c.want) << sim::StateName(c.state);
  }
  // A printer that never answers (many do not) is asked once and reads as unknown.
  printer->set_mute(true);
  EXPECT_EQ(QueryPrinterStatus(Context::background(), endpoint(), 300ms), PrinterState::Unknown);
  EXPECT_EQ(printer->job_count(), 0) << "status queries are no jobs";
}

TEST_F(SimulatedPrinter, RawJobsArriveByteForByteWithoutStatusBytes) {
  std::string job;
  for (int b = 0; b < 256; ++b) job += static_cast<char>(b);
  job += "\x1b@Mesa 4\n\x1dV\x00";
  const Context ctx = Context::background();
  // Asked before and after the job, as the spool does: the queries go on connections of
  // their own and never into a job.
  EXPECT_EQ(QueryPrinterStatus(ctx, endpoint()), PrinterState::Ready);
  ASSERT_TRUE(TcpRawPrint(ctx, endpoint(), job));
  EXPECT_EQ(QueryPrinterStatus(ctx, endpoint()), PrinterState::Ready);
  ASSERT_TRUE(TcpRawPrint(ctx, endpoint(), "segundo"));
  ASSERT_TRUE(printer->wait_for_jobs(2, 10s));
  const auto files = printer->job_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(testkit::readFile(files[0]) == job) << "the job file holds exactly the job";
  EXPECT_EQ(testkit::readFile(files[1]), "segundo");

  // Off: nothing listens, the job fails at once and names the printer.
  ASSERT_TRUE(printer->set_state(sim::PrinterState::kOff));
  auto off = TcpRawPrint(ctx, endpoint(), job);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(),
            "tcp://127.0.0.1:" + std::to_string(printer->port()) + ": connect: connection refused");
}

}  // namespace
}  // namespace edge::printing
