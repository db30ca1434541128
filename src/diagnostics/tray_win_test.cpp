// The Windows tray's window against a stand-in for the shell's notification-icon call: when the
// taskbar is not there yet (at logon) the first add fails, the window stays, and the icon is
// added when the taskbar announces itself with "TaskbarCreated". Everything else is real: the
// window, its message loop, the registered message.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/tray.h"

namespace edge::diagnostics {
namespace {

using namespace std::chrono_literals;

// Records each call; refuses the first add, as the shell does while there is no taskbar.
struct StandInShell {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<unsigned long, bool>> calls;  // operation, accepted
  HWND window = nullptr;

  bool call(unsigned long op, void* data) {
    std::lock_guard lk(mu);
    auto* nid = static_cast<NOTIFYICONDATAW*>(data);
    window = nid->hWnd;
    bool firstAdd = op == NIM_ADD && std::none_of(calls.begin(), calls.end(), [](auto& c) { return c.first == NIM_ADD; });
    bool ok = !firstAdd;
    calls.emplace_back(op, ok);
    cv.notify_all();
    return ok;
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls.size() >= n; });
  }
  std::vector<std::pair<unsigned long, bool>> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

TEST(WindowsTray, AnIconTheShellRefusesAtFirstIsAddedWhenTheTaskbarComes) {
  StandInShell shell;
  auto tray = MakeWindowsTray([&](unsigned long op, void* data) { return shell.call(op, data); });
  edge::Status result = fail("not returned");
  std::thread loop([&] {
    result = tray->run([&] {
      tray->setIcon();
      tray->setTooltip("Corvane Edge — iniciando…");
    });
  });
  if (!shell.waitFor(1)) {
    tray->quit();
    loop.join();
    if (!result && result.error().message().starts_with("create window:")) {
      GTEST_SKIP() << "no window station to create windows on: " << result.error().message();
    }
    FAIL() << "the tray never asked the shell for its icon";
  }
  HWND window;
  {
    std::lock_guard lk(shell.mu);
    window = shell.window;
  }
  // The refused add left the window there, waiting for the taskbar.
  ASSERT_TRUE(IsWindow(window)) << "the window went with the refused icon";
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(shell.waitFor(2));
  auto calls = shell.seen();
  EXPECT_EQ(calls[0], std::make_pair(static_cast<unsigned long>(NIM_ADD), false));
  EXPECT_EQ(calls[1], std::make_pair(static_cast<unsigned long>(NIM_ADD), true));

  // Now on the taskbar: a change of the tooltip modifies it, and quit removes it.
  tray->setTooltip("Corvane Edge — desconectado");
  ASSERT_TRUE(shell.waitFor(3));
  EXPECT_EQ(shell.seen()[2].first, static_cast<unsigned long>(NIM_MODIFY));
  tray->quit();
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(shell.seen().back().first, static_cast<unsigned long>(NIM_DELETE));
}

}  // namespace
}  // namespace edge::diagnostics
