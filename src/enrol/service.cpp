#include "enrol/service.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/os.h"

namespace edge::enrol {

namespace {

// Fills what the caller left out with the real system.
ServiceDeps withDefaults(ServiceDeps d) {
  if (!d.manager) d.manager = platform::NewSystemServiceManager();
  if (!d.executable) d.executable = platform::ExecutablePath;
  if (!d.exit) d.exit = [](int status) { std::_Exit(status); };
  return d;
}

}  // namespace

// ---- program ----

program::program(std::string path, LoggerPtr log, ServiceDeps deps)
    : cfgPath(std::move(path)), logger(std::move(log)), deps_(withDefaults(std::move(deps))) {}

program::~program() {
  // A task still running was abandoned by a stop that timed out; it ends with the process.
  if (task_.joinable()) task_.detach();
}

edge::Status program::Start() {
  if (task_.joinable()) return fail("the agent is already started");
  Context ctx = Context::background().with_cancel();
  cancel_ = ctx;
  auto done = std::make_shared<Done>();
  done_ = done;
  // The task owns copies of everything it uses: after a stop that timed out it outlives this
  // object and is only ended by the end of the process.
  task_ = std::thread([ctx, done, path = cfgPath, log = logger, run = deps_.runAgent,
               restart = deps_.restartAfterUpdate, exitProcess = deps_.exit] {
    edge::Status st = run ? run(ctx, path, log) : edge::Status(fail("no agent to run"));
    if (!st) {
      if (restart && st.error().is(*restart)) {
        log->log("update installed — exiting so the service manager restarts the agent");
        // Not a stop: the service manager sees the process end and starts the new executable.
        exitProcess(kExitAfterUpdate);
        return;
      }
      log->logf("agent exited: {}", st.error().message());
    }
    {
      std::lock_guard lk(done->mu);
      done->closed = true;
    }
    done->cv.notify_all();
  });
  return {};
}

edge::Status program::Stop() {
  if (cancel_) cancel_->cancel();
  if (!done_) return {};
  bool finished;
  {
    std::unique_lock lk(done_->mu);
    finished = done_->cv.wait_for(lk, deps_.stopLimit, [&] { return done_->closed; });
  }
  if (!finished) {
    logger->logf("stop: agent did not exit within {}", duration_text(deps_.stopLimit));
    abandoned_ = true;
    return {};
  }
  // Finished: the task is returning; joining it lets its thread end before the process does.
  if (task_.joinable()) task_.join();
  return {};
}

void program::endIfAbandoned(int status) {
  if (!abandoned_) return;
  // Whatever a stream still holds goes out first; the exit itself runs no destructors and no
  // atexit handlers, so nothing is torn down under the agent's task.
  std::fflush(nullptr);
  deps_.exit(status);
}

// ---- Service ----

Service::Service(platform::ServiceDefinition def, std::shared_ptr<platform::ServiceManager> manager)
    : def_(std::move(def)), manager_(std::move(manager)) {}

edge::Status Service::Control(std::string_view action) {
  edge::Status st;
  if (action == "install") {
    st = manager_->Install(def_);
  } else if (action == "uninstall") {
    st = manager_->Uninstall(def_.name);
  } else if (action == "start") {
    st = manager_->Start(def_.name);
  } else if (action == "stop") {
    st = manager_->Stop(def_.name);
  } else if (action == "restart") {
    st = manager_->Restart(def_.name);
  } else {
    return fail(fmt::format("Unknown action {}", action));
  }
  if (!st) return fail(st.error().wrap(fmt::format("Failed to {} {}", action, def_.display_name)));
  return {};
}

Result<platform::ServiceState> Service::Status() { return manager_->Query(def_.name); }

edge::Status Service::Run(platform::ServiceProgram& prg) { return manager_->Run(def_.name, prg); }

bool Service::StartedByServiceManager() { return manager_->StartedByServiceManager(); }

// ---- the program's operations ----

Result<ServiceParts> newService(const std::string& cfgPath, const LoggerPtr& logger, ServiceDeps deps) {
  deps = withDefaults(std::move(deps));
  auto exe = deps.executable();
  if (!exe) return fail(exe.error().wrap("service"));
  platform::ServiceDefinition def;
  def.name = std::string(kServiceName);
  def.display_name = std::string(kServiceDisplayName);
  def.description = std::string(kServiceDescription);
  def.executable = *exe;
  def.arguments = {"run", "--config", cfgPath};
  def.restart_delay = kRestartDelay;
  def.failure_reset = kFailureReset;
  ServiceParts parts;
  parts.service = std::make_unique<Service>(std::move(def), deps.manager);
  parts.prg = std::make_unique<program>(cfgPath, logger, std::move(deps));
  return parts;
}

edge::Status installOrUpdateService(const std::string& cfgPath, const LoggerPtr& logger, ServiceDeps deps) {
  auto svc = newService(cfgPath, logger, std::move(deps));
  if (!svc) return fail(svc.error());
  // A registration that is still there is updated in place, never removed first: on Windows
  // the removal of a service that anything holds a handle to (the services console, a `status`
  // running at that moment) is only marked, and registering the name again then fails until
  // the last handle goes, which would leave no service at all. The caller restarts the service
  // so that a running one picks up the new executable and arguments.
  if (auto st = svc->service->Control("install"); !st) return fail(st.error().wrap("service install"));
  return {};
}

edge::Status serviceControl(const std::string& cfgPath, const LoggerPtr& logger, const std::string& action,
                            ServiceDeps deps) {
  auto svc = newService(cfgPath, logger, std::move(deps));
  if (!svc) return fail(svc.error());
  if (auto st = svc->service->Control(action); !st) {
    return fail(st.error().wrap(fmt::format("service {}", action)));
  }
  return {};
}

Result<std::string> serviceStatus(const std::string& cfgPath, const LoggerPtr& logger, ServiceDeps deps) {
  auto svc = newService(cfgPath, logger, std::move(deps));
  if (!svc) return fail(svc.error());
  auto state = svc->service->Status();
  if (!state) return fail(state.error());
  switch (*state) {
    case platform::ServiceState::kRunning: return std::string("running");
    case platform::ServiceState::kStopped: return std::string("stopped");
    case platform::ServiceState::kUnknown: break;
  }
  return std::string("unknown");
}

}  // namespace edge::enrol
