// Windows side of acl_test_util.h.
#include "platform/acl_test_util.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/wintext.h"

namespace edge::platform::testutil {

// Wine keeps no DACL or owner of its own: it reports ones made from the Unix owner and mode.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the DACL lets an account other than the system, the administrators and the owner
// write to the object itself (entries that only pass on to what a folder holds aside).
bool othersMayWrite(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  std::wstring wide = widen(path);
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return true;
  }
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                 FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  bool found = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    PSID sid = &ace->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        EqualSid(sid, owner)) {
      continue;
    }
    if ((ace->Mask & kWrite) != 0) found = true;
  }
  LocalFree(sd);
  return found;
}

// Gives `dir` (made here) a DACL that lets everyone change it and what it holds, as %ProgramData%
// lets the Users group add files and folders. Set once the folder is made, since under Wine the
// access a folder is made with passes through the umask.
bool openToEveryone(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring name = widen(dir);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  const bool ok = CreateDirectoryW(name.c_str(), &sa) && GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
                  SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                        nullptr) == ERROR_SUCCESS;
  LocalFree(sd);
  return ok;
}

}  // namespace edge::platform::testutil
