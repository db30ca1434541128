// The `setup` command: the web setup wizard for this configuration, wired to the real
// enrolment, the program's protected copy and the system service layer (the same as `install`),
// the process runner (for the default browser) and the system's random source.
#include "cli/setup_command.h"

#include <ostream>

#include "cli/commands.h"
#include "cli/program_home.h"
#include "cli/service_commands.h"
#include "enrol/enrol.h"
#include "enrol/service.h"

namespace edge::cli {

Status setupCommand(const std::vector<std::string>& args, Env& env, platform::ProcessRunner& runner,
                    const enrol::SetupTiming& timing) {
  auto flags = newFlags("setup", env);
  EDGE_TRY(flags.set->Parse(args));
  auto cfg = config::LoadConfig(config::ResolveConfigPath(*flags.config, env.getenv));
  if (!cfg) return fail(cfg.error());

  const enrol::ServiceDeps services = serviceDeps(env);
  enrol::SetupDeps deps;
  deps.login = enrol::doLogin;
  deps.pair = enrol::doPair;
  deps.logger = [](const config::Config& c) { return newLogger(&c); };
  // As `install` does: the service runs the copy in the protected home.
  deps.installOrUpdateService = [&env, services](const std::string& path, const LoggerPtr& log) -> Status {
    auto program = installProgram(env);
    if (!program) return fail(program.error());
    enrol::ServiceDeps d = services;
    d.executable = [exe = *program]() -> Result<std::string> { return exe; };
    return enrol::installOrUpdateService(path, log, d);
  };
  deps.serviceControl = [services](const std::string& path, const LoggerPtr& log, const std::string& action) {
    return enrol::serviceControl(path, log, action, services);
  };
  deps.openBrowser = [&runner](const std::string& url) { return enrol::openInDefaultBrowser(runner, url); };
  deps.random = std::make_shared<crypto::SystemRandom>();
  const Context ctx = env.run_context ? *env.run_context : Context::background();
  return enrol::runSetup(ctx, std::move(*cfg), deps, env.out, timing);
}

Status cmdSetup(const std::vector<std::string>& args, Env& env) {
  auto runner = platform::MakeSystemProcessRunner();
  return setupCommand(args, env, *runner);
}

}  // namespace edge::cli
