// The `setup` command: the web setup wizard for this configuration, wired to the real
// enrolment, the process runner (for the default browser) and the system's random source.
#include <ostream>

#include "cli/commands.h"
#include "enrol/enrol.h"
#include "enrol/service.h"
#include "enrol/setup.h"
#include "platform/process.h"

namespace edge::cli {

Status cmdSetup(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("setup", env);
  EDGE_TRY(flags.set->Parse(args));
  auto cfg = config::LoadConfig(config::ResolveConfigPath(*flags.config, env.getenv));
  if (!cfg) return fail(cfg.error());

  std::shared_ptr<platform::ProcessRunner> runner = platform::MakeSystemProcessRunner();
  enrol::SetupDeps deps;
  deps.login = enrol::doLogin;
  deps.pair = enrol::doPair;
  deps.logger = [](const config::Config& c) { return newLogger(&c); };
  deps.installOrUpdateService = [](const std::string& path, const LoggerPtr& log) {
    return enrol::installOrUpdateService(path, log);
  };
  deps.serviceControl = [](const std::string& path, const LoggerPtr& log, const std::string& action) {
    return enrol::serviceControl(path, log, action);
  };
  deps.openBrowser = [runner](const std::string& url) { return enrol::openInDefaultBrowser(*runner, url); };
  deps.random = std::make_shared<crypto::SystemRandom>();
  return enrol::runSetup(Context::background(), std::move(*cfg), deps, env.out);
}

}  // namespace edge::cli
