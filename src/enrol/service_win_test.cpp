// A second install against the real Service Control Manager (Wine's own in the Windows test
// run) while something holds a handle to the service, as the services console or a `status`
// running at that moment does: the registration is updated in place and is still there when the
// handle goes. A service name of its own keeps an installed agent out of reach.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/test_support.h"
#include "enrol/service.h"
#include "platform/wintext.h"

namespace edge::enrol {
namespace {

const std::string kTestName = "tarvo-edge-agent-inplace-test";

// The system's manager under another service name, so the test never touches a real agent's.
class Renamed final : public platform::ServiceManager {
 public:
  Status Install(const platform::ServiceDefinition& def) override {
    auto d = def;
    d.name = kTestName;
    return real_->Install(d);
  }
  Status Uninstall(const std::string&) override { return real_->Uninstall(kTestName); }
  Status Start(const std::string&) override { return real_->Start(kTestName); }
  Status Stop(const std::string&) override { return real_->Stop(kTestName); }
  Status Restart(const std::string&) override { return real_->Restart(kTestName); }
  Result<platform::ServiceState> Query(const std::string&) override { return real_->Query(kTestName); }
  bool StartedByServiceManager() override { return false; }
  Status Run(const std::string&, platform::ServiceProgram& prg) override { return real_->Run(kTestName, prg); }

 private:
  std::shared_ptr<platform::ServiceManager> real_ = platform::NewSystemServiceManager();
};

ServiceDeps depsFor(std::string exe) {
  ServiceDeps d;
  d.manager = std::make_shared<Renamed>();
  d.executable = [exe]() -> Result<std::string> { return exe; };
  return d;
}

// The command line the SCM keeps for the test service; empty when it has none.
std::string registeredCommandLine() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (m == nullptr) return "";
  SC_HANDLE s = OpenServiceW(m, platform::widen(kTestName).c_str(), SERVICE_QUERY_CONFIG);
  std::string out;
  if (s != nullptr) {
    DWORD needed = 0;
    QueryServiceConfigW(s, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(s, qc, needed, &needed)) out = platform::narrow(qc->lpBinaryPathName);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return out;
}

TEST(ServiceInstallWindows, ASecondInstallWhileAHandleIsHeldKeepsTheService) {
  testkit::LogLines log;
  (void)std::make_shared<Renamed>()->Uninstall(kTestName);  // a leftover of an earlier run
  {
    auto st = installOrUpdateService("C:\\old\\config.json", log.logger(), depsFor("C:\\old\\tarvo-edge-agent.exe"));
    ASSERT_TRUE(st) << st.error().message();
  }
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(m, nullptr);
  SC_HANDLE held = OpenServiceW(m, platform::widen(kTestName).c_str(), SERVICE_QUERY_STATUS);
  ASSERT_NE(held, nullptr);
  auto st = installOrUpdateService("C:\\new\\config.json", log.logger(), depsFor("C:\\new\\tarvo-edge-agent.exe"));
  CloseServiceHandle(held);
  CloseServiceHandle(m);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(registeredCommandLine(), "C:\\new\\tarvo-edge-agent.exe run --config C:\\new\\config.json");
  auto state = serviceStatus("C:\\new\\config.json", log.logger(), depsFor("C:\\new\\tarvo-edge-agent.exe"));
  EXPECT_TRUE(state) << state.error().message();
  (void)std::make_shared<Renamed>()->Uninstall(kTestName);
}

}  // namespace
}  // namespace edge::enrol
