// Windows side of the file system. Mode bits mean nothing on NTFS, so owner-only folders and
// files get a protected DACL instead: full control for SYSTEM, the Administrators group and the
// object's owner, nothing inherited from the (often world-readable) parent.
#include "platform/file_system.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>

#include "platform/wintext.h"

namespace edge::platform {
namespace {

// Folders pass the same entries on to the files created inside them.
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

bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::unexpected<Error> pathFail(std::string_view op, std::string_view path, DWORD code) {
  std::string text = fmt::format("{} {}: {}", op, path, systemMessage(code));
  if (notFound(code)) return fail(Error::of_kind(errFileNotFound(), std::move(text)));
  return fail(std::move(text));
}

std::unexpected<Error> pairFail(std::string_view op, std::string_view from, std::string_view to,
                                DWORD code, const Error* kind = nullptr) {
  std::string text = fmt::format("{} {} {}: {}", op, from, to, systemMessage(code));
  if (kind == nullptr && notFound(code)) kind = &errFileNotFound();
  if (kind != nullptr) return fail(Error::of_kind(*kind, std::move(text)));
  return fail(std::move(text));
}

bool isSep(char c) { return c == '\\' || c == '/'; }

class WinFile final : public WritableFile {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  WinFile(const WinFile&) = delete;
  WinFile& operator=(const WinFile&) = delete;

  Status Write(const std::vector<std::string_view>& pieces) override {
    for (std::string_view data : pieces) {
      while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
        DWORD n = 0;
        if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) {
          return pathFail("write", path_, GetLastError());
        }
        data.remove_prefix(n);
      }
    }
    return {};
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) return pathFail("sync", path_, GetLastError());
    return {};
  }

  Status Close() override {
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return pathFail("close", path_, GetLastError());
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WinFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, FileAccess access,
                                               CreateMode mode) override {
    const bool ownerOnly = access == FileAccess::kOwnerOnly;
    const bool exclusive = mode != CreateMode::kTruncate;
    if (mode == CreateMode::kAnew) {
      // DeleteFileW removes a link itself, never its target. A folder in the way is left to the
      // creation below to report, the way opening it would be.
      if (auto st = Remove(path); !st && !st.error().is(errFileNotFound())) {
        const auto info = Stat(path);
        if (!info || !info->directory) return fail(st.error());
      }
    }
    OwnerOnly security(kFileSddl);
    // CREATE_NEW never opens what has the name, a link included (and the flag keeps a link
    // from being followed at all).
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE | (ownerOnly ? WRITE_DAC : 0), 0,
                           ownerOnly ? security.attributes() : nullptr,
                           exclusive ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | (exclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathFail("open", path, GetLastError());
    auto file = std::make_unique<WinFile>(h, path);
    if (ownerOnly) {
      // CREATE_ALWAYS ignores the security attributes when a leftover file exists, and a rename
      // passes the file's ACL on: set the DACL on the handle each time.
      PACL dacl = security.dacl();
      if (dacl == nullptr) return pathFail("chmod", path, ERROR_INVALID_SECURITY_DESCR);
      DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
      if (rc != ERROR_SUCCESS) return pathFail("chmod", path, rc);
    }
    return std::unique_ptr<WritableFile>(std::move(file));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk: Windows has no flush
    // of a folder to follow it with.
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return pairFail("rename", from, to, GetLastError());
    }
    return {};
  }

  Status Link(const std::string& existing, const std::string& name) override {
    if (CreateHardLinkW(widen(name).c_str(), widen(existing).c_str(), nullptr)) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || err == ERROR_TOO_MANY_LINKS) {
      return pairFail("link", existing, name, err, &errNoHardLink());
    }
    return pairFail("link", existing, name, err);
  }

  Status Remove(const std::string& path) override {
    const std::wstring wide = widen(path);
    if (DeleteFileW(wide.c_str())) return {};
    DWORD err = GetLastError();
    // A read-only leftover refuses deletion and would block every later write of its name.
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(wide.c_str())) return {};
      err = GetLastError();
    }
    return pathFail("remove", path, err);
  }

  Status MakeDir(const std::string& path, FileAccess access) override {
    OwnerOnly security(kDirSddl);
    if (!CreateDirectoryW(widen(path).c_str(),
                          access == FileAccess::kOwnerOnly ? security.attributes() : nullptr)) {
      return pathFail("mkdir", path, GetLastError());
    }
    return {};
  }

  // Renames are written through as they happen, and NTFS commits its journal in order: there
  // is no flush of a folder on Windows.
  Status SyncDir(const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<FileSystem> SystemFileSystem() { return std::make_shared<WinFileSystem>(); }

Result<PathInfo> Stat(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathFail("stat", path, GetLastError());
  return PathInfo{(attrs & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

std::string ParentDir(const std::string& path) {
  std::string p = path;
  // Separators at the end are not a level; a drive's root ("C:\") keeps its own.
  while (p.size() > 1 && isSep(p.back()) && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  const auto pos = p.find_last_of("\\/");
  if (pos == std::string::npos) return ".";
  if (pos == 2 && p[1] == ':') return p.substr(0, 3);
  if (pos == 0) return p.substr(0, 1);
  size_t end = pos;
  while (end > 1 && isSep(p[end - 1])) --end;
  return p.substr(0, end);
}

}  // namespace edge::platform
