// The service layer's control words and state words, and its messages, against the systemd
// manager on a stand-in systemctl.
#include "enrol/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/test_support.h"
#include "platform/service_test_util.h"

namespace edge::enrol {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::testutil::StandInSystemctl;

struct ServiceFixture {
  StandInSystemctl sc;
  testkit::LogLines log;
  std::string exe = "/opt/tarvo/tarvo-edge-agent";

  // The agent run stays empty because no test here calls Start on the program. The executable
  // callback captures this and reads exe when called, so the fixture must outlive the returned
  // dependencies.
  ServiceDeps deps() {
    ServiceDeps d;
    d.manager = sc.manager();
    d.executable = [this]() -> Result<std::string> { return exe; };
    return d;
  }
};

TEST(NewService, DefinesTheAgentServiceForTheConfigurationPath) {
  ServiceFixture fx;
  // Building the parts registers nothing, so the definition is read straight from the handle. The
  // space and the ñ check that the path stays one unaltered argument.
  auto parts = newService("/srv/Caja ñ/config.json", fx.log.logger(), fx.deps());
  ASSERT_TRUE(parts);
  const auto& d = parts->service->definition();
  EXPECT_EQ(d.name, "tarvo-edge-agent");
  EXPECT_EQ(d.display_name, "Tarvo Edge Agent");
  EXPECT_EQ(d.description,
            "Conecta la impresora, el CashDro y la terminal de esta estación con la plataforma tarvo.");
  EXPECT_EQ(d.executable, "/opt/tarvo/tarvo-edge-agent");
  EXPECT_THAT(d.arguments, ElementsAre("run", "--config", "/srv/Caja ñ/config.json"));
  EXPECT_EQ(d.restart_delay, 5s);
  EXPECT_EQ(d.failure_reset, 10s);
  EXPECT_EQ(parts->prg->cfgPath, "/srv/Caja ñ/config.json");
}

TEST(NewService, AnExecutableThatCannotBeFoundIsAServiceError) {
  ServiceFixture fx;
  auto d = fx.deps();
  // newService asks for the executable before it builds either part, so this failure yields no
  // parts at all, only the cause behind the "service: " prefix.
  d.executable = []() -> Result<std::string> { return fail("readlink /proc/self/exe: permission denied"); };
  auto parts = newService("/c.json", fx.log.logger(), d);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), "service: readlink /proc/self/exe: permission denied");
}

TEST(ServiceControl, WordsAndErrors) {
  ServiceFixture fx;
  auto parts = newService("/c.json", fx.log.logger(), fx.deps());
  ASSERT_TRUE(parts);
  Service& svc = *parts->service;

  auto st = svc.Control("start");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to start Tarvo Edge Agent: the service is not installed");
  // Control wraps the cause in its own text, yet the error must still match by identity so that
  // callers need not compare messages.
  EXPECT_TRUE(st.error().is(platform::errServiceNotInstalled()));

  // An unknown word is refused before the manager is reached, so its message has no "Failed to"
  // prefix.
  st = svc.Control("reinstall");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Unknown action reinstall");

  ASSERT_TRUE(svc.Control("install"));
  ASSERT_TRUE(svc.Control("start"));
  ASSERT_TRUE(svc.Control("stop"));
  ASSERT_TRUE(svc.Control("restart"));
  ASSERT_TRUE(svc.Control("uninstall"));
  // The list begins with the install's daemon-reload, which proves that the failed start and the
  // unknown word ran no systemctl command.
  EXPECT_THAT(fx.sc.calls(),
              ElementsAre("daemon-reload", "enable tarvo-edge-agent.service", "start tarvo-edge-agent.service",
                          "stop tarvo-edge-agent.service", "restart tarvo-edge-agent.service",
                          "is-active tarvo-edge-agent.service", "stop tarvo-edge-agent.service",
                          "disable tarvo-edge-agent.service", "daemon-reload"));
}

TEST(ServiceControl, InstallOrUpdateUpdatesTheRegistrationInPlace) {
  ServiceFixture fx;
  ASSERT_TRUE(installOrUpdateService("/a/config.json", fx.log.logger(), fx.deps()));
  // The restart brings the service up, so the "running" expected at the end shows that the second
  // install left it alone.
  ASSERT_TRUE(serviceControl("/a/config.json", fx.log.logger(), "restart", fx.deps()));
  // Drops the calls of the first install and the restart, leaving only those of the update to
  // compare.
  fx.sc.clearCalls();
  fx.exe = "/opt/tarvo-2/tarvo-edge-agent";
  ASSERT_TRUE(installOrUpdateService("/b/config.json", fx.log.logger(), fx.deps()));
  std::string unit = testkit::readFile(fx.sc.unitPath());
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"/opt/tarvo-2/tarvo-edge-agent\" \"run\" \"--config\" \"/b/config.json\"\n"));
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(fx.sc.unitDir())) files.push_back(e.path().filename().string());
  // The unit file is named after the service, not the configuration or executable, so the second
  // install must overwrite it rather than add another.
  EXPECT_THAT(files, ElementsAre("tarvo-edge-agent.service"));
  // Neither stopped nor removed on the way: the unit is rewritten and read again; the restart
  // that follows brings the running service onto it.
  EXPECT_THAT(fx.sc.calls(), ElementsAre("daemon-reload", "enable tarvo-edge-agent.service"));
  auto state = serviceStatus("/b/config.json", fx.log.logger(), fx.deps());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "running");
}

TEST(ServiceControl, ErrorsNameTheStep) {
  ServiceFixture fx;
  auto st = serviceControl("/c.json", fx.log.logger(), "uninstall", fx.deps());
  ASSERT_FALSE(st);
  // Two layers add text here: serviceControl puts "service uninstall: " in front of Control's
  // "Failed to uninstall Tarvo Edge Agent: ".
  EXPECT_EQ(st.error().message(), "service uninstall: Failed to uninstall Tarvo Edge Agent: the service is not installed");

  fx.sc.failOn("enable", "Access denied");
  st = installOrUpdateService("/c.json", fx.log.logger(), fx.deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "service install: Failed to install Tarvo Edge Agent: systemctl enable tarvo-edge-agent.service: exit "
            "status 1: Access denied");
}

TEST(ServiceStatus, Words) {
  ServiceFixture fx;
  auto none = serviceStatus("/c.json", fx.log.logger(), fx.deps());
  ASSERT_FALSE(none);
  // serviceStatus passes the manager's error on without a prefix, unlike the install and control
  // functions.
  EXPECT_EQ(none.error().message(), "the service is not installed");
  ASSERT_TRUE(installOrUpdateService("/c.json", fx.log.logger(), fx.deps()));
  // Pairs of systemctl state and reported word: "activating" already counts as running and
  // "failed" as stopped. "maintenance" gives the word "unknown" as a successful result, not an
  // error.
  const std::pair<const char*, const char*> cases[] = {
      {"active", "running"}, {"activating", "running"}, {"inactive", "stopped"}, {"failed", "stopped"},
      {"maintenance", "unknown"}};
  for (auto [state, word] : cases) {
    fx.sc.setState(state);
    auto w = serviceStatus("/c.json", fx.log.logger(), fx.deps());
    ASSERT_TRUE(w) << state;
    EXPECT_EQ(*w, word) << state;
  }
}

}  // namespace
}  // namespace edge::enrol
