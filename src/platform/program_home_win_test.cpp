// The program's home on Windows, on the real file system (under Wine in CI): one file found in
// two spellings, a folder removed with its files, and a file still in use queued for deletion
// at the next start, with the folder after it. (The folder's DACL cannot be checked under Wine,
// which reports one made from the Unix mode bits.)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/program_home.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPending[] = L"PendingFileRenameOperations";

// The list of files Windows deletes or renames at its next start, as it stands; restored when
// the test ends, so that the test leaves no entries behind in the machine's list.
class PendingRenames {
 public:
  PendingRenames() : saved_(read()) {}
  ~PendingRenames() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    if (saved_.empty()) {
      RegDeleteValueW(key, kPending);
    } else {
      RegSetValueExW(key, kPending, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(saved_.data()),
                     static_cast<DWORD>(saved_.size() * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  PendingRenames(const PendingRenames&) = delete;
  PendingRenames& operator=(const PendingRenames&) = delete;

  // The entries (source names and targets alike), as UTF-8.
  static std::vector<std::string> entries() {
    std::wstring all = read();
    std::vector<std::string> out;
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find(L'\0', at);
      if (end == std::wstring::npos) end = all.size();
      out.push_back(narrow(all.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }

 private:
  static std::wstring read() {
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending, RRF_RT_REG_MULTI_SZ, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return {};
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending, RRF_RT_REG_MULTI_SZ, &type, value.data(),
                     &size) != ERROR_SUCCESS) {
      return {};
    }
    value.resize(size / sizeof(wchar_t));
    return value;
  }
  std::wstring saved_;
};

bool pendingFor(const std::string& prefix) {
  auto list = PendingRenames::entries();
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
    return e.find(prefix) != std::string::npos;
  });
}

TEST(ProgramHome, SameFileKnowsOneFileByAnyName) {
  testkit::TempDir dir;
  std::string exe = testkit::nativePath(dir.file("Agent.exe", "MZ"));
  std::string copy = testkit::nativePath(dir.file("copy.exe", "MZ"));
  std::string otherSpelling = dir.sub("sub/../AGENT.EXE");
  fs::create_directories(dir.sub("sub"));
  EXPECT_TRUE(SameFile(exe, otherSpelling));
  EXPECT_FALSE(SameFile(exe, copy));
  EXPECT_FALSE(SameFile(exe, dir.sub("missing.exe")));
}

TEST(ProgramHome, RemovesItsFilesAndFolderAndLeavesTheRest) {
  testkit::TempDir dir;
  const std::string home = testkit::nativePath(dir.sub("Tarvo Edge Agent"));
  ASSERT_TRUE(MakeProgramDir(home));
  ASSERT_TRUE(MakeProgramDir(home));  // again: a folder already there is fine
  dir.file("Tarvo Edge Agent/tarvo-edge-agent.exe", "MZ");
  dir.file("Tarvo Edge Agent/tarvo-edge-agent.exe.old", "MZ");
  auto r = RemoveProgram(home, {"tarvo-edge-agent.exe", "tarvo-edge-agent.exe.old", "tarvo-edge-agent.exe.new"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->removed);
  EXPECT_FALSE(fs::exists(dir.sub("Tarvo Edge Agent")));
  // Nothing there: nothing to do.
  r = RemoveProgram(home, {"tarvo-edge-agent.exe"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->removed);

  // A file where the folder should be is refused.
  dir.file("busy", "x");
  EXPECT_FALSE(MakeProgramDir(testkit::nativePath(dir.sub("busy"))));
}

// A file held open without sharing its deletion, as a running program's image is held: it
// cannot be deleted now, so Windows is told to delete it at its next start, and the folder
// after it; the other files go at once.
TEST(ProgramHome, AFileInUseGoesAtTheNextStart) {
  testkit::TempDir dir;
  const std::string home = testkit::nativePath(dir.sub("Tarvo Edge Agent"));
  ASSERT_TRUE(MakeProgramDir(home));
  const std::string exe = testkit::nativePath(dir.file("Tarvo Edge Agent/tarvo-edge-agent.exe", "MZ"));
  dir.file("Tarvo Edge Agent/tarvo-edge-agent.exe.old", "MZ");
  PendingRenames restore;
  HANDLE h = CreateFileW(widen(exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto r = RemoveProgram(home, {"tarvo-edge-agent.exe", "tarvo-edge-agent.exe.old"});
  CloseHandle(h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->removed);
  EXPECT_TRUE(r->after_restart);
  EXPECT_FALSE(fs::exists(dir.sub("Tarvo Edge Agent/tarvo-edge-agent.exe.old")));
  EXPECT_TRUE(pendingFor(exe));
  EXPECT_TRUE(pendingFor(home));
}

}  // namespace
}  // namespace edge::platform
