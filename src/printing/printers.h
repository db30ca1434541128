// Printers and print transports: the agent's only contact with the operating system's print
// system. Lists the installed printers, picks a printer name and delivers a job as raw bytes or as
// a PDF.
//
// PrintSystem is the interface the print command, the session and the loopback API use.
// WindowsPrintSystem drives the Windows spooler's API and the shell's print verbs (through a
// WindowsSpooler), the printer's share and SumatraPDF; CupsPrintSystem drives CUPS through
// lpstat/lp. Both start every program through a platform::ProcessRunner (90-second limit, hidden
// window, captured output) and touch files only through PrintFiles, so their exact command lines
// can be checked without the real programs. MakeSystemPrintSystem picks the one of the build
// target.
//
// Implementations hold no per-job state: all calls are re-entrant and may run concurrently, each
// job with its own "tarvo-*" temporary files, which are deleted before the call returns. The
// runner and the files object must outlive the print system.
//
// A printer named "tcp://HOST[:PORT]" is a direct network printer in every print system: its raw
// jobs go over a TCP connection of the agent's own (transport "tcp-raw"), it is asked for its
// state directly, and it takes no PDF.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/os.h"
#include "platform/process.h"
#include "printing/printer_status.h"
#include "printing/windows_spooler.h"
#include "protocol/protocol.h"

namespace edge::printing {

// The outcome of one print job; the data of a successful print command. The transports fill
// the first five fields; the print command sets Profile and Attempts.
struct PrintResult {
  std::string Printer;    // "printer": empty when a PDF went to the default printer
  std::string Mode;       // "mode": "text" (raw bytes) or "pdf"
  std::string Transport;  // "transport": empty when the job failed
  int Copies = 0;         // "copies"
  int64_t Bytes = 0;      // "bytes": size of one copy's data
  std::string Profile;    // "profile", left out when empty (tickets only)
  int Attempts = 0;       // "attempts", left out when 0
  bool operator==(const PrintResult&) const = default;
};

// {"printer","mode","transport","copies","bytes"[,"profile"][,"attempts"]} in that order.
json::OJson ToJSON(const PrintResult& r);

// Transport names.
inline constexpr std::string_view kTransportWinspoolRaw = "winspool-raw";
inline constexpr std::string_view kTransportCopyShare = "copy-share";
inline constexpr std::string_view kTransportSumatra = "sumatrapdf";
inline constexpr std::string_view kTransportShellPrintTo = "shell-printto";
inline constexpr std::string_view kTransportCupsRaw = "cups-raw";
inline constexpr std::string_view kTransportCupsPDF = "cups-pdf";

class PrintSystem {
 public:
  virtual ~PrintSystem() = default;

  // The installed printers in the system's order, with the default one marked.
  [[nodiscard]] virtual Result<std::vector<protocol::Printer>> Printers(const Context& ctx) = 0;
  // Sends the bytes of the file at `path` to `printer` as one raw job.
  [[nodiscard]] virtual Status RawPrint(const Context& ctx, const std::string& printer,
                                        const std::string& path) = 0;
  // One raw job with `data`; Mode "text", Copies 1.
  [[nodiscard]] virtual Result<PrintResult> PrintText(const Context& ctx,
                                                      const std::string& printer,
                                                      std::string_view data) = 0;
  // A PDF document, `copies` times (below 1: once); an empty printer means the default one.
  [[nodiscard]] virtual Result<PrintResult> PrintPDF(const Context& ctx, const std::string& printer,
                                                     std::string_view pdf, int copies) = 0;
  // The state of `printer` when it can tell (a direct network printer, a queue whose device is a
  // raw network socket, a spooler printer whose driver reports one); nullopt when it cannot.
  // Only for printers that take raw bytes: the query is itself raw bytes.
  [[nodiscard]] virtual std::optional<PrinterState> ReadState(const Context& ctx,
                                                              const std::string& printer) {
    (void)ctx;
    (void)printer;
    return std::nullopt;
  }
};

// The files and machine facts a print system needs besides programs: temporary files, the
// share copy, and whether a program found where SumatraPDF is installed may be started. Any
// thread may use it.
class PrintFiles {
 public:
  virtual ~PrintFiles() = default;
  // writeTemp: a new file in the temporary directory named from `pattern`, its last "*"
  // replaced by a random part ("tarvo-doc-*.pdf"), holding `data`. On a write error the file
  // is deleted and the error returned.
  [[nodiscard]] virtual Result<std::string> WriteTemp(std::string_view pattern,
                                                      std::string_view data) = 0;
  // Deletes a file; a missing file is no error.
  virtual void Remove(const std::string& path) = 0;
  // True when `path` exists and is not a directory.
  [[nodiscard]] virtual bool IsFile(const std::string& path) = 0;
  // A plain binary copy of `from` to the literal path `to` (no command interpreter), ending
  // with the context.
  [[nodiscard]] virtual Status CopyBinary(const Context& ctx, const std::string& from,
                                          const std::string& to) = 0;
  // No error when `path` names a program the agent may start: an absolute path to a file that
  // neither it nor its folder can be changed by an ordinary user
  // (platform::CheckProtectedProgram); a program not found carries platform::errProgramNotFound.
  [[nodiscard]] virtual Status CheckProgram(const std::string& path) = 0;
};

// PrintFiles on the real machine, with temporary files in `temp_dir`.
class LocalFiles final : public PrintFiles {
 public:
  explicit LocalFiles(std::string temp_dir = platform::TempDir());
  [[nodiscard]] Result<std::string> WriteTemp(std::string_view pattern,
                                              std::string_view data) override;
  void Remove(const std::string& path) override;
  [[nodiscard]] bool IsFile(const std::string& path) override;
  [[nodiscard]] Status CopyBinary(const Context& ctx, const std::string& from,
                                  const std::string& to) override;
  [[nodiscard]] Status CheckProgram(const std::string& path) override;

 private:
  // Creates `path` only if nothing has that name yet and writes `data` to it; false when the
  // name is taken (the caller picks another). A failed write leaves no file behind.
  [[nodiscard]] Result<bool> createNew(const std::string& path, std::string_view data);

  std::string temp_dir_;
};

// The Windows print system. Its logic is platform-neutral (only the runner, the files and the
// spooler touch the machine), so it is built and tested on every platform. No child process is
// started for raw jobs or the printer list; only SumatraPDF is a program of its own.
class WindowsPrintSystem final : public PrintSystem {
 public:
  WindowsPrintSystem(platform::ProcessRunner& runner, std::shared_ptr<PrintFiles> files,
                     platform::Getenv env, std::shared_ptr<WindowsSpooler> spooler);

  // The spooler's printers and connections, the default one marked.
  [[nodiscard]] Result<std::vector<protocol::Printer>> Printers(const Context& ctx) override;
  // The file's bytes as one RAW job through the spooler's API.
  [[nodiscard]] Status RawPrint(const Context& ctx, const std::string& printer,
                                const std::string& path) override;
  // The spooler first, then a binary copy to \\localhost\<printer>.
  [[nodiscard]] Result<PrintResult> PrintText(const Context& ctx, const std::string& printer,
                                              std::string_view data) override;
  // SumatraPDF when installed, else the shell's printto/print verb once per copy.
  [[nodiscard]] Result<PrintResult> PrintPDF(const Context& ctx, const std::string& printer,
                                             std::string_view pdf, int copies) override;
  // What the printer's driver reports to the spooler (most report nothing: nullopt).
  [[nodiscard]] std::optional<PrinterState> ReadState(const Context& ctx,
                                                      const std::string& printer) override;

  // The path of a SumatraPDF executable, or empty: ProgramFiles, then ProgramFiles(x86), each
  // + SumatraPDF\SumatraPDF.exe, taken only when the variable holds an absolute path and the
  // program passes PrintFiles::CheckProgram. The search path, the user's own application folder
  // and the agent's folder are never looked at: the service would run what a user put there.
  [[nodiscard]] std::string findSumatra();

 private:
  platform::ProcessRunner& runner_;
  std::shared_ptr<PrintFiles> files_;
  platform::Getenv env_;
  std::shared_ptr<WindowsSpooler> spooler_;
};

// The CUPS print system of Linux and other POSIX systems: lpstat for the list (the default from
// lpstat -d), lp -o raw for raw jobs ("cups-raw"), lp -n <copies> for PDFs ("cups-pdf").
class CupsPrintSystem final : public PrintSystem {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock of the queue facts kept for a while (empty: the steady clock).
  CupsPrintSystem(platform::ProcessRunner& runner, std::shared_ptr<PrintFiles> files,
                  std::function<Clock::time_point()> now = {});

  [[nodiscard]] Result<std::vector<protocol::Printer>> Printers(const Context& ctx) override;
  [[nodiscard]] Status RawPrint(const Context& ctx, const std::string& printer,
                                const std::string& path) override;
  [[nodiscard]] Result<PrintResult> PrintText(const Context& ctx, const std::string& printer,
                                              std::string_view data) override;
  [[nodiscard]] Result<PrintResult> PrintPDF(const Context& ctx, const std::string& printer,
                                             std::string_view pdf, int copies) override;
  // A raw queue whose device is a network printer's raw port (socket://) is asked itself;
  // any other queue cannot tell (nullopt).
  [[nodiscard]] std::optional<PrinterState> ReadState(const Context& ctx,
                                                      const std::string& printer) override;

  // How long what lpoptions said of a queue (raw or not, its device) is kept: a state read
  // before every job then starts no program each time.
  static constexpr std::chrono::seconds kQueueFactsTime{60};

 private:
  // The printer port of a raw queue with a socket:// device, or nullopt.
  std::optional<PrinterEndpoint> rawSocketDevice(const Context& ctx, const std::string& printer);

  platform::ProcessRunner& runner_;
  std::shared_ptr<PrintFiles> files_;
  std::function<Clock::time_point()> now_;

  struct QueueFacts {
    std::optional<PrinterEndpoint> device;
    Clock::time_point read;
  };
  std::mutex factsMu_;
  std::map<std::string, QueueFacts> facts_;  // guarded by factsMu_
};

// The print system of the build target (Windows or CUPS) on the real machine.
std::unique_ptr<PrintSystem> MakeSystemPrintSystem(platform::ProcessRunner& runner);

// ---- shared helpers ----

// The explicit name (trimmed), else the configured name (trimmed), else the default printer of
// the list, else its first printer, else "".
std::string pickPrinter(std::string_view explicit_name, std::string_view configured,
                        const std::vector<protocol::Printer>& printers);

// False for a printer name that could make \\localhost\<name> point anywhere but a share of
// this machine: empty, or holding "\", "/" or "..".
bool shareSafePrinterName(std::string_view name);

// Runs a program with the 90-second limit and a hidden window and returns its standard output.
// Failure (start error, non-zero exit, killed): "<program>: <message>", where the message is the
// trimmed standard error or, when that is empty, the process error ("exit status 3").
[[nodiscard]] Result<std::string> run(platform::ProcessRunner& runner, const Context& ctx,
                                      const std::string& program, std::vector<std::string> args);

}  // namespace edge::printing
