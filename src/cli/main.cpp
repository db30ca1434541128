// tarvo-edge-agent: the workstation agent of the Tarvo platform.
#include <iostream>

#include "cli/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  edge::cli::Env env{std::cout, std::cerr};
  env.argv = args;
  return edge::cli::RunCLI(args, env);
}
