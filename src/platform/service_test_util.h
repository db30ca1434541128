// A stand-in `systemctl` for the tests of every module that touches the service (included by
// *_test.cpp only, POSIX): a shell script in a temporary directory that records each call (its
// arguments on one line), answers `is-active` with the state it keeps in a file (start and
// restart make it "active", stop "inactive"), and fails a verb on demand with a message on
// standard error. The unit directory sits beside it.
#pragma once

#ifndef _WIN32

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_support.h"
#include "platform/process.h"
#include "platform/service.h"

namespace edge::platform::testutil {

class StandInSystemctl {
 public:
  StandInSystemctl() : dir_("tarvo-systemctl") {
    std::filesystem::create_directories(dir_.dir() / "bin");
    std::filesystem::create_directories(dir_.dir() / "units");
    const std::string d = dir_.path();
    std::string script =
        "#!/bin/sh\n"
        "d='" + d + "'\n"
        "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
        "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 1; fi\n"
        "case \"$1\" in\n"
        "  is-active) s=$(cat \"$d/state\" 2>/dev/null || echo inactive); echo \"$s\";"
        " [ \"$s\" = active ] && exit 0; exit 3 ;;\n"
        "  start|restart) echo active > \"$d/state\" ;;\n"
        "  stop) echo inactive > \"$d/state\" ;;\n"
        "esac\n"
        "exit 0\n";
    std::string path = program();
    dir_.file("bin/systemctl", script);
    ::chmod(path.c_str(), 0755);
  }

  // The script's path, and the directory to put first on PATH.
  [[nodiscard]] std::string program() const { return dir_.sub("bin/systemctl"); }
  [[nodiscard]] std::string binDir() const { return dir_.sub("bin"); }
  [[nodiscard]] std::string unitDir() const { return dir_.sub("units"); }
  [[nodiscard]] std::string unitPath(std::string_view name = "tarvo-edge-agent") const {
    return unitDir() + "/" + std::string(name) + ".service";
  }

  // Every call so far, one string of space-separated arguments each.
  [[nodiscard]] std::vector<std::string> calls() const {
    return testkit::lines(testkit::readFile(dir_.sub("calls")));
  }
  void clearCalls() const { std::filesystem::remove(dir_.sub("calls")); }
  // The word is-active answers with ("active", "inactive", "failed", ...).
  void setState(std::string_view word) const { dir_.file("state", std::string(word) + "\n"); }
  // `verb` (start, stop, ...) fails with exit status 1 and `message` on standard error.
  void failOn(std::string_view verb, std::string_view message) const {
    dir_.file("fail-" + std::string(verb), message);
  }

  // A systemd service manager on this stand-in and the unit directory.
  [[nodiscard]] std::shared_ptr<ServiceManager> manager(Getenv getenv = NoEnv) const {
    SystemdOptions o;
    o.unit_dir = unitDir();
    o.systemctl = program();
    o.getenv = std::move(getenv);
    return NewSystemdServiceManager(std::move(o));
  }

  static std::optional<std::string> NoEnv(const std::string&) { return std::nullopt; }

 private:
  testkit::TempDir dir_;
};

}  // namespace edge::platform::testutil

#endif
