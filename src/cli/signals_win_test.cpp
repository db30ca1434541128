// The console control handler on Windows: Ctrl+C only starts the stop; a closed console window,
// log-off or shutdown is held until the orderly stop is done, because Windows ends the process
// as soon as the handler returns.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cli/console_events_win.h"
#include "cli/run.h"

namespace edge::cli {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, CtrlCAndBreakCancelAndReturnAtOnce) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    StopSignals signals(Context::background());
    EXPECT_TRUE(onConsoleEvent(event));
    EXPECT_TRUE(signals.context().done());
  }
}

// The first Ctrl+C starts the stop; each later one goes to the repeat handler with its number
// (the run logs the second and quits on the third), until the StopSignals stops.
TEST(ConsoleEvents, LaterCtrlCAreReportedNotAbsorbed) {
  StopSignals signals(Context::background());
  std::vector<int> repeats;
  signals.OnRepeat([&](int n) { repeats.push_back(n); });
  EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(signals.context().done());
  EXPECT_TRUE(repeats.empty());
  EXPECT_TRUE(onConsoleEvent(CTRL_BREAK_EVENT));
  EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
  EXPECT_EQ(repeats, (std::vector<int>{1, 2}));
  signals.Stop();
  EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
  EXPECT_EQ(repeats.size(), 2u);
  // A new run counts from its own first event again.
  StopSignals next(Context::background());
  std::vector<int> nextRepeats;
  next.OnRepeat([&](int n) { nextRepeats.push_back(n); });
  EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
  EXPECT_EQ(nextRepeats, (std::vector<int>{1}));
}

TEST(ConsoleEvents, SessionEndHoldsTheHandlerUntilTheStopIsDone) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    StopSignals signals(Context::background());
    std::atomic<bool> returned{false};
    std::thread handler([&] {
      EXPECT_TRUE(onConsoleEvent(event));
      returned = true;
    });
    for (int i = 0; i < 200 && !signals.context().done(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(signals.context().done()) << "event " << event;
    // The stop is still going on: the process must not be let go yet.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned) << "event " << event;
    signals.Stop();
    handler.join();
    EXPECT_TRUE(returned);
  }
}

TEST(ConsoleEvents, WithoutAListenerTheNextHandlerDecides) {
  EXPECT_FALSE(onConsoleEvent(CTRL_CLOSE_EVENT));
  StopSignals signals(Context::background());
  signals.Stop();
  EXPECT_FALSE(onConsoleEvent(CTRL_SHUTDOWN_EVENT));
}

}  // namespace
}  // namespace edge::cli
