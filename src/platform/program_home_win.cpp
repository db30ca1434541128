// Windows side of the program's home: the 64-bit Program Files folder, a protected DACL, and
// removal of a program that is still running (its own `uninstall`) through the list of files
// Windows deletes at its next start.
#include "platform/program_home.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <fmt/core.h>

#include "base/files.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

// SYSTEM and Administrators: full control; Users: read and execute (0x1200a9 is
// FILE_GENERIC_READ | FILE_GENERIC_EXECUTE); inherited by everything in the folder ("OICI");
// "P": nothing inherited from the parent.
constexpr wchar_t kHomeSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

std::unexpected<Error> pathFail(const char* op, const std::string& path, DWORD code) {
  return fail(fmt::format("{} {}: {}", op, path, systemMessage(code)));
}

class LocalSd {
 public:
  LocalSd() = default;
  LocalSd(const LocalSd&) = delete;
  LocalSd& operator=(const LocalSd&) = delete;
  ~LocalSd() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR* out() { return &sd_; }
  [[nodiscard]] PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

bool gone(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::string ProgramFileName() { return "tarvo-edge-agent.exe"; }

Result<std::string> DefaultProgramDir() {
  // The folder of this (64-bit) program's kind: "C:\Program Files", never the x86 one.
  wchar_t buf[MAX_PATH + 1] = {};
  HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr)) return fail(fmt::format("program files folder: {}", systemMessage(static_cast<DWORD>(hr))));
  return narrow(buf) + "\\Tarvo Edge Agent";
}

Status MakeProgramDir(const std::string& dir) {
  LocalSd sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kHomeSddl, SDDL_REVISION_1, sd.out(), nullptr)) {
    return pathFail("mkdir", dir, GetLastError());
  }
  const std::wstring wide = widen(dir);
  // Made with its protection, so there is no moment in which it has the parent's.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (!CreateDirectoryW(wide.c_str(), &sa)) {
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return pathFail("mkdir", dir, err);
  }
  // A junction or link in that place could send the copy elsewhere: only a real folder will do.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathFail("stat", dir, GetLastError());
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(fmt::format("mkdir {}: not a directory", dir));
  }
  // A folder that was already there gets the same protection; Windows hands it on to the files
  // inside.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present) {
    return pathFail("chmod", dir, ERROR_INVALID_SECURITY_DESCR);
  }
  std::wstring name = wide;
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return pathFail("chmod", dir, rc);
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!identity(a, ia) || !identity(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

Result<ProgramRemoval> RemoveProgram(const std::string& dir, const std::vector<std::string>& names) {
  const std::wstring wdir = widen(dir);
  if (GetFileAttributesW(wdir.c_str()) == INVALID_FILE_ATTRIBUTES && gone(GetLastError())) return ProgramRemoval{};
  bool later = false;
  for (const auto& name : names) {
    const std::string path = joinPath(dir, name);
    const std::wstring wide = widen(path);
    (void)SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(wide.c_str())) continue;
    const DWORD err = GetLastError();
    if (gone(err)) continue;
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return pathFail("remove", path, err);
    // In use: the running program (an `uninstall` started from this very copy) or a foreground
    // agent. Windows deletes it when it next starts. It is renamed first, so that a program
    // installed again before then is not what gets deleted.
    const std::string aside = fmt::format("{}.{}-{}.removed", path, GetCurrentProcessId(), GetTickCount64());
    std::wstring target = wide;
    if (MoveFileExW(wide.c_str(), widen(aside).c_str(), 0)) target = widen(aside);
    if (!MoveFileExW(target.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      return pathFail("remove", path, GetLastError());
    }
    later = true;
  }
  if (RemoveDirectoryW(wdir.c_str())) return ProgramRemoval{true, false};
  const DWORD err = GetLastError();
  if (err != ERROR_DIR_NOT_EMPTY) return pathFail("remove", dir, err);
  if (!later) return ProgramRemoval{};  // something else lives there: it stays, with the folder
  // Deleted after the files above at the next start, and only when nothing else is left in it.
  if (!MoveFileExW(wdir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return pathFail("remove", dir, GetLastError());
  return ProgramRemoval{false, true};
}

bool InstalledByPackage() {
  // msi.dll is loaded only for this question: the agent never needs it otherwise.
  HMODULE msi = LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (msi == nullptr) return false;
  using EnumRelated = UINT(WINAPI*)(LPCWSTR, DWORD, DWORD, LPWSTR);
  auto enumRelated = reinterpret_cast<EnumRelated>(
      reinterpret_cast<void*>(GetProcAddress(msi, "MsiEnumRelatedProductsW")));
  bool installed = false;
  if (enumRelated != nullptr) {
    wchar_t product[39] = {};
    installed = enumRelated(widen(kPackageUpgradeCode).c_str(), 0, 0, product) == ERROR_SUCCESS;
  }
  FreeLibrary(msi);
  return installed;
}

}  // namespace edge::platform
