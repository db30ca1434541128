// `install`, `uninstall` and `status` with the browsers' managed policies, in-process, on a
// scratch policy store (a temporary folder standing for "/" on Linux, a throw-away key of the
// current user's registry on Windows) and a service manager that only records: the policies
// list the configuration's page origins unless --no-browser-policy, uninstall takes them away,
// and nothing about them can fail the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "base/test_support.h"
#include "cli/app.h"
#include "config/config.h"
#include "enrol/browser_policy.h"
#include "platform/browser_policy.h"
#include "platform/service.h"

#ifdef _WIN32
#include "platform/process.h"
#endif

namespace edge::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class RecordingServices final : public platform::ServiceManager {
 public:
  Status Install(const platform::ServiceDefinition&) override { return note("install"); }
  Status Uninstall(const std::string&) override { return note("uninstall"); }
  Status Start(const std::string&) override { return note("start"); }
  Status Stop(const std::string&) override { return note("stop"); }
  Status Restart(const std::string&) override { return note("restart"); }
  Result<platform::ServiceState> Query(const std::string&) override { return platform::ServiceState::kRunning; }
  bool StartedByServiceManager() override { return false; }
  Status Run(const std::string&, platform::ServiceProgram&) override { return fail("not expected"); }
  std::vector<std::string> calls;

 private:
  Status note(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
};

// A policy store nobody else uses, removed with the test.
struct ScratchPolicies {
#ifdef _WIN32
  std::string root = "HKCU\\Software\\tarvo-edge-agent-test-" + std::to_string(std::random_device{}());
  ~ScratchPolicies() { (void)reg({"delete", root, "/f"}); }
  // `reg` with these arguments, as an administrator would run it; its output ("" when it failed).
  static std::string reg(std::vector<std::string> args) {
    auto r = platform::MakeSystemProcessRunner()->Run(Context::background(), {"reg", std::move(args)});
    return r && r->ok() ? r->stdout_text : "";
  }
#else
  testkit::TempDir dir{"tarvo-policies"};
  std::string root = dir.path();
#endif
  std::shared_ptr<platform::BrowserPolicies> store = platform::NewBrowserPolicies(root);

  std::vector<std::string> list(const std::string& browser, std::string_view policy) {
    auto l = store->List(browser, std::string(policy));
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<std::string>{};
  }
};

struct InstallFixture {
  testkit::TempDir dir{"tarvo-install"};
  ScratchPolicies policies;
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  std::string path = dir.sub("config.json");

  InstallFixture() {
    config::Config cfg = config::Config::Default(path);
    cfg.ServerURL = "https://POS.example.com/caja";
    cfg.Token = "tok-0123456789";
    cfg.Device.Name = "Caja 1";
    cfg.PortLocal = 0;
    cfg.AllowedOrigins = {"http://127.0.0.1:8080/", "kiosk.local"};
    EXPECT_TRUE(cfg.Save());
  }
  // Runs the command line; exit code and standard output.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::ostringstream out, err;
    Env env{out, err, [](const std::string&) { return std::optional<std::string>(); }};
    env.services = services;
    env.browserPolicies = policies.store;
    // The program's home and the program copied there: a folder of the test and a stand-in
    // file, never the machine's Program Files or /opt and never this test binary.
    env.program_dir = dir.sub("home");
    env.executable = [p = dir.file("tarvo-edge-agent", "agent\n")]() -> Result<std::string> { return p; };
    args.push_back("--config");
    args.push_back(path);
    int code = RunCLI(args, env);
    return {code, out.str()};
  }
  std::string log() const { return testkit::readFile(dir.sub("agent.log")); }
};

TEST(InstallPolicies, InstallListsThePageOriginsAndUninstallTakesThem) {
  InstallFixture f;
  auto [skipCode, skipOut] = f.run({"install", "--no-browser-policy"});
  EXPECT_EQ(skipCode, 0) << skipOut;
  for (const auto& b : f.policies.store->Browsers()) {
    for (auto p : enrol::kPagePolicies) EXPECT_THAT(f.policies.list(b, p), IsEmpty()) << b << " " << p;
  }
  EXPECT_THAT(f.log(), Not(HasSubstr("kiosk.local"))) << "--no-browser-policy looks at no origin";

  auto [code, out] = f.run({"install"});
  EXPECT_EQ(code, 0) << out;
  for (const auto& b : f.policies.store->Browsers()) {
    for (auto p : enrol::kPagePolicies) {
      EXPECT_THAT(f.policies.list(b, p), ElementsAre("https://pos.example.com", "http://127.0.0.1:8080"))
          << b << " " << p;
    }
  }
  EXPECT_THAT(f.log(), HasSubstr("allowed_origins entry \"kiosk.local\" is not an origin (scheme://host[:port]): "
                                 "it allows no page and is left out of the browser policies\n"));
  EXPECT_THAT(f.services->calls, ElementsAre("install", "restart", "install", "restart"));

  auto [statusCode, status] = f.run({"status"});
  EXPECT_EQ(statusCode, 0);
  const auto browsers = f.policies.store->Browsers();
  EXPECT_THAT(status, HasSubstr("\nbrowsers: " + browsers[0] + ", " + browsers[1] +
                                " allow https://pos.example.com, http://127.0.0.1:8080\n"));

  auto [uninstallCode, uninstallOut] = f.run({"uninstall"});
  EXPECT_EQ(uninstallCode, 0) << uninstallOut;
  for (const auto& b : browsers) {
    for (auto p : enrol::kPagePolicies) EXPECT_THAT(f.policies.list(b, p), IsEmpty()) << b << " " << p;
  }
  EXPECT_THAT(f.run({"status"}).second, HasSubstr("\nbrowsers: no local-network policy (pages will ask)\n"));
}

#ifndef _WIN32
// A browser whose policy folder cannot be made: one warning line naming it and why, the other
// browser gets its file, and the install goes on to exit 0.
TEST(InstallPolicies, APolicyThatCannotBeWrittenIsOneWarningLine) {
  InstallFixture f;
  std::filesystem::create_directories(f.policies.dir.sub("etc"));
  f.policies.dir.file("etc/opt", "not a folder");
  auto [code, out] = f.run({"install"});
  EXPECT_EQ(code, 0);
  EXPECT_THAT(out, HasSubstr("Servicio \"tarvo-edge-agent\" instalado y en ejecución.\n"));
  std::vector<std::string> warnings;
  for (const auto& line : testkit::lines(f.log())) {
    if (line.find("browser policy:") != std::string::npos) warnings.push_back(line.substr(line.find("browser policy:")));
  }
  EXPECT_THAT(warnings, ElementsAre("browser policy: Chrome: mkdir " + f.policies.dir.sub("etc/opt") +
                                    ": not a directory (its pages will ask before reaching the agent)"));
  EXPECT_THAT(f.policies.list("Chromium", enrol::kLoopbackPolicy), ElementsAre("https://pos.example.com", "http://127.0.0.1:8080"));
  EXPECT_THAT(f.run({"status"}).second,
              HasSubstr("\nbrowsers: Chromium allow https://pos.example.com, http://127.0.0.1:8080\n"));
}
#endif

#ifdef _WIN32
// The REG_SZ values of `key` as `reg query` shows them: name -> text.
std::map<std::string, std::string> regValues(const std::string& key) {
  std::map<std::string, std::string> out;
  const std::string marker = "    REG_SZ    ";
  for (auto line : testkit::lines(ScratchPolicies::reg({"query", key}))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    out[line.substr(line.find_first_not_of(' '), at - line.find_first_not_of(' '))] = line.substr(at + marker.size());
  }
  return out;
}

// The registry as an administrator sees it with `reg`: their values stay through install and
// uninstall, ours come after the highest number and go again, --no-browser-policy adds nothing.
TEST(InstallPolicies, RegistryValuesBesideAnAdministratorsAsRegShowsThem) {
  InstallFixture f;
  const std::string chrome = f.policies.root + "\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls";
  const std::string edge = f.policies.root + "\\Policies\\Microsoft\\Edge\\LocalNetworkAccessAllowedForUrls";
  const std::map<std::string, std::string> admin = {{"1", "https://intranet.example"},
                                                    {"5", "HTTPS://pos.example.com/"}};
  for (const auto& [name, text] : admin) ScratchPolicies::reg({"add", chrome, "/v", name, "/t", "REG_SZ", "/d", text, "/f"});
  ASSERT_EQ(regValues(chrome), admin) << "reg add did not work";

  EXPECT_EQ(f.run({"install", "--no-browser-policy"}).first, 0);
  EXPECT_EQ(regValues(chrome), admin);
  EXPECT_TRUE(regValues(edge).empty());

  EXPECT_EQ(f.run({"install"}).first, 0);
  // The server's origin is listed already (the administrator's way of writing it counts).
  EXPECT_EQ(regValues(chrome), (std::map<std::string, std::string>{{"1", "https://intranet.example"},
                                                                     {"5", "HTTPS://pos.example.com/"},
                                                                     {"6", "http://127.0.0.1:8080"}}));
  EXPECT_EQ(regValues(edge), (std::map<std::string, std::string>{{"1", "https://pos.example.com"},
                                                                   {"2", "http://127.0.0.1:8080"}}));
  // A second install writes the same again, not a second copy; with other origins, ours are
  // replaced.
  EXPECT_EQ(f.run({"install"}).first, 0);
  EXPECT_EQ(regValues(chrome).size(), 3u);
  EXPECT_EQ(regValues(edge).size(), 2u);
  {
    auto cfg = config::LoadConfig(f.path);
    ASSERT_TRUE(cfg);
    cfg->AllowedOrigins = {"https://caja2.example:8443/"};
    ASSERT_TRUE(cfg->Save());
  }
  EXPECT_EQ(f.run({"install"}).first, 0);
  EXPECT_EQ(regValues(chrome), (std::map<std::string, std::string>{{"1", "https://intranet.example"},
                                                                     {"5", "HTTPS://pos.example.com/"},
                                                                     {"6", "https://caja2.example:8443"}}));
  EXPECT_EQ(regValues(edge), (std::map<std::string, std::string>{{"1", "https://pos.example.com"},
                                                                   {"2", "https://caja2.example:8443"}}));

  EXPECT_EQ(f.run({"uninstall"}).first, 0);
  EXPECT_EQ(regValues(chrome), admin);
  EXPECT_TRUE(regValues(edge).empty());
  EXPECT_EQ(ScratchPolicies::reg({"query", f.policies.root + "\\tarvo-edge-agent"}), "")
      << "the record of our values goes with them";
}
#endif

}  // namespace
}  // namespace edge::cli
