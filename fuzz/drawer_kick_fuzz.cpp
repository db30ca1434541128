// The cash-drawer rules of a page's job, on any input taken as raw bytes, as a text and as a
// ticket's lines. Properties:
// - stripDrawerKick: no drawer command (ESC p, ESC BEL, DLE DC4) is left; nothing is left open
//   at the end for a following copy to finish; filtering again changes nothing; only bytes of
//   the input remain, in their order.
// - the raw filter of a page's bytes: the same, and read command by command (as one copy and
//   as two after each other) no drawer command and no single BEL, SUB or EM stands as a command;
//   only bytes of the input remain, in their order, besides NULs put in.
// - a page's text: printable characters, tabs and line breaks only.
// - a page's ticket: its code data keeps printable characters only, and on every profile the
//   rendered bytes hold no drawer command, read command by command or byte pair by byte pair.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "printing/escpos.h"
#include "printing/local_job.h"
#include "printing/print_command.h"

using namespace edge;

namespace {

bool subsequenceOf(std::string_view out, std::string_view in) {
  size_t j = 0;
  for (char c : in) {
    if (j < out.size() && out[j] == c) ++j;
  }
  return j == out.size();
}

std::string withoutNuls(std::string s) {
  std::erase(s, '\0');
  return s;
}

void checkStripDrawerKick(std::string_view in) {
  const std::string out = printing::stripDrawerKick(in);
  FUZZ_CHECK(fuzz::FindDrawerCommand(out) == std::string::npos, "no drawer command survives");
  FUZZ_CHECK(out.empty() || (out.back() != 0x1B && out.back() != 0x10 && out.back() != 0x1D),
             "no command left open at the end");
  // Copies are sent one after another: two of them hold no drawer command either.
  FUZZ_CHECK(fuzz::FindDrawerCommand(out + out) == std::string::npos,
             "no drawer command across copies");
  FUZZ_CHECK(printing::stripDrawerKick(out) == out, "filtering twice changes nothing");
  FUZZ_CHECK(subsequenceOf(out, in), "the output is the input with bytes taken out");
}

void checkRawFilter(std::string_view in) {
  std::string out(in);
  printing::stripDrawerCommandsInPlace(out);
  const std::string two = out + out;
  FUZZ_CHECK(printing::findDrawerCommand(out) == std::string::npos, "raw: no drawer command read");
  FUZZ_CHECK(printing::findDrawerCommand(two) == std::string::npos, "raw: none across copies");
  FUZZ_CHECK(fuzz::FindDrawerCommand(out) == std::string::npos, "raw: no drawer byte pair");
  FUZZ_CHECK(fuzz::FindDrawerCommand(two) == std::string::npos, "raw: no pair across copies");
  const auto last = out.empty() ? 0 : static_cast<uint8_t>(out.back());
  FUZZ_CHECK(last != 0x1B && last != 0x10 && last != 0x1D && last != 0x1C,
             "raw: no leader left open at the end");
  std::string again = out;
  printing::stripDrawerCommandsInPlace(again);
  FUZZ_CHECK(again == out, "raw: filtering twice changes nothing");
  FUZZ_CHECK(subsequenceOf(withoutNuls(out), withoutNuls(std::string(in))),
             "raw: the output is the input with bytes taken out (and NULs put in)");
}

bool printableText(std::string_view s, bool layout) {
  std::string kept(s);
  printing::keepPrintable(kept, layout);
  if (kept != s) return false;
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    const bool allowed = layout && (c == '\t' || c == '\r' || c == '\n');
    if ((c < 0x20 && !allowed) || c == 0x7F) return false;
  }
  return true;
}

void checkText(std::string_view in) {
  protocol::PrintPayload p;
  p.Text = std::string(in);
  if (!printing::CleanLocalJob(p)) return;  // nothing left to print: refused
  FUZZ_CHECK(printableText(p.Text, true), "text: printable characters, tabs and line breaks only");
}

// The input as ticket lines: split at 0xFE, each piece a line of the next kind in turn.
void checkTicket(std::string_view in) {
  static constexpr const char* kKinds[] = {"qr", "barcode", "text", "row", "qr", "barcode"};
  protocol::PrintPayload p;
  p.Ticket = protocol::Ticket{};
  size_t k = 0;
  while (true) {
    const size_t cut = in.find('\xFE');
    protocol::TicketLine line;
    line.Kind = kKinds[k++ % std::size(kKinds)];
    line.Data = std::string(in.substr(0, cut));
    line.Text = line.Data;
    line.Left = line.Data;
    line.Right = line.Data.substr(0, line.Data.size() / 2);
    p.Ticket->Lines.push_back(std::move(line));
    if (cut == std::string_view::npos || p.Ticket->Lines.size() == 16) break;
    in.remove_prefix(cut + 1);
  }
  FUZZ_CHECK(printing::CleanLocalJob(p), "ticket: a ticket is always accepted");
  for (const auto& line : p.Ticket->Lines) {
    FUZZ_CHECK(printableText(line.Data, false), "ticket: code data keeps printable characters only");
  }
  for (const auto& [key, profile] : printing::printerProfiles()) {
    const std::string bytes = printing::RenderTicket(*p.Ticket, false, profile);
    FUZZ_CHECK(printing::findDrawerCommand(bytes) == std::string::npos, "ticket: no drawer command read");
    FUZZ_CHECK(fuzz::FindDrawerCommand(bytes) == std::string::npos, "ticket: no drawer byte pair");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  checkStripDrawerKick(in);
  checkRawFilter(in);
  checkText(in);
  checkTicket(in);
  return 0;
}
