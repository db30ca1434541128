// The Windows service manager against the real Service Control Manager (Wine's own in the
// Windows test run): the registration as the SCM keeps it (command line, automatic start, type,
// texts, recovery), its update in place, the state, and the removal. A test name of its own
// keeps an installed agent out of reach.
#include "platform/service.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/process.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

// The fixture's tests share this one registration in the machine-wide SCM, so two runs at the same
// time would overwrite or delete each other's service.
const std::string kName = "tarvo-edge-agent-test";

// Leaves restart_delay and failure_reset untouched, so InstallSetsTheRecoveryActions checks the
// defaults of ServiceDefinition (5 s and 10 s).
ServiceDefinition definition(std::string exe, std::string cfg) {
  ServiceDefinition d;
  d.name = kName;
  d.display_name = "Tarvo Edge Agent (prueba)";
  d.description = "Conecta la impresora, el CashDro y la terminal de esta estación con la plataforma tarvo.";
  d.executable = std::move(exe);
  d.arguments = {"run", "--config", std::move(cfg)};
  return d;
}

// What the SCM reports about a registration, read through its own query functions.
struct Registered {
  std::wstring binary;
  DWORD serviceType = 0;
  DWORD startType = 0;
  std::wstring display;
  std::wstring description;
  // Empty when the failure-actions query failed; failureActionsError then holds the reason. This
  // keeps a failed query apart from a reset period of 0.
  std::optional<DWORD> resetPeriod;
  std::vector<SC_ACTION> actions;
  DWORD failureActionsError = 0;
};

// Wine's service manager stores the recovery settings but cannot report them: its
// QueryServiceConfig2 knows no SERVICE_CONFIG_FAILURE_ACTIONS level.
bool underWine() {
  // ntdll.dll is loaded in every Windows process, so a handle lookup is enough and nothing has to
  // be freed. Wine's ntdll exports wine_get_version, Windows' own does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Calls the API directly instead of going through ServiceManager, which has no way to read these
// settings back. Gives nullopt when the SCM or the service cannot be opened; a query that fails
// later only leaves its own fields at their defaults.
std::optional<Registered> readRegistration(const std::string& name) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (m == nullptr) return std::nullopt;
  SC_HANDLE s = OpenServiceW(m, widen(name).c_str(), SERVICE_QUERY_CONFIG);
  if (s == nullptr) {
    CloseServiceHandle(m);
    return std::nullopt;
  }
  Registered r;
  DWORD needed = 0;
  // This call is meant to fail: with no buffer it only reports the size needed, which covers the
  // structure and the strings stored behind it.
  QueryServiceConfigW(s, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (QueryServiceConfigW(s, qc, needed, &needed)) {
    // The pointers in qc lead into buf, so the strings are copied into r before the buffer goes
    // away.
    r.binary = qc->lpBinaryPathName;
    r.serviceType = qc->dwServiceType;
    r.startType = qc->dwStartType;
    r.display = qc->lpDisplayName;
  }
  needed = 0;
  QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  // The added structure size keeps the buffer large enough for the cast below even if the sizing
  // call left needed at 0.
  std::vector<BYTE> dbuf(needed + sizeof(SERVICE_DESCRIPTIONW));
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf.data(), static_cast<DWORD>(dbuf.size()), &needed)) {
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    // The pointer is null for a service without a description, and a wstring cannot be built from
    // null.
    if (d->lpDescription != nullptr) r.description = d->lpDescription;
  }
  needed = 0;
  QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> fbuf(needed + sizeof(SERVICE_FAILURE_ACTIONSW));
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, fbuf.data(), static_cast<DWORD>(fbuf.size()), &needed)) {
    auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
    r.resetPeriod = f->dwResetPeriod;
    // Copies the actions by value, since lpsaActions points into fbuf.
    for (DWORD i = 0; i < f->cActions && f->lpsaActions != nullptr; ++i) r.actions.push_back(f->lpsaActions[i]);
  } else {
    // Read at once, because the CloseServiceHandle calls below may replace the thread's last
    // error.
    r.failureActionsError = GetLastError();
  }
  // The SCM keeps a deleted service until its last handle is closed. A handle left open here would
  // leave the registration half removed after TearDown and make the next Install fail.
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return r;
}

class ScmManagerTest : public ::testing::Test {
 protected:
  // The result is ignored because the usual answer is "not installed".
  void SetUp() override { (void)manager->Uninstall(kName); }  // a leftover of an earlier run
  void TearDown() override { (void)manager->Uninstall(kName); }
  std::shared_ptr<ServiceManager> manager = NewSystemServiceManager();
};

// The paths hold spaces and a non-ASCII letter, so the test covers the quoting and the UTF-8 to
// UTF-16 conversion together.
TEST_F(ScmManagerTest, InstallRegistersTheDefinition) {
  const std::string exe = "C:\\Program Files\\Tarvo Edge ñ\\tarvo-edge-agent.exe";
  const std::string cfg = "C:\\ProgramData\\Tarvo Caja ñ 1\\config.json";
  {
    auto st = manager->Install(definition(exe, cfg));
    ASSERT_TRUE(st) << st.error().message();
  }
  auto r = readRegistration(kName);
  ASSERT_TRUE(r);
  // The command line splits back into the executable and the three arguments.
  auto cmd = BuildCommandLine(exe, {"run", "--config", cfg});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(narrow(r->binary), *cmd);
  // The literal pins the exact text, since the comparison above would also pass if
  // BuildCommandLine itself quoted wrongly. Only the two paths contain spaces, so run and --config
  // stay bare.
  EXPECT_EQ(narrow(r->binary),
            "\"C:\\Program Files\\Tarvo Edge ñ\\tarvo-edge-agent.exe\" run --config \"C:\\ProgramData\\Tarvo Caja ñ 1\\config.json\"");
  // Masked because the type is a set of flags and may carry others beside this one.
  EXPECT_EQ(r->serviceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r->startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(narrow(r->display), "Tarvo Edge Agent (prueba)");
  EXPECT_EQ(narrow(r->description),
            "Conecta la impresora, el CashDro y la terminal de esta estación con la plataforma tarvo.");

  auto state = manager->Query(kName);
  ASSERT_TRUE(state) << state.error().message();
  // Install only registers: automatic start takes effect at boot, not at once.
  EXPECT_EQ(*state, ServiceState::kStopped);
}

// Recovery: restart 5 seconds after each failure, failure count reset after 10 seconds.
TEST_F(ScmManagerTest, InstallSetsTheRecoveryActions) {
  {
    auto st = manager->Install(definition("C:\\tarvo\\tarvo-edge-agent.exe", "C:\\tarvo\\config.json"));
    ASSERT_TRUE(st) << st.error().message();
  }
  auto r = readRegistration(kName);
  ASSERT_TRUE(r);
  // Skips only for Wine's known gap. The same error on Windows, or another error under Wine, goes
  // on to fail the assertion below.
  if (!r->resetPeriod && r->failureActionsError == ERROR_INVALID_LEVEL && underWine()) {
    GTEST_SKIP() << "Wine's QueryServiceConfig2 has no SERVICE_CONFIG_FAILURE_ACTIONS level";
  }
  ASSERT_TRUE(r->resetPeriod) << "the failure-actions query failed with " << r->failureActionsError;
  // The reset period is in seconds, while the delays below are in milliseconds: 5 s reads back as
  // 5000.
  EXPECT_EQ(*r->resetPeriod, 10u);
  // An assertion rather than an expectation, as the loop below would check nothing on an empty
  // list.
  ASSERT_EQ(r->actions.size(), 3u);
  for (const auto& a : r->actions) {
    EXPECT_EQ(a.Type, SC_ACTION_RESTART);
    EXPECT_EQ(a.Delay, 5000u);
  }
}

// The second Install gets ERROR_SERVICE_EXISTS from CreateServiceW and takes the
// ChangeServiceConfigW path. The new path has a space and the old one has none, so the quoting
// must change too.
TEST_F(ScmManagerTest, ASecondInstallUpdatesTheRegistrationInPlace) {
  {
    auto st = manager->Install(definition("C:\\old\\tarvo-edge-agent.exe", "C:\\old\\config.json"));
    ASSERT_TRUE(st) << st.error().message();
  }
  {
    auto st = manager->Install(definition("C:\\new one\\tarvo-edge-agent.exe", "C:\\new one\\config.json"));
    ASSERT_TRUE(st) << st.error().message();
  }
  auto r = readRegistration(kName);
  ASSERT_TRUE(r);
  EXPECT_EQ(narrow(r->binary), "\"C:\\new one\\tarvo-edge-agent.exe\" run --config \"C:\\new one\\config.json\"");
  EXPECT_EQ(r->startType, static_cast<DWORD>(SERVICE_AUTO_START));
}

// Relies on SetUp having removed the service.
TEST_F(ScmManagerTest, AServiceThatIsNotInstalled) {
  auto state = manager->Query(kName);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is(errServiceNotInstalled()));
  EXPECT_EQ(state.error().message(), "the service is not installed");
  // The four calls run, in this order, while the list is built, before the first check. Each stops
  // at openService, where systemError maps ERROR_SERVICE_DOES_NOT_EXIST to the shared error.
  for (auto st : {manager->Uninstall(kName), manager->Start(kName), manager->Stop(kName), manager->Restart(kName)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errServiceNotInstalled())) << st.error().message();
  }
}

TEST_F(ScmManagerTest, UninstallRemovesTheRegistration) {
  {
    auto st = manager->Install(definition("C:\\tarvo\\tarvo-edge-agent.exe", "C:\\tarvo\\config.json"));
    ASSERT_TRUE(st) << st.error().message();
  }
  {
    auto st = manager->Uninstall(kName);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Asks the SCM directly first, so the check does not rest on the manager's own error mapping
  // alone.
  EXPECT_FALSE(readRegistration(kName));
  auto state = manager->Query(kName);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is(errServiceNotInstalled()));
}

// A service whose program cannot start: the SCM's own error comes back, and the state stays
// stopped.
TEST_F(ScmManagerTest, StartingAMissingProgramFails) {
  {
    auto st = manager->Install(definition("C:\\does-not-exist\\tarvo-edge-agent.exe", "C:\\c.json"));
    ASSERT_TRUE(st) << st.error().message();
  }
  // Install does not look for the executable, so the failure first shows here. The text is the
  // system's own, hence only a check that there is one.
  auto st = manager->Start(kName);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
  auto state = manager->Query(kName);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, ServiceState::kStopped);
}

// Needs no registration, so it stays outside the fixture. It holds as long as the test's parent
// process is not services.exe.
TEST(ScmManager, ATestProcessIsNotStartedByTheServiceManager) {
  EXPECT_FALSE(NewSystemServiceManager()->StartedByServiceManager());
}

}  // namespace
}  // namespace edge::platform
