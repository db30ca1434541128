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

class WinExeFiles final : public ExeFiles {
 public:
  Status WriteExecutable(const std::string& path, std::string_view data) override {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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

  // Executability on Windows comes from the file name, not from mode bits.
  Status MakeExecutable(const std::string&) override { return {}; }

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
};

}  // namespace

std::shared_ptr<ExeFiles> SystemExeFiles() { return std::make_shared<WinExeFiles>(); }

}  // namespace edge::selfupdate
