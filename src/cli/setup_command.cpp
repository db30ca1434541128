// The `setup` command: the web setup wizard for this configuration, wired to the real
// enrolment, the process runner (for the default browser) and the system's random source.
#include <ostream>

#include "cli/commands.h"
#include "enrol/enrol.h"
#include "enrol/setup.h"
#include "platform/process.h"

namespace edge::cli {

namespace {

// PLACEHOLDER until the system-service layer is part of this build: the wizard's install step
// goes through these two, which the service's installOrUpdateService and serviceControl
// replace. Enrolment and saving work already; the page then reports the service step's error.
Status serviceInstallUnavailable(const std::string&, const LoggerPtr&) {
  return fail("service install not available in this build");
}
Status serviceControlUnavailable(const std::string&, const LoggerPtr&, const std::string&) {
  return fail("service install not available in this build");
}

}  // namespace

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
  deps.installOrUpdateService = serviceInstallUnavailable;
  deps.serviceControl = serviceControlUnavailable;
  deps.openBrowser = [runner](const std::string& url) { return enrol::openInDefaultBrowser(*runner, url); };
  deps.random = std::make_shared<crypto::SystemRandom>();
  return enrol::runSetup(Context::background(), std::move(*cfg), deps, env.out);
}

}  // namespace edge::cli
