// Printing on Windows: the real file operations behind PrintFiles (temporary files, the binary
// copy to a printer share) and the factory of the Windows print system.
#include "printing/printers.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "platform/wintext.h"
#include "printing/printer_commands.h"

namespace edge::printing {

namespace {

using platform::narrow;
using platform::widen;

// "<op> <path>: <system message>", the shape of every file error.
Error fileError(std::string_view op, std::string_view path, DWORD code) {
  return Error(fmt::format("{} {}: {}", op, path, platform::systemMessage(code)));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != nullptr; }
  // Closes now; false when closing failed (buffered data may not have been written).
  bool close() {
    HANDLE h = h_;
    h_ = nullptr;
    return h == nullptr || CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

Status writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return fail("write failed");
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

Result<bool> LocalFiles::createNew(const std::string& path, std::string_view data) {
  // CREATE_NEW: never write through a name someone else placed in the temp directory (nor
  // through a link there). The document is the owner's alone from the start: SYSTEM, the
  // Administrators group and its owner, nothing taken from the temp folder, which other users
  // may read.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return fail(fileError("open", path, GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  const DWORD made = GetLastError();
  LocalFree(sd);
  SetLastError(made);
  if (!h.valid()) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
    return fail(fileError("open", path, e));
  }
  auto st = writeAll(h.get(), data);
  DWORD write_err = st ? 0 : GetLastError();
  bool closed = h.close();
  DWORD close_err = closed ? 0 : GetLastError();
  if (!st || !closed) {
    DeleteFileW(widen(path).c_str());
    if (!st) return fail(fileError("write", path, write_err));
    return fail(fileError("close", path, close_err));
  }
  return true;
}

void LocalFiles::Remove(const std::string& path) { DeleteFileW(widen(path).c_str()); }

bool LocalFiles::IsFile(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Status LocalFiles::CopyBinary(const Context& ctx, const std::string& from, const std::string& to) {
  Handle in(CreateFileW(widen(from).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return fail(fileError("open", from, GetLastError()));
  // Opening \\localhost\PRINTER already starts a job: a job whose time is up (or whose
  // spooler attempt was abandoned) must not reach the printer late or a second time.
  if (ctx.done()) return fail(ctx.err().wrap("copy " + to));
  // The destination is opened as a plain file (for \\localhost\PRINTER the spooler takes the
  // bytes as a job); overlapped writes let a stalled share be abandoned when the context ends.
  Handle out(CreateFileW(widen(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
  if (!out.valid()) return fail(fileError("open", to, GetLastError()));

  Handle written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!written.valid() || !cancelled.valid()) return fail(fileError("copy", to, GetLastError()));
  // The cancel callback may still run after its registration is dropped: guard the event.
  auto guard = std::make_shared<std::pair<std::mutex, HANDLE>>();
  guard->second = cancelled.get();
  auto registration = ctx.on_cancel([guard] {
    std::lock_guard lk(guard->first);
    if (guard->second != nullptr) SetEvent(guard->second);
  });
  auto unguard = [&] {
    registration = Context::Registration();
    std::lock_guard lk(guard->first);
    guard->second = nullptr;
  };

  std::array<char, 65536> buf{};
  uint64_t offset = 0;
  Status st;
  while (st) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      st = fail(fileError("read", from, GetLastError()));
      break;
    }
    if (got == 0) break;
    DWORD done_total = 0;
    while (done_total < got) {
      // Writes that complete at once never wait below: notice an ended context between them.
      if (ctx.done()) {
        st = fail(ctx.err().wrap("copy " + to));
        break;
      }
      OVERLAPPED ov{};
      ov.hEvent = written.get();
      ov.Offset = static_cast<DWORD>(offset & 0xffffffffu);
      ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
      ResetEvent(written.get());
      DWORD n = 0;
      if (!WriteFile(out.get(), buf.data() + done_total, got - done_total, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          st = fail(fileError("write", to, GetLastError()));
          break;
        }
        DWORD timeout = INFINITE;
        if (auto dl = ctx.deadline()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
          timeout = left.count() <= 0
                        ? 0
                        : static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
        }
        std::array<HANDLE, 2> hs{written.get(), cancelled.get()};
        DWORD w = WaitForMultipleObjects(2, hs.data(), FALSE, timeout);
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(out.get(), &ov);
          GetOverlappedResult(out.get(), &ov, &n, TRUE);
          st = fail(ctx.done() ? ctx.err().wrap("copy " + to)
                               : Error("copy " + to + ": " + Context::deadline_error().message(),
                                       Context::deadline_error()));
          break;
        }
        if (!GetOverlappedResult(out.get(), &ov, &n, FALSE)) {
          st = fail(fileError("write", to, GetLastError()));
          break;
        }
      }
      done_total += n;
      offset += n;
    }
  }
  unguard();
  if (!out.close() && st) st = fail(fileError("close", to, GetLastError()));
  return st;
}

std::unique_ptr<PrintSystem> MakeSystemPrintSystem(platform::ProcessRunner& runner) {
  return std::make_unique<WindowsPrintSystem>(runner, std::make_shared<LocalFiles>(),
                                              platform::SystemGetenv, MakeSystemSpooler());
}

std::chrono::seconds localUtcOffset(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_s(&local, &secs) != 0) return std::chrono::seconds(0);
  // The local wall-clock fields read back as if they were UTC differ from t by the offset.
  std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<int64_t>(as_utc - secs));
}

}  // namespace edge::printing
