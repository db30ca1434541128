// Linux and other POSIX systems: the agent's service (systemd) has no desktop session of a user
// to start a program in, so every call fails.
#include "platform/console_desktop.h"

namespace edge::platform {
namespace {

Error noDesktop() { return Error("a service has no desktop session on this system", errNoConsoleUser()); }

class NoConsoleDesktop final : public ConsoleDesktop {
 public:
  Result<ConsoleUser> User() override { return fail(noDesktop()); }
  Result<int64_t> StartDetached(const std::string&, const std::vector<std::string>&) override {
    return fail(noDesktop());
  }
};

}  // namespace

std::shared_ptr<ConsoleDesktop> MakeConsoleDesktop(std::function<uint32_t()>) {
  return std::make_shared<NoConsoleDesktop>();
}

}  // namespace edge::platform
