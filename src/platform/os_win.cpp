#include "platform/os.h"

#include <windows.h>
#include <shellapi.h>

#include <malloc.h>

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
  // The DNS host name as it was written: the NetBIOS name (GetComputerNameW) is upper-cased and
  // cut at 15 characters, so "caja-principal-tienda1" would report itself as "CAJA-PRINCIPAL-".
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n > 0) {
    std::wstring buf(n, L'\0');
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n) && n > 0) {
      buf.resize(n);
      return narrow(buf);
    }
  }
  wchar_t nb[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD m = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(nb, &m)) return fail("hostname: GetComputerName failed");
  return narrow(std::wstring(nb, m));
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

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void ReleaseFreeMemory() {
  // The C runtime's heap keeps freed blocks committed; _heapmin hands them back, and
  // HeapCompact does the same for the process heap the runtime may sit on.
  (void)_heapmin();
  (void)HeapCompact(GetProcessHeap(), 0);
}

}  // namespace edge::platform
