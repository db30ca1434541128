// A stand-in for the Windows programs that Wine lacks (PowerShell, SumatraPDF, a browser,
// rundll32): built under their names in the test tree, it records how the agent started it and
// answers as told, so the agent's real process start, quoting and script text are what a test
// checks.
//
// Every call writes, in the folder named by TARVO_STANDIN_DIR, a file "call-<n>.txt": the raw
// command line on its first line, then one line per argument as the C runtime split it, then
// "stdin:" and what arrived on standard input when TARVO_STANDIN_STDIN is set. Files named by
// an argument that exist (the agent's temporary script, data or PDF file) are copied beside it
// as "call-<n>-arg-<k>", since the agent deletes them once the program returns.
// Answers: TARVO_STANDIN_STDOUT and TARVO_STANDIN_STDERR are printed, TARVO_STANDIN_EXIT is the
// exit code, TARVO_STANDIN_SLEEP_MS a delay before exiting, and TARVO_STANDIN_CHILD=1 starts one
// more copy of this program (sleeping for the same time) and writes its process id into
// "call-<n>.child", to show that a kill at the time limit takes the whole tree.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, sizeof buf / sizeof buf[0]);
  return n == 0 ? std::wstring() : std::wstring(buf, n);
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The next free call number: "call-<n>.txt" created exclusively.
std::wstring claimCall(const std::wstring& dir, int* n) {
  for (int i = 1; i < 100000; ++i) {
    std::wstring p = dir + L"\\call-" + std::to_wstring(i) + L".txt";
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      *n = i;
      return p;
    }
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring dir = env(L"TARVO_STANDIN_DIR");
  DWORD sleepMs = static_cast<DWORD>(_wtoi(env(L"TARVO_STANDIN_SLEEP_MS").c_str()));
  if (!dir.empty() && env(L"TARVO_STANDIN_IS_CHILD").empty()) {
    int n = 0;
    std::wstring log = claimCall(dir, &n);
    std::ofstream out(log.c_str(), std::ios::binary);
    out << utf8(GetCommandLineW()) << "\n";
    for (int i = 1; i < argc; ++i) out << utf8(argv[i]) << "\n";
    if (!env(L"TARVO_STANDIN_STDIN").empty()) {
      std::string in((std::istreambuf_iterator<char>(std::cin.rdbuf())), std::istreambuf_iterator<char>());
      out << "stdin:" << in;
    }
    out.close();
    for (int i = 1; i < argc; ++i) {
      if (!isFile(argv[i])) continue;
      std::wstring copy = dir + L"\\call-" + std::to_wstring(n) + L"-arg-" + std::to_wstring(i);
      CopyFileW(argv[i], copy.c_str(), FALSE);
    }
    if (env(L"TARVO_STANDIN_CHILD") == L"1") {
      SetEnvironmentVariableW(L"TARVO_STANDIN_IS_CHILD", L"1");
      wchar_t self[MAX_PATH];
      GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::ofstream((dir + L"\\call-" + std::to_wstring(n) + L".child").c_str()) << pi.dwProcessId;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
      }
    }
  }
  std::string so = utf8(env(L"TARVO_STANDIN_STDOUT"));
  std::string se = utf8(env(L"TARVO_STANDIN_STDERR"));
  std::fwrite(so.data(), 1, so.size(), stdout);
  std::fwrite(se.data(), 1, se.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (sleepMs > 0) Sleep(sleepMs);
  return _wtoi(env(L"TARVO_STANDIN_EXIT").c_str());
}
