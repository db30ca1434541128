// Protected programs on Windows: System32 for the system's tools, and the owner and access list
// of the program and its folder read with GetNamedSecurityInfoW. Only allow entries count: a
// deny entry that would make an allow harmless is not reasoned about, so such a program is
// refused rather than trusted by mistake.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/text.h"
#include "platform/program_places.h"
#include "platform/wintext.h"

namespace edge::platform {

namespace detail {
std::string programFileIn(const std::string& dir, const std::string& name) {
  std::string file = name.find('.') == std::string::npos ? name + ".exe" : name;
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + file;
  return dir + "\\" + file;
}
}  // namespace detail

namespace {

// Rights that let their holder change what the program is: its bytes, the entries of a folder
// (FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY share their bits with write and append), its
// permissions or owner, or remove it.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

Error refusal(const std::string& path, const std::string& why) {
  return Error(fmt::format("program {} refused: {}", quote(path), why));
}

// "BUILTIN\Users (S-1-5-32-545)", or the bare SID when it has no name here.
std::string sidText(PSID sid) {
  std::string text = "an unknown account";
  LPWSTR str = nullptr;
  if (ConvertSidToStringSidW(sid, &str)) {
    text = narrow(str);
    LocalFree(str);
  }
  wchar_t name[256], domain[256];
  DWORD name_n = 256, domain_n = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &name_n, domain, &domain_n, &use)) {
    std::wstring full = domain_n > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    text = narrow(full) + " (" + text + ")";
  }
  return text;
}

// The accounts whose control of a program is no risk: the system, the administrators, the
// installer service, and the account this process runs as.
class TrustedAccounts {
 public:
  TrustedAccounts() {
    add(WinLocalSystemSid);
    add(WinBuiltinAdministratorsSid);
    PSID installer = nullptr;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                               &installer)) {
      sids_.emplace_back(static_cast<BYTE*>(installer),
                         static_cast<BYTE*>(installer) + GetLengthSid(installer));
      LocalFree(installer);
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD n = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &n);
      std::vector<BYTE> buf(n);
      if (n > 0 && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
        PSID self = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        sids_.emplace_back(static_cast<BYTE*>(self), static_cast<BYTE*>(self) + GetLengthSid(self));
      }
      CloseHandle(token);
    }
  }
  [[nodiscard]] bool contains(PSID sid) const {
    for (const auto& s : sids_) {
      if (EqualSid(const_cast<BYTE*>(s.data()), sid)) return true;
    }
    return false;
  }

 private:
  void add(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD n = static_cast<DWORD>(sid.size());
    if (CreateWellKnownSid(type, nullptr, sid.data(), &n)) {
      sid.resize(n);
      sids_.push_back(std::move(sid));
    }
  }
  std::vector<std::vector<BYTE>> sids_;
};

Status judge(const TrustedAccounts& trusted, const std::string& program, const std::string& what,
             const std::string& path, PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) owner = nullptr;
  if (owner == nullptr || !trusted.contains(owner)) {
    return fail(refusal(program, fmt::format("{} {} is owned by {}", what, path,
                                             owner ? sidText(owner) : "nobody")));
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) present = FALSE;
  if (!present || dacl == nullptr) {
    return fail(refusal(program, fmt::format("{} {} has no access list: everyone may change it",
                                             what, path)));
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Entries only handed down to new children say nothing about this object itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    if ((ace->Mask & kChangeRights) != 0 && !trusted.contains(sid)) {
      return fail(refusal(program, fmt::format("{} {} may be changed by {}", what, path, sidText(sid))));
    }
  }
  return {};
}

Status checkObject(const TrustedAccounts& trusted, const std::string& program,
                   const std::string& what, const std::string& path) {
  std::wstring wide = widen(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return fail(refusal(program, fmt::format("{} {}: permissions: {}", what, path, systemMessage(rc))));
  }
  Status st = judge(trusted, program, what, path, sd);
  LocalFree(sd);
  return st;
}

std::string folderOf(const std::string& path) {
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return path;
  // "C:\x.exe" lives in "C:\", not in "C:".
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

}  // namespace

std::vector<std::string> SystemProgramDirs() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string sys = narrow(std::wstring_view(buf, n));
  return {sys, sys + "\\WindowsPowerShell\\v1.0"};
}

bool IsAbsoluteProgramPath(const std::string& path) { return IsAbsoluteWindowsPath(path); }

Status CheckProgramSecurity(const std::string& program, const std::string& what,
                            const std::string& path, const void* descriptor) {
  TrustedAccounts trusted;
  return judge(trusted, program, what, path, const_cast<void*>(descriptor));
}

Status CheckProtectedProgram(const std::string& path) {
  if (!IsAbsoluteProgramPath(path)) return fail(refusal(path, "not an absolute path"));
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME) {
      return fail(Error(fmt::format("{}: {}", path, systemMessage(err)), errProgramNotFound()));
    }
    return fail(refusal(path, systemMessage(err)));
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(Error(path + ": is a folder", errProgramNotFound()));
  }
  TrustedAccounts trusted;
  EDGE_TRY(checkObject(trusted, path, "file", path));
  EDGE_TRY(checkObject(trusted, path, "folder", folderOf(path)));
  return {};
}

}  // namespace edge::platform
