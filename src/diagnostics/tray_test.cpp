#include "diagnostics/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace edge::diagnostics {
namespace {

using namespace std::chrono_literals;

// A tray that records what the tray logic asks of it. run() calls the ready callback and then
// blocks until quit(), as the real tray loop does.
class RecordingTray : public TrayIcon {
 public:
  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
  };

  edge::Status run(std::function<void()> onReady) override {
    if (!refuse.empty()) return fail(refuse);
    onReady();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return quits_ > 0; });
    return {};
  }
  void setIcon() override { record("icon"); }
  void setTooltip(std::string_view text) override {
    std::lock_guard lk(mu_);
    tooltip_ = text;
    calls_.push_back("tooltip " + tooltip_);
  }
  ItemId addMenuItem(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lk(mu_);
    items_.push_back(Item{std::string(title), std::string(tooltip), true});
    calls_.push_back("item " + std::string(title) + " | " + std::string(tooltip));
    return static_cast<ItemId>(items_.size() - 1);
  }
  void disable(ItemId item) override {
    std::lock_guard lk(mu_);
    items_.at(item).enabled = false;
    calls_.push_back("disable " + items_.at(item).title);
  }
  void addSeparator() override { record("separator"); }
  void setTitle(ItemId item, std::string_view title) override {
    std::lock_guard lk(mu_);
    items_.at(item).title = title;
  }
  void onClick(ItemId item, std::function<void()> handler) override {
    std::lock_guard lk(mu_);
    handlers_[item] = std::move(handler);
  }
  void quit() override {
    std::lock_guard lk(mu_);
    quits_++;
    cv_.notify_all();
  }

  // The user clicks the item with this title.
  void click(const std::string& title) {
    std::function<void()> handler;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < items_.size(); i++) {
        if (items_[i].title == title && handlers_.contains(static_cast<ItemId>(i))) {
          handler = handlers_[static_cast<ItemId>(i)];
        }
      }
    }
    ASSERT_TRUE(handler) << "no clickable item " << title;
    handler();
  }
  bool waitForMenu(size_t items) {
    std::unique_lock lk(mu_);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (items_.size() < items || handlers_.empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      lk.unlock();
      std::this_thread::sleep_for(1ms);
      lk.lock();
    }
    return true;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Item> items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::string tooltip() const {
    std::lock_guard lk(mu_);
    return tooltip_;
  }
  int quits() const {
    std::lock_guard lk(mu_);
    return quits_;
  }

  std::string refuse;  // set: run() fails with this message

 private:
  void record(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Item> items_;
  std::map<ItemId, std::function<void()>> handlers_;
  std::string tooltip_;
  int quits_ = 0;
};

// runTray on its own thread over a recording tray, a settable snapshot and a cancel function
// that ends the tray context, as the foreground run gives it.
class TrayRun {
 public:
  explicit TrayRun(std::chrono::steady_clock::duration refresh = 1ms) : refresh_(refresh) {}
  ~TrayRun() {
    ctx.cancel();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] {
      runTray(
          ctx, tray,
          [this] {
            std::lock_guard lk(mu_);
            snapshots_++;
            return status_;
          },
          [this] {
            cancels_++;
            ctx.cancel();
          },
          log.logger(), TrayOptions{refresh_});
      std::lock_guard lk(mu_);
      returned_ = true;
    });
  }
  // Sets the snapshot and waits until the tray has shown it: a snapshot taken after a whole
  // refresh with the new values.
  void show(bool connected, const std::string& name, std::vector<printing::PrinterReading> alerts = {}) {
    int seen = 0;
    {
      std::lock_guard lk(mu_);
      status_.Connected = connected;
      status_.Device.Name = name;
      status_.PrinterAlerts = std::move(alerts);
      seen = snapshots_;
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    while (snapshots() < seen + 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no refresh";
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits for runTray to return; false when it does not within 10 seconds.
  bool join() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!returned()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    thread_.join();
    return true;
  }
  int snapshots() {
    std::lock_guard lk(mu_);
    return snapshots_;
  }
  bool returned() {
    std::lock_guard lk(mu_);
    return returned_;
  }

  RecordingTray tray;
  Context ctx = Context::background().with_cancel();
  testkit::LogLines log;
  std::atomic<int> cancels_{0};

 private:
  std::chrono::steady_clock::duration refresh_;
  std::mutex mu_;
  link::Status status_;
  int snapshots_ = 0;
  bool returned_ = false;
  std::thread thread_;
};

const std::string kStarting = "Corvane Edge — iniciando…";
// U+26A0 WARNING SIGN, U+FE0F VARIATION SELECTOR-16; U+2705 WHITE HEAVY CHECK MARK.
const std::string kDisconnectedTitle = "Estado: desconectado \xE2\x9A\xA0\xEF\xB8\x8F";
const std::string kConnectedTitle = "Estado: conectado \xE2\x9C\x85";

TEST(Tray, BuildsTheMenuWithTheStartTextsAndKeepsThemUntilTheFirstTick) {
  TrayRun run(1h);
  run.start();
  ASSERT_TRUE(run.tray.waitForMenu(3));
  EXPECT_EQ(run.tray.calls(), (std::vector<std::string>{
                                  "icon",
                                  "tooltip " + kStarting,
                                  "item Estado: iniciando… | ",
                                  "disable Estado: iniciando…",
                                  "item Dispositivo: — | ",
                                  "disable Dispositivo: —",
                                  "separator",
                                  "item Salir | Detener el agente",
                              }));
  run.ctx.cancel();
  ASSERT_TRUE(run.join());
  // No snapshot before the first period has passed: the start texts stay.
  EXPECT_EQ(run.snapshots(), 0);
  EXPECT_EQ(run.tray.tooltip(), kStarting);
  auto items = run.tray.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Estado: iniciando…");
  EXPECT_EQ(items[1].title, "Dispositivo: —");
  EXPECT_EQ(items[2].title, "Salir");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_FALSE(items[1].enabled);
  EXPECT_TRUE(items[2].enabled);
  EXPECT_EQ(run.tray.quits(), 1);
  EXPECT_EQ(run.cancels_, 0);
}

// One run through the link's states: each step's snapshot and what the tray shows after it.
// The device item keeps the last name known whenever the snapshot has none.
TEST(Tray, RefreshShowsTheLinkStateAndKeepsTheLastDeviceName) {
  struct Step {
    const char* name;
    bool connected;
    std::string device;
    std::string tooltip;
    std::string statusTitle;
    std::string deviceTitle;
  };
  const Step steps[] = {
      {"connected, name never known", true, "", "Corvane Edge — conectado ()", kConnectedTitle, "Dispositivo: —"},
      {"connected with a name", true, "Caja 1", "Corvane Edge — conectado (Caja 1)", kConnectedTitle,
       "Dispositivo: Caja 1"},
      {"disconnected", false, "Caja 1", "Corvane Edge — desconectado", kDisconnectedTitle, "Dispositivo: Caja 1"},
      {"disconnected, name gone", false, "", "Corvane Edge — desconectado", kDisconnectedTitle,
       "Dispositivo: Caja 1"},
      {"connected, empty name", true, "", "Corvane Edge — conectado ()", kConnectedTitle, "Dispositivo: Caja 1"},
      {"renamed", true, "Barra & Terraza", "Corvane Edge — conectado (Barra & Terraza)", kConnectedTitle,
       "Dispositivo: Barra & Terraza"},
  };
  TrayRun run;
  run.start();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    run.show(step.connected, step.device);
    EXPECT_EQ(run.tray.tooltip(), step.tooltip);
    auto items = run.tray.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, step.statusTitle);
    EXPECT_EQ(items[1].title, step.deviceTitle);
    EXPECT_EQ(items[2].title, "Salir");
    EXPECT_FALSE(items[0].enabled);
    EXPECT_FALSE(items[1].enabled);
  }
  EXPECT_EQ(run.tray.quits(), 0);
  run.ctx.cancel();
  ASSERT_TRUE(run.join());
  EXPECT_EQ(run.tray.quits(), 1);
}

TEST(Tray, PrinterAlertsFollowTheLinkState) {
  TrayRun run;
  run.start();
  run.show(true, "Caja 1",
           {{"Cocina", printing::PrinterState::PaperOut, {}}, {"Caja", printing::PrinterState::Offline, {}}});
  EXPECT_EQ(run.tray.items().at(0).title,
            std::string(kConnectedTitle) + " · \u26A0\uFE0F Cocina: sin papel · \u26A0\uFE0F Caja: fuera de línea");
  run.show(false, "Caja 1", {{"Cocina", printing::PrinterState::CoverOpen, {}}});
  EXPECT_EQ(run.tray.items().at(0).title, std::string(kDisconnectedTitle) + " · \u26A0\uFE0F Cocina: tapa abierta");
  run.show(true, "Caja 1");
  EXPECT_EQ(run.tray.items().at(0).title, kConnectedTitle);
  run.ctx.cancel();
  ASSERT_TRUE(run.join());
}

// However the tray context ends, runTray ends the tray loop exactly once and returns.
TEST(Tray, EndsTheTrayLoopOnceWhenTheContextEnds) {
  struct Case {
    const char* name;
    int quitClicks;
    bool stopSignal;      // the context ends from outside (Ctrl+C)
    bool endedBeforeRun;  // ... already before the tray is up
  };
  const Case cases[] = {
      {"Salir", 1, false, false},
      {"Salir twice", 2, false, false},
      {"Salir and a stop signal", 1, true, false},
      {"stop signal", 0, true, false},
      {"context over before the tray starts", 0, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TrayRun run(1h);
    if (tc.endedBeforeRun) run.ctx.cancel();
    run.start();
    ASSERT_TRUE(run.tray.waitForMenu(3));
    for (int i = 0; i < tc.quitClicks; i++) run.tray.click("Salir");
    if (tc.stopSignal) run.ctx.cancel();
    ASSERT_TRUE(run.join());
    EXPECT_TRUE(run.ctx.done());
    EXPECT_EQ(run.tray.quits(), 1);
    // "Salir" asks the run to stop through the given cancel function; a stop from outside
    // does not need it (and a click that comes with one may find the run ending already).
    if (!tc.stopSignal) {
      EXPECT_GE(run.cancels_, 1);
    }
    if (tc.quitClicks == 0) {
      EXPECT_EQ(run.cancels_, 0);
    }
    EXPECT_EQ(run.log.size(), 0u);
  }
}

TEST(Tray, ATrayThatCannotBeShownIsLoggedAndLeavesTheRunAlone) {
  TrayRun run(1ms);
  run.tray.refuse = "the shell did not add the notification icon";
  run.start();
  ASSERT_TRUE(run.join());  // at once: the context is still open
  EXPECT_FALSE(run.ctx.done());
  EXPECT_EQ(run.cancels_, 0);
  EXPECT_EQ(run.snapshots(), 0);
  ASSERT_EQ(run.log.size(), 1u);
  EXPECT_TRUE(run.log.all()[0].ends_with(" tray icon: the shell did not add the notification icon\n"))
      << run.log.all()[0];
}

#ifndef _WIN32
// Linux has no notification area: the tray task ends at once, quietly, keeping no thread
// waiting for the stop, and stops nothing.
TEST(Tray, WithoutANotificationAreaEndsAtOnceAndSaysNothing) {
  EXPECT_EQ(MakeSystemTray(), nullptr);
  testkit::LogLines log;
  config::Config cfg = config::Config::Default("/nonexistent/config.json");
  link::AgentDeps deps;
  deps.no_spool = true;
  auto agent = link::Agent::NewAgent(cfg, log.logger(), deps);
  Context ctx = Context::background().with_cancel();
  std::atomic<int> cancels{0};
  runTray(ctx, agent, [&] { cancels++; });  // returns with the context still open
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(log.size(), 0u);
}
#endif

}  // namespace
}  // namespace edge::diagnostics
