// The tray icon in the Windows notification area (Shell_NotifyIconW).
//
// run() owns a hidden window on the calling thread: it adds the icon (again whenever the
// taskbar announces itself), pumps the window's messages and removes the icon when quit()
// arrives. The menu is drawn from the item list each
// time the user clicks the icon, so the refresh task only changes that list (under the lock)
// and never touches a window handle from its own thread; tooltip changes are posted to the
// window, so every shell call is made on the window's thread.
#include "diagnostics/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/app_icon.h"
#include "platform/wintext.h"

namespace edge::diagnostics {

namespace {

constexpr wchar_t kWindowClass[] = L"TarvoEdgeAgentTray";
constexpr UINT kIconId = 1;
constexpr UINT kNotifyMsg = WM_APP + 1;  // from the shell: the mouse on the icon
constexpr UINT kUpdateMsg = WM_APP + 2;  // the tooltip changed
constexpr UINT kQuitMsg = WM_APP + 3;

// A menu title as the menu shows it: a single '&' would underline the next letter.
std::wstring menuText(std::string_view title) {
  std::wstring out;
  for (wchar_t c : platform::widen(title)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

class WinTray final : public TrayIcon {
 public:
  explicit WinTray(ShellNotifyIcon shell) : shell_(std::move(shell)) {}
  ~WinTray() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  edge::Status run(std::function<void()> onReady) override {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WinTray::windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return fail("register window class: " + platform::systemMessage(GetLastError()));
    }
    // A hidden top-level window rather than a message-only one: only top-level windows hear
    // the taskbar's "TaskbarCreated" broadcast, and the popup menu needs a window that can
    // come to the foreground to close when the user clicks elsewhere.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"tarvo-edge-agent", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, this);
    if (hwnd == nullptr) return fail("create window: " + platform::systemMessage(GetLastError()));
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    {
      std::lock_guard lk(mu_);
      hwnd_ = hwnd;
      if (quitting_) PostMessageW(hwnd, kQuitMsg, 0, 0);
    }

    onReady();
    // At logon the taskbar may not be there yet and the shell refuses the icon. The window
    // stays: the taskbar announces itself with "TaskbarCreated" once it is up, and the icon is
    // added then (see handle).
    (void)addIcon();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard lk(mu_);
      hwnd_ = nullptr;
    }
    UnregisterClassW(kWindowClass, instance);
    return {};
  }

  void setIcon() override {
    // The program's icon from its own resources, at the size of the notification area.
    HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(EDGE_APP_ICON),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (icon == nullptr) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    std::lock_guard lk(mu_);
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = icon;
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kUpdateMsg, 0, 0);
  }

  void setTooltip(std::string_view text) override {
    std::wstring tip = platform::widen(text);
    // The shell keeps 127 characters; never cut a surrogate pair in half.
    if (tip.size() > 127) {
      size_t n = 127;
      if (tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF) n--;
      tip.resize(n);
    }
    std::lock_guard lk(mu_);
    tip_ = std::move(tip);
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kUpdateMsg, 0, 0);
  }

  ItemId addMenuItem(std::string_view title, std::string_view /*tooltip*/) override {
    // Windows menus have no tooltips of their own; the item's text says it all.
    std::lock_guard lk(mu_);
    items_.push_back(Item{menuText(title), true, false, {}});
    return static_cast<ItemId>(items_.size() - 1);
  }

  void disable(ItemId item) override {
    std::lock_guard lk(mu_);
    if (valid(item)) items_[item].enabled = false;
  }

  void addSeparator() override {
    std::lock_guard lk(mu_);
    items_.push_back(Item{L"", false, true, {}});
  }

  void setTitle(ItemId item, std::string_view title) override {
    std::wstring text = menuText(title);
    std::lock_guard lk(mu_);
    if (valid(item)) items_[item].title = std::move(text);
  }

  void onClick(ItemId item, std::function<void()> handler) override {
    std::lock_guard lk(mu_);
    if (valid(item)) items_[item].onClick = std::move(handler);
  }

  void quit() override {
    std::lock_guard lk(mu_);
    if (quitting_) return;
    quitting_ = true;
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kQuitMsg, 0, 0);
  }

 private:
  struct Item {
    std::wstring title;
    bool enabled;
    bool separator;
    std::function<void()> onClick;
  };

  bool valid(ItemId item) const { return item >= 0 && static_cast<size_t>(item) < items_.size(); }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kNotifyMsg:
        if (lp == WM_LBUTTONUP || lp == WM_RBUTTONUP) showMenu(hwnd);
        return 0;
      case kUpdateMsg:
        if (added_) (void)notify(NIM_MODIFY);
        return 0;
      case kQuitMsg:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        removeIcon();
        PostQuitMessage(0);
        return 0;
      default:
        // The taskbar is up: it came late after logon (the first add failed), or Explorer
        // restarted and its new taskbar knows nothing of the icon.
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          added_ = false;
          (void)addIcon();
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // Shell calls happen on the window's thread only.
  [[nodiscard]] bool notify(DWORD op) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    {
      std::lock_guard lk(mu_);
      nid.hWnd = hwnd_;
      nid.uID = kIconId;
      nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
      nid.uCallbackMessage = kNotifyMsg;
      nid.hIcon = icon_;
      tip_.copy(nid.szTip, std::size(nid.szTip) - 1);
    }
    return shell_(op, &nid);
  }

  [[nodiscard]] bool addIcon() {
    added_ = notify(NIM_ADD);
    return added_;
  }

  void removeIcon() {
    if (!added_) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    {
      std::lock_guard lk(mu_);
      nid.hWnd = hwnd_;
    }
    nid.uID = kIconId;
    (void)shell_(NIM_DELETE, &nid);
    added_ = false;
  }

  void showMenu(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < items_.size(); i++) {
        const Item& it = items_[i];
        if (it.separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
          AppendMenuW(menu, MF_STRING | (it.enabled ? 0 : MF_GRAYED), i + 1, it.title.c_str());
        }
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // The menu closes on a click elsewhere only when its window is in the foreground, and the
    // message posted after it lets the menu go away when focus has moved on meanwhile.
    SetForegroundWindow(hwnd);
    UINT cmd = static_cast<UINT>(TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                                                pt.x, pt.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd == 0) return;
    std::function<void()> handler;
    {
      std::lock_guard lk(mu_);
      if (cmd - 1 < items_.size() && items_[cmd - 1].enabled) handler = items_[cmd - 1].onClick;
    }
    if (handler) handler();
  }

  const ShellNotifyIcon shell_;
  std::mutex mu_;  // guards everything below except the window-thread-only fields
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tip_;
  std::vector<Item> items_;
  bool quitting_ = false;

  // The window's thread only.
  bool added_ = false;
  UINT taskbarCreated_ = 0;
};

}  // namespace

std::unique_ptr<TrayIcon> MakeWindowsTray(ShellNotifyIcon shell) {
  return std::make_unique<WinTray>(std::move(shell));
}

std::unique_ptr<TrayIcon> MakeSystemTray() {
  return MakeWindowsTray([](unsigned long op, void* data) {
    return Shell_NotifyIconW(op, static_cast<NOTIFYICONDATAW*>(data)) != FALSE;
  });
}

}  // namespace edge::diagnostics
