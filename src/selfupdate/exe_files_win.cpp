// Windows side of the swap's file operations. A running executable cannot be deleted or
// overwritten there, nor replaced under its name, but it can be renamed: that is what lets the
// swap move it to ".old".
#include "selfupdate/exe_files_os.h"

#include <windows.h>

#include "platform/wintext.h"

namespace edge::selfupdate::exeos {
namespace {

class WinLock final : public FileLock {
 public:
  explicit WinLock(HANDLE h) : h_(h) {}
  ~WinLock() override { CloseHandle(h_); }  // the file goes with the last handle

 private:
  HANDLE h_;
};

}  // namespace

// A second name would not help: the final rename could still not replace the running image's
// name. It is moved, and the swap's next rename follows at once.
Status KeepAside(platform::FileSystem& fs, const std::string& exe, const std::string& aside) {
  return fs.Rename(exe, aside);
}

Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) {
  // No sharing: a second opener, in this process or another, gets a sharing violation. The
  // file is deleted when its handle closes, also when the process dies.
  HANDLE h = CreateFileW(platform::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return std::unique_ptr<FileLock>();
    return fail(fmt::format("lock {}: {}", path, platform::systemMessage(err)));
  }
  return std::unique_ptr<FileLock>(std::make_unique<WinLock>(h));
}

}  // namespace edge::selfupdate::exeos
