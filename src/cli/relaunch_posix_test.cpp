// The fresh copy started after an update must be stoppable: this process reads its stop
// signals through a descriptor with them blocked, and a blocked or ignored signal would be
// inherited by the new copy.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_support.h"
#include "cli/run.h"

namespace edge::cli {
namespace {

constexpr const char* kProbeEnv = "TARVO_RELAUNCH_PROBE";

// The relaunched copy of this test binary runs only this test: it writes the masks the system
// shows for it and ends.
TEST(RelaunchSelf, ProbeChild) {
  const char* out = std::getenv(kProbeEnv);
  if (out == nullptr) GTEST_SKIP() << "runs only in the copy started by StopSignalsAreUnblocked";
  std::ifstream status("/proc/self/status");
  std::ofstream report(std::string(out) + ".tmp");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) report << line << "\n";
  }
  report.close();
  std::rename((std::string(out) + ".tmp").c_str(), out);
}

unsigned long long maskOf(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  ADD_FAILURE() << key << " missing in " << report;
  return ~0ULL;
}

TEST(RelaunchSelf, StopSignalsAreUnblockedAndDefaultInTheNewCopy) {
  testkit::TempDir dir;
  std::string out = dir.sub("masks");
  ::setenv(kProbeEnv, out.c_str(), 1);
  // As during a run: the stop signals blocked, and one of them ignored for good measure.
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &previous);

  testkit::LogLines lines;
  auto st = relaunchSelf(lines.logger(), {"--gtest_filter=RelaunchSelf.ProbeChild"});

  sigaction(SIGHUP, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv(kProbeEnv);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  std::string report;
  for (int i = 0; i < 300 && report.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report = testkit::readFile(out);
  }
  ASSERT_FALSE(report.empty()) << "the new copy never reported";
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(maskOf(report, "SigBlk:") & bit(sig), 0U) << "signal " << sig << " blocked\n" << report;
    EXPECT_EQ(maskOf(report, "SigIgn:") & bit(sig), 0U) << "signal " << sig << " ignored\n" << report;
  }
  ASSERT_FALSE(lines.all().empty());
  EXPECT_NE(lines.all().front().find("relaunching "), std::string::npos);
}

}  // namespace
}  // namespace edge::cli
