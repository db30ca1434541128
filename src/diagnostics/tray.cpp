#include "diagnostics/tray.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>

namespace edge::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

struct Menu {
  TrayIcon::ItemId status = 0;
  TrayIcon::ItemId device = 0;
};

// Clicks on the quit item, handed from the tray loop to the refresh task; the context's end
// wakes the same wait.
struct Clicks {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
};

void show(TrayIcon& tray, const Menu& menu, const link::Status& st) {
  // Printer alerts follow the link's state in the same item: it is the one line people read.
  std::string alerts;
  for (const auto& a : st.PrinterAlerts) alerts += " · " + printing::AlertText(a.Printer, a.State);
  if (st.Connected) {
    tray.setTooltip(fmt::format("Corvane Edge — conectado ({})", st.Device.Name));
    tray.setTitle(menu.status, "Estado: conectado ✅" + alerts);
  } else {
    tray.setTooltip("Corvane Edge — desconectado");
    // The warning sign with the emoji variation selector, so it is drawn in colour.
    tray.setTitle(menu.status, "Estado: desconectado \u26A0\uFE0F" + alerts);
  }
  // A name the agent does not know (yet) leaves the last one shown.
  if (!st.Device.Name.empty()) tray.setTitle(menu.device, "Dispositivo: " + st.Device.Name);
}

// Refreshes the tray every period until the context ends, then ends the tray loop. A click
// on the quit item cancels the context, whose end follows at once.
void refreshLoop(const Context& ctx, TrayIcon& tray, const Menu& menu,
                 const std::function<link::Status()>& snapshot, const std::function<void()>& cancel,
                 Clock::duration period, Clicks& clicks) {
  {
    Context::Registration woken = ctx.on_cancel([&clicks] {
      std::lock_guard lk(clicks.mu);
      clicks.cv.notify_all();
    });
    std::unique_lock lk(clicks.mu);
    Clock::time_point next = Clock::now() + period;
    while (!ctx.done()) {
      Clock::time_point until = next;
      if (auto deadline = ctx.deadline()) until = std::min(until, *deadline);
      clicks.cv.wait_until(lk, until, [&] { return clicks.pending > 0 || ctx.done(); });
      if (ctx.done()) break;
      if (clicks.pending > 0) {
        clicks.pending = 0;
        lk.unlock();
        cancel();
        lk.lock();
        continue;
      }
      if (Clock::now() < next) continue;
      lk.unlock();
      show(tray, menu, snapshot());
      lk.lock();
      // Like a ticker, a slow snapshot drops ticks rather than bunching them up.
      next += period;
      if (next <= Clock::now()) next = Clock::now() + period;
    }
    // The lock is released before the registration goes: dropping it waits for a wake-up
    // callback that may be running, and that callback takes the lock.
  }
  tray.quit();
}

}  // namespace

void runTray(const Context& ctx, TrayIcon& tray, std::function<link::Status()> snapshot,
             std::function<void()> cancel, const LoggerPtr& log, TrayOptions opts) {
  auto clicks = std::make_shared<Clicks>();
  std::jthread refresher;
  edge::Status st = tray.run([&] {
    Menu menu;
    tray.setIcon();
    tray.setTooltip("Corvane Edge — iniciando…");
    menu.status = tray.addMenuItem("Estado: iniciando…", "");
    tray.disable(menu.status);
    menu.device = tray.addMenuItem("Dispositivo: —", "");
    tray.disable(menu.device);
    tray.addSeparator();
    TrayIcon::ItemId quit = tray.addMenuItem("Salir", "Detener el agente");
    tray.onClick(quit, [clicks] {
      std::lock_guard lk(clicks->mu);
      clicks->pending++;
      clicks->cv.notify_all();
    });
    refresher = std::jthread([&ctx, &tray, menu, &snapshot, &cancel, period = opts.refresh, clicks] {
      refreshLoop(ctx, tray, menu, snapshot, cancel, period, *clicks);
    });
  });
  if (!st) log->logf("tray icon: {}", st.error().message());
  // The refresh task ends the tray loop; when the loop ended on its own, this waits for the
  // context as the task's owner expects.
  if (refresher.joinable()) refresher.join();
}

void runTray(const Context& ctx, const std::shared_ptr<link::Agent>& agent, std::function<void()> cancel) {
  std::unique_ptr<TrayIcon> tray = MakeSystemTray();
  if (!tray) {
    // No notification area on this system: nothing to show, nothing to say, and no thread
    // kept waiting for the stop.
    return;
  }
  runTray(ctx, *tray, [agent] { return agent->status(); }, std::move(cancel), agent->log());
}

}  // namespace edge::diagnostics
