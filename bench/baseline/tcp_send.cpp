// The bare baseline of printing to a direct network printer: a program run per receipt that
// connects to HOST:PORT, writes the bytes of FILE, ends its side and waits for the printer to
// close (tcp_send.h). Linked statically, so it starts as fast as a program can. `make bench`
// sets the agent's POST /print to a tcp:// printer beside it.
//
// Usage: bench-tcp-send HOST PORT FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tcp_send.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-tcp-send HOST PORT FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read\n", argv[3]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const std::string why = bench::baseline::tcpSend(argv[1], std::atoi(argv[2]), data); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  return 0;
}
