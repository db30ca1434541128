// The default browser on Windows: the shell's URL handler through rundll32, which opens the URL
// the way a click on a link in another program would.
#include "enrol/setup.h"

namespace edge::enrol {

BrowserOpener defaultBrowserOpener(const std::string& url) { return rundll32Opener(url); }

}  // namespace edge::enrol
