// Printing on Linux and other POSIX systems: the real file operations behind PrintFiles and the
// CUPS print system (lpstat, lp), the counterpart of the Windows spooler transports.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"
#include "printing/printer_commands.h"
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

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The lines of a program's output, each trimmed.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(trim_space(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return lines;
}

constexpr std::string_view kLp = "lp";
constexpr std::string_view kLpstat = "lpstat";
constexpr std::string_view kLpoptions = "lpoptions";
// How lpoptions names the model of a queue without a driver ("lpadmin -m raw").
constexpr std::string_view kRawQueueModel = "printer-make-and-model='Local Raw Printer'";

// The value of `name` in lpoptions' output ("copies=1 device-uri=socket://h:9100 ..."): up to
// the next space, or between the quotes lpoptions puts around a value with spaces.
std::string optionValue(std::string_view options, std::string_view name) {
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = options.find(key, at)) != std::string_view::npos) {
    if (at == 0 || options[at - 1] == ' ') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view v = options.substr(at + key.size());
  if (!v.empty() && (v.front() == '\'' || v.front() == '"')) {
    const size_t close = v.find(v.front(), 1);
    return std::string(v.substr(1, close == std::string_view::npos ? v.npos : close - 1));
  }
  return std::string(v.substr(0, v.find_first_of(" \n")));
}

}  // namespace

// ---- LocalFiles ----

Result<bool> LocalFiles::createNew(const std::string& path, std::string_view data) {
  // O_EXCL: never write through a name someone else placed in a shared temp directory.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(path_error("open", path, errno));
  }
  auto st = writeAll(fd, data);
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!st || close_err != 0) {
    ::unlink(path.c_str());
    if (!st) return fail(fmt::format("write {}: {}", path, st.error().message()));
    return fail(path_error("close", path, close_err));
  }
  return true;
}

void LocalFiles::Remove(const std::string& path) { ::unlink(path.c_str()); }

bool LocalFiles::IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status LocalFiles::CopyBinary(const Context& ctx, const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(path_error("open", from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(path_error("open", to, e));
  }
  Status st;
  std::array<char, 65536> buf{};
  while (true) {
    if (ctx.done()) {
      st = fail(ctx.err().wrap("copy " + to));
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = fail(path_error("read", from, errno));
      break;
    }
    if (n == 0) break;
    if (auto w = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      st = fail(fmt::format("write {}: {}", to, w.error().message()));
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && st) st = fail(path_error("close", to, errno));
  return st;
}

// ---- CUPS ----

CupsPrintSystem::CupsPrintSystem(platform::ProcessRunner& runner, std::shared_ptr<PrintFiles> files,
                                 std::function<Clock::time_point()> now)
    : runner_(runner), files_(std::move(files)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

Result<std::vector<protocol::Printer>> CupsPrintSystem::Printers(const Context& ctx) {
  std::vector<protocol::Printer> printers;
  // lpstat -e prints one destination name per line (instances as name/instance). CUPS older
  // than 2.1 lacks -e: then the "printer NAME is ..." lines of lpstat -p.
  auto names = run(runner_, ctx, std::string(kLpstat), {"-e"});
  if (names) {
    for (auto& line : splitLines(*names)) {
      if (!line.empty()) printers.push_back(protocol::Printer{line, false});
    }
  } else {
    auto listing = run(runner_, ctx, std::string(kLpstat), {"-p"});
    if (!listing) return fail(listing.error());
    for (const auto& line : splitLines(*listing)) {
      std::string_view rest = line;
      if (!rest.starts_with("printer ")) continue;
      rest.remove_prefix(8);
      std::string name(rest.substr(0, rest.find(' ')));
      if (!name.empty()) printers.push_back(protocol::Printer{name, false});
    }
  }
  if (printers.empty()) return printers;

  // "system default destination: NAME", or "no system default destination". The default is
  // a convenience: when it cannot be read the list stands without one.
  if (auto def = run(runner_, ctx, std::string(kLpstat), {"-d"}); def) {
    constexpr std::string_view kPrefix = "system default destination:";
    std::string text = trim_space(*def);
    if (text.starts_with(kPrefix)) {
      std::string name = trim_space(std::string_view(text).substr(kPrefix.size()));
      for (auto& p : printers) {
        if (p.Name == name) {
          p.Default = true;
          break;
        }
      }
    }
  }
  return printers;
}

Status CupsPrintSystem::RawPrint(const Context& ctx, const std::string& printer,
                                 const std::string& path) {
  if (IsTcpPrinterName(printer)) return tcpRawPrintFile(ctx, printer, path);
  // -o raw: the bytes go to the device untouched by CUPS filters (ESC/POS is not a document).
  auto out = run(runner_, ctx, std::string(kLp),
                 {"-d", printer, "-o", "raw", "-t", "tarvo ticket", "--", path});
  if (!out) return fail(out.error());
  return {};
}

Result<PrintResult> CupsPrintSystem::PrintText(const Context& ctx, const std::string& printer,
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

  // Raw bytes for a guessed printer could be any device's language: like the Windows spooler
  // path, raw jobs need a named printer.
  if (printer.empty()) return fail("raw printing with CUPS needs an explicit printer name");
  if (auto st = RawPrint(ctx, printer, guard.path()); !st) return fail(st.error());
  res.Transport = std::string(kTransportCupsRaw);
  return res;
}

Result<PrintResult> CupsPrintSystem::PrintPDF(const Context& ctx, const std::string& printer,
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

  // A raw queue hands a document to the device as it is: a receipt printer would get the PDF's
  // bytes unrendered, metres of PDF source or, hidden in them, its drawer-pulse command. (What
  // cannot be asked, lp reports when it fails to reach the printer.)
  std::vector<std::string> ask;
  if (!printer.empty()) ask = {"-p", printer};
  if (auto opts = run(runner_, ctx, std::string(kLpoptions), std::move(ask));
      opts && opts->find(kRawQueueModel) != std::string::npos) {
    return fail(fmt::format("printer {} is a raw queue: a PDF would reach it unrendered",
                            printer.empty() ? std::string("(default)") : quote(printer)));
  }

  std::vector<std::string> args;
  if (!printer.empty()) {
    args.emplace_back("-d");
    args.push_back(printer);
  }
  args.emplace_back("-n");
  args.push_back(std::to_string(n));
  args.emplace_back("--");
  args.push_back(guard.path());
  auto out = run(runner_, ctx, std::string(kLp), std::move(args));
  if (!out) return fail(out.error());
  res.Transport = std::string(kTransportCupsPDF);
  return res;
}

std::optional<PrinterState> CupsPrintSystem::ReadState(const Context& ctx,
                                                       const std::string& printer) {
  if (IsTcpPrinterName(printer)) return tcpReadState(ctx, printer);
  auto device = rawSocketDevice(ctx, printer);
  if (!device) return std::nullopt;
  return QueryPrinterStatus(ctx, *device);
}

std::optional<PrinterEndpoint> CupsPrintSystem::rawSocketDevice(const Context& ctx,
                                                                const std::string& printer) {
  if (trim_space(printer).empty()) return std::nullopt;
  const Clock::time_point now = now_();
  {
    std::lock_guard lk(factsMu_);
    if (auto it = facts_.find(printer); it != facts_.end() && now - it->second.read < kQueueFactsTime) {
      return it->second.device;
    }
  }
  // One program tells both facts: whether the queue is raw, and its device. Only a raw queue is
  // asked: a queue with a driver feeds a printer of another language, which could print the
  // status query as a page.
  std::optional<PrinterEndpoint> device;
  auto opts = run(runner_, ctx, std::string(kLpoptions), {"-p", printer});
  if (!opts && ctx.done()) return std::nullopt;  // nothing learned about the queue
  if (opts && opts->find(kRawQueueModel) != std::string::npos) {
    device = SocketDeviceEndpoint(optionValue(*opts, "device-uri"));
  }
  std::lock_guard lk(factsMu_);
  // Names come from jobs: facts no longer fresh go, so the table holds only the queues of
  // the last minute.
  std::erase_if(facts_, [&](const auto& kv) { return now - kv.second.read >= kQueueFactsTime; });
  facts_[printer] = QueueFacts{device, now};
  return device;
}

std::unique_ptr<PrintSystem> MakeSystemPrintSystem(platform::ProcessRunner& runner) {
  return std::make_unique<CupsPrintSystem>(runner, std::make_shared<LocalFiles>());
}

std::chrono::seconds localUtcOffset(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace edge::printing
