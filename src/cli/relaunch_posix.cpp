#include <spawn.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "base/text.h"
#include "cli/run.h"
#include "platform/os.h"

extern char** environ;

namespace edge::cli {

edge::Status relaunchSelf(const LoggerPtr& log, const std::vector<std::string>& args) {
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  std::vector<char*> argv;
  argv.push_back(exe->data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own (the POSIX form of a detached new process group), so the new copy is
  // not stopped with the old one's terminal; it shares our standard output and error.
  // The stop signals are blocked in this process (they are read through a signal descriptor):
  // the new copy must start with them unblocked and at their default action, or it could never
  // be stopped with Ctrl+C or by the service manager.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  log->logf("relaunching {}", *exe);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("fork/exec {}: {}", *exe, errno_text(rc)));
  return {};
}

}  // namespace edge::cli
