// The systemd service manager against a stand-in systemctl and a temporary unit directory; the
// unit's command line through systemd's own parser (systemd-analyze verify) where it is installed.
#include "platform/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/test_support.h"
#include "platform/process.h"
#include "platform/service_test_util.h"

namespace edge::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::StandInSystemctl;

// The name matches the default of StandInSystemctl::unitPath, so tests that install this
// definition can find the file without naming it. The argument list has three entries and cfg is
// the last, which gives four quoted words on the ExecStart line.
ServiceDefinition definition(std::string exe = "/opt/tarvo/tarvo-edge-agent",
                             std::string cfg = "/var/lib/tarvo/config.json") {
  ServiceDefinition d;
  d.name = "tarvo-edge-agent";
  d.display_name = "Tarvo Edge Agent";
  d.description = "Conecta la impresora, el CashDro y la terminal de esta estación con la plataforma tarvo.";
  d.executable = std::move(exe);
  d.arguments = {"run", "--config", std::move(cfg)};
  return d;
}

// Both paths contain a space, so a missing quote would show up in ExecStart. The helper sets no
// restart delay, so RestartSec=5 is what an untouched definition yields.
TEST(SystemdUnit, IsWrittenByteForByte) {
  auto unit = SystemdUnit(definition("/opt/tarvo edge/tarvo-edge-agent", "/srv/Tarvo Caja ñ/config.json"));
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(*unit,
            "# Conecta la impresora, el CashDro y la terminal de esta estación con la plataforma tarvo.\n"
            "[Unit]\n"
            "Description=Tarvo Edge Agent\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/tarvo edge/tarvo-edge-agent\" \"run\" \"--config\" \"/srv/Tarvo Caja ñ/config.json\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, QuotesArgumentsSoSystemdHandsThemBackUnchanged) {
  struct Case {
    std::string in, want;
  };
  // An empty argument still needs its pair of quotes, or it would vanish and shift the ones after
  // it. Control bytes, 0x7f included, turn into escapes, while the UTF-8 bytes of ñ and € pass
  // through as they are.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"/a b/c", "\"/a b/c\""},
      {"ñandú €", "\"ñandú €\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"100%h", "\"100%%h\""},
      {"$HOME ${X}", "\"$$HOME $${X}\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("x\x01y\x7f", 4), "\"x\\x01y\\x7f\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteSystemdArg(c.in), c.want) << c.in;
  }
}

// Double quote, backslash, apostrophe and newline are refused in the executable's path, although
// the same characters are accepted and escaped in arguments. A space, % or $ in the path is still
// allowed, as the next test shows.
TEST(SystemdUnit, RefusesAnExecutableSystemdCannotStart) {
  for (std::string exe : {"/opt/a\"b/agent", "/opt/a\\b/agent", "/opt/a'b/agent", "/opt/a\nb/agent"}) {
    auto unit = SystemdUnit(definition(exe));
    ASSERT_FALSE(unit) << exe;
    EXPECT_THAT(unit.error().message(), HasSubstr("cannot be started by systemd"));
  }
}

// systemd's own parser: `verify` resolves the quoted executable and fails when it is not the
// file we meant, so spaces, non-ASCII letters, '%' and '$' in its path must all survive.
TEST(SystemdUnit, SystemdFindsTheExecutableThroughItsQuoting) {
  // Both a program that could not be run and one that exits with an error lead to a skip, so
  // machines without systemd do not fail here.
  auto analyze = MakeSystemProcessRunner()->Run(Context::background(), {"systemd-analyze", {"--version"}});
  if (!analyze || !analyze->ok()) GTEST_SKIP() << "systemd-analyze is not installed";
  testkit::TempDir dir;
  auto binDir = dir.dir() / "Tarvo Edge ñ 100% $HOME";
  std::filesystem::create_directories(binDir);
  // verify checks that the command exists and is executable but does not start it, so a copy of
  // any real program will do.
  std::filesystem::copy_file("/bin/true", binDir / "tarvo-edge-agent");
  auto unit = SystemdUnit(definition((binDir / "tarvo-edge-agent").string(), dir.sub("Caja 1 ñ/config.json")));
  ASSERT_TRUE(unit);
  std::string path = dir.file("tarvo-edge-agent.service", *unit);
  ProcessSpec spec{"systemd-analyze", {"verify", path}};
  spec.time_limit = 30s;
  auto r = MakeSystemProcessRunner()->Run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->stdout_text << r->stderr_text;
  // verify can print a warning and still exit with 0, so a silent standard error is checked as
  // well as the status.
  EXPECT_EQ(r->stderr_text, "");

  // The same check fails for a path that is not there, so the one above means something.
  auto wrong = *unit;
  // The unit holds "100%%" because the percent sign was doubled. Swapping those five characters
  // for "200%%" names a folder with 200% in it, which was never created, and leaves the rest of
  // the quoting intact.
  wrong.replace(wrong.find("100%%"), 5, "200%%");
  dir.file("tarvo-edge-agent.service", wrong);
  r = MakeSystemProcessRunner()->Run(Context::background(), spec);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0);
}

// The exact call list fixes two rules: the reload comes before enable, so systemd knows the new
// file by then, and installing does not start the service.
TEST(SystemdManager, InstallWritesTheUnitThenReloadsAndEnables) {
  StandInSystemctl sc;
  auto m = sc.manager();
  ASSERT_TRUE(m->Install(definition()));
  auto unit = SystemdUnit(definition());
  EXPECT_EQ(testkit::readFile(sc.unitPath()), *unit);
  struct stat st {};
  ASSERT_EQ(::stat(sc.unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(sc.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service"));

  // A second install replaces the registration: one unit, the new executable and arguments.
  sc.clearCalls();
  ASSERT_TRUE(m->Install(definition("/opt/new/tarvo-edge-agent", "/etc/tarvo/other.json")));
  EXPECT_EQ(testkit::readFile(sc.unitPath()), *SystemdUnit(definition("/opt/new/tarvo-edge-agent", "/etc/tarvo/other.json")));
  std::vector<std::string> files;
  // Listing the folder also catches a temporary file left behind by the write, not just a second
  // unit.
  for (auto& e : std::filesystem::directory_iterator(sc.unitDir())) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ElementsAre("tarvo-edge-agent.service"));
  EXPECT_THAT(sc.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service"));
}

// A unit's temporary name that someone prepared as a second name of a file of theirs: the unit
// is written anew beside it, and their file keeps what it held.
TEST(SystemdManager, InstallNeverWritesThroughALeftoverTemporaryUnit) {
  StandInSystemctl sc;
  testkit::TempDir other;
  const std::string theirs = other.file("theirs", "their data");
  // A hard link shares its contents with the other name. Opening this one and truncating it would
  // wipe "their data", and renaming it into place would make the unit and their file one and the
  // same.
  std::filesystem::create_hard_link(theirs, sc.unitPath() + ".tmp");
  ASSERT_TRUE(sc.manager()->Install(definition()));
  EXPECT_EQ(testkit::readFile(sc.unitPath()), *SystemdUnit(definition()));
  EXPECT_EQ(testkit::readFile(theirs), "their data");
  // A count of 1 shows that the installed unit shares its contents with no other name.
  EXPECT_EQ(std::filesystem::hard_link_count(sc.unitPath()), 1u);
}

TEST(SystemdManager, InstallFailsWithWhatSystemctlSaid) {
  StandInSystemctl sc;
  sc.failOn("enable", "Failed to enable unit: Access denied\n");
  auto st = sc.manager()->Install(definition());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl enable tarvo-edge-agent.service: exit status 1: Failed to enable unit: Access denied");
}

// Install does not create the unit directory, and it must fail on the write before systemctl is
// called, so nothing is reloaded or enabled for a unit that was never stored.
TEST(SystemdManager, InstallIntoAMissingDirectoryFails) {
  StandInSystemctl sc;
  SystemdOptions o;
  o.unit_dir = sc.unitDir() + "/missing";
  o.systemctl = sc.program();
  auto st = NewSystemdServiceManager(o)->Install(definition());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(sc.calls().empty());
}

// Before the install, Query must report the missing service without running systemctl at all,
// hence the empty call list.
TEST(SystemdManager, QueryReadsIsActive) {
  StandInSystemctl sc;
  auto m = sc.manager();
  auto none = m->Query("tarvo-edge-agent");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errServiceNotInstalled()));
  EXPECT_EQ(none.error().message(), "the service is not installed");
  EXPECT_TRUE(sc.calls().empty());

  ASSERT_TRUE(m->Install(definition()));
  struct Case {
    const char* word;
    ServiceState want;
  };
  const Case cases[] = {
      {"active", ServiceState::kRunning},     {"activating", ServiceState::kRunning},
      {"reloading", ServiceState::kRunning},  {"inactive", ServiceState::kStopped},
      {"failed", ServiceState::kStopped},     {"deactivating", ServiceState::kStopped},
      {"maintenance", ServiceState::kUnknown},
  };
  for (const auto& c : cases) {
    sc.setState(c.word);
    auto st = m->Query("tarvo-edge-agent");
    ASSERT_TRUE(st) << c.word;
    EXPECT_EQ(*st, c.want) << c.word;
  }
  EXPECT_EQ(sc.calls().back(), "is-active tarvo-edge-agent.service");
}

TEST(SystemdManager, ControlCallsSystemctlWithTheUnit) {
  StandInSystemctl sc;
  auto m = sc.manager();
  ASSERT_TRUE(m->Install(definition()));
  sc.clearCalls();
  ASSERT_TRUE(m->Start("tarvo-edge-agent"));
  ASSERT_TRUE(m->Stop("tarvo-edge-agent"));
  ASSERT_TRUE(m->Restart("tarvo-edge-agent"));
  // The list is exact, so a successful control command sends its one verb, with no is-active query
  // before it.
  EXPECT_THAT(sc.calls(), ElementsAre("start tarvo-edge-agent.service", "stop tarvo-edge-agent.service",
                                      "restart tarvo-edge-agent.service"));
  sc.failOn("start", "Job for tarvo-edge-agent.service failed.\n");
  auto st = m->Start("tarvo-edge-agent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl start tarvo-edge-agent.service: exit status 1: Job for tarvo-edge-agent.service failed.");
}

TEST(SystemdManager, ControlOfAServiceThatIsNotInstalledAsksNothing) {
  StandInSystemctl sc;
  auto m = sc.manager();
  // The unary plus turns each captureless lambda into a plain function pointer. That gives the
  // four a common type, which the braced list needs for its element type to be deduced.
  for (auto* op : {+[](ServiceManager& s) { return s.Start("tarvo-edge-agent"); },
                   +[](ServiceManager& s) { return s.Stop("tarvo-edge-agent"); },
                   +[](ServiceManager& s) { return s.Restart("tarvo-edge-agent"); },
                   +[](ServiceManager& s) { return s.Uninstall("tarvo-edge-agent"); }}) {
    auto st = op(*m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errServiceNotInstalled()));
  }
  EXPECT_TRUE(sc.calls().empty());
}

TEST(SystemdManager, UninstallStopsARunningServiceFirst) {
  struct Case {
    const char* state;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"active",
       {"is-active tarvo-edge-agent.service", "stop tarvo-edge-agent.service", "disable tarvo-edge-agent.service",
        "daemon-reload"}},
      {"inactive", {"is-active tarvo-edge-agent.service", "disable tarvo-edge-agent.service", "daemon-reload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    StandInSystemctl sc;
    auto m = sc.manager();
    ASSERT_TRUE(m->Install(definition()));
    sc.setState(c.state);
    sc.clearCalls();
    ASSERT_TRUE(m->Uninstall("tarvo-edge-agent"));
    EXPECT_EQ(sc.calls(), c.calls);
    EXPECT_FALSE(std::filesystem::exists(sc.unitPath()));
  }
}

// The default control program comes from the system's folders only: one planted first on PATH
// is never run (whatever the system's own systemctl answers in this environment).
TEST(SystemdManager, TheDefaultProgramIsNeverTakenFromPath) {
  StandInSystemctl sc;
  // The value is copied into a string because the setenv below may invalidate the pointer getenv
  // returned.
  std::string old = getenv("PATH") != nullptr ? getenv("PATH") : "";
  ::setenv("PATH", (sc.binDir() + ":" + old).c_str(), 1);
  SystemdOptions o;
  o.unit_dir = sc.unitDir();
  [[maybe_unused]] auto st = NewSystemdServiceManager(o)->Install(definition());
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_THAT(sc.calls(), ElementsAre());
}

TEST(SystemdManager, StartedBySystemdWhenItsEnvironmentSaysSo) {
  StandInSystemctl sc;
  struct Case {
    std::optional<std::string> invocation;
    bool want;
  };
  // systemd sets INVOCATION_ID for the services it starts. An empty value counts the same as an
  // unset one.
  const Case cases[] = {{"3f2c6a1e9d6c4b0f8f5a7c1d2e3f4a5b", true}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    auto m = sc.manager([&](const std::string& name) -> std::optional<std::string> {
      return name == "INVOCATION_ID" ? c.invocation : std::nullopt;
    });
    EXPECT_EQ(m->StartedByServiceManager(), c.want) << c.invocation.value_or("(unset)");
  }
}

// Run under systemd: Start at once, Stop on SIGTERM (sent to the running thread, as systemd's
// stop reaches the process), then Run returns.
TEST(SystemdManager, RunStartsAndStopsOnTermination) {
  struct Recorder : ServiceProgram {
    // Run calls Start and Stop on the other thread while the test polls these counters, so they
    // are atomic.
    std::atomic<int> starts{0}, stops{0};
    Status Start() override {
      ++starts;
      return {};
    }
    Status Stop() override {
      ++stops;
      return {};
    }
  } prg;
  StandInSystemctl sc;
  auto m = sc.manager();
  // It starts as a failure, so a Run that never delivered a result could not pass. The plain
  // Status is read after join, which makes the other thread's write visible.
  Status result = fail("not returned");
  std::atomic<bool> returned{false};
  std::thread t([&] {
    result = m->Run("tarvo-edge-agent", prg);
    returned = true;
  });
  // Waits up to 1000 times 5 ms, about 5 seconds, for Start to be called.
  for (int i = 0; i < 1000 && prg.starts == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(prg.starts, 1);
  // Gives a Run that wrongly returns right after Start time to show itself before the checks
  // below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(prg.stops, 0);
  // By now Run must have taken charge of SIGTERM: its default action would end the whole test
  // process, even though the signal is aimed at one thread.
  pthread_kill(t.native_handle(), SIGTERM);
  t.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(prg.stops, 1);
}

// Run is called on the test's own thread and no signal is sent, so a failed Start must make it
// return at once instead of waiting for termination. The program's error comes back with no text
// added.
TEST(SystemdManager, RunReturnsTheStartError) {
  struct Failing : ServiceProgram {
    Status Start() override { return fail("no configuration"); }
    Status Stop() override { return {}; }
  } prg;
  StandInSystemctl sc;
  auto st = sc.manager()->Run("tarvo-edge-agent", prg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no configuration");
}

}  // namespace
}  // namespace edge::platform
