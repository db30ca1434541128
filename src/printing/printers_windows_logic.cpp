// The Windows print system: which transport it uses, in which order, what it hands the spooler
// and SumatraPDF, and how their failures read. Only the runner, PrintFiles and the spooler touch
// the machine, so this file has no Windows headers and is built (and tested) on every platform.
#include <fmt/core.h>

#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/text.h"
#include "platform/program_places.h"
#include "printing/printers.h"
#include "printing/tcp_printer.h"

namespace edge::printing {

namespace {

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
                                       std::shared_ptr<PrintFiles> files, platform::Getenv env,
                                       std::shared_ptr<WindowsSpooler> spooler)
    : runner_(runner), files_(std::move(files)), env_(std::move(env)), spooler_(std::move(spooler)) {}

Result<std::vector<protocol::Printer>> WindowsPrintSystem::Printers(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err().wrap("EnumPrinters"));
  return spooler_->Printers();
}

Status WindowsPrintSystem::RawPrint(const Context& ctx, const std::string& printer,
                                    const std::string& path) {
  if (IsTcpPrinterName(printer)) return tcpRawPrintFile(ctx, printer, path);
  std::ifstream in(u8path(path), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return fail(fmt::format("read {}: cannot read the file", path));
  return spooler_->WriteRaw(ctx, printer, data);
}

Result<PrintResult> WindowsPrintSystem::PrintText(const Context& ctx, const std::string& printer,
                                                  std::string_view data) {
  if (IsTcpPrinterName(printer)) return tcpPrintText(ctx, printer, data);
  PrintResult res;
  res.Printer = printer;
  res.Mode = "text";
  res.Copies = 1;
  res.Bytes = static_cast<int64_t>(data.size());

  auto tmp = files_->WriteTemp("tarvo-ticket-*.bin", data);
  if (!tmp) return fail(tmp.error());
  TempFile guard(*files_, *tmp);

  if (printer.empty()) return fail("raw printing on Windows needs an explicit printer name");

  auto spool = spooler_->WriteRaw(ctx, printer, data);
  if (spool) {
    res.Transport = std::string(kTransportWinspoolRaw);
    return res;
  }

  // The printer's share takes the same bytes when the spooler refuses the job (a printer known
  // to the network by its share name only, a spooler that will not open it). The share name is taken to be the printer name; a name that could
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
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    std::string base;
    if (env_) base = env_(var).value_or("");
    // An unset or relative folder would make the path depend on the working directory.
    if (!platform::IsAbsoluteWindowsPath(base)) continue;
    std::string p = winJoin({base, "SumatraPDF", "SumatraPDF.exe"});
    if (files_->CheckProgram(p)) return p;
  }
  return {};
}

Result<PrintResult> WindowsPrintSystem::PrintPDF(const Context& ctx, const std::string& printer,
                                                 std::string_view pdf, int copies) {
  if (IsTcpPrinterName(printer)) return fail(tcpPdfRefusal(printer));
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

  // The shell's print verbs print one copy per call. The verb hands the printer name to the
  // document's program as one double-quoted argument: a double quote in the name would end that
  // argument early and let the rest of the name become arguments of its own, so such a name is
  // refused on this path.
  if (printer.find('"') != std::string::npos) {
    return fail(Error(fmt::format("printer name {} holds a double quote and cannot be passed to "
                                  "the print verb",
                                  quote(printer)))
                    .wrap("shell PrintTo (install SumatraPDF for silent printing)"));
  }
  for (int i = 0; i < n; ++i) {
    auto st = spooler_->ShellPrint(ctx, guard.path(), printer);
    if (!st) return fail(st.error().wrap("shell PrintTo (install SumatraPDF for silent printing)"));
  }
  res.Transport = std::string(kTransportShellPrintTo);
  return res;
}

std::optional<PrinterState> WindowsPrintSystem::ReadState(const Context& ctx,
                                                          const std::string& printer) {
  if (IsTcpPrinterName(printer)) return tcpReadState(ctx, printer);
  if (trim_space(printer).empty() || ctx.done()) return std::nullopt;
  auto status = spooler_->PrinterStatus(printer);
  if (!status) return std::nullopt;
  return StateFromSpoolerStatus(*status);
}

}  // namespace edge::printing
