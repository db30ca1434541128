/*
 * Builds an access list from its text form and sets it on the file in one call, with each failing
 * step reported through the same error text.
 */
#include "platform/owner_only.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/core.h>

#include "platform/wintext.h"

namespace edge::platform {

Status RestrictToOwner(const std::string& path) {
  auto failed = [&](unsigned long code) {
    return fail(fmt::format("chmod {}: {}", path, systemMessage(code)));
  };
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return failed(GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
    LocalFree(sd);
    return failed(ERROR_INVALID_SECURITY_DESCR);
  }
  std::wstring wide = widen(path);
  // The PROTECTED flag is what cuts inheritance from the folder. Owner, group and audit list are
  // null because their flags are not given.
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  // dacl points into sd, so sd is freed only after the list has been applied.
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return failed(rc);
  return {};
}

}  // namespace edge::platform
