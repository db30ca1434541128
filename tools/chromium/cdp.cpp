/*
 * Launches a Chromium process with two pipes attached and turns each method into JSON messages
 * exchanged over them. Call is the centre: it numbers a message, send writes it with a terminating
 * NUL, and readReply reads until the answer with that number appears. The tab methods build on it,
 * with Fill, Click and WaitFor going through Evaluate. OpenTab must come first, since its session
 * id is what directs the later calls to that tab. The calls share the id counter and the buffer of
 * bytes read but not yet consumed.
 */
#include "chromium/cdp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "printing/print_command.h"

extern char** environ;

namespace edge::chromium {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Available() { return ::access(kChromiumPath, X_OK) == 0; }

namespace {

// A pipe whose two ends sit above the standard descriptors and 3/4 (where the browser expects
// the protocol), close-on-exec in this process.
bool highPipe(int& readEnd, int& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  // F_DUPFD_CLOEXEC picks the lowest free descriptor from 10 up. If pipe2 had returned 3 or 4, the
  // child's dup2 onto those numbers could overwrite an end before it was used.
  readEnd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10);
  writeEnd = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  ::close(p[0]);
  ::close(p[1]);
  return readEnd >= 0 && writeEnd >= 0;
}

}  // namespace

Result<std::unique_ptr<Browser>> Browser::Launch(const std::string& profileDir, const std::string& logPath,
                                                 const std::vector<std::string>& extraFlags) {
  // Held by the unique_ptr from the start, so each early return below runs the destructor, which
  // closes the parent's pipe ends and stops a browser already started.
  std::unique_ptr<Browser> b(new Browser());
  int cmdRead = -1, respWrite = -1;
  if (!highPipe(cmdRead, b->to_browser_) || !highPipe(b->from_browser_, respWrite)) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // The flags of a quiet, throw-away browser: no sandbox (tests run as root in a container),
  // no first-run pages, no network traffic of its own, no proxy.
  std::vector<std::string> args = {kChromiumPath,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-proxy-server",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profileDir};
  args.insert(args.end(), extraFlags.begin(), extraFlags.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not grow or change from here until
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child performs these actions in the order added: descriptor 1 is opened on the log before
  // 2 is copied from it. The dup2 copies at 3 and 4 survive exec, while the close-on-exec
  // originals vanish, so the browser keeps no copy of the parent's ends.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, cmdRead, 3);
  posix_spawn_file_actions_adddup2(&fa, respWrite, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the browser and its helpers are ended together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id equals the child's pid, which is why the destructor can
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&b->pid_, kChromiumPath, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(cmdRead);
  ::close(respWrite);
  // posix_spawn returns its error number, so the message uses rc and not errno. With pid_ at -1
  // the destructor skips the signals.
  if (rc != 0) {
    b->pid_ = -1;
    return fail(fmt::format("start {}: {}", kChromiumPath, std::strerror(rc)));
  }
  // The first call also waits for the browser to come up (slow on a busy machine).
  auto version = b->Call("Browser.getVersion", json::Json::object(), {}, 120s);
  if (!version) return fail(version.error().wrap("chromium did not answer"));
  return b;
}

Browser::~Browser() {
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  // Without this guard a pid_ of -1 would send the signal to process 1, and 0 to this process's
  // own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // Up to 100 polls 50 ms apart give the browser about 5 seconds to exit on SIGTERM before the
  // group is killed.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // helpers that outlived the browser
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Status Browser::send(const std::string& text) {
  std::string msg = text;
  // The dumped JSON escapes control characters, so a NUL can't occur inside a message and end it
  // early.
  msg.push_back('\0');  // messages on the pipe end with a NUL byte
  std::string_view left = msg;
  while (!left.empty()) {
    ssize_t n = ::write(to_browser_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("write to chromium: {}", std::strerror(errno)));
    // A pipe may accept only part of a long message; the loop goes on with the remainder.
    left.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<json::Json> Browser::readReply(long id, Clock::time_point deadline) {
  for (;;) {
    // Complete messages are consumed before the deadline is checked, so a reply already buffered
    // is returned even when time is up. A read may end mid-message: with one whole message and
    // half of the next, the half stays in buffer_ for a later read.
    for (size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
      std::string one = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto doc = json::parse(one);
      if (!doc || !doc->is_object() || !doc->contains("id")) continue;  // events
      // An answer to an earlier call that ran out of time may still arrive; its id differs, so it
      // is dropped.
      if ((*doc)["id"] != id) continue;
      if (doc->contains("error")) return fail("devtools: " + (*doc)["error"].dump());
      return doc->value("result", json::Json::object());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("devtools: no reply in time");
    pollfd p{from_browser_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail(fmt::format("poll: {}", std::strerror(errno)));
    // A timeout or an interrupted poll goes round again, where the time left is recomputed from
    // the fixed deadline.
    if (ready <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_browser_, buf, sizeof buf);
    if (n == 0) return fail("devtools: chromium closed the pipe");
    if (n < 0 && errno != EINTR) return fail(fmt::format("read from chromium: {}", std::strerror(errno)));
    if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
  }
}

Result<json::Json> Browser::Call(const std::string& method, const json::Json& params,
                                 const std::string& session, std::chrono::milliseconds limit) {
  // Ids are never reused within a Browser, which is what lets readReply tell a late answer from
  // the current one. The limit starts counting once the message is written.
  const long id = next_id_++;
  json::Json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) msg["sessionId"] = session;
  EDGE_TRY(send(msg.dump()));
  auto reply = readReply(id, Clock::now() + limit);
  if (!reply) return fail(reply.error().wrap(method));
  return reply;
}

Result<std::string> Browser::OpenTab(const std::string& url, int width, int height, double scale) {
  // The tab opens blank so that the size and scale are in place before the real page is laid out.
  // Attaching with flatten allows messages for the tab to share this pipe, marked by sessionId.
  auto target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return fail(target.error());
  auto attached = Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return fail(attached.error());
  std::string session = (*attached)["sessionId"].get<std::string>();
  EDGE_TRY(Call("Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}},
                session));
  // The reply doesn't mean that the page has finished loading; use WaitFor before relying on its
  // content.
  EDGE_TRY(Call("Page.navigate", {{"url", url}}, session));
  return session;
}

Result<json::Json> Browser::Evaluate(const std::string& session, const std::string& expression) {
  auto r = Call("Runtime.evaluate",
                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
  if (!r) return fail(r.error());
  // A script that throws still gets a successful protocol reply, so Call reports no error and the
  // exception must be looked for here. A thrown plain string has no description, and then the
  // whole details are dumped.
  if (r->contains("exceptionDetails")) {
    const auto& ex = (*r)["exceptionDetails"];
    std::string text = ex.contains("exception") ? ex["exception"].value("description", "") : "";
    return fail("javascript: " + (text.empty() ? ex.dump() : text));
  }
  // An expression yielding undefined has no value field and comes back as JSON null.
  return (*r)["result"].value("value", json::Json());
}

Status Browser::WaitFor(const std::string& session, const std::string& condition,
                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string last;
  for (;;) {
    // The double negation makes the result a plain boolean, so a condition such as a querySelector
    // call counts as true when it finds an element.
    auto v = Evaluate(session, "!!(" + condition + ")");
    if (v && *v == true) return {};
    // An evaluation error doesn't end the wait, as the page may still be loading; the latest one
    // is kept for the timeout message. The condition is tried at least once, even with a limit of
    // zero.
    if (!v) last = v.error().message();
    if (Clock::now() >= deadline) {
      return fail(fmt::format("waited {} ms for {}{}", limit.count(), condition,
                              last.empty() ? "" : " (last error: " + last + ")"));
    }
    std::this_thread::sleep_for(25ms);
  }
}

Status Browser::Fill(const std::string& session, const std::string& selector, const std::string& value) {
  // Doubled braces are literal ones to fmt. Dumping the arguments as JSON makes them quoted
  // JavaScript literals, so a selector like input[name="a"] keeps its quotes without ending the
  // string.
  auto r = Evaluate(session, fmt::format(R"((() => {{
  const el = document.querySelector({});
  if (!el) throw new Error("no element " + {});
  el.focus();
  el.value = {};
  el.dispatchEvent(new Event("input", {{bubbles: true}}));
  el.dispatchEvent(new Event("change", {{bubbles: true}}));
  return true;
}})())",
                                                 json::Json(selector).dump(), json::Json(selector).dump(),
                                                 json::Json(value).dump()));
  if (!r) return fail(r.error());
  return {};
}

Status Browser::Click(const std::string& session, const std::string& selector) {
  auto r = Evaluate(session, fmt::format(R"((() => {{
  const el = document.querySelector({});
  if (!el) throw new Error("no element " + {});
  el.click();
  return true;
}})())",
                                                 json::Json(selector).dump(), json::Json(selector).dump()));
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> Browser::Screenshot(const std::string& session) {
  auto metrics = Call("Page.getLayoutMetrics", json::Json::object(), session);
  if (!metrics) return fail(metrics.error());
  // The clip covers the document, not the viewport: a page 3000 CSS pixels high in a 900-pixel tab
  // gives a clip height of 3000, which captureBeyondViewport allows.
  const auto& size = (*metrics)["cssContentSize"];
  json::Json clip = {{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}};
  auto r = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}, {"clip", clip}},
                session);
  if (!r) return fail(r.error());
  return printing::decodeStdBase64((*r)["data"].get<std::string>());
}

}  // namespace edge::chromium
