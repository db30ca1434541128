// The service words of the command line: `install` (enrol when needed, save, register and start
// the service), `uninstall`, `start`, `stop`, `restart`, the `status` report, and the hand-over of
// `run` to the service host when the service manager started the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cli/app.h"
#include "enrol/service.h"

namespace edge::cli {

[[nodiscard]] Status cmdInstall(const std::vector<std::string>& args, Env& env);
// `uninstall`, `start`, `stop` and `restart`: `action` is the command word.
[[nodiscard]] Status cmdServiceControl(const std::string& action, const std::vector<std::string>& args,
                                       Env& env);
[[nodiscard]] Status cmdStatus(const std::vector<std::string>& args, Env& env);

// The service layer's dependencies for the commands of `env`.
enrol::ServiceDeps serviceDeps(const Env& env);
// The browsers' managed policies of `env` (the system's unless a test gave others).
std::shared_ptr<platform::BrowserPolicies> browserPolicies(const Env& env);

// When the service manager started this process: runs the agent under it (no tray, no kiosk)
// until the service is stopped, and returns that outcome. Otherwise nothing: the caller goes on
// with the foreground run.
[[nodiscard]] std::optional<Status> runUnderServiceManager(const std::string& cfgPath, const LoggerPtr& log,
                                                           const Env& env);

}  // namespace edge::cli
