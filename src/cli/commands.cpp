/*
 * Maps each command word to the function that runs it, for RunCLI to search in order.
 */
#include "cli/commands.h"

#include "cli/service_commands.h"

namespace edge::cli {

const std::vector<std::pair<std::string, Command>>& Commands() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Four service words share cmdServiceControl, each through a lambda that passes its word.
  static const std::vector<std::pair<std::string, Command>> table = {
      {"run", cmdRun},
      {"login", cmdLogin},
      {"pair", cmdPair},
      {"setup", cmdSetup},
      {"printers", cmdPrinters},
      {"test-print", cmdTestPrint},
      {"config", cmdConfig},
      {"update", cmdUpdate},
      {"install", cmdInstall},
      {"uninstall", [](const auto& a, Env& e) { return cmdServiceControl("uninstall", a, e); }},
      {"start", [](const auto& a, Env& e) { return cmdServiceControl("start", a, e); }},
      {"stop", [](const auto& a, Env& e) { return cmdServiceControl("stop", a, e); }},
      {"restart", [](const auto& a, Env& e) { return cmdServiceControl("restart", a, e); }},
      {"status", cmdStatus},
  };
  return table;
}

}  // namespace edge::cli
