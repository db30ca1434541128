#include "peripherals/browser.h"

#include <fmt/core.h>

#include "base/text.h"
#include "peripherals/payload.h"
#include "platform/private_dir.h"
#include "protocol/protocol.h"

namespace edge::peripherals {
namespace {

// The variable's value and the fixed components joined by backslashes, as Windows paths are
// built; without a value the components alone (a path relative to the working directory).
std::string windowsJoin(const std::string& base, std::string_view rest) {
  std::string b = base;
  while (!b.empty() && (b.back() == '\\' || b.back() == '/')) b.pop_back();
  return b + "\\" + std::string(rest);
}

}  // namespace

const std::vector<std::string> kPosixBrowserNames = {
    "google-chrome",  "google-chrome-stable", "chromium",
    "chromium-browser", "microsoft-edge",     "microsoft-edge-stable",
};

std::vector<std::string> windowsBrowserCandidates(const platform::Getenv& getenv) {
  constexpr std::string_view chrome = "Google\\Chrome\\Application\\chrome.exe";
  constexpr std::string_view edge = "Microsoft\\Edge\\Application\\msedge.exe";
  // Chrome before Edge; within Edge the 32-bit program folder first, where its installer puts it.
  const std::pair<const char*, std::string_view> table[] = {
      {"ProgramFiles", chrome},      {"ProgramFiles(x86)", chrome}, {"LocalAppData", chrome},
      {"ProgramFiles(x86)", edge},   {"ProgramFiles", edge},
  };
  std::vector<std::string> out;
  for (const auto& [var, rest] : table) {
    std::string base = getenv ? getenv(var).value_or("") : "";
    if (platform::IsAbsoluteWindowsPath(base)) out.push_back(windowsJoin(base, rest));
  }
  return out;
}

std::vector<std::string> posixBrowserCandidates(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& name : kPosixBrowserNames) {
    for (std::string dir : dirs) {
      // Only absolute folders: a relative one would pick up whatever executable named like a
      // browser sits in the agent's working directory.
      if (!dir.starts_with('/')) continue;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      out.push_back((dir == "/" ? "" : dir) + "/" + name);
    }
  }
  return out;
}

bool BrowserHost::browserFileUsable(const std::string& path) {
  return static_cast<bool>(platform::CheckProtectedProgram(path));
}

std::string findBrowserIn(const std::vector<std::string>& candidates,
                          const std::function<bool(const std::string&)>& usable) {
  for (const auto& candidate : candidates) {
    if (usable && usable(candidate)) return candidate;
  }
  return "";
}

std::string findBrowser(const BrowserHost& host) {
  return findBrowserIn(browserCandidates(host), host.usable);
}

std::vector<std::string> browserArgs(const std::string& url, const std::string& profileDir,
                                     bool kiosk) {
  std::vector<std::string> args = {
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-session-crashed-bubble",
      "--disable-infobars",
      "--disable-features=TranslateUI,Translate",
      "--overscroll-history-navigation=0",
      "--kiosk-printing",
      "--user-data-dir=" + profileDir,
  };
  if (kiosk) {
    args.insert(args.end(), {"--kiosk", "--start-fullscreen", "--app=" + url});
  } else {
    args.insert(args.end(), {"--new-window", url});
  }
  return args;
}

namespace {

// The URL trimmed, or the error for one that is not a web page.
Result<std::string> checkURL(const std::string& url) {
  std::string u = trim_space(url);
  if (u.empty()) return fail("open_url: url is required");
  // Only web pages: no file:, javascript: or other schemes. Since the URL must start with a
  // scheme, it can also never be taken by the browser as one of its switches.
  if (!u.starts_with("http://") && !u.starts_with("https://")) {
    return fail(fmt::format("open_url: only http(s) URLs are allowed, got {}", quote(u)));
  }
  return u;
}

Result<std::string> browserOf(const BrowserHost& host) {
  std::string browser = findBrowser(host);
  if (browser.empty()) return fail("open_url: no Chrome/Chromium/Edge found on this machine");
  return browser;
}

Result<json::OJson> openURLAnswer(const Result<std::string>& browser, bool kiosk) {
  if (!browser) return fail(browser.error());
  return json::to_ordered(json::Json{{"browser", *browser}, {"kiosk", kiosk}, {"launched", true}});
}

}  // namespace

Result<std::string> OpenURL(platform::ProcessRunner& runner, const std::string& url,
                            const std::string& profileDir, bool kiosk, const BrowserHost& host) {
  auto u = checkURL(url);
  if (!u) return fail(u.error());
  auto browser = browserOf(host);
  if (!browser) return fail(browser.error());
  // The browser creates a missing profile directory itself; ours is only a head start, made
  // private like the data folder it sits in (the profile keeps the kiosk's cookies and logins).
  [[maybe_unused]] auto made = platform::MakePrivateDir(profileDir);
  auto started = runner.StartDetached(*browser, browserArgs(*u, profileDir, kiosk));
  if (!started) return fail(started.error().wrap("open_url: start browser"));
  return *browser;
}

Result<std::string> OpenURLOnConsole(platform::ConsoleDesktop& desktop, const std::string& url,
                                     bool kiosk, const BrowserHost& host) {
  auto u = checkURL(url);
  if (!u) return fail(u.error());
  auto user = desktop.User();
  if (!user) return fail(user.error().wrap("open_url"));
  auto browser = browserOf(host);
  if (!browser) return fail(browser.error());
  const std::string profile =
      windowsJoin(user->local_app_data, "tarvo-edge-agent\\browser-profile");
  auto started = desktop.StartDetached(*browser, browserArgs(*u, profile, kiosk));
  if (!started) return fail(started.error().wrap("open_url: start browser"));
  return *browser;
}

Result<json::OJson> cmdOpenURL(platform::ProcessRunner& runner, const json::Raw& payload,
                               const std::string& profileDir, const BrowserHost& host) {
  protocol::OpenURLPayload p;
  EDGE_TRY(unmarshalPayload(payload, p));
  return openURLAnswer(OpenURL(runner, p.URL, profileDir, p.Kiosk, host), p.Kiosk);
}

Result<json::OJson> cmdOpenURL(platform::ConsoleDesktop& desktop, const json::Raw& payload,
                               const BrowserHost& host) {
  protocol::OpenURLPayload p;
  EDGE_TRY(unmarshalPayload(payload, p));
  return openURLAnswer(OpenURLOnConsole(desktop, p.URL, p.Kiosk, host), p.Kiosk);
}

}  // namespace edge::peripherals
