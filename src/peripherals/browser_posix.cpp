// Browser lookup on Linux and other POSIX systems: Chrome, Chromium or Edge in the system's
// program folders.
#include "peripherals/browser.h"

namespace edge::peripherals {

std::vector<std::string> browserCandidates(const BrowserHost& host) {
  return posixBrowserCandidates(host.dirs);
}

}  // namespace edge::peripherals
