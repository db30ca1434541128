// The machine's print spooler (winspool) and shell print verbs behind WindowsSpooler.
#include "printing/windows_spooler.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/core.h>
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>
#include <winspool.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cwchar>
#include <vector>

#include "platform/wintext.h"

namespace edge::printing {

namespace {

using platform::narrow;
using platform::widen;

// "<call>: <code> (<system message>)": the code first, as the earlier script printed it (people
// search for "OpenPrinter: 1801"), then what the system says it means.
Error winError(std::string_view call, DWORD code) {
  return Error(fmt::format("{}: {} ({})", call, code, platform::systemMessage(code)));
}

// One write to the spooler at a time is at most this long, so an ended context is noticed
// between writes even for a large job.
constexpr DWORD kWriteChunk = 64 * 1024;

// A raw job's bound when the caller gives none: the limit every outside program gets.
constexpr auto kJobLimit = std::chrono::seconds(90);

class PrinterHandle {
 public:
  PrinterHandle() = default;
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  ~PrinterHandle() {
    if (h_ != nullptr) ClosePrinter(h_);
  }
  HANDLE* out() { return &h_; }
  [[nodiscard]] HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// Waits for `process` to end, the context to be cancelled or its deadline to pass.
// WAIT_OBJECT_0 when the process ended, else WAIT_TIMEOUT.
DWORD waitProcess(const Context& ctx, HANDLE process) {
  HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancelled == nullptr) return WaitForSingleObject(process, INFINITE);
  DWORD result = WAIT_TIMEOUT;
  {
    // Dropping the registration waits for a callback that is running, so the event outlives it.
    auto registration = ctx.on_cancel([cancelled] { SetEvent(cancelled); });
    DWORD timeout = INFINITE;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
      timeout = left.count() <= 0
                    ? 0
                    : static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
    }
    std::array<HANDLE, 2> hs{process, cancelled};
    if (WaitForMultipleObjects(2, hs.data(), FALSE, timeout) == WAIT_OBJECT_0) {
      result = WAIT_OBJECT_0;
    }
  }
  CloseHandle(cancelled);
  return result;
}

// The error of a context that has ended, or of a deadline the wait itself reached.
Error endedError(const Context& ctx, std::string_view what) {
  if (ctx.done()) return ctx.err().wrap(std::string(what));
  return Error(std::string(what) + ": " + Context::deadline_error().message(),
               Context::deadline_error());
}

class SystemSpooler final : public WindowsSpooler {
 public:
  Result<std::vector<protocol::Printer>> Printers() override {
    // Local printers and the connections to shared ones, as the printing dialogs list them.
    // Level 4 reads names from the registry without asking every print server.
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    std::vector<BYTE> buf;
    DWORD needed = 0, returned = 0;
    bool listed = false;
    // A printer added between the size query and the listing asks for a larger buffer again.
    for (int attempt = 0; attempt < 4 && !listed; ++attempt) {
      if (EnumPrintersW(flags, nullptr, 4, buf.empty() ? nullptr : buf.data(),
                        static_cast<DWORD>(buf.size()), &needed, &returned)) {
        listed = true;
        break;
      }
      DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return fail(winError("EnumPrinters", e));
      buf.assign(needed, 0);
    }
    if (!listed) return fail(winError("EnumPrinters", ERROR_INSUFFICIENT_BUFFER));

    std::wstring def = defaultPrinter();
    std::vector<protocol::Printer> out;
    bool marked = false;
    const auto* rows = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) {
      const wchar_t* name = rows[i].pPrinterName;
      if (name == nullptr || *name == L'\0') continue;
      protocol::Printer p;
      p.Name = narrow(name);
      // Printer names compare without regard to case on Windows.
      if (!marked && !def.empty() && _wcsicmp(name, def.c_str()) == 0) {
        p.Default = true;
        marked = true;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  Status WriteRaw(const Context& caller, const std::string& printer,
                  std::string_view data) override {
    const Context ctx = caller.with_timeout(kJobLimit);
    std::wstring name = widen(printer);
    PrinterHandle h;
    if (!OpenPrinterW(name.data(), h.out(), nullptr)) {
      return fail(winError("OpenPrinter", GetLastError()));
    }
    std::wstring doc(kRawDocumentName.begin(), kRawDocumentName.end());
    std::wstring type = L"RAW";
    DOC_INFO_1W info{};
    info.pDocName = doc.data();
    info.pOutputFile = nullptr;
    info.pDatatype = type.data();
    if (StartDocPrinterW(h.get(), 1, reinterpret_cast<LPBYTE>(&info)) == 0) {
      return fail(winError("StartDocPrinter", GetLastError()));
    }
    // From here on a failure aborts the document: a job ended as if complete would print
    // whatever part of the ticket got through.
    auto abort = [&](Error e) -> Status {
      AbortPrinter(h.get());
      return fail(std::move(e));
    };
    if (!StartPagePrinter(h.get())) return abort(winError("StartPagePrinter", GetLastError()));
    while (!data.empty()) {
      if (ctx.done()) return abort(ctx.err().wrap("WritePrinter"));
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kWriteChunk));
      DWORD written = 0;
      if (!WritePrinter(h.get(), const_cast<char*>(data.data()), chunk, &written)) {
        return abort(winError("WritePrinter", GetLastError()));
      }
      // A short write goes on with the rest; a write that takes nothing would loop forever.
      if (written == 0) {
        return abort(Error(fmt::format("WritePrinter: no bytes taken, {} left", data.size())));
      }
      data.remove_prefix(std::min<size_t>(written, data.size()));
    }
    if (!EndPagePrinter(h.get())) return abort(winError("EndPagePrinter", GetLastError()));
    if (!EndDocPrinter(h.get())) return abort(winError("EndDocPrinter", GetLastError()));
    return {};
  }

  Result<uint32_t> PrinterStatus(const std::string& printer) override {
    std::wstring name = widen(printer);
    PrinterHandle h;
    if (!OpenPrinterW(name.data(), h.out(), nullptr)) {
      return fail(winError("OpenPrinter", GetLastError()));
    }
    std::vector<BYTE> buf;
    DWORD needed = 0;
    // The record holds the printer's strings too; one that grows between the size query and
    // the read asks for a larger buffer again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (GetPrinterW(h.get(), 2, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()),
                      &needed)) {
        return static_cast<uint32_t>(reinterpret_cast<const PRINTER_INFO_2W*>(buf.data())->Status);
      }
      DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER || needed == 0) return fail(winError("GetPrinter", e));
      buf.assign(needed, 0);
    }
    return fail(winError("GetPrinter", ERROR_INSUFFICIENT_BUFFER));
  }

  Status ShellPrint(const Context& ctx, const std::string& file,
                    const std::string& printer) override {
    const char* verb = printer.empty() ? "print" : "printto";
    const std::string what = fmt::format("ShellExecuteEx {}", verb);
    if (ctx.done()) return fail(ctx.err().wrap(what));
    // The shell may hand the request to a program through COM or DDE: the calling thread needs
    // a single-threaded apartment, without the old DDE path that can hang.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring wverb = widen(verb);
    std::wstring wfile = widen(file);
    // The verb's command line takes the printer as "%2": quoted, so a name with spaces is one
    // argument (a name holding a double quote is refused before this point).
    std::wstring params = printer.empty() ? std::wstring() : L"\"" + widen(printer) + L"\"";
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    sei.lpVerb = wverb.c_str();
    sei.lpFile = wfile.c_str();
    sei.lpParameters = params.empty() ? nullptr : params.c_str();
    sei.nShow = SW_HIDE;
    BOOL started = ShellExecuteExW(&sei);
    DWORD err = started ? 0 : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!started) return fail(winError(what, err));
    // A verb served by a program already running (DDE) gives no process to wait for: the
    // document has been handed over.
    if (sei.hProcess == nullptr) return {};
    Status st;
    if (waitProcess(ctx.with_timeout(kJobLimit), sei.hProcess) != WAIT_OBJECT_0) {
      // A viewer that hangs would hold the print worker for ever; the runner ends programs at
      // their limit the same way.
      TerminateProcess(sei.hProcess, 1);
      WaitForSingleObject(sei.hProcess, 5000);
      st = fail(endedError(ctx, what));
    }
    CloseHandle(sei.hProcess);
    return st;
  }

 private:
  // The default printer's name, or empty when there is none (or it cannot be read).
  static std::wstring defaultPrinter() {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size)) return {};
    name.resize(std::wcslen(name.c_str()));
    return name;
  }
};

}  // namespace

std::shared_ptr<WindowsSpooler> MakeSystemSpooler() { return std::make_shared<SystemSpooler>(); }

}  // namespace edge::printing
