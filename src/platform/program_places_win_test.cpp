// Protected programs on Windows with real files and the real security calls: the owner and the
// access list of a program and of its folder (descriptors built in memory, and real files whose
// permissions are set with SetNamedSecurityInfoW and read back by the check); and the system
// runner, which takes a bare name only from System32.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/program_places.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The SID of the account this test runs as, as text.
std::wstring selfSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  GetTokenInformation(token, TokenUser, buf.data(), n, &n);
  CloseHandle(token);
  LPWSTR s = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &s);
  std::wstring out = s;
  LocalFree(s);
  return out;
}

struct Entry {
  std::wstring sid;
  DWORD mask;
  DWORD inherit = NO_INHERITANCE;
};

// Replaces the access list of `path` with exactly `entries` (no inherited ones).
void setAccess(const std::string& path, const std::vector<Entry>& entries) {
  std::vector<PSID> sids;
  std::vector<EXPLICIT_ACCESS_W> ea(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(entries[i].sid.c_str(), &sid));
    sids.push_back(sid);
    ea[i].grfAccessPermissions = entries[i].mask;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].grfInheritance = entries[i].inherit;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sid);
  }
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(ea.size()), ea.data(), nullptr, &acl), ERROR_SUCCESS);
  std::wstring wide = widen(path);
  EXPECT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr),
            ERROR_SUCCESS);
  LocalFree(acl);
  for (auto* s : sids) LocalFree(s);
}

constexpr DWORD kReadRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
const std::wstring kSystem = L"S-1-5-18", kAdmins = L"S-1-5-32-544", kUsers = L"S-1-5-32-545",
                   kAuthenticated = L"S-1-5-11", kEveryone = L"S-1-1-0",
                   kCashier = L"S-1-5-21-1004336348-1177238915-682003330-1001";

// What a program folder of an installed program holds: full control for the system, the
// administrators and the agent's account, reading and running for everyone.
std::vector<Entry> sound() {
  return {{kSystem, GENERIC_ALL}, {kAdmins, GENERIC_ALL}, {selfSid(), GENERIC_ALL}, {kEveryone, kReadRun}};
}
std::vector<Entry> plus(std::vector<Entry> e, Entry more) {
  e.push_back(std::move(more));
  return e;
}

// A security descriptor built in memory with the real calls: `owner` and an access list of
// `entries` (or none at all when `dacl` is false, or a null one when `null_dacl`).
class Descriptor {
 public:
  Descriptor(const std::wstring& owner, const std::vector<Entry>& entries, bool dacl = true,
             bool null_dacl = false, const std::vector<Entry>& denied = {}) {
    InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
    owner_ = sid(owner);
    SetSecurityDescriptorOwner(&sd_, owner_, FALSE);
    acl_.resize(4096);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION);
    for (const auto& e : denied) AddAccessDeniedAceEx(acl, ACL_REVISION, e.inherit, e.mask, sid(e.sid));
    for (const auto& e : entries) AddAccessAllowedAceEx(acl, ACL_REVISION, e.inherit, e.mask, sid(e.sid));
    if (dacl) SetSecurityDescriptorDacl(&sd_, TRUE, null_dacl ? nullptr : acl, FALSE);
  }
  ~Descriptor() {
    for (auto* s : sids_) LocalFree(s);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const void* get() const { return &sd_; }

 private:
  PSID sid(const std::wstring& text) {
    PSID s = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(text.c_str(), &s)) << narrow(text);
    sids_.push_back(s);
    return s;
  }
  SECURITY_DESCRIPTOR sd_{};
  PSID owner_ = nullptr;
  std::vector<BYTE> acl_;
  std::vector<PSID> sids_;
};

TEST(WindowsProtectedPrograms, OwnerAndAccessListJudged) {
  const std::wstring installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  // Empty `want`: accepted; otherwise the error's text holds it.
  struct Case {
    std::string name;
    std::wstring owner;
    std::vector<Entry> entries;
    std::string want;
    bool dacl = true, null_dacl = false;
    std::vector<Entry> denied = {};
  };
  const std::vector<Case> cases = {
      {"system, administrators and the agent only", kAdmins, sound(), ""},
      {"owned by the installer service", installer, sound(), ""},
      {"owned by the agent's own account", selfSid(), sound(), ""},
      {"users may add files", kAdmins, plus(sound(), {kUsers, FILE_ADD_FILE}),
       "folder C:\\P may be changed by"},
      {"users may add folders", kAdmins, plus(sound(), {kUsers, FILE_ADD_SUBDIRECTORY}), "S-1-5-32-545"},
      {"authenticated users may delete entries", kAdmins, plus(sound(), {kAuthenticated, FILE_DELETE_CHILD}),
       "S-1-5-11"},
      {"everyone may change the permissions", kAdmins, plus(sound(), {kEveryone, WRITE_DAC}), "S-1-1-0"},
      {"everyone may take it over", kAdmins, plus(sound(), {kEveryone, WRITE_OWNER}), "S-1-1-0"},
      {"a cashier's account may write", kAdmins, plus(sound(), {kCashier, GENERIC_WRITE}),
       "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"a cashier's account has full control", kAdmins, plus(sound(), {kCashier, GENERIC_ALL}),
       "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"users may read and run only", kAdmins, plus(sound(), {kUsers, kReadRun}), ""},
      {"write handed down to new entries only", kAdmins,
       plus(sound(), {kUsers, GENERIC_WRITE, INHERIT_ONLY | OBJECT_INHERIT_ACE}), ""},
      // A deny entry is not reasoned about: the allow still refuses.
      {"a denied write does not excuse an allowed one", kAdmins, plus(sound(), {kUsers, FILE_WRITE_DATA}),
       "S-1-5-32-545", true, false, {{kUsers, FILE_WRITE_DATA}}},
      {"owned by the users group", kUsers, sound(), "folder C:\\P is owned by"},
      {"owned by a cashier", kCashier, sound(), "is owned by"},
      {"a null access list", kAdmins, {}, "folder C:\\P has no access list: everyone may change it", true, true},
      {"no access list", kAdmins, {}, "has no access list", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor sd(c.owner, c.entries, c.dacl, c.null_dacl, c.denied);
    Status st = CheckProgramSecurity("C:\\P\\p.exe", "folder", "C:\\P", sd.get());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(R"(program "C:\\P\\p.exe" refused: )"))
        << st.error().message();
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

// Real files: Wine keeps a file's permissions as its Unix mode, so of the entries set here only
// the owner's and everyone's survive; those are what these cases change.
TEST(WindowsProtectedPrograms, RealFilesAndFolders) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& exe)> arrange;
    std::string want;  // empty: accepted; otherwise the error's text holds it
  };
  const std::vector<Case> cases = {
      {"as installed", [](auto& dir, auto& exe) { setAccess(dir, sound()); setAccess(exe, sound()); }, ""},
      {"everyone may add files to the folder",
       [](auto& dir, auto& exe) {
         setAccess(exe, sound());
         setAccess(dir, plus(sound(), {kEveryone, FILE_ALL_ACCESS}));
       },
       "folder %DIR% may be changed by"},
      {"everyone may write the program",
       [](auto& dir, auto& exe) {
         setAccess(dir, sound());
         setAccess(exe, plus(sound(), {kEveryone, FILE_ALL_ACCESS}));
       },
       "file %EXE% may be changed by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string dir = fs::path(tmp.sub("Prog")).make_preferred().string();
    const std::string exe = dir + "\\prog.exe";
    fs::create_directory(dir);
    std::ofstream(exe) << "MZ";
    c.arrange(dir, exe);
    Status st = CheckProtectedProgram(exe);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto p = want.find("%DIR%"); p != std::string::npos) want.replace(p, 5, dir);
    if (auto p = want.find("%EXE%"); p != std::string::npos) want.replace(p, 5, exe);
    EXPECT_NE(st.error().message().find(want), std::string::npos) << st.error().message();
  }
}

TEST(WindowsProtectedPrograms, PathsAndSystemFolders) {
  testkit::TempDir tmp;
  fs::create_directory(tmp.sub("Prog"));
  EXPECT_TRUE(CheckProtectedProgram(tmp.sub("Prog/none.exe")).error().is(errProgramNotFound()));
  EXPECT_TRUE(CheckProtectedProgram(tmp.sub("Prog")).error().is(errProgramNotFound()));
  for (std::string rel : {"prog.exe", "Prog\\prog.exe", "C:prog.exe"}) {
    auto st = CheckProtectedProgram(rel);
    ASSERT_FALSE(st) << rel;
    EXPECT_EQ(st.error().message(), "program " + quote(rel) + " refused: not an absolute path");
  }
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  const std::string system32 = narrow(std::wstring_view(sys, n));
  EXPECT_EQ(SystemProgramDirs(),
            (std::vector<std::string>{system32, system32 + "\\WindowsPowerShell\\v1.0"}));
  auto cmd = FindProtectedProgram("cmd");
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(*cmd, system32 + "\\cmd.exe");
}

// Sets an environment variable for one test and back.
class EnvSetting {
 public:
  EnvSetting(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* p = std::getenv(name_.c_str())) old_ = p;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvSetting() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A cmd.exe and a tool planted first on PATH and in the working directory (the recording
// stand-in) are never what runs: the bare name is System32's.
TEST(WindowsProtectedPrograms, RunnerNeverTakesAProgramFromPathOrTheWorkingDirectory) {
  testkit::TempDir calls, planted;
  const std::string dir = fs::path(planted.path()).make_preferred().string();
  for (std::string name : {"cmd.exe", "tarvo-planted-tool.exe"}) {
    fs::copy_file(std::string(EDGE_STANDIN_DIR) + "/powershell.exe", planted.sub(name));
  }
  EnvSetting record("TARVO_STANDIN_DIR", calls.path());
  EnvSetting path("PATH", dir + ";" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  const fs::path old = fs::current_path();
  fs::current_path(planted.path());
  auto runner = MakeSystemProcessRunner();
  auto r = runner->Run(Context::background(), ProcessSpec{"cmd", {"/c", "exit 7"}, true, 30s});
  auto only = runner->Run(Context::background(), ProcessSpec{"tarvo-planted-tool", {}, true, 30s});
  auto relative = runner->Run(Context::background(), ProcessSpec{".\\cmd.exe", {}, true, 30s});
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 7);
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message(),
            "exec: \"tarvo-planted-tool\": executable file not found in %PATH%");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "exec: " + quote(".\\cmd.exe") + ": not an absolute path");
  EXPECT_TRUE(fs::is_empty(calls.path())) << "a planted program ran";
}

}  // namespace
}  // namespace edge::platform
