// Runs the real agent executable for the integration tests (POSIX): its exit code and what it
// wrote to standard output and standard error, with extra environment entries and a callback
// that runs while the process is alive (to wait for it to connect, then signal it).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace edge::testkit {

struct Proc {
  int code;
  std::string out, err;
};

inline Proc runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      const std::function<void(pid_t)>& whileRunning = {}) {
  TempDir tmp("bin");
  std::string outPath = tmp.sub("out"), errPath = tmp.sub("err");
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(outPath.c_str(), "w", stdout) == nullptr || freopen(errPath.c_str(), "w", stderr) == nullptr) {
      _exit(126);
    }
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(EDGE_AGENT_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(EDGE_AGENT_BINARY, argv.data());
    _exit(127);
  }
  if (whileRunning) whileRunning(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  return Proc{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
}

}  // namespace edge::testkit
