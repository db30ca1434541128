// Receipt printer profiles and ticket rendering: turns a structured Ticket into the exact byte
// stream sent raw to an ESC/POS (or plain text) receipt printer, and filters cash-drawer
// commands out of raw printer bytes.
//
// Everything here is a pure function over fixed, read-only tables (profiles, typographic
// replacements, the single-byte character table); any number of threads may render at once.
// Byte streams are std::string values holding arbitrary bytes, owned by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace edge::printing {

// The paper and command profile of a printer.
struct PrinterProfile {
  std::string Key;           // "escpos-80", ...; reported as a print result's profile
  int PaperMM = 0;           // paper width; informational only
  int Cols = 0;              // characters per line at normal size (the wrapping width)
  bool ESCPOS = false;       // false: plain text, no printer commands at all
  uint8_t CodePageSel = 0;   // argument of ESC t, sent at the start of every ticket
  bool Cut = false;          // end a ticket that holds no explicit cut with feed-and-cut
  uint8_t QRModule = 0;      // QR module size in dots
  bool operator==(const PrinterProfile&) const = default;
};

inline constexpr std::string_view kDefaultProfileKey = "escpos-80";

// The fixed profile table, keyed by Key.
const std::map<std::string, PrinterProfile, std::less<>>& printerProfiles();

// The profile for a configured or requested name: trimmed and lower-cased, short aliases
// ("", "80", "80mm", "escpos", "58", "58mm", "text", "plain") expanded; anything unknown gives
// the default "escpos-80". Never fails.
PrinterProfile ResolveProfile(std::string_view name);

// Typographic characters that receipt printers cannot show, replaced by ASCII look-alikes in
// one left-to-right pass (replacements are not rescanned): en/em dash, curly quotes, ellipsis,
// no-break space and tab.
class TextReplacer {
 public:
  struct Pair {
    std::string_view from;  // UTF-8
    std::string_view to;
  };
  // The pairs in matching order.
  [[nodiscard]] std::span<const Pair> Pairs() const;
  [[nodiscard]] std::string Replace(std::string_view s) const;
};
const TextReplacer& textReplacer();

// One entry of the printer character table: a character and its byte in code page 858 (the
// table that ESC t 19 selects).
struct CharsetEntry {
  char32_t ch;
  uint8_t byte;
};
// The 37 characters outside printable ASCII that ESC/POS profiles can print.
std::span<const CharsetEntry> escposCharset();
// The byte of `ch` in the character table, if it has one.
std::optional<uint8_t> escposByte(char32_t ch);

// One output byte per character: typographic replacements first; CR and LF become a space;
// printable ASCII is copied; anything else is its character-table byte on an ESC/POS profile
// and "?" otherwise (control characters and invalid UTF-8 bytes included).
std::string encodeText(std::string_view text, const PrinterProfile& profile);

// Greedy word wrap by character count (code points): paragraphs at line feeds, words at runs of
// Unicode white space joined by one space, words longer than the width cut into pieces. A
// width below 1 counts as 1. Never returns an empty list.
std::vector<std::string> wrap(std::string_view text, int width);

// 2 when the line's size is exactly 2, else 1.
int lineScale(const protocol::TicketLine& line);

// Appends one physical line. Alignment "right" / "center" (exact words), anything else left.
// ESC/POS profiles frame the text with alignment, bold and double-size commands and reset them
// after the line feed; plain profiles pad with spaces computed from the full Cols and ignore
// bold and scale.
void writeAligned(std::string& out, const PrinterProfile& profile, std::string_view text,
                  std::string_view align, bool bold, int scale);

// The bytes of a two-column row at `width` columns: Left wrapped on the left, Right flush right
// on the last line (or on a line of its own when it leaves fewer than four columns).
std::string rowBytes(const PrinterProfile& profile, int width, const protocol::TicketLine& line,
                     int scale);

// CODE128 barcode of the line's printable ASCII Data (at most 40 characters), centred; plain
// profiles print the data as centred text. No output for empty data.
void writeBarcode(std::string& out, const PrinterProfile& profile,
                  const protocol::TicketLine& line);
// QR code (model 2, level M) of the first 400 bytes of Data, centred; plain profiles print the
// data as centred text. No output for empty data.
void writeQR(std::string& out, const PrinterProfile& profile, const protocol::TicketLine& line);
// Feed and partial cut on ESC/POS profiles; three line feeds on plain ones.
void writeCut(std::string& out, const PrinterProfile& profile);

// The full byte stream of one copy of `ticket`. `open_drawer` adds the cash-drawer pulse on
// ESC/POS profiles only. The title is not printed.
std::string RenderTicket(const protocol::Ticket& ticket, bool open_drawer,
                         const PrinterProfile& profile);

// A copy of `data` without cash-drawer commands (ESC p m t1 t2, ESC BEL, DLE DC4 n m t). The
// scan does not parse other commands: these byte pairs go wherever they occur. Removal goes on
// across the joins it makes, so the result holds none of the pairs 1B 70, 1B 07 and 10 14 and
// stripping it again changes nothing. The result never ends with ESC, DLE or GS either: the
// printer reads copies and jobs as one stream, so a command left open at the end would be
// finished by whatever comes next (a second copy of "70 00 19 FA 1B" holds ESC p 00 19 FA).
std::string stripDrawerKick(std::string_view data);
// The same filter on `data` itself, with no second buffer (a job of tens of megabytes).
void stripDrawerKickInPlace(std::string& data);

// The drawer filter of a page's raw bytes, in place: stripDrawerKick, then, reading the bytes
// command by command as an ESC/POS printer does, the single bytes BEL (07), SUB (1A) and EM (19)
// where they stand as commands (Star Line mode printers open the drawer on them); the same
// values inside a command's parameters or image data stay. A NUL stands in for them after an
// ESC, GS, FS or DLE byte, which would otherwise join the byte after them. A
// command cut short at the end goes, and data ending in ESC, GS, FS or DLE gets a NUL after it:
// the printer would finish either with the next copy's bytes. Filtering again changes nothing,
// and findDrawerCommand finds nothing in the result, nor in copies of it one after another.
void stripDrawerCommandsInPlace(std::string& data);
// Where the first drawer command stands when `data` is read command by command (ESC p, ESC BEL,
// DLE DC4, or a single BEL, SUB or EM), or npos.
size_t findDrawerCommand(std::string_view data);

// Keeps the printable characters of UTF-8 `text` in place: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 go; with `layout`, tab, CR and LF stay. A page's text and code
// data so hold no printer command at all.
void keepPrintable(std::string& text, bool layout);

}  // namespace edge::printing
