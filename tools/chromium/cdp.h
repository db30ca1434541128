// Drives the Debian Chromium (/usr/bin/chromium, headless) over the DevTools protocol for the
// browser tests and the page screenshots: open a tab, run JavaScript in it, wait for a
// condition, capture a PNG. The protocol runs over a pipe (--remote-debugging-pipe), so no
// debugging port is opened and nothing but this process can drive the browser.
//
// One Browser per test; its calls block and must come from one thread at a time. Destroying it
// ends the browser and every helper process it started (its own process group).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace edge::chromium {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

// True when the Debian browser is installed (the tests skip themselves otherwise).
bool Available();

class Browser {
 public:
  // Starts headless Chromium with a fresh profile in `profileDir`; its own output goes to
  // `logPath` (read it when a test fails). `extraFlags` go on its command line after the
  // driver's own (a test's --ip-address-space-overrides, for instance).
  [[nodiscard]] static Result<std::unique_ptr<Browser>> Launch(const std::string& profileDir,
                                                               const std::string& logPath,
                                                               const std::vector<std::string>& extraFlags = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A new tab of `width` x `height` CSS pixels (`scale` device pixels each) loading `url`;
  // returns the tab's session id.
  [[nodiscard]] Result<std::string> OpenTab(const std::string& url, int width = 900, int height = 900,
                                            double scale = 1);

  // One DevTools call, in a tab's session (or the browser's when `session` is empty); returns
  // the call's "result" object, or its error.
  [[nodiscard]] Result<json::Json> Call(const std::string& method, const json::Json& params,
                                        const std::string& session = {},
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Runs `expression` in the tab's page (a promise is awaited) and returns its value as JSON.
  // A thrown exception is an error with its description.
  [[nodiscard]] Result<json::Json> Evaluate(const std::string& session, const std::string& expression);

  // Evaluates `condition` every 25 ms until it is true; an error when `limit` passes first.
  [[nodiscard]] Status WaitFor(const std::string& session, const std::string& condition,
                               std::chrono::milliseconds limit);

  // Types `value` into the form field matched by the CSS `selector` the way a user would be
  // seen by the page: the value changes and "input" and "change" events fire.
  [[nodiscard]] Status Fill(const std::string& session, const std::string& selector, const std::string& value);
  // Clicks the element matched by `selector` (a submit button submits its form, with the
  // browser's own validation of required fields).
  [[nodiscard]] Status Click(const std::string& session, const std::string& selector);

  // The whole page (its full height, at the tab's width) as PNG bytes.
  [[nodiscard]] Result<std::string> Screenshot(const std::string& session);

 private:
  Browser() = default;
  Status send(const std::string& text);
  Result<json::Json> readReply(long id, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  long next_id_ = 1;
  std::string buffer_;
};

}  // namespace edge::chromium
