// The service manager on Windows: the Service Control Manager API, with no external tool.
//
// Registration: CreateService (own process, automatic start, the default LocalSystem account)
// with the command line quoted by the MSVCRT rules, then ChangeServiceConfig2 for the
// description and the recovery settings (restart after the delay, for the first, second and
// later failures; failure count reset after the reset period). A registration that is still
// there is brought up to date with ChangeServiceConfig instead.
//
// A process started by the SCM is a child of services.exe; that is how `run` knows it runs as
// the service. Run hands the process to the SCM through StartServiceCtrlDispatcher.
#include "platform/service.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "platform/process.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

using namespace std::chrono_literals;

// How long `stop` waits for the SCM to report the service stopped. The agent's own stop is
// bounded at 10 seconds; this leaves room for the process to end after it.
constexpr auto kStopWait = 20s;
constexpr auto kPollPeriod = 300ms;

class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }
  [[nodiscard]] SC_HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

Error systemError(DWORD code) {
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return errServiceNotInstalled();
  return Error(systemMessage(code));
}

Result<ScHandle> openManager(DWORD access) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, access);
  if (m == nullptr) return fail(systemError(GetLastError()));
  return ScHandle(m);
}

Result<ScHandle> openService(const ScHandle& manager, const std::string& name, DWORD access) {
  SC_HANDLE s = OpenServiceW(manager.get(), widen(name).c_str(), access);
  if (s == nullptr) return fail(systemError(GetLastError()));
  return ScHandle(s);
}

Result<DWORD> currentState(const ScHandle& service) {
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                            sizeof sp, &needed)) {
    return fail(systemError(GetLastError()));
  }
  return sp.dwCurrentState;
}

// Asks the service to stop and waits until the SCM reports it stopped. `already` tells whether
// a service that is not running counts as stopped (restart, uninstall) or as an error (stop).
Status stopAndWait(const ScHandle& service, bool already) {
  SERVICE_STATUS st{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &st)) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_NOT_ACTIVE && already) return {};
    // A stop already under way: wait for it like for our own.
    if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return fail(systemError(err));
  }
  auto until = std::chrono::steady_clock::now() + kStopWait;
  while (true) {
    auto state = currentState(service);
    if (!state) return fail(state.error());
    if (*state == SERVICE_STOPPED) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return fail(fmt::format("timeout waiting for the service to stop ({})", duration_text(kStopWait)));
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// The description and the recovery settings.
Status configure(const ScHandle& service, const ServiceDefinition& def) {
  std::wstring description = widen(def.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return fail(systemError(GetLastError()));
  }
  const DWORD delay = static_cast<DWORD>(std::chrono::milliseconds(def.restart_delay).count());
  // One action per failure the service tools show (first, second, later); the SCM repeats the
  // last one for every further failure.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, delay}, {SC_ACTION_RESTART, delay}, {SC_ACTION_RESTART, delay}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(def.failure_reset.count());
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return fail(systemError(GetLastError()));
  }
  return {};
}

// ---- the service host ----

// What ServiceMain needs. The SCM calls ServiceMain without a context argument, so the one
// running Run publishes it here for the dispatcher's thread; the control handler gets it as its
// own context.
struct Host {
  std::wstring name;
  ServiceProgram* program = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stopEvent = nullptr;
  DWORD checkpoint = 0;
  Status result;
};
Host* runningHost = nullptr;

void report(Host& host, DWORD state, DWORD waitHint = 0, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  st.dwWin32ExitCode = exitCode;
  st.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++host.checkpoint : 0;
  st.dwWaitHint = waitHint;
  SetServiceStatus(host.status, &st);
}

DWORD WINAPI controlHandler(DWORD control, DWORD /*type*/, LPVOID /*data*/, LPVOID context) {
  auto* host = static_cast<Host*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(host->stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  Host& host = *runningHost;
  host.status = RegisterServiceCtrlHandlerExW(host.name.c_str(), controlHandler, &host);
  if (host.status == nullptr) {
    host.result = fail(systemMessage(GetLastError()));
    return;
  }
  report(host, SERVICE_START_PENDING, 5000);
  if (auto st = host.program->Start(); !st) {
    host.result = st;
    report(host, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  report(host, SERVICE_RUNNING);
  WaitForSingleObject(host.stopEvent, INFINITE);
  // The program's stop takes at most its own limit (10 s); the hint covers it.
  report(host, SERVICE_STOP_PENDING, 15000);
  (void)host.program->Stop();
  report(host, SERVICE_STOPPED);
}

// True when the parent of this process is services.exe.
bool parentIsServices() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  bool services = false;
  if (found) {
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == parent) {
        services = equal_fold_ascii(narrow(e.szExeFile), "services.exe");
        break;
      }
    }
  }
  CloseHandle(snap);
  return services;
}

class ScmManager final : public ServiceManager {
 public:
  Status Install(const ServiceDefinition& def) override {
    auto cmd = BuildCommandLine(def.executable, def.arguments);
    if (!cmd) return fail(cmd.error());
    auto m = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!m) return fail(m.error());
    std::wstring name = widen(def.name), display = widen(def.display_name), path = widen(*cmd);
    ScHandle s(CreateServiceW(m->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (s.get() == nullptr) {
      DWORD err = GetLastError();
      if (err != ERROR_SERVICE_EXISTS) return fail(systemError(err));
      auto existing = openService(*m, def.name, SERVICE_ALL_ACCESS);
      if (!existing) return fail(existing.error());
      if (!ChangeServiceConfigW(existing->get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, display.c_str())) {
        return fail(systemError(GetLastError()));
      }
      s = std::move(*existing);
    }
    return configure(s, def);
  }

  Status Uninstall(const std::string& name) override {
    auto m = openManager(SC_MANAGER_CONNECT);
    if (!m) return fail(m.error());
    auto s = openService(*m, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!s) return fail(s.error());
    // A running service would only be marked for deletion and go on running, out of reach of
    // every later command: stop it first.
    auto state = currentState(*s);
    if (state && *state != SERVICE_STOPPED) EDGE_TRY(stopAndWait(*s, true));
    if (!DeleteService(s->get())) return fail(systemError(GetLastError()));
    return {};
  }

  Status Start(const std::string& name) override {
    auto m = openManager(SC_MANAGER_CONNECT);
    if (!m) return fail(m.error());
    auto s = openService(*m, name, SERVICE_START);
    if (!s) return fail(s.error());
    if (!StartServiceW(s->get(), 0, nullptr)) return fail(systemError(GetLastError()));
    return {};
  }

  Status Stop(const std::string& name) override {
    auto m = openManager(SC_MANAGER_CONNECT);
    if (!m) return fail(m.error());
    auto s = openService(*m, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!s) return fail(s.error());
    return stopAndWait(*s, false);
  }

  Status Restart(const std::string& name) override {
    auto m = openManager(SC_MANAGER_CONNECT);
    if (!m) return fail(m.error());
    auto s = openService(*m, name, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    if (!s) return fail(s.error());
    EDGE_TRY(stopAndWait(*s, true));
    if (!StartServiceW(s->get(), 0, nullptr)) return fail(systemError(GetLastError()));
    return {};
  }

  Result<ServiceState> Query(const std::string& name) override {
    auto m = openManager(SC_MANAGER_CONNECT);
    if (!m) return fail(m.error());
    auto s = openService(*m, name, SERVICE_QUERY_STATUS);
    if (!s) return fail(s.error());
    auto state = currentState(*s);
    if (!state) return fail(state.error());
    switch (*state) {
      case SERVICE_RUNNING:
      case SERVICE_START_PENDING:
        return ServiceState::kRunning;
      case SERVICE_STOPPED:
      case SERVICE_STOP_PENDING:
      case SERVICE_PAUSE_PENDING:
      case SERVICE_PAUSED:
      case SERVICE_CONTINUE_PENDING:
        return ServiceState::kStopped;
      default:
        return ServiceState::kUnknown;
    }
  }

  bool StartedByServiceManager() override { return parentIsServices(); }

  Status Run(const std::string& name, ServiceProgram& program) override {
    Host host;
    host.name = widen(name);
    host.program = &program;
    host.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (host.stopEvent == nullptr) return fail(systemMessage(GetLastError()));
    runningHost = &host;
    SERVICE_TABLE_ENTRYW table[] = {{host.name.data(), serviceMain}, {nullptr, nullptr}};
    // Returns once the service has reported itself stopped.
    BOOL ok = StartServiceCtrlDispatcherW(table);
    DWORD err = GetLastError();
    runningHost = nullptr;
    CloseHandle(host.stopEvent);
    if (!ok) return fail(systemMessage(err));
    return host.result;
  }
};

}  // namespace

std::shared_ptr<ServiceManager> NewSystemServiceManager(Getenv /*getenv*/) {
  return std::make_shared<ScmManager>();
}

}  // namespace edge::platform
