#include "diagnostics/tray.h"

namespace edge::diagnostics {

// Linux desktops have no notification area this agent draws into: the foreground run shows
// no icon and says nothing about it.
std::unique_ptr<TrayIcon> MakeSystemTray() { return nullptr; }

}  // namespace edge::diagnostics
