// The operating system's service manager, behind one high-level interface: register the agent
// as a system service (started with the machine, restarted after a failure), remove it, start,
// stop and query it, and hand the process over to the manager when the manager started it.
//
// Windows: the Service Control Manager API (service_win.cpp). Linux: a systemd unit under
// /etc/systemd/system, driven with `systemctl` through the ProcessRunner (service_posix.cpp).
//
// Errors are the cause alone ("the service is not installed", the system's own text); the
// caller adds what it was doing. Threads: the control operations may be called from any thread;
// Run blocks its caller for the life of the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace edge::platform {

class ProcessRunner;

// "the service is not installed": the query (or removal) of a service that has no registration.
const Error& errServiceNotInstalled();

// What is registered.
struct ServiceDefinition {
  std::string name;          // the key of every operation
  std::string display_name;  // shown by the service tools
  std::string description;
  std::string executable;            // absolute path
  std::vector<std::string> arguments;  // passed one by one, quoted by the system's rules
  // After the process ends without the service having stopped, the manager starts it again
  // after this delay.
  std::chrono::seconds restart_delay{5};
  // The manager forgets earlier failures after this long (Windows recovery settings).
  std::chrono::seconds failure_reset{10};
};

// Running: running or starting. Stopped: stopped, stopping, pausing, paused or resuming.
enum class ServiceState { kRunning, kStopped, kUnknown };

// What the service manager drives once it has started the process: Start when the service
// starts (must return promptly, leaving the work to a task of its own), Stop when it is asked to
// stop (bounded by the program itself). Both are called from the manager's control thread.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  [[nodiscard]] virtual Status Start() = 0;
  [[nodiscard]] virtual Status Stop() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Registers the definition: automatic start with the system, the recovery settings above.
  // A registration of the same name that is still there is brought up to date in place.
  [[nodiscard]] virtual Status Install(const ServiceDefinition& def) = 0;
  // Stops the service when it runs (so nothing is left running that can no longer be
  // controlled by name), then removes its registration. errServiceNotInstalled when none.
  [[nodiscard]] virtual Status Uninstall(const std::string& name) = 0;
  [[nodiscard]] virtual Status Start(const std::string& name) = 0;
  // Asks the service to stop and waits until the manager reports it stopped.
  [[nodiscard]] virtual Status Stop(const std::string& name) = 0;
  // Stops the service when it runs, then starts it (a stopped service is simply started).
  [[nodiscard]] virtual Status Restart(const std::string& name) = 0;
  // errServiceNotInstalled when there is no registration.
  [[nodiscard]] virtual Result<ServiceState> Query(const std::string& name) = 0;

  // True when the service manager started this process (as the registered service).
  [[nodiscard]] virtual bool StartedByServiceManager() = 0;
  // Hands the process to the service manager: calls program.Start when the service starts and
  // program.Stop when the manager asks it to stop, and returns once the service has stopped.
  [[nodiscard]] virtual Status Run(const std::string& name, ServiceProgram& program) = 0;
};

// The service manager of the system the agent was built for. `getenv` is the environment the
// started-by-the-manager question reads (systemd marks the processes it starts).
std::shared_ptr<ServiceManager> NewSystemServiceManager(Getenv getenv = SystemGetenv);

// ---- systemd (POSIX builds only) ----

struct SystemdOptions {
  // Where unit files of the system manager live.
  std::string unit_dir = "/etc/systemd/system";
  // The control program: a bare name is taken from the system's program folders only
  // (SystemProgramDirs), never through PATH; or an absolute path.
  std::string systemctl = "systemctl";
  // Runs systemctl; null: the system's runner.
  std::shared_ptr<ProcessRunner> runner;
  Getenv getenv = SystemGetenv;
};

std::shared_ptr<ServiceManager> NewSystemdServiceManager(SystemdOptions options);

// The unit file written for `def`, byte for byte. Fails for an executable path systemd cannot
// start (one holding a quote, a backslash or a control character).
[[nodiscard]] Result<std::string> SystemdUnit(const ServiceDefinition& def);

// One argument of a systemd command line (ExecStart=, after the executable): in double quotes,
// with backslash, double quote and control characters escaped C-style, '%' doubled (specifiers)
// and '$' doubled (variable expansion), so that systemd hands the process exactly `arg`.
std::string QuoteSystemdArg(std::string_view arg);

}  // namespace edge::platform
