// The agent as a system service: its definition (name, texts, executable and arguments,
// recovery), the control words of `install`, `uninstall`, `start`, `stop` and `restart`, the
// state shown by `status`, and the service host (`program`) that the service manager starts and
// stops.
//
// The operating system's side is a platform::ServiceManager (the Windows Service Control Manager,
// or systemd on Linux); everything here is the same on both. Reusable by the setup wizard:
// installOrUpdateService, serviceControl and serviceStatus take the configuration path and the
// command's logger, and optionally the dependencies (ServiceDeps) so tests can substitute them.
//
// Threads: the control functions run on the caller's thread. Under the service manager, Start
// and Stop of `program` are called from the manager's control thread and the agent runs on a
// task of its own (see `program`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "platform/service.h"

namespace edge::enrol {

inline constexpr std::string_view kServiceName = "tarvo-edge-agent";
inline constexpr std::string_view kServiceDisplayName = "Tarvo Edge Agent";
inline constexpr std::string_view kServiceDescription =
    "Conecta la impresora, el CashDro y la terminal de esta estación con la plataforma tarvo.";
// The service manager restarts a failed service after this delay and forgets failures after
// the reset period, so an agent that ends after every update is always brought back.
inline constexpr std::chrono::seconds kRestartDelay{5};
inline constexpr std::chrono::seconds kFailureReset{10};
// How long a stop waits for the agent before it gives up on it: the service manager expects a
// service to stop promptly, and a stuck agent ends with the process anyway.
inline constexpr std::chrono::seconds kStopLimit{10};
// The exit status of the service process after an installed update. It is not a stop, so the
// service manager's recovery starts the service again, now from the new executable.
inline constexpr int kExitAfterUpdate = 75;

// The agent run of the service: `runAgent` of the foreground run with the interactive parts
// off. Returns no error when stopped through its context.
using AgentRun =
    std::function<edge::Status(const Context& ctx, const std::string& cfgPath, const LoggerPtr& log)>;

// What the service layer takes from the machine and from the layers above it. Empty members
// fall back to the real system.
struct ServiceDeps {
  std::shared_ptr<platform::ServiceManager> manager;
  // The executable registered by install.
  std::function<Result<std::string>()> executable;
  // The agent run started by Start (supplied by the `run` command, which owns runAgent).
  AgentRun runAgent;
  // The error runAgent returns after an installed update (recognised by identity).
  std::optional<Error> restartAfterUpdate;
  // Ends the process at once with the given status (std::_Exit).
  std::function<void(int status)> exit;
  std::chrono::milliseconds stopLimit = kStopLimit;
};

// The adapter the service manager drives: Start runs the agent on a task of its own, Stop ends
// it. Start and Stop are called in that order, from the service manager's control thread.
class program final : public platform::ServiceProgram {
 public:
  program(std::string cfgPath, LoggerPtr logger, ServiceDeps deps);
  ~program() override;

  // Starts the agent task and returns at once. When the agent run ends:
  //  - after an installed update: logs it and ends the process with kExitAfterUpdate;
  //  - with an error: logs "agent exited: %v"; the service idles until it is stopped.
  [[nodiscard]] edge::Status Start() override;
  // Cancels the agent run and waits up to the stop limit for it to end; when it does not, logs
  // "stop: agent did not exit within %s" and leaves it to the end of the process. Never fails.
  [[nodiscard]] edge::Status Stop() override;
  // To be called once the service manager's Run has returned. When a stop gave up on the agent,
  // its task still runs, and returning from main would run the static destructors under it: the
  // process then ends here at once with `status` (the log is written line by line, so nothing
  // of it is lost). Returns when the agent ended normally or was never started.
  void endIfAbandoned(int status);

  const std::string cfgPath;
  const LoggerPtr logger;

 private:
  // Shared with the agent task, which may outlive the program after a stop that timed out.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  ServiceDeps deps_;
  std::optional<Context> cancel_;
  std::shared_ptr<Done> done_;
  std::thread task_;
  bool abandoned_ = false;
};

// A service handle: the definition, and the operations on it.
class Service {
 public:
  Service(platform::ServiceDefinition def, std::shared_ptr<platform::ServiceManager> manager);

  [[nodiscard]] const platform::ServiceDefinition& definition() const { return def_; }

  // One of "install", "uninstall", "start", "stop" (waits until stopped), "restart".
  // Errors read "Failed to <action> Tarvo Edge Agent: <cause>"; an unknown word gives
  // "Unknown action <word>".
  [[nodiscard]] edge::Status Control(std::string_view action);
  // The state the service manager reports; platform::errServiceNotInstalled when not registered.
  [[nodiscard]] Result<platform::ServiceState> Status();
  // Hands the process to the service manager with `prg`; returns once the service stopped.
  [[nodiscard]] edge::Status Run(platform::ServiceProgram& prg);
  // True when the service manager started this process.
  [[nodiscard]] bool StartedByServiceManager();

 private:
  platform::ServiceDefinition def_;
  std::shared_ptr<platform::ServiceManager> manager_;
};

struct ServiceParts {
  std::unique_ptr<Service> service;
  std::unique_ptr<program> prg;
};

// Builds the definition for `cfgPath` (arguments "run", "--config", cfgPath; the running
// executable) and the adapter. Errors read "service: <cause>".
[[nodiscard]] Result<ServiceParts> newService(const std::string& cfgPath, const LoggerPtr& logger,
                                              ServiceDeps deps = {});

// Registers the service with the current executable, arguments and options; a registration
// that is still there is brought up to date in place (the running service keeps running until
// it is restarted). Errors read "service install: <cause>".
[[nodiscard]] edge::Status installOrUpdateService(const std::string& cfgPath, const LoggerPtr& logger,
                                                  ServiceDeps deps = {});

// Control with `action`; errors read "service <action>: <cause>".
[[nodiscard]] edge::Status serviceControl(const std::string& cfgPath, const LoggerPtr& logger,
                                          const std::string& action, ServiceDeps deps = {});

// "running", "stopped" or "unknown"; the service layer's error when it cannot tell (for example
// "the service is not installed").
[[nodiscard]] Result<std::string> serviceStatus(const std::string& cfgPath, const LoggerPtr& logger,
                                                ServiceDeps deps = {});

}  // namespace edge::enrol
