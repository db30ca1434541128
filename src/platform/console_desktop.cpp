#include "platform/console_desktop.h"

namespace edge::platform {

const Error& errNoConsoleUser() {
  static const Error e = Error::sentinel("no user is logged on at the console");
  return e;
}

}  // namespace edge::platform
