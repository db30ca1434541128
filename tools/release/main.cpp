// tarvo-release: makes the update key pair, signs executables into the update manifest and
// checks a published manifest (see release.h).
#include <iostream>

#include "release/release.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return edge::release::Main(args, std::cout, std::cerr);
}
