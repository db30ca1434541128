#include <windows.h>

#include <vector>

#include <fmt/core.h>

#include "cli/run.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/wintext.h"

namespace edge::cli {

edge::Status relaunchSelf(const LoggerPtr& log, const std::vector<std::string>& args) {
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  auto line = platform::BuildCommandLine(*exe, args);
  if (!line) return fail(line.error());
  // CreateProcessW may write into the command line: a copy of our own.
  std::wstring wline = platform::widen(*line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  log->logf("relaunching {}", *exe);
  // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS (0x208): the new copy outlives this one.
  if (!CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                      CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    // The same shape as the POSIX start error, with the system's reason.
    return fail(fmt::format("fork/exec {}: {}", *exe, platform::systemMessage(GetLastError())));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace edge::cli
