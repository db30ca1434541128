// The stop signals of the foreground run. They are taken process-wide, so each case runs in a
// child process of its own (a death test started afresh, with no other thread around).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/test_support.h"
#include "cli/run.h"

namespace edge::cli {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool waitUntil(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The first signal ends the context; later ones reach the repeat handler instead of being
// swallowed; SIGINT and SIGTERM inherited as ignored (a background job of a script) still
// count; the inherited dispositions are back once the signals are released.
void exerciseStopSignals() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  std::mutex mu;
  std::vector<int> repeats;
  {
    StopSignals s(Context::background());
    s.OnRepeat([&](int n) {
      std::lock_guard lk(mu);
      repeats.push_back(n);
    });
    kill(getpid(), SIGINT);
    if (!waitUntil([&] { return s.context().done(); })) {
      std::fputs("the first signal was lost\n", stderr);
      std::_Exit(2);
    }
    auto count = [&] {
      std::lock_guard lk(mu);
      return repeats.size();
    };
    kill(getpid(), SIGTERM);
    if (!waitUntil([&] { return count() == 1; })) std::_Exit(3);
    kill(getpid(), SIGHUP);
    if (!waitUntil([&] { return count() == 2; })) std::_Exit(4);
    if (repeats != std::vector<int>{1, 2}) std::_Exit(5);
    s.Stop();
  }
  struct sigaction now = {};
  sigaction(SIGINT, nullptr, &now);
  if (now.sa_handler != SIG_IGN) std::_Exit(6);
  std::fputs("signals ok\n", stderr);
  std::_Exit(0);
}

TEST(StopSignals, LaterSignalsAreReportedAndInheritedIgnoresDoNotKeepThemAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exerciseStopSignals(), ::testing::ExitedWithCode(0), "signals ok");
}

TEST(StopSignals, TheSecondIsLoggedAndTheThirdQuitsAtOnce) {
  testkit::LogLines log;
  onRepeatedStopSignal(log.logger(), 1);
  EXPECT_EQ(log.matching("stop already in progress, waiting for the agent's tasks to end (Ctrl+C again quits at once)").size(), 1u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(onRepeatedStopSignal(std::make_shared<Logger>(), 2), ::testing::ExitedWithCode(1),
              "quitting at once, before the stop has finished");
}

}  // namespace
}  // namespace edge::cli
