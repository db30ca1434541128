// The notification-area icon of the foreground agent: a tooltip and a two-line menu show whether
// the agent is connected and under which device name, and a third item stops the agent.
//
// runTray holds the logic (start texts, the refresh from the status snapshot, the quit item);
// the notification area itself sits behind TrayIcon, whose Windows implementation is the
// shell's notification icon. Linux builds have none, and runTray only waits for its context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "link/agent.h"

namespace edge::diagnostics {

// The operations of a tray icon, in the order the tray uses them. The setters and quit() may
// be called from any thread; run() blocks the thread that calls it.
class TrayIcon {
 public:
  using ItemId = int;
  virtual ~TrayIcon() = default;

  // Runs the tray loop: shows nothing until `onReady` (called once, on the loop's thread)
  // has set it up, and returns after quit(). Fails when the tray cannot be shown at all.
  [[nodiscard]] virtual edge::Status run(std::function<void()> onReady) = 0;
  // The program's own icon.
  virtual void setIcon() = 0;
  virtual void setTooltip(std::string_view text) = 0;
  // Appends an enabled menu item; `tooltip` may be empty.
  virtual ItemId addMenuItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void disable(ItemId item) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(ItemId item, std::string_view title) = 0;
  // Called on each click of `item` (on the loop's thread).
  virtual void onClick(ItemId item, std::function<void()> handler) = 0;
  // Ends the loop (and removes the icon); run() returns. Calls after the first do nothing.
  virtual void quit() = 0;
};

// The notification area of this machine; null where the system has none (Linux).
std::unique_ptr<TrayIcon> MakeSystemTray();

#ifdef _WIN32
// The shell's notification-icon call (Shell_NotifyIconW): `op` is NIM_ADD, NIM_MODIFY or
// NIM_DELETE, `data` a NOTIFYICONDATAW; true when the shell took it.
using ShellNotifyIcon = std::function<bool(unsigned long op, void* data)>;
// The Windows tray over a given shell call (MakeSystemTray passes the real one).
std::unique_ptr<TrayIcon> MakeWindowsTray(ShellNotifyIcon shell);
#endif

struct TrayOptions {
  // Between two refreshes from the status snapshot; the first comes one period after the menu.
  std::chrono::steady_clock::duration refresh = std::chrono::seconds(2);
};

// Runs the tray until `ctx` ends, showing the agent's state; the quit item calls `cancel`
// (which ends `ctx`). Blocks its caller. Without a system tray it only waits for `ctx`.
void runTray(const Context& ctx, const std::shared_ptr<link::Agent>& agent, std::function<void()> cancel);

// The same over a given tray and snapshot source. A tray that cannot be shown is logged
// ("tray icon: %v"); the agent carries on without it.
void runTray(const Context& ctx, TrayIcon& tray, std::function<link::Status()> snapshot,
             std::function<void()> cancel, const LoggerPtr& log, TrayOptions opts = {});

}  // namespace edge::diagnostics
