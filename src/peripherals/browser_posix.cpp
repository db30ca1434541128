// Browser lookup on Linux and other POSIX systems: Chrome, Chromium or Edge on PATH.
#include "peripherals/browser.h"

#include <sys/stat.h>
#include <unistd.h>

namespace edge::peripherals {

bool BrowserHost::browserFileUsable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> browserCandidates(const platform::Getenv& getenv) {
  return posixBrowserCandidates(getenv);
}

}  // namespace edge::peripherals
