/*
 * Drives updateLoop against a local update server and a real agent, through each of its ways out:
 * updating switched off, an update installed, the context ended. LoopHarness ties these together,
 * with periods short enough for several checks in one test. Where the loop would otherwise go on,
 * it runs in a second thread: the test waits for a server hit, a log line or a state, cancels the
 * context and joins before it reads the final results. The cancel has to come before the join,
 * since a loop that installs nothing ends only with its context.
 */
#include "selfupdate/updater.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "base/text.h"
#include "link/agent.h"
#include "net/http_client.h"
#include "selfupdate/selfupdate_fake_files.h"
#include "selfupdate/selfupdate_test_util.h"
#include "selfupdate/updater_test_harness.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace edge::selfupdate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RecordingFiles;
using testutil::Release;
using testutil::UpdateServer;
namespace fs = std::filesystem;
using testutil::Harness;
using testutil::kAssetName;
using testutil::kOldBinary;
using testutil::kOnWindows;
using testutil::kOtherAsset;
using testutil::kOtherPlatform;
using testutil::kPlatform;


// ---- Timing ----

TEST(Timing, TheEnvironmentCanOnlyBringTheFirstCheckForward) {
  // Text that is no finite number of zero or more keeps the 90 seconds, as does a longer period
  // such as "500". "89.5" is just short enough: 89500 ms against 90000. "1e999" is a well-formed
  // number but out of range for a double.
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds first;
  } cases[] = {
      {std::nullopt, 90s}, {"2", 2s},   {" 0.25 ", 250ms}, {"0", 0ms},  {"89.5", 89500ms},
      {"500", 90s},        {"-1", 90s}, {"abc", 90s},      {"", 90s},   {"1e999", 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Answers to the one name only, so reading any other variable would leave 90 seconds and fail
    // the "2" case.
    Timing t = Timing::FromEnvironment([&](const std::string& name) -> std::optional<std::string> {
      return name == kFirstCheckEnv ? c.value : std::nullopt;
    });
    EXPECT_EQ(t.first_check, c.first);
    EXPECT_EQ(t.interval, 6h);
    EXPECT_EQ(t.check_limit, 10min);
  }
}

// ---- updateLoop ----

struct LoopHarness : Harness {
  std::shared_ptr<link::Agent> agent;
  LoopDeps loop;

  // Without an argument the setting stays absent, which newUpdater takes as on; only an explicit
  // false switches updating off.
  explicit LoopHarness(std::optional<bool> autoUpdate = std::nullopt) {
    config::Config c = cfg();
    c.AutoUpdate = autoUpdate;
    link::AgentDeps ad;
    ad.no_spool = true;
    agent = link::Agent::NewAgent(c, log.logger(), ad);
    loop.build = build();
    loop.updater = deps();
    loop.timing.first_check = 20ms;
    loop.timing.interval = 20ms;
  }
  // Both strings are empty until the loop first calls setUpdate, so an empty pair shows that
  // nothing was recorded.
  std::pair<std::string, std::string> state() const {
    auto u = agent->status().Update;
    return {u["state"].get<std::string>(), u["detail"].get<std::string>()};
  }
};

TEST(UpdateLoop, OffIsReportedOnceAfterTheCleanup) {
  LoopHarness h(false);
  // The cleanup runs before newUpdater can refuse, so this file has to go even with updating off.
  h.dir.file("tarvo-edge-agent.old", "previous");
  bool applied = false;
  updateLoop(Context::background(), *h.agent, [&] { applied = true; }, h.loop);  // returns at once
  EXPECT_FALSE(applied);
  EXPECT_FALSE(fs::exists(h.exe + ".old"));
  EXPECT_EQ(h.state(), std::make_pair(std::string("off"), std::string("auto_update desactivado en config.json")));
  EXPECT_EQ(h.log.matching("auto-update off: auto_update desactivado en config.json").size(), 1u);
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 0);
}

TEST(UpdateLoop, ReportsUpToDateAndKeepsChecking) {
  LoopHarness h;
  // Build 1000 is not newer than the running one: Check ends at the manifest and downloads
  // nothing.
  Release same("1.0", 1000);
  h.server.publish("/dl/", same);
  EXPECT_EQ(h.state(), std::make_pair(std::string(), std::string()));  // before the first check
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.server.hits("/dl/manifest.json") < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  // This may cut the third check short. The loop then returns without recording anything, and the
  // "ok" of an earlier check stands.
  ctx.cancel();
  t.join();
  EXPECT_GE(h.server.hits("/dl/manifest.json"), 3);
  EXPECT_EQ(h.state(), std::make_pair(std::string("ok"), std::string("al día")));
}

TEST(UpdateLoop, AFailedCheckIsLoggedAndRecorded) {
  LoopHarness h;
  h.server.set("/dl/manifest.json", "", 500);
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  // Check puts "manifest" before the error from get; the log line and the state carry the same
  // text.
  const std::string err = "manifest: GET " + h.server.url("/dl/manifest.json") + ": HTTP 500";
  ASSERT_TRUE(h.log.waitFor("auto-update: " + err));
  // The failure ends nothing: the loop keeps its schedule and asks again.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.server.hits("/dl/manifest.json") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ctx.cancel();
  t.join();
  EXPECT_GE(h.server.hits("/dl/manifest.json"), 2);
  EXPECT_EQ(h.state(), std::make_pair(std::string("error"), err));
}

TEST(UpdateLoop, AnOldFileStillInUseAtTheStartGoesAtTheNextCheck) {
  LoopHarness h;
  Release same("1.0", 1000);
  h.server.publish("/dl/", same);
  h.dir.file("tarvo-edge-agent.old", "previous, its process still ending");
  auto files = std::make_shared<RecordingFiles>();
  files->oldBusy = 1;  // the removal at the start fails
  h.loop.updater.files = files;
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.state().first != "ok" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ctx.cancel();
  t.join();
  EXPECT_EQ(h.state().first, "ok");
  // The start used up the one failure, so it was the removal inside Check that succeeded.
  EXPECT_EQ(files->oldBusy, 0);
  EXPECT_FALSE(fs::exists(h.exe + ".old"));
  EXPECT_EQ(testkit::readFile(h.exe), kOldBinary);
}

TEST(UpdateLoop, AnInstalledUpdateAsksForTheRestartAndStops) {
  LoopHarness h;
  // A count, not a flag, so that a second call would show.
  int applied = 0;
  // No cancel: the loop ends by itself after the update.
  updateLoop(Context::background(), *h.agent, [&] {
    ++applied;
    EXPECT_EQ(h.state().first, "applied");  // recorded before the restart is asked for
  }, h.loop);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(h.state(), std::make_pair(std::string("applied"), std::string("2.0")));
  EXPECT_EQ(testkit::readFile(h.exe), h.newBinary);
  // With a 20 ms interval, a loop that went on after the callback would soon ask again.
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 1);
  EXPECT_EQ(h.log.matching("actualizado a 2.0 — reiniciando").size(), 1u);
}

TEST(UpdateLoop, AStopDuringACheckIsNoFailure) {
  LoopHarness h;
  h.server.stall("/dl/manifest.json");
  h.loop.timing.first_check = 0ms;
  Context ctx = Context::background().with_cancel();
  std::jthread t([&] { updateLoop(ctx, *h.agent, [] {}, h.loop); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Cancelling only after the hit makes sure that the stop falls inside a check, not in the wait
  // before it.
  while (h.server.hits("/dl/manifest.json") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ctx.cancel();
  t.join();  // the request in flight ends with the run
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 1);
  EXPECT_EQ(h.state(), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(h.log.matching("auto-update:").empty());
}

TEST(UpdateLoop, EndsDuringTheFirstWait) {
  LoopHarness h;
  h.loop.timing = Timing{};  // the real 90 seconds
  Context ctx = Context::background().with_cancel();
  // A join has no time limit; the future lets the test give up on a loop that ignores the cancel.
  std::promise<void> ended;
  auto done = ended.get_future();
  std::jthread t([&] {
    updateLoop(ctx, *h.agent, [] {}, h.loop);
    ended.set_value();
  });
  ctx.cancel();
  // A loop that waited its period out would hold the suite for 90 seconds and then check.
  if (done.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "UpdateLoop.EndsDuringTheFirstWait: the loop went on after its run ended\n");
    // Returning from the test would block in the thread's destructor, which joins too.
    std::abort();
  }
  t.join();
  EXPECT_EQ(h.server.hits("/dl/manifest.json"), 0);
  EXPECT_EQ(h.state(), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace edge::selfupdate
