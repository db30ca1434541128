// The Windows print system: which programs it starts, with which arguments, in which order, and
// how their failures read. Only the runner and PrintFiles touch the machine, so this file has no
// Windows headers and is built (and tested) on every platform.
#include <fmt/core.h>

#include "base/text.h"
#include "printing/printers.h"

namespace edge::printing {

// Sends one file to a printer through the Windows spooler as a single RAW job. PowerShell runs
// it with -File; a failure ends it with exit code 1 and the reason (the failing winspool call
// and its Win32 error code) as the only line on standard error.
const std::string_view kRawPrintScript = R"PS1(param(
  [Parameter(Mandatory = $true)][string]$PrinterName,
  [Parameter(Mandatory = $true)][string]$FilePath
)
$ErrorActionPreference = 'Stop'
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

public static class RawPrint {
  [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
  public class DOCINFOA {
    [MarshalAs(UnmanagedType.LPStr)] public string pDocName;
    [MarshalAs(UnmanagedType.LPStr)] public string pOutputFile;
    [MarshalAs(UnmanagedType.LPStr)] public string pDataType;
  }

  [DllImport("winspool.drv", EntryPoint = "OpenPrinterA", SetLastError = true, CharSet = CharSet.Ansi, ExactSpelling = true)]
  static extern bool OpenPrinter([MarshalAs(UnmanagedType.LPStr)] string pPrinterName, out IntPtr phPrinter, IntPtr pDefault);
  [DllImport("winspool.drv", EntryPoint = "StartDocPrinterA", SetLastError = true, CharSet = CharSet.Ansi, ExactSpelling = true)]
  static extern bool StartDocPrinter(IntPtr hPrinter, int level, [In, MarshalAs(UnmanagedType.LPStruct)] DOCINFOA pDocInfo);
  [DllImport("winspool.drv", EntryPoint = "StartPagePrinter", SetLastError = true, ExactSpelling = true)]
  static extern bool StartPagePrinter(IntPtr hPrinter);
  [DllImport("winspool.drv", EntryPoint = "WritePrinter", SetLastError = true, ExactSpelling = true)]
  static extern bool WritePrinter(IntPtr hPrinter, IntPtr pBytes, int dwCount, out int dwWritten);
  [DllImport("winspool.drv", EntryPoint = "EndPagePrinter", SetLastError = true, ExactSpelling = true)]
  static extern bool EndPagePrinter(IntPtr hPrinter);
  [DllImport("winspool.drv", EntryPoint = "EndDocPrinter", SetLastError = true, ExactSpelling = true)]
  static extern bool EndDocPrinter(IntPtr hPrinter);
  [DllImport("winspool.drv", EntryPoint = "ClosePrinter", SetLastError = true, ExactSpelling = true)]
  static extern bool ClosePrinter(IntPtr hPrinter);

  public static void Send(string printerName, byte[] bytes) {
    IntPtr h;
    if (!OpenPrinter(printerName, out h, IntPtr.Zero)) {
      throw new Exception("OpenPrinter: " + Marshal.GetLastWin32Error());
    }
    try {
      DOCINFOA di = new DOCINFOA();
      di.pDocName = "tarvo ticket";
      di.pOutputFile = null;
      di.pDataType = "RAW";
      if (!StartDocPrinter(h, 1, di)) {
        throw new Exception("StartDocPrinter: " + Marshal.GetLastWin32Error());
      }
      StartPagePrinter(h);
      IntPtr p = Marshal.AllocCoTaskMem(bytes.Length);
      bool ok;
      int code = 0;
      int written;
      try {
        Marshal.Copy(bytes, 0, p, bytes.Length);
        ok = WritePrinter(h, p, bytes.Length, out written);
        if (!ok) { code = Marshal.GetLastWin32Error(); }
      } finally {
        Marshal.FreeCoTaskMem(p);
      }
      EndPagePrinter(h);
      EndDocPrinter(h);
      if (!ok) {
        throw new Exception("WritePrinter: " + code);
      }
    } finally {
      ClosePrinter(h);
    }
  }
}
'@
try {
  $bytes = [System.IO.File]::ReadAllBytes($FilePath)
  [RawPrint]::Send($PrinterName, $bytes)
} catch {
  $e = $_.Exception
  while ($e.InnerException) { $e = $e.InnerException }
  [Console]::Error.WriteLine($e.Message)
  exit 1
}
)PS1";

namespace {

constexpr std::string_view kPowerShell = "powershell";

// A temporary file deleted when the scope ends, whatever happened in between.
class TempFile {
 public:
  TempFile(PrintFiles& files, std::string path) : files_(files), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { files_.Remove(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  PrintFiles& files_;
  std::string path_;
};

// Windows path joining: empty parts are skipped (an unset variable leaves a relative path),
// separators are not doubled.
std::string winJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
    out.append(p);
  }
  return out;
}

}  // namespace

WindowsPrintSystem::WindowsPrintSystem(platform::ProcessRunner& runner,
                                       std::shared_ptr<PrintFiles> files, platform::Getenv env)
    : runner_(runner), files_(std::move(files)), env_(std::move(env)) {}

Result<std::vector<protocol::Printer>> WindowsPrintSystem::Printers(const Context& ctx) {
  auto out = run(runner_, ctx, std::string(kPowerShell),
                 {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsPrinterQuery)});
  if (!out) return fail(out.error());
  return parseWindowsPrinters(*out);
}

Status WindowsPrintSystem::RawPrint(const Context& ctx, const std::string& printer,
                                    const std::string& path) {
  auto script = files_->WriteTemp("tarvo-rawprint-*.ps1", kRawPrintScript);
  if (!script) return fail(script.error());
  TempFile guard(*files_, *script);
  // The printer name and path travel as separate arguments bound to the script's parameters,
  // never as script text.
  auto out = run(runner_, ctx, std::string(kPowerShell),
                 {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                  guard.path(), "-PrinterName", printer, "-FilePath", path});
  if (!out) return fail(out.error());
  return {};
}

Result<PrintResult> WindowsPrintSystem::PrintText(const Context& ctx, const std::string& printer,
                                                  std::string_view data) {
  PrintResult res;
  res.Printer = printer;
  res.Mode = "text";
  res.Copies = 1;
  res.Bytes = static_cast<int64_t>(data.size());

  auto tmp = files_->WriteTemp("tarvo-ticket-*.bin", data);
  if (!tmp) return fail(tmp.error());
  TempFile guard(*files_, *tmp);

  if (printer.empty()) return fail("raw printing on Windows needs an explicit printer name");

  auto spool = RawPrint(ctx, printer, guard.path());
  if (spool) {
    res.Transport = std::string(kTransportWinspoolRaw);
    return res;
  }

  // The printer's share takes the same bytes when the spooler script cannot run (PowerShell
  // missing or locked down). The share name is taken to be the printer name; a name that could
  // climb out of \\localhost\ (another host, a path) is refused rather than copied to.
  Status copy;
  if (!shareSafePrinterName(printer)) {
    copy = fail(fmt::format("printer name {} cannot be used as a share name", quote(printer)));
  } else {
    Context bounded = ctx.with_timeout(platform::kDefaultProcessTimeLimit);
    copy = files_->CopyBinary(bounded, guard.path(), "\\\\localhost\\" + printer);
  }
  if (copy) {
    res.Transport = std::string(kTransportCopyShare);
    return res;
  }
  return fail(
      fmt::format("winspool: {}; copy-share: {}", spool.error().message(), copy.error().message()));
}

std::string WindowsPrintSystem::findSumatra() {
  const std::string exe = "SumatraPDF.exe";
  if (auto p = files_->LookPath(exe); !p.empty() && files_->IsFile(p)) return p;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    std::string base;
    if (env_) base = env_(var).value_or("");
    std::string p = winJoin({base, "SumatraPDF", exe});
    if (files_->IsFile(p)) return p;
  }
  std::string dir = files_->ExecutableDir();
  if (dir.empty()) dir = ".";
  std::string p = winJoin({dir, exe});
  if (files_->IsFile(p)) return p;
  return {};
}

Result<PrintResult> WindowsPrintSystem::PrintPDF(const Context& ctx, const std::string& printer,
                                                 std::string_view pdf, int copies) {
  const int n = copies < 1 ? 1 : copies;
  PrintResult res;
  res.Printer = printer;
  res.Mode = "pdf";
  res.Copies = n;
  res.Bytes = static_cast<int64_t>(pdf.size());

  auto tmp = files_->WriteTemp("tarvo-doc-*.pdf", pdf);
  if (!tmp) return fail(tmp.error());
  TempFile guard(*files_, *tmp);

  if (std::string sumatra = findSumatra(); !sumatra.empty()) {
    std::vector<std::string> args = {"-silent", "-exit-when-done"};
    if (printer.empty()) {
      args.emplace_back("-print-to-default");
    } else {
      args.emplace_back("-print-to");
      args.push_back(printer);
    }
    if (copies >= 2) {
      args.emplace_back("-print-settings");
      args.push_back(fmt::format("{}x", n));
    }
    args.push_back(guard.path());
    auto out = run(runner_, ctx, sumatra, std::move(args));
    if (!out) return fail(out.error().wrap("sumatrapdf"));
    res.Transport = std::string(kTransportSumatra);
    return res;
  }

  // The shell's print verbs print one copy per call. The path and the printer name sit inside
  // single-quoted PowerShell strings, where only a quote character is special. The verb then
  // hands the name to the document's program as one double-quoted argument: a double quote in
  // the name would end that argument early and let the rest of the name become arguments of
  // its own, so such a name is refused on this path.
  if (printer.find('"') != std::string::npos) {
    return fail(Error(fmt::format("printer name {} holds a double quote and cannot be passed to "
                                  "the print verb",
                                  quote(printer)))
                    .wrap("shell PrintTo (install SumatraPDF for silent printing)"));
  }
  std::string command =
      printer.empty()
          ? fmt::format("Start-Process -FilePath '{}' -Verb Print -WindowStyle Hidden -Wait",
                        psQuote(guard.path()))
          : fmt::format(
                "Start-Process -FilePath '{}' -Verb PrintTo -ArgumentList '\"{}\"' "
                "-WindowStyle Hidden -Wait",
                psQuote(guard.path()), psQuote(printer));
  for (int i = 0; i < n; ++i) {
    auto out = run(runner_, ctx, std::string(kPowerShell),
                   {"-NoProfile", "-NonInteractive", "-Command", command});
    if (!out)
      return fail(out.error().wrap("shell PrintTo (install SumatraPDF for silent printing)"));
  }
  res.Transport = std::string(kTransportShellPrintTo);
  return res;
}

}  // namespace edge::printing
