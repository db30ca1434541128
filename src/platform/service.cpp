/*
 * Builds the sentinel on first call and returns that same object each time.
 */
#include "platform/service.h"

namespace edge::platform {

const Error& errServiceNotInstalled() {
  static const Error e = Error::sentinel("the service is not installed");
  return e;
}

}  // namespace edge::platform
