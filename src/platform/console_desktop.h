// Starting a program on the desktop of the user logged on at the machine's console. The service
// runs as LocalSystem in session 0, where no user ever sees a window; a browser it opened there
// would also run with the system's rights. Through this, a program the service starts runs in
// the console user's session, as that user, with that user's own environment.
//
// Windows: WTSGetActiveConsoleSessionId and WTSQueryUserToken find the user, CreateEnvironmentBlock
// builds their environment, and CreateProcessAsUserW starts the program on "winsta0\default".
// Elsewhere a service has no desktop session: every call fails.
// Stateless; any thread may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace edge::platform {

// What the service learns about the console user.
struct ConsoleUser {
  // The user's own local application-data folder (LOCALAPPDATA of their environment).
  std::string local_app_data;
  // The environment a program started for them gets, "NAME=value" each, as the system builds
  // it from their profile (not the service's environment).
  std::vector<std::string> environment;
};

class ConsoleDesktop {
 public:
  virtual ~ConsoleDesktop() = default;
  // The user logged on at the console; errNoConsoleUser() when there is none.
  [[nodiscard]] virtual Result<ConsoleUser> User() = 0;
  // Starts `program` (an absolute path) with `args` as the console user, in their session and
  // on their desktop, with their environment, detached (no console, a process group of its own)
  // and not waited for; returns its process id.
  [[nodiscard]] virtual Result<int64_t> StartDetached(const std::string& program,
                                                      const std::vector<std::string>& args) = 0;
};

// "no user is logged on at the console".
const Error& errNoConsoleUser();

// The console desktop of the system the agent was built for. `console_session` tells the
// console's session id (WTSGetActiveConsoleSessionId when empty; 0xFFFFFFFF means none is
// attached); ignored off Windows.
std::shared_ptr<ConsoleDesktop> MakeConsoleDesktop(std::function<uint32_t()> console_session = {});

}  // namespace edge::platform
