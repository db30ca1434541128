// The custom actions of the Windows Installer package, in a DLL the package carries (Binary
// table). They hand the pairing code of an unattended install to the installed program without
// ever putting it on a command line:
//
//   RememberService (immediate, before an older product is removed): when the service is
//     registered, keeps the configuration path of its command line in AgentConfig, so that the
//     service can be put back onto the new file with the same configuration.
//   PrepareEnrolment (immediate): reads SERVER_URL, PRINTER and PAIR_CODE, the installed
//     program's path and AgentConfig, and stores them, length-prefixed, as the data of the
//     deferred action.
//     Both that property and PAIR_CODE are in MsiHiddenProperties, and the deferred action's
//     target is marked hidden, so the installer's log shows neither value.
//   EnrolWithCode (deferred, as the system): runs `<program> install --server <url>
//     [--printer <name>] [--config <path>] --code-stdin` with the code on the program's standard input, writes the
//     program's output into the installer's log and fails the installation when it fails.
//   ForgetEnrolment (immediate, after the deferred action was scheduled with its data): empties
//     PAIR_CODE and the action's data, so that the properties the installer lists at its end
//     hold no code even where MsiHiddenProperties is not honoured.
//
// Windows only; loaded by msiexec's custom action server, one call per action.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <msi.h>
#include <shellapi.h>
#include <winsvc.h>
#include <msiquery.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/wintext.h"

namespace {

using edge::platform::narrow;
using edge::platform::widen;

// Enrolment has 30 seconds and the service's start up to 20 seconds more; past this the
// program is stuck and the installation fails rather than hang.
constexpr auto kInstallLimit = std::chrono::minutes(3);

// The two calls of the installer's text functions: the length first, then the text.
template <class Get>
std::string msiText(Get get) {
  DWORD n = 0;
  wchar_t empty[1] = L"";
  if (get(empty, &n) != ERROR_MORE_DATA) return {};
  std::wstring value(n + 1, L'\0');
  n = static_cast<DWORD>(value.size());
  if (get(value.data(), &n) != ERROR_SUCCESS) return {};
  value.resize(n);
  return narrow(value);
}

std::string property(MSIHANDLE msi, const wchar_t* name) {
  return msiText([&](wchar_t* buf, DWORD* n) { return MsiGetPropertyW(msi, name, buf, n); });
}

// "[#AgentExe]": the installed program's full path.
std::string formatted(MSIHANDLE msi, const wchar_t* text) {
  PMSIHANDLE rec = MsiCreateRecord(0);
  MsiRecordSetStringW(rec, 0, text);
  return msiText([&](wchar_t* buf, DWORD* n) { return MsiFormatRecordW(msi, rec, buf, n); });
}

// One line into the installer's log.
void logLine(MSIHANDLE msi, const std::string& line) {
  PMSIHANDLE rec = MsiCreateRecord(1);
  MsiRecordSetStringW(rec, 0, L"tarvo-edge-agent: [1]");
  MsiRecordSetStringW(rec, 1, widen(line).c_str());
  MsiProcessMessage(msi, INSTALLMESSAGE_INFO, rec);
}

// Fields as "<bytes>:<text>" one after another: any text survives, separators included.
std::string encode(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += std::to_string(f.size()) + ":" + f;
  return out;
}

std::optional<std::vector<std::string>> decode(std::string_view data) {
  std::vector<std::string> fields;
  while (!data.empty()) {
    size_t colon = data.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    size_t n = 0;
    for (char c : data.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    data.remove_prefix(colon + 1);
    if (n > data.size()) return std::nullopt;
    fields.emplace_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return fields;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RememberService(MSIHANDLE msi) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ERROR_SUCCESS;
  SC_HANDLE service = OpenServiceW(manager, L"tarvo-edge-agent", SERVICE_QUERY_CONFIG);
  std::wstring config;
  if (service != nullptr) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<unsigned char> buf(needed);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (needed > 0 && QueryServiceConfigW(service, qc, needed, &needed) && qc->lpBinaryPathName != nullptr) {
      // The agent's own command line: "<program>" run --config <path>.
      int argc = 0;
      LPWSTR* argv = CommandLineToArgvW(qc->lpBinaryPathName, &argc);
      for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
        if (std::wstring_view(argv[i]) == L"--config") config = argv[i + 1];
      }
      if (argv != nullptr) LocalFree(argv);
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  if (!config.empty()) MsiSetPropertyW(msi, L"AgentConfig", config.c_str());
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall PrepareEnrolment(MSIHANDLE msi) {
  const std::string code = edge::trim_space(property(msi, L"PAIR_CODE"));
  if (code.empty()) return ERROR_SUCCESS;
  const std::string data = encode({formatted(msi, L"[#AgentExe]"), edge::trim_space(property(msi, L"SERVER_URL")),
                                   edge::trim_space(property(msi, L"PRINTER")), property(msi, L"AgentConfig"), code});
  if (MsiSetPropertyW(msi, L"EnrolWithCode", widen(data).c_str()) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall EnrolWithCode(MSIHANDLE msi) {
  auto fields = decode(property(msi, L"CustomActionData"));
  // Windows keeps a deferred action's data out of the session (and refuses this); an installer
  // that keeps it there, as Wine's does, would otherwise list the code among its properties.
  MsiSetPropertyW(msi, L"CustomActionData", L"");
  if (!fields || fields->size() != 5 || (*fields)[0].empty()) {
    logLine(msi, "enrolment data missing or damaged");
    return ERROR_INSTALL_FAILURE;
  }
  const auto& f = *fields;
  edge::platform::ProcessSpec spec;
  spec.program = f[0];
  spec.args = {"install"};
  if (!f[1].empty()) spec.args.insert(spec.args.end(), {"--server", f[1]});
  if (!f[2].empty()) spec.args.insert(spec.args.end(), {"--printer", f[2]});
  if (!f[3].empty()) spec.args.insert(spec.args.end(), {"--config", f[3]});
  spec.args.push_back("--code-stdin");
  spec.stdin_data = f[4] + "\n";
  spec.time_limit = kInstallLimit;
  auto result = edge::platform::MakeSystemProcessRunner()->Run(edge::Context::background(), spec);
  if (!result) {
    logLine(msi, "install: " + result.error().message());
    return ERROR_INSTALL_FAILURE;
  }
  for (const auto& text : {result->stdout_text, result->stderr_text}) {
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string line(rest.substr(0, end));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      logLine(msi, line);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  if (!result->ok()) {
    logLine(msi, "install ended with exit status " + std::to_string(result->exit_code));
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall ForgetEnrolment(MSIHANDLE msi) {
  MsiSetPropertyW(msi, L"EnrolWithCode", L"");
  MsiSetPropertyW(msi, L"PAIR_CODE", L"");
  return ERROR_SUCCESS;
}
