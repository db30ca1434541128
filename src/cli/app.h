// The program's entry: picks the command by its first argument, prints the help text and the
// version line, and turns a failed command into the "error:" line and exit code 1.
// Commands receive an Env with the streams and environment they may use, so tests can run the
// whole command line in-process.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "cli/flags.h"
#include "config/config.h"
#include "platform/os.h"

namespace edge::platform {
class BrowserPolicies;
class ServiceManager;
}

namespace edge::cli {

struct Env {
  std::ostream& out;
  std::ostream& err;
  platform::Getenv getenv = platform::SystemGetenv;
  // The program's own arguments (after the program path), for a relaunch.
  std::vector<std::string> argv;
  // The context of a foreground run (and of `update` and the `setup` wizard); a test can cancel
  // it instead of sending a signal.
  std::optional<Context> run_context;
  // The service manager of `run`, `install`, `setup`, the service words and `status`; null: the
  // system's.
  std::shared_ptr<platform::ServiceManager> services;
  // The browsers' managed policies that `install`, `setup`, `uninstall` and `status` write, remove
  // and read; null: the system's (the registry's HKLM\SOFTWARE, or /etc).
  std::shared_ptr<platform::BrowserPolicies> browserPolicies;
  // The folder `install` (and the setup wizard) copy the program into before registering it,
  // and `uninstall` removes; empty: the system's (see platform/program_home.h).
  std::string program_dir;
  // The program they copy there; null: the running executable.
  std::function<Result<std::string>()> executable;
  // Standard input (`install --code-stdin`); null: the process's.
  std::istream* in = nullptr;
};

using Command = std::function<Status(const std::vector<std::string>& args, Env& env)>;

// The command table: word -> command. Later subsystems add their words here.
const std::vector<std::pair<std::string, Command>>& Commands();

// Runs the command line `args` (without the program path); returns the exit code.
int RunCLI(const std::vector<std::string>& args, Env& env);

// "tarvo-edge-agent <version> (<os>/<arch>, protocol v1)\n"
std::string VersionLine();
// The help text, with the default configuration path for this environment.
std::string HelpText(const platform::Getenv& getenv);

// The shared flag set of every command: named after the command word, with --config.
struct CommandFlags {
  std::unique_ptr<FlagSet> set;
  std::string* config;
};
CommandFlags newFlags(const std::string& name, Env& env);

// Resolves --config by the usual rule and loads that file.
[[nodiscard]] Result<config::Config> loadFor(const std::string& flag, const Env& env);

// The logger of a command: standard error, plus the configured log file when set and in a
// folder other users cannot change (else agent.log in the data folder, and one warning line).
LoggerPtr newLogger(const config::Config* cfg);

// The `config` command: the resolved path and the file with its secrets masked.
[[nodiscard]] Status cmdConfig(const std::vector<std::string>& args, Env& env);

}  // namespace edge::cli
