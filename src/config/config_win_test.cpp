// The configuration holds the device's token: on Windows its file is kept from other local users
// by an ACL, since mode bits do nothing there and %ProgramData% lets every user read.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "config/config.h"
#include "platform/wintext.h"

namespace edge::config {
namespace {

// The file's DACL in SDDL, with whether it is protected from inheritance ("D:P…").
std::string daclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring wide = platform::widen(path);
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "unreadable";
  }
  LPWSTR text = nullptr;
  std::string out = "none";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out = platform::narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsConfigFile, SaveLimitsTheFileToSystemAdministratorsAndItsOwner) {
  if (underWine()) {
    GTEST_SKIP() << "Wine keeps no DACL set on a file: it reports one made from the Unix mode bits";
  }
  testkit::TempDir tmp;
  const std::string path = tmp.sub("Caja ñ\\config.json");
  Config c = Config::Default(path);
  c.Token = "secret-token";
  // A second save replaces the file and keeps the protection (the rename carries the ACL).
  for (int i = 0; i < 2; ++i) {
    auto st = c.Save();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(daclOf(path), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)") << "save " << i + 1;
  }
}

}  // namespace
}  // namespace edge::config
