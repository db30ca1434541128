// The web setup wizard behind the `setup` command: a short-lived HTTP server on a free port of
// 127.0.0.1, protected by a one-time token, serving one Spanish page on which a technician
// enters the server URL and a login (or a legacy pairing code). On submit the wizard enrols the
// workstation, saves the configuration, installs or updates the system service and restarts it,
// and tells the page how it went. It ends after a success (2 seconds later, so the answer
// reaches the browser) or after 15 minutes without one.
//
// Every request passes the guard first: the "Host" must name the loopback address or localhost
// with the wizard's port (so a foreign site that rebinds its DNS name to 127.0.0.1 is refused),
// a browser's "Origin" must be the wizard's own, and a token must come with the request. There
// are two: the start URL's, which opens the page once (the URL travels on the browser opener's
// command line and into the console, where others may read it; a second load gets the "link
// already used" page), and the page's own, which only the page holds and which its script sends
// in headers with every other request. Tokens are compared in constant time, are never logged,
// and stop working after the first successful installation.
//
// Threads: runSetup blocks its caller until the wizard ends. Requests are handled on the HTTP
// server's worker threads; installations run one at a time under the wizard's own lock, which
// also guards the configuration they share. The guard's token state has a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "config/config.h"
#include "crypto/random.h"
#include "net/http_server.h"
#include "platform/process.h"

namespace edge::enrol {

// Without a success the wizard gives up after this long.
inline constexpr std::chrono::minutes kSetupWait{15};
// Between a successful installation and the end of the command: the success reply must reach
// the browser before the server goes away.
inline constexpr std::chrono::seconds kSetupGrace{2};
// Login or pairing, as on the command line.
inline constexpr std::chrono::seconds kSetupEnrolLimit{30};
// A client that does not finish its request headers in this time is dropped.
inline constexpr std::chrono::seconds kSetupReadHeaderTimeout{5};
// The install form is five short fields; a body anywhere near this size did not come from the
// page and is refused like any other malformed form.
inline constexpr std::size_t kMaxInstallBody = 64 << 10;

// What the wizard does to the machine, injected so the command wires the real operations and
// tests can record them. All members must be set.
struct SetupDeps {
  // Enrolment (doLogin and doPair): change the configuration and save it on success.
  std::function<Status(const Context& ctx, config::Config& cfg, const std::string& server,
                       const std::string& email, const std::string& password,
                       const std::string& displayName)>
      login;
  std::function<Status(const Context& ctx, config::Config& cfg, const std::string& server,
                       const std::string& code)>
      pair;
  // The logger of an installation, for the saved configuration (standard error and its log file).
  std::function<LoggerPtr(const config::Config& cfg)> logger;
  // The system service: (re)register it for the configuration file, then control it ("restart").
  std::function<Status(const std::string& cfgPath, const LoggerPtr& log)> installOrUpdateService;
  std::function<Status(const std::string& cfgPath, const LoggerPtr& log, const std::string& action)>
      serviceControl;
  // Lists the configuration's page origins in the browsers' managed policies, so its pages reach
  // the agent without asking; only warnings come of it, on the installation's logger. Called
  // after the service step when the form's box for it is ticked (it is by default).
  std::function<void(const config::Config& cfg, const LoggerPtr& log)> browserPolicies;
  // Opens the start URL in the user's default browser; only a failure to start it is an error.
  std::function<Status(const std::string& url)> openBrowser;
  // Where the one-time token comes from.
  std::shared_ptr<crypto::RandomSource> random;
};

// The wizard's periods; production uses the defaults, tests shrink them.
struct SetupTiming {
  std::chrono::milliseconds wait = kSetupWait;
  std::chrono::milliseconds grace = kSetupGrace;
  std::chrono::milliseconds enrol_limit = kSetupEnrolLimit;
  std::chrono::milliseconds read_header_timeout = kSetupReadHeaderTimeout;
};

// Runs the wizard for the loaded configuration `cfg` (whose path is where it is saved) and
// writes its console lines to `out`. Returns once an installation succeeded (no error), or with
// "setup: se agotó el tiempo de espera sin completar la instalación" after `timing.wait`, or with
// the context's error when `ctx` ends first. The server is closed in every case.
[[nodiscard]] Status runSetup(const Context& ctx, config::Config cfg, const SetupDeps& deps,
                              std::ostream& out, const SetupTiming& timing = {});

// 16 bytes from `random` as 32 lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> newSetupToken(crypto::RandomSource& random);

// The guard in front of every route of one wizard run. Any thread.
class setupGuard {
 public:
  // `startToken` is the start URL's, `token` the page's.
  setupGuard(int port, std::string startToken, std::string token);
  setupGuard(const setupGuard&) = delete;
  setupGuard& operator=(const setupGuard&) = delete;

  // "127.0.0.1:<port>" or "localhost:<port>", without regard to letter case.
  [[nodiscard]] bool hostOK(std::string_view host) const;
  // Empty, or "http://127.0.0.1:<port>" / "http://localhost:<port>" without regard to case.
  [[nodiscard]] bool originOK(std::string_view origin) const;
  // The page's token, compared in constant time; false for every value once consumed.
  [[nodiscard]] bool tokenOK(std::string_view token);
  // The start URL's token: kOpen the first time it comes, kUsed every time after that, kRefused
  // for any other value, and for every value once consumed.
  enum class Start { kOpen, kUsed, kRefused };
  [[nodiscard]] Start startOK(std::string_view token);
  // Ends both tokens' life (after the first successful installation).
  void consume();

  // `next` behind the guard: refusals are 403 with {"ok":false,"message":...}. The guard must
  // outlive the returned handler.
  [[nodiscard]] net::Handler wrap(net::Handler next);

 private:
  const int port_;
  const std::string startToken_;
  const std::string token_;
  std::mutex mu_;
  bool opened_ = false;  // the start URL has opened the page
  bool used_ = false;
};

// Every JSON reply of the wizard.
struct setupResult {
  bool OK = false;
  std::string Message;
  std::string Detail;  // omitted when empty

  [[nodiscard]] json::OJson ToJSON() const;
};

// A reply carrying `result`: "Content-Type: application/json; charset=utf-8", no caching.
net::Response writeResult(int status, const setupResult& result);
// What a second load of the start URL gets: the Spanish "link already used" page, 403, no caching.
net::Response linkUsedPage();

// How a URL is handed to the desktop's default browser.
struct BrowserOpener {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const BrowserOpener&) const = default;
};
// Windows: rundll32 url.dll,FileProtocolHandler <url>.
BrowserOpener rundll32Opener(const std::string& url);
// Linux desktops: xdg-open <url>.
BrowserOpener xdgOpener(const std::string& url);
// The opener of the build target's platform.
BrowserOpener defaultBrowserOpener(const std::string& url);

// Starts the default browser on `url`, detached (new process group, no console, not waited
// for). Only a failure to start the opener is an error.
[[nodiscard]] Status openInDefaultBrowser(platform::ProcessRunner& runner, const std::string& url);

}  // namespace edge::enrol
