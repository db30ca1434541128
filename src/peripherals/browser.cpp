#include "peripherals/browser.h"

#include <fmt/core.h>

#include "base/files.h"
#include "base/text.h"
#include "peripherals/payload.h"
#include "protocol/protocol.h"

namespace edge::peripherals {
namespace {

// The variable's value and the fixed components joined by backslashes, as Windows paths are
// built; without a value the components alone (a path relative to the working directory).
std::string windowsJoin(const std::optional<std::string>& base, std::string_view rest) {
  if (!base || base->empty()) return std::string(rest);
  std::string b = *base;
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
  auto env = [&getenv](const std::string& name) {
    return getenv ? getenv(name) : std::nullopt;
  };
  // Chrome before Edge; within Edge the 32-bit program folder first, where its installer puts it.
  return {
      windowsJoin(env("ProgramFiles"), chrome),
      windowsJoin(env("ProgramFiles(x86)"), chrome),
      windowsJoin(env("LocalAppData"), chrome),
      windowsJoin(env("ProgramFiles(x86)"), edge),
      windowsJoin(env("ProgramFiles"), edge),
  };
}

std::vector<std::string> posixBrowserCandidates(const platform::Getenv& getenv) {
  std::vector<std::string> dirs;
  std::string path = getenv ? getenv("PATH").value_or("") : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Only absolute directories: an empty or relative PATH entry would pick up whatever
    // executable named like a browser sits in the agent's working directory.
    if (dir.starts_with('/')) {
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      dirs.push_back(dir == "/" ? "" : dir);
    }
    start = end + 1;
  }
  std::vector<std::string> out;
  for (const auto& name : kPosixBrowserNames) {
    for (const auto& dir : dirs) out.push_back(dir + "/" + name);
  }
  return out;
}

std::string findBrowserIn(const std::vector<std::string>& candidates,
                          const std::function<bool(const std::string&)>& usable) {
  for (const auto& candidate : candidates) {
    if (usable && usable(candidate)) return candidate;
  }
  return "";
}

std::string findBrowser(const BrowserHost& host) {
  return findBrowserIn(browserCandidates(host.getenv), host.usable);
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

Result<std::string> OpenURL(platform::ProcessRunner& runner, const std::string& url,
                            const std::string& profileDir, bool kiosk, const BrowserHost& host) {
  std::string u = trim_space(url);
  if (u.empty()) return fail("open_url: url is required");
  // Only web pages: no file:, javascript: or other schemes. Since the URL must start with a
  // scheme, it can also never be taken by the browser as one of its switches.
  if (!u.starts_with("http://") && !u.starts_with("https://")) {
    return fail(fmt::format("open_url: only http(s) URLs are allowed, got {}", quote(u)));
  }
  std::string browser = findBrowser(host);
  if (browser.empty()) return fail("open_url: no Chrome/Chromium/Edge found on this machine");
  // The browser creates a missing profile directory itself; ours is only a head start.
  [[maybe_unused]] auto made = make_dirs(profileDir, 0755);
  auto started = runner.StartDetached(browser, browserArgs(u, profileDir, kiosk));
  if (!started) return fail(started.error().wrap("open_url: start browser"));
  return browser;
}

Result<json::OJson> cmdOpenURL(platform::ProcessRunner& runner, const json::Raw& payload,
                               const std::string& profileDir, const BrowserHost& host) {
  protocol::OpenURLPayload p;
  EDGE_TRY(unmarshalPayload(payload, p));
  auto browser = OpenURL(runner, p.URL, profileDir, p.Kiosk, host);
  if (!browser) return fail(browser.error());
  return json::to_ordered(json::Json{{"browser", *browser}, {"kiosk", p.Kiosk}, {"launched", true}});
}

}  // namespace edge::peripherals
