#include "platform/os.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/wintext.h"

namespace edge::platform {


std::optional<std::string> SystemGetenv(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

Result<std::string> Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return fail("hostname: GetComputerName failed");
  return narrow(std::wstring(buf, n));
}

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return fail("executable path: GetModuleFileName failed");
  return narrow(std::wstring(buf.data(), n));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return narrow(w);
}

}  // namespace edge::platform
