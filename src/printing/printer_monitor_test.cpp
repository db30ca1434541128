/*
 * Tests the monitor against scripted printers, with no device involved. The fake reader hands out
 * prepared answers and counts the calls, so the tests can check both what was recorded and how
 * often each printer was asked. They cover change logging and alerts, the skipped query for a
 * silent printer, and the background loop's start and stop.
 */
#include "printing/printer_monitor.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "printing/spool_test_util.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using spooltest::LogCapture;

// Answers each printer's reads from its own script (the last answer repeats) and counts them.
struct ScriptedPrinters {
  std::mutex mu;
  std::map<std::string, std::deque<std::optional<PrinterState>>> answers;
  std::map<std::string, int> reads;
  // The returned function holds a pointer to this object, which must therefore outlive the monitor
  // using it. The lock is needed because the loop test reads from a second thread.
  PrinterMonitor::Read fn() {
    return [this](const Context&, const std::string& p) -> std::optional<PrinterState> {
      std::lock_guard lk(mu);
      ++reads[p];
      auto& q = answers[p];
      if (q.empty()) return std::nullopt;
      auto a = q.front();
      if (q.size() > 1) q.pop_front();
      return a;
    };
  }
  int readsOf(const std::string& p) {
    std::lock_guard lk(mu);
    return reads[p];
  }
};

TEST(PrinterMonitor, LogsChangesAndListsAlerts) {
  ScriptedPrinters printers;
  // ReadAll takes the first Ready, which is not logged; the four ReadNow calls take the rest,
  // where the repeated PaperOut logs nothing. BeforeJob then gets CoverOpen again, as the last
  // answer repeats.
  printers.answers["Cocina"] = {PrinterState::Ready, PrinterState::PaperOut, PrinterState::PaperOut,
                                PrinterState::Ready, PrinterState::CoverOpen};
  printers.answers["Caja"] = {PrinterState::PaperNearEnd};
  printers.answers["Oficina"] = {std::nullopt};  // cannot tell
  LogCapture log;
  const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  auto now = t0;
  PrinterMonitor m(printers.fn(), log.logger(), [&] { return now; });

  const Context ctx = Context::background();
  m.ReadAll(ctx, {"Cocina", "Caja", "Oficina", ""});
  EXPECT_EQ(m.Readings().size(), 2u);  // the one that cannot tell is not listed
  for (int i = 0; i < 4; ++i) (void)m.ReadNow(ctx, "Cocina");
  now += 5s;
  // Watched from BeforeJob on: ReadAll asks it without being told.
  EXPECT_EQ(m.BeforeJob(ctx, "Cocina"), PrinterState::CoverOpen);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "printer \"Caja\": paper near end",
                             "printer \"Cocina\": paper out",
                             "printer \"Cocina\": ready",
                             "printer \"Cocina\": cover open",
                         }));
  auto alerts = m.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Printer, "Caja");
  EXPECT_EQ(alerts[0].State, PrinterState::PaperNearEnd);
  EXPECT_EQ(alerts[0].At, t0);
  EXPECT_EQ(alerts[1].Printer, "Cocina");
  // The state was already CoverOpen at t0; the later time shows that an unchanged answer still
  // renews the reading.
  EXPECT_EQ(alerts[1].At, t0 + 5s);
  m.ReadAll(ctx);
  // One read from the first ReadAll, four from the loop, one from BeforeJob and one from the last
  // ReadAll.
  EXPECT_EQ(printers.readsOf("Cocina"), 7);
  EXPECT_EQ(printers.readsOf("Caja"), 1);  // `also` was for that call only
}

TEST(PrinterMonitor, APrinterThatNeverAnswersIsNotAskedBeforeEveryJob) {
  ScriptedPrinters printers;
  printers.answers["Mudo"] = {PrinterState::Unknown};
  PrinterMonitor m(printers.fn(), nullptr);
  const Context ctx = Context::background();
  // Only the first call reaches the printer; the other two return the stored Unknown.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.BeforeJob(ctx, "Mudo"), PrinterState::Unknown);
  EXPECT_EQ(printers.readsOf("Mudo"), 1);
  EXPECT_TRUE(m.Alerts().empty());
  m.ReadAll(ctx);  // the background read still asks it
  EXPECT_EQ(printers.readsOf("Mudo"), 2);
}

TEST(PrinterMonitor, RunReadsAtOnceAndEndsWithItsContext) {
  ScriptedPrinters printers;
  printers.answers["Caja"] = {PrinterState::Ready};
  PrinterMonitor m(printers.fn(), nullptr);
  Context ctx = Context::background().with_cancel();
  // With a period of an hour, a second read cannot fall within the test, so the count of one below
  // proves the immediate read.
  std::thread t([&] { m.Run(ctx, [] { return std::vector<std::string>{"Caja"}; }, 1h); });
  // Polls for at most about five seconds, so a loop that never reads fails the test instead of
  // hanging it.
  for (int i = 0; i < 500 && !m.ReadingOf("Caja"); ++i) std::this_thread::sleep_for(10ms);
  // Must come before the join, since the thread is waiting out its hour and ends only with the
  // context.
  ctx.cancel();
  t.join();
  EXPECT_EQ(printers.readsOf("Caja"), 1);
  ASSERT_TRUE(m.ReadingOf("Caja"));
  EXPECT_EQ(m.ReadingOf("Caja")->State, PrinterState::Ready);
}

}  // namespace
}  // namespace edge::printing
