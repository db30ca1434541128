/*
 * Carries out the two printer commands against a PrintSystem. Listing turns one query into lines;
 * a test print checks the given name, lists the printers, picks one, sends a PDF, raw text or the
 * built-in ticket, and reports the outcome. The ticket is built from facts passed in, so its bytes
 * do not depend on when it is built.
 */
#include "printing/printer_commands.h"

#include <fmt/core.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/build_info.h"
#include "base/text.h"
#include "platform/os.h"

namespace edge::printing {

TestTicketFacts CurrentTestTicketFacts() {
  TestTicketFacts f;
  f.version = std::string(Version());
  if (auto h = platform::Hostname(); h) f.hostname = *h;
  // One instant serves both the clock fields and the offset, so they agree even around a daylight
  // saving change.
  auto now = std::chrono::system_clock::now();
  f.local_time = rfc3339Local(now, localUtcOffset(now));
  return f;
}

std::string testTicket(const TestTicketFacts& facts) {
  std::string t = "\x1b\x40";
  t += fmt::format("{} {}\n", kProgramName, facts.version);
  t += "prueba de impresi\xc3\xb3n\n";
  t += facts.hostname + "\n";
  t += facts.local_time + "\n";
  t += "\n\n\n";
  // The length is given because the last byte is NUL: built from a plain C string, the command
  // would lose it.
  t += std::string("\x1d\x56\x00", 3);
  return t;
}

std::string rfc3339Local(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  // Adding the offset first lets plain UTC calendar arithmetic give local fields: 08:30:00Z with
  // an offset of 3600 becomes 09:30:00. Flooring keeps the time of day from going negative before
  // 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t) + offset;
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  std::string zone = "Z";
  if (offset.count() != 0) {
    auto total = offset.count();
    char sign = total < 0 ? '-' : '+';
    // The sign is already taken, so the division sees a positive number: -12600 gives '-', then 3
    // hours and 30 minutes, "-03:30".
    if (total < 0) total = -total;
    zone = fmt::format("{}{:02}:{:02}", sign, total / 3600, (total % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), zone);
}

Status cmdPrinters(PrintSystem& system, std::ostream& out) {
  // No caller context: the runner's own 90-second limit bounds the query.
  auto printers = system.Printers(Context::background());
  if (!printers) return fail(printers.error());
  if (printers->empty()) {
    out << "(no printers found)\n";
    return {};
  }
  for (const auto& p : *printers) out << fmt::format("{} {}\n", p.Default ? "*" : " ", p.Name);
  return {};
}

namespace {

Result<std::string> readFile(const std::string& path) {
  // Cleared so that an error left by an earlier call is not reported as this one's.
  errno = 0;
  std::ifstream in(std::filesystem::path(reinterpret_cast<const char8_t*>(path.c_str())),
                   std::ios::binary);
  if (!in) return fail(path_error("open", path, errno != 0 ? errno : ENOENT));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(path_error("read", path, errno != 0 ? errno : EIO));
  return data;
}

}  // namespace

Status cmdTestPrint(const TestPrintFlags& flags, std::string_view config_printer,
                    PrintSystem& system, std::ostream& out, const TestTicketFacts& facts) {
  auto ctx = Context::background();
  // A direct network printer's name that does not parse is refused before anything is asked.
  EDGE_TRY(config::CheckPrinterName(trim_space(flags.printer)));
  // Only the local configuration counts here: the server's device settings play no part.
  std::vector<protocol::Printer> list;
  // A failed listing does not end the command: the list stays empty and the choice goes on without
  // it.
  if (auto printers = system.Printers(ctx); printers) list = std::move(*printers);
  std::string printer = pickPrinter(flags.printer, config_printer, list);

  Result<PrintResult> res = fail("no print attempted");
  // A PDF takes precedence over text when both are set.
  if (!flags.pdf.empty()) {
    auto pdf = readFile(flags.pdf);
    if (!pdf) return fail(pdf.error());
    res = system.PrintPDF(ctx, printer, *pdf, 1);
  } else {
    // --text goes out byte for byte: no code-page conversion, no ESC/POS framing.
    std::string data = flags.text.empty() ? testTicket(facts) : flags.text;
    res = system.PrintText(ctx, printer, data);
  }
  if (!res) return fail(res.error());
  out << fmt::format("ok: printer={} mode={} transport={} bytes={}\n", quote(res->Printer),
                     res->Mode, res->Transport, res->Bytes);
  return {};
}

}  // namespace edge::printing
