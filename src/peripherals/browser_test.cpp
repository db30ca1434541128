#include "peripherals/browser.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/test_support.h"
#include "platform/fake_process.h"

namespace edge::peripherals {
namespace {

using platform::FakeRunner;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::TempDir;

using testkit::readFile;

// The stream is a temporary, so the file is flushed and closed before its mode changes; a script
// still open for writing could fail to execute. The given mode replaces the old one entirely, and
// a failure to set it throws.
void writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The closure owns the map, so it stays valid after the caller's braces are gone. A name that is
// not listed reads as unset (nullopt), which differs from a variable set to an empty string.
platform::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A browser where the build's platform looks for one: in a system folder on Linux, under
// ProgramFiles on Windows.
#ifdef _WIN32
const std::string kChromium = R"(C:\PF\Google\Chrome\Application\chrome.exe)";
// One path serves for both names here, since hostWith sets just ProgramFiles and this is the
// Chrome candidate under it.
const std::string kChrome = kChromium;
#else
const std::string kChromium = "/usr/bin/chromium";
const std::string kChrome = "/opt/google/chrome/google-chrome";
#endif

// A machine whose only browser is `path` ("" for none).
BrowserHost hostWith(const std::string& path) {
  BrowserHost h;
#ifdef _WIN32
  h.getenv = envOf({{"ProgramFiles", "C:\\PF"}});
#else
  h.dirs = {path.empty() ? "/usr/bin" : fs::path(path).parent_path().string()};
#endif
  h.usable = [path](const std::string& candidate) { return !path.empty() && candidate == path; };
  return h;
}

// Compared element by element, so both the text and the order must match what browserArgs emits
// ahead of the profile switch.
const std::vector<std::string> kFixed = {
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-session-crashed-bubble",
    "--disable-infobars",
    "--disable-features=TranslateUI,Translate",
    "--overscroll-history-navigation=0",
    "--kiosk-printing",
};

// `a` is a copy that gets extended, so kFixed can be passed repeatedly without changing.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- which browser ----

TEST(BrowserCandidates, WindowsLocationsInOrder) {
  auto full = windowsBrowserCandidates(envOf({
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)\\"},
      {"LocalAppData", "C:\\Users\\caja\\AppData\\Local"},
  }));
  EXPECT_EQ(full, (std::vector<std::string>{
                      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                      "C:\\Users\\caja\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
                      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                  }));
  // Unset or relative variables give no candidate: the path would depend on the working
  // directory, where anyone may have put a chrome.exe.
  auto bare = windowsBrowserCandidates(
      envOf({{"LocalAppData", "D:\\L"}, {"ProgramFiles", "PF"}, {"ProgramFiles(x86)", "C:PF86"}}));
  EXPECT_EQ(bare, (std::vector<std::string>{"D:\\L\\Google\\Chrome\\Application\\chrome.exe"}));
}

TEST(BrowserCandidates, WindowsPreference) {
  const auto env = envOf({{"ProgramFiles", "C:\\PF"}, {"ProgramFiles(x86)", "C:\\PF86"}, {"LocalAppData", "C:\\L"}});
  const std::string chromePF = "C:\\PF\\Google\\Chrome\\Application\\chrome.exe";
  const std::string chromeLocal = "C:\\L\\Google\\Chrome\\Application\\chrome.exe";
  const std::string edge86 = "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string edgePF = "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    std::set<std::string> installed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{edge86}, edge86},
      {{edgePF}, edgePF},
      {{edge86, edgePF}, edge86},
      {{edgePF, chromeLocal}, chromeLocal},
      {{chromeLocal, chromePF, edge86}, chromePF},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = findBrowserIn(windowsBrowserCandidates(env),
                             [&](const std::string& p) { return c.installed.contains(p); });
    EXPECT_EQ(got, c.want);
  }
}

// Executable bits and shell scripts: the POSIX search (the Windows one is checked above).
#ifndef _WIN32
TEST(BrowserCandidates, PosixFolderLookup) {
  auto list = posixBrowserCandidates({"bin", "", "/usr/bin", "/opt/chromium/"});
  std::vector<std::string> want;
  for (const auto& name : kPosixBrowserNames) {
    want.push_back("/usr/bin/" + name);
    want.push_back("/opt/chromium/" + name);
  }
  EXPECT_EQ(list, want);
  EXPECT_TRUE(posixBrowserCandidates({}).empty());
}

TEST(BrowserCandidates, FindsAnExecutableSkippingUnusableOnes) {
  TempDir a, b;
  writeFile(a.sub("google-chrome"), "not a program", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(a.sub("google-chrome-stable"));
  writeFile(b.sub("chromium"), "#!/bin/sh\n", fs::perms::owner_all);
  writeFile(b.sub("microsoft-edge"), "#!/bin/sh\n", fs::perms::owner_all);
  BrowserHost host;
  host.dirs = {a.path(), b.path()};
  EXPECT_EQ(findBrowser(host), b.sub("chromium"));

  host.dirs = {a.path()};
  EXPECT_EQ(findBrowser(host), "");

  // A browser in a folder others may write to is never started: anyone could have put it there.
  TempDir c;
  writeFile(c.sub("chromium"), "#!/bin/sh\n", fs::perms::owner_all);
  fs::permissions(c.path(), fs::perms::all);
  host.dirs = {c.path(), a.path()};
  EXPECT_EQ(findBrowser(host), "");
  fs::permissions(c.path(), fs::perms::owner_all);
  EXPECT_EQ(findBrowser(host), c.sub("chromium"));
}

// ---- OpenURL ----

#endif  // !_WIN32

TEST(OpenURL, RefusesWhatIsNotAWebPage) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"", "open_url: url is required"},
      {" \t\n", "open_url: url is required"},
      {"ftp://files.example/a", R"x(open_url: only http(s) URLs are allowed, got "ftp://files.example/a")x"},
      {"file:///C:/Windows/win.ini", R"x(open_url: only http(s) URLs are allowed, got "file:///C:/Windows/win.ini")x"},
      {"javascript:alert(1)", R"x(open_url: only http(s) URLs are allowed, got "javascript:alert(1)")x"},
      {"HTTPS://POS.EXAMPLE/", R"x(open_url: only http(s) URLs are allowed, got "HTTPS://POS.EXAMPLE/")x"},
      {"  Http://x  ", R"x(open_url: only http(s) URLs are allowed, got "Http://x")x"},
      {"https:/x", R"x(open_url: only http(s) URLs are allowed, got "https:/x")x"},
      // Would be read as browser switches if they ever reached the command line.
      {"--disable-web-security", R"x(open_url: only http(s) URLs are allowed, got "--disable-web-security")x"},
      {"--app=https://x", R"x(open_url: only http(s) URLs are allowed, got "--app=https://x")x"},
      {"-https://x", R"x(open_url: only http(s) URLs are allowed, got "-https://x")x"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    // The host does have a browser, so a refusal can only be due to the URL.
    auto r = OpenURL(runner, c.url, "/tmp/unused", true, hostWith(kChromium));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(runner.Calls().empty());
  }
}

TEST(OpenURL, NoBrowserInstalled) {
  FakeRunner runner;
  auto r = OpenURL(runner, "https://pos.example/", "/tmp/unused", false, hostWith(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open_url: no Chrome/Chromium/Edge found on this machine");
  EXPECT_TRUE(runner.Calls().empty());
}

TEST(OpenURL, SwitchesForKioskAndWindow) {
  TempDir tmp;
  const std::string browser = kChrome;
  // "cfg" does not exist yet, so the launch has to create both levels. Later cases reuse the
  // directory, which must not disturb them.
  const std::string profile = tmp.sub("cfg/browser-profile");
  struct Case {
    std::string url;
    bool kiosk;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"  https://pos.example/kiosk?branch=7 ", true,
       {"--kiosk", "--start-fullscreen", "--app=https://pos.example/kiosk?branch=7"}},
      {"http://pos.example/", false, {"--new-window", "http://pos.example/"}},
      // Spaces inside stay inside the one argument; nothing after the URL becomes a switch.
      {"https://pos.example/a b --incognito", false, {"--new-window", "https://pos.example/a b --incognito"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeRunner runner;
    // The fake runner fails to start a program that was not scripted, so each case registers the
    // browser first.
    runner.ScriptDetached(browser, 4242);
    auto r = OpenURL(runner, c.url, profile, c.kiosk, hostWith(browser));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, browser);
    auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].detached);
    EXPECT_EQ(calls[0].program, browser);
    EXPECT_EQ(calls[0].args, concat(concat(kFixed, {"--user-data-dir=" + profile}), c.tail));
    // The profile directory (missing parents included) exists before the browser starts.
    EXPECT_TRUE(fs::is_directory(profile));
  }
}

TEST(OpenURL, ProfileDirectoryFailureDoesNotStopTheLaunch) {
  TempDir tmp;
  writeFile(tmp.sub("file"), "x", fs::perms::owner_read | fs::perms::owner_write);
  // The parent is a regular file, so creating this directory must fail, whatever the user's
  // rights.
  const std::string profile = tmp.sub("file/browser-profile");
  FakeRunner runner;
  runner.ScriptDetached(kChromium, 7);
  auto r = OpenURL(runner, "https://pos.example/", profile, false, hostWith(kChromium));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runner.Calls().size(), 1u);
}

TEST(OpenURL, StartFailureIsWrapped) {
  TempDir tmp;
  FakeRunner runner;  // nothing scripted: the program "cannot be found"
  FakeRunner reference;
  const std::string browser = kChromium;
  auto r = OpenURL(runner, "https://pos.example/", tmp.sub("p"), false, hostWith(browser));
  ASSERT_FALSE(r);
  // A second unscripted runner produces the same start error, so the expected text is not spelled
  // out here. This relies on the message not depending on the arguments, which are empty in this
  // call.
  auto cause = reference.StartDetached(browser, {});
  ASSERT_FALSE(cause);
  EXPECT_EQ(r.error().message(), "open_url: start browser: " + cause.error().message());
}

// ---- the open_url command ----

TEST(OpenURLCommand, PayloadAndAnswer) {
  const std::string browser = kChromium;
  struct Case {
    std::string payload, want;  // the answer's JSON, or the error's beginning
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"url":"https://pos.example/","kiosk":true})", R"({"browser":)" + json::quote_string(kChromium) + R"(,"kiosk":true,"launched":true})", true},
      {R"({"URL":"https://pos.example/","other":[1]})", R"({"browser":)" + json::quote_string(kChromium) + R"(,"kiosk":false,"launched":true})", true},
      {"", "open_url: url is required", false},
      {"{}", "open_url: url is required", false},
      {R"({"url":5})", "invalid payload: ", false},
      {R"({"url":"https://x","kiosk":"yes"})", "invalid payload: ", false},
      {R"(["https://x"])", "invalid payload: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    TempDir tmp;
    FakeRunner runner;
    runner.ScriptDetached(browser, 99);
    auto r = cmdOpenURL(runner, json::Raw{c.payload}, tmp.sub("browser-profile"), hostWith(browser));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(json::dump(*r), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      EXPECT_TRUE(runner.Calls().empty());
    }
  }
}

// ---- under the service: the console user's desktop ----

// The console as the service sees it, for what this machine cannot have (a user logged on at a
// Windows console): records each start; `user` empty means nobody is logged on.
class FakeConsole final : public platform::ConsoleDesktop {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> args;
  };
  std::optional<platform::ConsoleUser> user;
  std::vector<Start> starts;
  int asked = 0;

  Result<platform::ConsoleUser> User() override {
    ++asked;
    if (!user) return fail(platform::errNoConsoleUser());
    return *user;
  }
  Result<int64_t> StartDetached(const std::string& program,
                                const std::vector<std::string>& args) override {
    starts.push_back({program, args});
    return 31;
  }
};

TEST(OpenURLOnConsole, StartsOnTheUsersDesktopWithAProfileOfTheirs) {
  FakeConsole console;
  console.user = platform::ConsoleUser{R"(C:\Users\caja\AppData\Local)", {}};
  const std::string profile = R"(C:\Users\caja\AppData\Local\tarvo-edge-agent\browser-profile)";
  auto r = cmdOpenURL(console, json::Raw{R"({"url":" https://pos.example/k ","kiosk":true})"},
                      hostWith(kChrome));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::dump(*r), R"({"browser":)" + json::quote_string(kChrome) + R"(,"kiosk":true,"launched":true})");
  ASSERT_EQ(console.starts.size(), 1u);
  EXPECT_EQ(console.starts[0].program, kChrome);
  EXPECT_EQ(console.starts[0].args,
            concat(concat(kFixed, {"--user-data-dir=" + profile}),
                   {"--kiosk", "--start-fullscreen", "--app=https://pos.example/k"}));
}

TEST(OpenURLOnConsole, RefusedWithoutAUserOrABrowser) {
  struct Case {
    std::string name, url;
    bool logged_on;
    std::string browser, want;
    int asked;
  };
  const std::vector<Case> cases = {
      {"nobody at the console", "https://pos.example/", false, kChrome,
       "open_url: no user is logged on at the console", 1},
      {"no browser", "https://pos.example/", true, "",
       "open_url: no Chrome/Chromium/Edge found on this machine", 1},
      // The URL is judged before anything is asked of the system.
      {"not a web page", "file:///etc/passwd", true, kChrome,
       R"x(open_url: only http(s) URLs are allowed, got "file:///etc/passwd")x", 0},
      {"blank", " ", false, kChrome, "open_url: url is required", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole console;
    if (c.logged_on) console.user = platform::ConsoleUser{R"(C:\Users\caja\AppData\Local)", {}};
    auto r = OpenURLOnConsole(console, c.url, false, hostWith(c.browser));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(console.asked, c.asked);
    EXPECT_TRUE(console.starts.empty());
  }
}

#ifdef _WIN32
// Real files under Wine, with the real check: a browser under ProgramFiles is found; with no
// program folder set, a chrome.exe planted below the working directory (where a relative
// candidate would have pointed) is not.
TEST(BrowserCandidates, WindowsRealFilesNeverFromTheWorkingDirectory) {
  TempDir tmp;
  auto win = [](const std::string& p) { return fs::path(p).make_preferred().string(); };
  for (std::string dir : {"pf", "cwd"}) {
    fs::create_directories(tmp.sub(dir + "/Google/Chrome/Application"));
    fs::copy_file(std::string(EDGE_STANDIN_DIR) + "/chrome.exe",
                  tmp.sub(dir + "/Google/Chrome/Application/chrome.exe"));
  }
  const fs::path old = fs::current_path();
  fs::current_path(tmp.sub("cwd"));
  BrowserHost none;
  none.getenv = envOf({});
  const std::string withoutFolders = findBrowser(none);
  BrowserHost pf;
  pf.getenv = envOf({{"ProgramFiles", win(tmp.sub("pf"))}});
  const std::string inProgramFiles = findBrowser(pf);
  fs::current_path(old);
  EXPECT_EQ(withoutFolders, "");
  EXPECT_EQ(inProgramFiles, win(tmp.sub("pf/Google/Chrome/Application/chrome.exe")));
}
#endif

// ---- a real launch ----

// The state letter of /proc/<pid>/stat ("S", "R", "Z", ...), or "" when there is no such process.
// Process groups and signals: POSIX only.
#ifndef _WIN32
std::string procState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  return stat.substr(close + 2, 1);
}

// The browser must survive the agent: neither the agent's exit nor a Ctrl+C sent to the
// agent's console (its whole process group) may take it down.
TEST(OpenURLDeathTest, BrowserOutlivesTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "agent" below runs in a fresh copy of this test binary, which runs this test again up
  // to the statement: it finds the parent's directory through the environment.
  constexpr const char* kDirVar = "EDGE_PERIPH_BROWSER_TEST_DIR";
  std::optional<TempDir> owned;
  std::string dir;
  if (const char* inherited = std::getenv(kDirVar)) {
    dir = inherited;
  } else {
    owned.emplace();
    dir = owned->path();
    ::setenv(kDirVar, dir.c_str(), 1);
  }
  struct Unset {
    bool owner;
    ~Unset() {
      if (owner) ::unsetenv("EDGE_PERIPH_BROWSER_TEST_DIR");
    }
  } unset{owned.has_value()};
  auto at = [&dir](const std::string& name) { return dir + "/" + name; };
  if (owned) {
    // A stand-in browser that reports the arguments it got and its pid, then stays up.
    writeFile(at("chromium"),
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + at("args.tmp") + "'\n"
              "mv '" + at("args.tmp") + "' '" + at("args") + "'\n"
              "echo $$ > '" + at("pid.tmp") + "'\n"
              "mv '" + at("pid.tmp") + "' '" + at("pid") + "'\n"
              "exec sleep 30\n",
              fs::perms::owner_all);
  }
  BrowserHost host;
  host.dirs = {dir};
  const std::string profile = at("browser-profile");
  const std::string pidFile = at("pid");

  EXPECT_EXIT(
      {
        // The agent leads its own process group, as a console program does.
        if (::setpgid(0, 0) != 0 && ::getpgrp() != ::getpid()) ::_exit(5);
        {
          auto runner = platform::MakeSystemProcessRunner();
          auto r = OpenURL(*runner, "https://pos.example/kiosk", profile, true, host);
          if (!r || *r != at("chromium")) ::_exit(3);
        }
        for (int i = 0; i < 1000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
        // Ctrl+C in the console reaches the whole group; the agent dies of it.
        ::kill(0, SIGINT);
        std::this_thread::sleep_for(5s);
        ::_exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");

  std::string pidText = readFile(pidFile);
  ASSERT_FALSE(pidText.empty()) << "the browser never started";
  pid_t pid = static_cast<pid_t>(std::stol(pidText));
  ASSERT_GT(pid, 1);
  std::string state = procState(pid);
  ::kill(pid, SIGKILL);
  EXPECT_NE(state, "") << "the browser is gone";
  EXPECT_NE(state, "Z") << "the browser died";

  std::vector<std::string> want = concat(
      concat(kFixed, {"--user-data-dir=" + profile}),
      {"--kiosk", "--start-fullscreen", "--app=https://pos.example/kiosk"});
  std::string wantText;
  for (const auto& a : want) wantText += a + "\n";
  EXPECT_EQ(readFile(at("args")), wantText);
}

#endif  // !_WIN32

}  // namespace
}  // namespace edge::peripherals
