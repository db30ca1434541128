// The kiosk browser launcher: finds an installed Chrome or Edge (Chromium on Linux) and starts
// it on a URL, as a new window or in kiosk mode, with the agent's own browser profile directory.
// The browser is started detached (new process group, no console, no standard streams) and left
// running on its own: the agent never watches, restarts or closes it.
//
// Which executable is chosen and the exact switches are pure logic here, built and tested on
// every platform; the machine is reached only through BrowserHost (environment, file checks)
// and a platform::ProcessRunner, so tests record the command line without starting anything.
// Stateless free functions; launches are independent and may run concurrently.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/console_desktop.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/program_places.h"

namespace edge::peripherals {

// What the launcher reads from the machine.
struct BrowserHost {
  platform::Getenv getenv = platform::SystemGetenv;
  // Off Windows: the folders the browsers are looked for in (the system's program folders).
  std::vector<std::string> dirs = platform::SystemProgramDirs();
  // True when `path` may be started as the browser: an absolute path to a file that neither it
  // nor its folder can be changed by an ordinary user (platform::CheckProtectedProgram).
  std::function<bool(const std::string&)> usable = browserFileUsable;

  static bool browserFileUsable(const std::string& path);
};

// The Windows candidates, in order of preference: Chrome under ProgramFiles, ProgramFiles(x86)
// and LocalAppData, then Edge under ProgramFiles(x86) and ProgramFiles. Each is the variable's
// value joined with the fixed components by backslashes; a variable that is unset or not an
// absolute path gives no candidate (its path would depend on the working directory).
std::vector<std::string> windowsBrowserCandidates(const platform::Getenv& getenv);

// The Linux candidates: each of kPosixBrowserNames (Chrome first, then Chromium, then Edge) in
// each absolute folder of `dirs`, name by name. Never PATH: the service would run whatever
// an ordinary user put in a folder of theirs named there.
std::vector<std::string> posixBrowserCandidates(const std::vector<std::string>& dirs);
extern const std::vector<std::string> kPosixBrowserNames;

// The candidates of the build target's platform.
std::vector<std::string> browserCandidates(const BrowserHost& host);

// The first of `candidates` that `usable` accepts, or "".
std::string findBrowserIn(const std::vector<std::string>& candidates,
                          const std::function<bool(const std::string&)>& usable);
// The first candidate of the build target's platform that `host.usable` accepts, or "".
std::string findBrowser(const BrowserHost& host = {});

// The browser's switches: the fixed ones, the profile directory, then either
// "--kiosk" "--start-fullscreen" "--app=<url>" or "--new-window" "<url>".
std::vector<std::string> browserArgs(const std::string& url, const std::string& profileDir,
                                     bool kiosk);

// Starts the browser on `url` and returns the started browser's path. The URL is trimmed and
// must begin with "http://" or "https://" (so it can never read as a switch). The profile
// directory is created first (0755; a failure is ignored). Errors: "open_url: url is
// required", "open_url: only http(s) URLs are allowed, got %q", "open_url: no
// Chrome/Chromium/Edge found on this machine", "open_url: start browser: %w".
[[nodiscard]] Result<std::string> OpenURL(platform::ProcessRunner& runner, const std::string& url,
                                          const std::string& profileDir, bool kiosk,
                                          const BrowserHost& host = {});

// OpenURL for the service: the browser starts on the desktop of the user logged on at the
// console, as that user, with the profile directory "tarvo-edge-agent\browser-profile" under
// their local application data (left for the browser to create as that user: the service never
// makes folders where a user may have put a link). The URL checks and errors are OpenURL's;
// without a console user: "open_url: %w" with the desktop's error (errNoConsoleUser).
[[nodiscard]] Result<std::string> OpenURLOnConsole(platform::ConsoleDesktop& desktop,
                                                   const std::string& url, bool kiosk,
                                                   const BrowserHost& host = {});

// The server's "open_url" command: decodes the payload (an OpenURLPayload; "invalid payload:
// %w"), opens its url with `profileDir` and its kiosk flag, and answers
// {"browser": <path>, "kiosk": <flag>, "launched": true}.
[[nodiscard]] Result<json::OJson> cmdOpenURL(platform::ProcessRunner& runner,
                                             const json::Raw& payload,
                                             const std::string& profileDir,
                                             const BrowserHost& host = {});
// The same command under the service: OpenURLOnConsole with `desktop`.
[[nodiscard]] Result<json::OJson> cmdOpenURL(platform::ConsoleDesktop& desktop,
                                             const json::Raw& payload,
                                             const BrowserHost& host = {});

}  // namespace edge::peripherals
