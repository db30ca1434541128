// Windows side of what the spool reads from the system.
#include "printing/spool_os.h"

#include <windows.h>

#include <algorithm>
#include <ctime>

#include "platform/wintext.h"

namespace edge::printing::spoolos {

namespace {

using platform::narrow;
using platform::widen;

// Takes the error code as an argument so that callers can save it before closing a handle, which
// may overwrite the last error.
std::unexpected<Error> path_fail(const char* op, const std::string& path, DWORD code) {
  return fail(fmt::format("{} {}: {}", op, path, platform::systemMessage(code)));
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  // Either separator at the end is kept, so "C:\" and "a" give "C:\a" without doubling it.
  if (is_sep(dir.back())) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW data{};
  // The search takes a pattern, not a directory: "C:\spool" is looked up as "C:\spool\*". This
  // call already fills in the first entry, hence the do-while below, whose continue still advances
  // to the next entry.
  HANDLE h = FindFirstFileExW(widen(JoinPath(dir, "*")).c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return path_fail("open", dir, GetLastError());
  std::vector<DirEntry> out;
  do {
    std::string name = narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    // A junction or directory link is not a directory here, as on POSIX.
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                     (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out.push_back({std::move(name), directory});
  } while (FindNextFileW(h, &data));
  DWORD err = GetLastError();
  FindClose(h);
  // FindNextFileW also returns false at the normal end, so only this code separates a complete
  // listing from one cut short.
  if (err != ERROR_NO_MORE_FILES) return path_fail("readdir", dir, err);
  // Compares bytes, not letters regardless of case: "JOB.JSON" comes before "a.json".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  // Full sharing lets others write, rename or delete the file while it is read. Without
  // FILE_FLAG_BACKUP_SEMANTICS a directory already fails to open here.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path_fail("open", path, GetLastError());
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return path_fail("read", path, ERROR_INVALID_FUNCTION);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // The leading :: is needed: inside this namespace the plain name finds the function being
    // defined, not the Win32 call.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return path_fail("read", path, err);
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local{};
  // Microsoft's localtime_s takes the result first and returns nonzero on failure; the offset then
  // falls back to UTC.
  if (localtime_s(&local, &secs) != 0) return std::chrono::seconds(0);
  // _mkgmtime reads the broken-down local time as if it were UTC: the difference is the offset.
  std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  // At instant 0 in a zone one hour ahead, the local time reads 01:00:00, so 3600 - 0 gives +3600
  // seconds.
  return std::chrono::seconds(as_utc - secs);
}

}  // namespace edge::printing::spoolos
