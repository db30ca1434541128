#include "cli/commands.h"

namespace edge::cli {

const std::vector<std::pair<std::string, Command>>& Commands() {
  static const std::vector<std::pair<std::string, Command>> table = {
      {"run", cmdRun},
      {"login", cmdLogin},
      {"pair", cmdPair},
      {"setup", cmdSetup},
      {"printers", cmdPrinters},
      {"test-print", cmdTestPrint},
      {"config", cmdConfig},
      {"update", cmdUpdate},
  };
  return table;
}

}  // namespace edge::cli
