// The desktop's default browser on Linux and other POSIX desktops: xdg-open.
#include "enrol/setup.h"

namespace edge::enrol {

BrowserOpener defaultBrowserOpener(const std::string& url) { return xdgOpener(url); }

}  // namespace edge::enrol
