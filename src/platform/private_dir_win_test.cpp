// The service's private folders on Windows, with the system's own calls: the DACL and owner a
// folder is made with, read back with GetNamedSecurityInfoW; a folder that took its parent's
// access (as %ProgramData%'s "Users may create files and folders") refused when only looking and
// given the protected DACL when repairing; a link in the folder's place refused.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/acl_test_util.h"
#include "platform/private_dir.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

using testutil::openToEveryone;
using testutil::othersMayWrite;
using testutil::underWine;

constexpr char kPrivateDacl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

struct SecurityText {
  std::string owner, dacl;
};

// The owner's SID and the DACL (with "P" when protected) in SDDL, as the system reports them.
SecurityText securityOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  std::wstring wide = widen(path);
  SecurityText out{"unreadable", "unreadable"};
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  LPWSTR text = nullptr;
  if (ConvertSidToStringSidW(owner, &text)) {
    out.owner = narrow(text);
    LocalFree(text);
  }
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out.dacl = narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// The default owner of what this process makes.
std::string tokenOwner() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "none";
  BYTE buf[256];
  DWORD size = 0;
  std::string out = "none";
  if (GetTokenInformation(token, TokenOwner, buf, sizeof buf, &size)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buf)->Owner, &text)) {
      out = narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// The accounts of a DACL's entries, as SDDL text ("SY", "BA", "S-1-5-21-…").
std::vector<std::string> daclAccounts(const std::string& sddl) {
  std::vector<std::string> out;
  for (size_t at = sddl.find('('); at != std::string::npos; at = sddl.find('(', at + 1)) {
    const size_t end = sddl.find(')', at);
    const std::string ace = sddl.substr(at + 1, end - at - 1);
    out.push_back(ace.substr(ace.rfind(';') + 1));
  }
  return out;
}

// Only the system, the administrators and the owner (or this user) appear in the DACL.
void expectOnlyTrusted(const SecurityText& sec) {
  for (const auto& who : daclAccounts(sec.dacl)) {
    EXPECT_TRUE(who == "SY" || who == "BA" || who == "OW" || who == sec.owner) << sec.dacl;
  }
}

TEST(WindowsPrivateDir, MadeWithItsOwnerAndOnlySystemAdministratorsAndOwnerInItsDacl) {
  testkit::TempDir tmp;
  const std::string dir = testkit::nativePath(tmp.sub("ProgramData ñ\\tarvo-edge-agent"));
  auto st = MakePrivateDir(dir);
  ASSERT_TRUE(st) << st.error().message();
  const SecurityText sec = securityOf(dir);
  expectOnlyTrusted(sec);
  if (!underWine()) {
    // Wine keeps no DACL or owner of its own: it reports ones made from the Unix owner and mode.
    EXPECT_EQ(sec.dacl, kPrivateDacl);
    EXPECT_EQ(sec.owner, tokenOwner());
  }
  // Made again: nothing wrong, nothing changed.
  ASSERT_TRUE(MakePrivateDir(dir));
  EXPECT_EQ(securityOf(dir).dacl, sec.dacl);
}

TEST(WindowsPrivateDir, AFolderOthersMayWriteToIsRefusedWhenLookingAndRepaired) {
  testkit::TempDir tmp;
  // Everyone may add and change files here, as the Users group may in %ProgramData%.
  const std::string data = testkit::nativePath(tmp.sub("tarvo-edge-agent"));
  const std::string spool = data + "\\spool";
  ASSERT_TRUE(openToEveryone(data));
  ASSERT_TRUE(openToEveryone(spool));
  ASSERT_TRUE(othersMayWrite(data)) << securityOf(data).dacl;

  auto looked = CheckPrivateDir(data, {"spool"}, false);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().message(), data + ": writable by other users (S-1-1-0)");
  auto repaired = CheckPrivateDir(data, {"spool"}, true);
  ASSERT_TRUE(repaired) << repaired.error().message();
  for (const std::string& dir : {data, spool}) {
    EXPECT_FALSE(othersMayWrite(dir)) << dir << " " << securityOf(dir).dacl;
    if (!underWine()) {
      EXPECT_EQ(securityOf(dir).dacl.rfind("D:P", 0), 0u) << dir << " " << securityOf(dir).dacl;
    }
  }
  EXPECT_TRUE(CheckPrivateDir(data, {"spool"}, false));
}

TEST(WindowsPrivateDir, ALinkInTheFoldersPlaceIsRefusedAndItsTargetKept) {
  testkit::TempDir tmp;
  const std::string target = testkit::nativePath(tmp.sub("theirs"));
  ASSERT_TRUE(CreateDirectoryW(widen(target).c_str(), nullptr));
  const std::string before = securityOf(target).dacl;
  const std::string data = testkit::nativePath(tmp.sub("data"));
  ASSERT_TRUE(MakePrivateDir(data));
  const std::string spool = data + "\\spool";
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, spool, ec);
  if (ec) GTEST_SKIP() << "this system makes no directory link here: " << ec.message();
  auto st = CheckPrivateDir(data, {"spool"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), spool + ": is a reparse point");
  EXPECT_EQ(securityOf(target).dacl, before);
}

}  // namespace
}  // namespace edge::platform
