// Browser lookup on Windows: the fixed Chrome and Edge install locations.
#include "peripherals/browser.h"

namespace edge::peripherals {

std::vector<std::string> browserCandidates(const BrowserHost& host) {
  return windowsBrowserCandidates(host.getenv);
}

}  // namespace edge::peripherals
