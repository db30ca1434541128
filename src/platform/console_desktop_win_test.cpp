// The console user's desktop with the real calls under Wine. Wine has no separate logon
// sessions: WTSQueryUserToken hands any caller its own token, so "the console user" is the
// test's own account. What Wine can show: the answer when no session is attached to the
// console, the environment built from the user's profile (not the caller's), their local app
// data, and a real start through CreateProcessAsUserW of the recording stand-in with the exact
// command line. What it cannot: a service in session 0 reaching another user's session, the
// refusal of a caller without LocalSystem's rights, and the log-on screen's ERROR_NO_TOKEN.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "platform/console_desktop.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConsoleDesktop, NoSessionAtTheConsoleIsNoUser) {
  auto desktop = MakeConsoleDesktop([] { return 0xFFFFFFFFu; });
  auto user = desktop->User();
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().is(errNoConsoleUser()));
  EXPECT_EQ(user.error().message(), "no user is logged on at the console");
  auto started = desktop->StartDetached("C:\\windows\\system32\\cmd.exe", {"/c", "exit"});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(errNoConsoleUser()));
}

// A value in the user's stored environment (HKCU\Environment), removed afterwards.
class UserVariable {
 public:
  UserVariable(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", name_.c_str(), REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  ~UserVariable() { RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", name_.c_str()); }

 private:
  std::wstring name_;
};

bool hasEntry(const std::vector<std::string>& env, const std::string& prefix) {
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

TEST(ConsoleDesktop, TheUsersOwnEnvironmentAndARealStartAsThem) {
  testkit::TempDir calls;
  const std::string callDir = fs::path(calls.path()).make_preferred().string();
  // The stand-in records where its environment says; only the user's stored environment can
  // tell it, since the caller's own is not passed on.
  UserVariable record(L"TARVO_STANDIN_DIR", widen(callDir));
  ::setenv("TARVO_SERVICE_ONLY", "1", 1);
  auto desktop = MakeConsoleDesktop();
  auto user = desktop->User();
  ::unsetenv("TARVO_SERVICE_ONLY");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_TRUE(hasEntry(user->environment, "TARVO_STANDIN_DIR=" + callDir));
  EXPECT_TRUE(hasEntry(user->environment, "USERPROFILE="));
  EXPECT_FALSE(hasEntry(user->environment, "TARVO_SERVICE_ONLY="));
  EXPECT_TRUE(hasEntry(user->environment, "LOCALAPPDATA=" + user->local_app_data));
  EXPECT_TRUE(user->local_app_data.ends_with("\\AppData\\Local")) << user->local_app_data;

  const std::string browser =
      fs::path(std::string(EDGE_STANDIN_DIR) + "/chrome.exe").make_preferred().string();
  const std::string profile = user->local_app_data + "\\tarvo-edge-agent\\browser-profile";
  auto pid = desktop->StartDetached(
      browser, {"--user-data-dir=" + profile, "--app=https://pos.example/a b"});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_GT(*pid, 0);
  // The stand-in writes its record and ends at once; the start does not wait for it.
  const std::string rec = calls.sub("call-1.txt");
  for (int i = 0; i < 1000 && testkit::readFile(rec).find("--app=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::string text = testkit::readFile(rec);
  EXPECT_NE(text.find("\n--user-data-dir=" + profile + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n--app=https://pos.example/a b\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace edge::platform
