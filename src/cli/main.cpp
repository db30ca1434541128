// tarvo-edge-agent: the workstation agent of the Tarvo platform.
#include <iostream>

#include "cli/app.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  edge::platform::UseUtf8Console();
  std::vector<std::string> args = edge::platform::ProgramArguments(argc, argv);
  edge::cli::Env env{std::cout, std::cerr};
  env.argv = args;
  return edge::cli::RunCLI(args, env);
}
