// Windows side of the swap's file operations. A running executable cannot be deleted or
// overwritten there, but it can be renamed: that is what lets the swap move it to ".old".
#include "selfupdate/exe_files.h"

#include <windows.h>

#include <algorithm>

#include "platform/wintext.h"

namespace edge::selfupdate {
namespace {

using platform::widen;

std::unexpected<Error> pathFail(const char* op, const std::string& path, DWORD code) {
  return fail(fmt::format("{} {}: {}", op, path, platform::systemMessage(code)));
}

class WinLock final : public FileLock {
 public:
  explicit WinLock(HANDLE h) : h_(h) {}
  ~WinLock() override { CloseHandle(h_); }  // the file goes with the last handle

 private:
  HANDLE h_;
};

class WinExeFiles final : public ExeFiles {
 public:
  Status WriteExecutable(const std::string& path, std::string_view data) override {
    const std::wstring wide = widen(path);
    // A left-over file or link goes first (DeleteFileW removes a link itself, not its target);
    // CREATE_NEW then never opens anything that was there.
    // A read-only left-over would refuse deletion and block every later update.
    (void)SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(wide.c_str())) {
      const DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND) return pathFail("remove", path, err);
    }
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathFail("open", path, GetLastError());
    auto failed = [&](const char* op, DWORD err) {
      CloseHandle(h);
      return pathFail(op, path, err);
    };
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      DWORD n = 0;
      if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return failed("write", GetLastError());
      data.remove_prefix(n);
    }
    if (!FlushFileBuffers(h)) return failed("sync", GetLastError());
    if (!CloseHandle(h)) return pathFail("close", path, GetLastError());
    return {};
  }

  Status Stat(const std::string& path) override {
    if (GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return pathFail("stat", path, GetLastError());
    }
    return {};
  }

  // A running image cannot get a second name here: it is moved, and the swap's next rename
  // follows at once.
  Status KeepAside(const std::string& exe, const std::string& aside) override { return Rename(exe, aside); }

  Status Rename(const std::string& from, const std::string& to) override {
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail(fmt::format("rename {} {}: {}", from, to, platform::systemMessage(GetLastError())));
    }
    return {};
  }

  Status Remove(const std::string& path) override {
    if (!DeleteFileW(widen(path).c_str())) return pathFail("remove", path, GetLastError());
    return {};
  }

  // NTFS journals the directory change of a written-through rename: nothing more to flush.
  Status SyncDir(const std::string&) override { return {}; }

  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) override {
    // No sharing: a second opener, in this process or another, gets a sharing violation. The
    // file is deleted when its handle closes, also when the process dies.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_SHARING_VIOLATION) return std::unique_ptr<FileLock>();
      return pathFail("lock", path, err);
    }
    return std::unique_ptr<FileLock>(std::make_unique<WinLock>(h));
  }
};

}  // namespace

std::shared_ptr<ExeFiles> SystemExeFiles() { return std::make_shared<WinExeFiles>(); }

}  // namespace edge::selfupdate
