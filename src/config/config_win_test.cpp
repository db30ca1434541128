// The configuration holds the device's token: on Windows its file is kept from other local users
// by an ACL, since mode bits do nothing there and %ProgramData% lets every user read.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "config/config.h"
#include "platform/acl_test_util.h"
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

// The data folder Save makes is the service's own: no account but the system, the
// administrators and its owner appears in its DACL (under %ProgramData% it would otherwise take
// "Users may create files and folders" from there).
TEST(WindowsConfigFile, SaveMakesTheDataFolderTheServicesOwn) {
  struct Case {
    const char* name;
    bool found;  // the folder is there already, open to everyone
  };
  for (const Case& c : {Case{"made by the save", false}, Case{"found open to everyone", true}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string dir = testkit::nativePath(tmp.sub("Caja ñ"));
    if (c.found) {
      ASSERT_TRUE(platform::testutil::openToEveryone(dir));
      ASSERT_TRUE(platform::testutil::othersMayWrite(dir));
    }
    Config cfg = Config::Default(dir + "\\config.json");
    cfg.Token = "secret-token";
    auto st = cfg.Save();
    ASSERT_TRUE(st) << st.error().message();
    const std::string dacl = daclOf(dir);
    EXPECT_FALSE(platform::testutil::othersMayWrite(dir)) << dacl;
    if (!c.found) {
      // Nobody else at all, not even to read (the file inside holds the token).
      EXPECT_EQ(dacl.find(";WD)"), std::string::npos) << dacl;
      EXPECT_EQ(dacl.find(";BU)"), std::string::npos) << dacl;
    }
    if (!platform::testutil::underWine()) {
      EXPECT_EQ(dacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)");
    }
  }
}

TEST(WindowsConfigFile, SaveLimitsTheFileToSystemAdministratorsAndItsOwner) {
  if (platform::testutil::underWine()) {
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
