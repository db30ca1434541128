// Windows side of the spool's file services. Mode bits mean nothing on NTFS, so directories and
// job files get a protected DACL instead: full control for SYSTEM, the Administrators group and
// the object's owner, nothing inherited from the (often world-readable) parent.
#include "printing/spool_os.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <ctime>

#include "platform/wintext.h"

namespace edge::printing::spoolos {

namespace {

using platform::narrow;
using platform::widen;

std::unexpected<Error> path_fail(const char* op, const std::string& path, DWORD code) {
  return fail(fmt::format("{} {}: {}", op, path, platform::systemMessage(code)));
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Protected DACL (no inheritance from the parent): SYSTEM, Administrators, owner.
// Directories pass the same entries on to the files created inside them.
constexpr wchar_t kDirSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

class OwnerOnly {
 public:
  explicit OwnerOnly(const wchar_t* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      sd_ = nullptr;
    }
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
    return &sa_;
  }
  PACL dacl() const {
    if (sd_ == nullptr) return nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
    return acl;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

std::string parent_of(std::string path) {
  while (path.size() > 1 && is_sep(path.back()) && !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return {};
  if (pos == 2 && path[1] == ':') return path.substr(0, 3);
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

bool is_dir(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (is_sep(dir.back())) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

Status MakeOwnerDir(const std::string& dir) {
  if (dir.empty()) return path_fail("mkdir", dir, ERROR_PATH_NOT_FOUND);
  DWORD attrs = GetFileAttributesW(widen(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return path_fail("mkdir", dir, ERROR_DIRECTORY);
  }
  std::string parent = parent_of(dir);
  if (!parent.empty() && parent != dir && !is_dir(parent)) {
    if (auto s = MakeOwnerDir(parent); !s) return s;
  }
  OwnerOnly security(kDirSddl);
  if (!CreateDirectoryW(widen(dir).c_str(), security.attributes())) {
    DWORD err = GetLastError();
    if (is_dir(dir)) return {};
    return path_fail("mkdir", dir, err);
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW data{};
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
  if (err != ERROR_NO_MORE_FILES) return path_fail("readdir", dir, err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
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
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return path_fail("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Status WriteTempFile(const std::string& tmp_path, const std::vector<std::string_view>& pieces) {
  OwnerOnly security(kFileSddl);
  std::wstring wtmp = widen(tmp_path);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, security.attributes(),
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path_fail("open", tmp_path, GetLastError());
  auto failed = [&](const char* op, DWORD err) {
    CloseHandle(h);
    return path_fail(op, tmp_path, err);
  };
  // CREATE_ALWAYS ignores the security attributes when a leftover temporary file exists, and the
  // job file takes the temporary file's ACL at the rename: set the DACL on the handle each time.
  PACL dacl = security.dacl();
  if (dacl == nullptr) return failed("chmod", ERROR_INVALID_SECURITY_DESCR);
  DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return failed("chmod", rc);
  for (std::string_view data : pieces) {
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      DWORD n = 0;
      if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return failed("write", GetLastError());
      data.remove_prefix(n);
    }
  }
  if (!FlushFileBuffers(h)) return failed("sync", GetLastError());
  if (!CloseHandle(h)) return path_fail("close", tmp_path, GetLastError());
  return {};
}

Status CommitTempFile(const std::string& tmp_path, const std::string& path) {
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk; NTFS journals the
  // directory change, so there is no separate directory flush as on POSIX.
  if (!MoveFileExW(widen(tmp_path).c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(fmt::format("rename {} {}: {}", tmp_path, path, platform::systemMessage(GetLastError())));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return path_fail("remove", path, GetLastError());
  return {};
}

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local{};
  if (localtime_s(&local, &secs) != 0) return std::chrono::seconds(0);
  // _mkgmtime reads the broken-down local time as if it were UTC: the difference is the offset.
  std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  return std::chrono::seconds(as_utc - secs);
}

}  // namespace edge::printing::spoolos
