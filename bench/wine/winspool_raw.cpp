// The floor of a raw print on Windows: the spooler's API and nothing else, one job after
// another, each timed from just before OpenPrinterW to the moment the printer simulator has
// stored it (the simulator renames a finished job into place, so the file's appearance is the
// job's last byte at the printer). Run once per measurement so a single process start serves
// every sample; under Wine the folder of the simulator is reached through Z:\.
//
//   winspool_raw.exe PRINTER JOBS_DIR DATA_FILE N [FIRST]
//
// PRINTER    the spooler's printer name
// JOBS_DIR   the simulator's folder (job-000001.bin, job-000002.bin, ...)
// DATA_FILE  the bytes sent as each job (RAW, untouched)
// N          how many jobs
// FIRST      the number of the first job to wait for; by default one more than the folder
//            already holds
//
// Prints "job K: MICROS us" per job on stdout; exits non-zero on the first failure, after
// saying why on stderr. Single-threaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// A job that never shows up ends the run instead of hanging it.
constexpr DWORD kJobWaitMs = 15000;
// Short enough not to blur a figure of tens of milliseconds; Sleep(1) is about 1 ms on both
// Windows 10 and Wine.
constexpr DWORD kPollMs = 1;

std::wstring jobPath(const std::wstring& dir, int n) {
  wchar_t name[32];
  std::swprintf(name, 32, L"job-%06d.bin", n);
  std::wstring p = dir;
  if (!p.empty() && p.back() != L'\\' && p.back() != L'/') p += L'\\';
  return p + name;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool readAll(const std::wstring& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out.clear();
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return ok;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

int failed(const char* what, DWORD code) {
  std::fprintf(stderr, "winspool_raw: %s: error %lu\n", what, static_cast<unsigned long>(code));
  return 1;
}

// One job through the spooler, in the order a Windows program sends raw bytes.
int sendJob(const std::wstring& printer, const std::string& data) {
  HANDLE h = nullptr;
  if (!OpenPrinterW(const_cast<wchar_t*>(printer.c_str()), &h, nullptr)) return failed("OpenPrinterW", GetLastError());
  DOC_INFO_1W doc{};
  wchar_t docName[] = L"winspool_raw";
  wchar_t dataType[] = L"RAW";
  doc.pDocName = docName;
  doc.pDatatype = dataType;
  int rc = 0;
  if (StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc)) == 0) {
    rc = failed("StartDocPrinterW", GetLastError());
  } else {
    if (!StartPagePrinter(h)) {
      rc = failed("StartPagePrinter", GetLastError());
    } else {
      DWORD written = 0;
      if (!WritePrinter(h, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &written)) {
        rc = failed("WritePrinter", GetLastError());
      } else if (written != data.size()) {
        std::fprintf(stderr, "winspool_raw: WritePrinter wrote %lu of %zu bytes\n",
                     static_cast<unsigned long>(written), data.size());
        rc = 1;
      }
      if (!EndPagePrinter(h) && rc == 0) rc = failed("EndPagePrinter", GetLastError());
    }
    if (!EndDocPrinter(h) && rc == 0) rc = failed("EndDocPrinter", GetLastError());
  }
  ClosePrinter(h);
  return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: winspool_raw PRINTER JOBS_DIR DATA_FILE N [FIRST]\n");
    return 2;
  }
  const std::wstring printer = argv[1];
  const std::wstring dir = argv[2];
  std::string data;
  if (!readAll(argv[3], data)) return failed(("reading " + narrow(argv[3])).c_str(), GetLastError());
  const int n = std::max(1, _wtoi(argv[4]));
  int next = argc == 6 ? _wtoi(argv[5]) : 0;
  if (next <= 0) {
    next = 1;
    while (exists(jobPath(dir, next))) ++next;
  }

  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  for (int i = 0; i < n; ++i, ++next) {
    const std::wstring file = jobPath(dir, next);
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    if (int rc = sendJob(printer, data); rc != 0) return rc;
    const ULONGLONG deadline = GetTickCount64() + kJobWaitMs;
    while (!exists(file)) {
      if (GetTickCount64() > deadline) {
        std::fprintf(stderr, "winspool_raw: %s did not appear within %lu ms\n", narrow(file).c_str(),
                     static_cast<unsigned long>(kJobWaitMs));
        return 1;
      }
      Sleep(kPollMs);
    }
    QueryPerformanceCounter(&t1);
    // Outside the timed span: the printer got exactly what was sent.
    std::string got;
    if (!readAll(file, got)) return failed(("reading " + narrow(file)).c_str(), GetLastError());
    if (got != data) {
      std::fprintf(stderr, "winspool_raw: %s holds %zu bytes, not the %zu sent\n", narrow(file).c_str(), got.size(),
                   data.size());
      return 1;
    }
    const double us = static_cast<double>(t1.QuadPart - t0.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
    std::printf("job %d: %.0f us\n", next, us);
    std::fflush(stdout);
  }
  return 0;
}
