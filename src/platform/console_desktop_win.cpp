// The console user's desktop on Windows, for the service (LocalSystem, session 0): the user's
// token from WTSQueryUserToken (which only LocalSystem may call), their environment from
// CreateEnvironmentBlock, and the program started with CreateProcessAsUserW on their interactive
// desktop. The token is asked for anew on every call: the user may have logged off or another
// one logged on since.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>


#include "base/text.h"
#include "platform/console_desktop.h"
#include "platform/process.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

constexpr uint32_t kNoSession = 0xFFFFFFFF;

struct TokenHandle {
  HANDLE h = nullptr;
  TokenHandle() = default;
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  ~TokenHandle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// The environment block of the user of `token`, freed on every path.
struct EnvBlock {
  void* p = nullptr;
  EnvBlock() = default;
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;
  ~EnvBlock() {
    if (p != nullptr) DestroyEnvironmentBlock(p);
  }
};

std::vector<std::string> blockEntries(const void* block) {
  std::vector<std::string> out;
  for (auto* e = static_cast<const wchar_t*>(block); *e != L'\0'; e += wcslen(e) + 1) {
    out.push_back(narrow(e));
  }
  return out;
}

class WindowsConsoleDesktop final : public ConsoleDesktop {
 public:
  explicit WindowsConsoleDesktop(std::function<uint32_t()> session) : session_(std::move(session)) {}

  Result<ConsoleUser> User() override {
    TokenHandle token;
    EDGE_TRY(userToken(token));
    EnvBlock env;
    EDGE_TRY(environment(token, env));
    ConsoleUser user;
    user.environment = blockEntries(env.p);
    for (const auto& e : user.environment) {
      // Names are compared without regard to case, as Windows does.
      if (e.size() > 13 && equal_fold_ascii(e.substr(0, 13), "localappdata=")) {
        user.local_app_data = e.substr(13);
      }
    }
    if (user.local_app_data.empty()) {
      return fail("console user: the user's environment has no LOCALAPPDATA");
    }
    return user;
  }

  Result<int64_t> StartDetached(const std::string& program,
                                const std::vector<std::string>& args) override {
    TokenHandle token;
    EDGE_TRY(userToken(token));
    EnvBlock env;
    EDGE_TRY(environment(token, env));
    auto line = BuildCommandLine(program, args);
    if (!line) return fail(line.error());
    std::wstring exe = widen(program);
    std::wstring cmdline = widen(*line);
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, as for a browser the foreground agent starts;
    // the block from CreateEnvironmentBlock is UTF-16.
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessAsUserW(token.h, exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags,
                              env.p, nullptr, &si, &pi)) {
      return fail(fmt::format("exec: {}: {}", quote(program), systemMessage(GetLastError())));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int64_t>(pi.dwProcessId);
  }

 private:
  Status userToken(TokenHandle& token) {
    uint32_t session = session_ ? session_() : WTSGetActiveConsoleSessionId();
    // No session attached to the console (between a log-off and the next log-on screen).
    if (session == kNoSession) return fail(errNoConsoleUser());
    if (!WTSQueryUserToken(session, &token.h)) {
      DWORD err = GetLastError();
      token.h = nullptr;
      // The console's session shows the log-on screen: nobody is logged on in it.
      if (err == ERROR_NO_TOKEN) return fail(errNoConsoleUser());
      return fail(fmt::format("console user: WTSQueryUserToken: {}", systemMessage(err)));
    }
    return {};
  }

  static Status environment(const TokenHandle& token, EnvBlock& env) {
    // FALSE: the user's own environment, nothing of the service's.
    if (!CreateEnvironmentBlock(&env.p, token.h, FALSE)) {
      env.p = nullptr;
      return fail(fmt::format("console user: environment: {}", systemMessage(GetLastError())));
    }
    return {};
  }

  std::function<uint32_t()> session_;
};

}  // namespace

std::shared_ptr<ConsoleDesktop> MakeConsoleDesktop(std::function<uint32_t()> console_session) {
  return std::make_shared<WindowsConsoleDesktop>(std::move(console_session));
}

}  // namespace edge::platform
