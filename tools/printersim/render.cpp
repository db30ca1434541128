// The job renderer: ESC/POS bytes as readable text for logs and the demo (RenderJob).
#include "printersim/printersim.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace edge::printersim {

using namespace std::literals;

namespace {

using CodePage = std::array<const char*, 128>;  // bytes 0x80..0xFF as UTF-8; null: undefined

// clang-format off
constexpr CodePage kPc437 = {{
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
}};
constexpr CodePage kPc850 = {{
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "ø", "£", "Ø", "×", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "®", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "Á", "Â", "À", "©", "╣", "║", "╗", "╝", "¢", "¥", "┐",
    "└", "┴", "┬", "├", "─", "┼", "ã", "Ã", "╚", "╔", "╩", "╦", "╠", "═", "╬", "¤",
    "ð", "Ð", "Ê", "Ë", "È", "ı", "Í", "Î", "Ï", "┘", "┌", "█", "▄", "¦", "Ì", "▀",
    "Ó", "ß", "Ô", "Ò", "õ", "Õ", "µ", "þ", "Þ", "Ú", "Û", "Ù", "ý", "Ý", "¯", "´",
    "\u00AD", "±", "‗", "¾", "¶", "§", "÷", "¸", "°", "¨", "·", "¹", "³", "²", "■", "\u00A0",
}};
constexpr CodePage kPc858 = {{
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "ø", "£", "Ø", "×", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "®", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "Á", "Â", "À", "©", "╣", "║", "╗", "╝", "¢", "¥", "┐",
    "└", "┴", "┬", "├", "─", "┼", "ã", "Ã", "╚", "╔", "╩", "╦", "╠", "═", "╬", "¤",
    "ð", "Ð", "Ê", "Ë", "È", "€", "Í", "Î", "Ï", "┘", "┌", "█", "▄", "¦", "Ì", "▀",
    "Ó", "ß", "Ô", "Ò", "õ", "Õ", "µ", "þ", "Þ", "Ú", "Û", "Ù", "ý", "Ý", "¯", "´",
    "\u00AD", "±", "‗", "¾", "¶", "§", "÷", "¸", "°", "¨", "·", "¹", "³", "²", "■", "\u00A0",
}};
constexpr CodePage kWpc1252 = {{
    "€", nullptr, "‚", "ƒ", "„", "…", "†", "‡", "ˆ", "‰", "Š", "‹", "Œ", nullptr, "Ž", nullptr,
    nullptr, "‘", "’", "“", "”", "•", "–", "—", "˜", "™", "š", "›", "œ", nullptr, "ž", "Ÿ",
    "\u00A0", "¡", "¢", "£", "¤", "¥", "¦", "§", "¨", "©", "ª", "«", "¬", "\u00AD", "®", "¯",
    "°", "±", "²", "³", "´", "µ", "¶", "·", "¸", "¹", "º", "»", "¼", "½", "¾", "¿",
    "À", "Á", "Â", "Ã", "Ä", "Å", "Æ", "Ç", "È", "É", "Ê", "Ë", "Ì", "Í", "Î", "Ï",
    "Ð", "Ñ", "Ò", "Ó", "Ô", "Õ", "Ö", "×", "Ø", "Ù", "Ú", "Û", "Ü", "Ý", "Þ", "ß",
    "à", "á", "â", "ã", "ä", "å", "æ", "ç", "è", "é", "ê", "ë", "ì", "í", "î", "ï",
    "ð", "ñ", "ò", "ó", "ô", "õ", "ö", "÷", "ø", "ù", "ú", "û", "ü", "ý", "þ", "ÿ",
}};
// clang-format on

// The character tables ESC t n selects on the TM printers, as far as the log can show them.
constexpr std::array<std::pair<uint8_t, const CodePage*>, 4> kCodePages = {{
    {0, &kPc437},
    {2, &kPc850},
    {16, &kWpc1252},
    {19, &kPc858},
}};
// The simulated printer's power-on table, and what ESC @ goes back to: PC858, as printers set up
// for Spain come (it has the euro sign that PC850 lacks).
constexpr int kDefaultCodePage = 19;
// A runaway feed (ESC d 255) would drown the log; a few blank lines show the feed as well.
constexpr int kMaxFeedLines = 10;

constexpr std::string_view kCutLine = "------------- cut -------------";
constexpr std::string_view kPartialCutLine = "--------- partial cut ---------";

constexpr char ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;

enum class Show { kNothing, kReset, kFeed, kCodePage, kCut, kPartialCut, kDrawer, kLogo };

// A command of fixed length: its own bytes, then `params` parameter bytes.
struct FixedCommand {
  std::string_view code;
  int params;
  Show show;
};

// What a variable-length command takes: its whole length (from the start of its code) and the
// marker line it shows ("" for none); nullopt when the job ends inside it.
struct Span {
  size_t length;
  std::string marker;
};
struct VariableCommand {
  std::string_view code;
  std::optional<Span> (*parse)(std::string_view rest);
};

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// nL nH (or more bytes, little-endian) at `at`.
size_t littleEndian(std::string_view s, size_t at, int count) {
  size_t v = 0;
  for (int k = count - 1; k >= 0; --k) v = (v << 8) | byteAt(s, at + static_cast<size_t>(k));
  return v;
}

// clang-format off: one command per line, its bytes as the manuals write them
constexpr std::array kFixedCommands = {
    // Print and feed, page setup.
    FixedCommand{"\x1b@", 0, Show::kReset},
    FixedCommand{"\x1b"
                 "d",
                 1, Show::kFeed},
    FixedCommand{"\x1bJ", 1, Show::kFeed},
    FixedCommand{"\x1b"
                 "e",
                 1, Show::kNothing},              // reverse feed
    FixedCommand{"\x1b\x0c", 0, Show::kNothing},  // print page-mode data
    FixedCommand{"\x1bL", 0, Show::kNothing},
    FixedCommand{"\x1bS", 0, Show::kNothing},
    FixedCommand{"\x1bT", 1, Show::kNothing},
    FixedCommand{"\x1bW", 8, Show::kNothing},
    FixedCommand{"\x1b"
                 "2",
                 0, Show::kNothing},
    FixedCommand{"\x1b"
                 "3",
                 1, Show::kNothing},
    FixedCommand{"\x1b$", 2, Show::kNothing},
    FixedCommand{"\x1b\\", 2, Show::kNothing},
    FixedCommand{"\x1b"
                 "a",
                 1, Show::kNothing},
    // Character settings.
    FixedCommand{"\x1bt", 1, Show::kCodePage},
    FixedCommand{"\x1b!", 1, Show::kNothing},
    FixedCommand{"\x1b"
                 "E",
                 1, Show::kNothing},
    FixedCommand{"\x1bG", 1, Show::kNothing},
    FixedCommand{"\x1b-", 1, Show::kNothing},
    FixedCommand{"\x1bM", 1, Show::kNothing},
    FixedCommand{"\x1bR", 1, Show::kNothing},
    FixedCommand{"\x1bV", 1, Show::kNothing},
    FixedCommand{"\x1b{", 1, Show::kNothing},
    FixedCommand{"\x1b ", 1, Show::kNothing},
    FixedCommand{"\x1b%", 1, Show::kNothing},
    FixedCommand{"\x1b?", 1, Show::kNothing},
    FixedCommand{"\x1br", 1, Show::kNothing},
    FixedCommand{"\x1bU", 1, Show::kNothing},
    FixedCommand{"\x1b=", 1, Show::kNothing},
    FixedCommand{"\x1b"
                 "c3",
                 1, Show::kNothing},
    FixedCommand{"\x1b"
                 "c4",
                 1, Show::kNothing},
    FixedCommand{"\x1b"
                 "c5",
                 1, Show::kNothing},
    // Cuts and the drawer.
    FixedCommand{"\x1bi", 0, Show::kCut},
    FixedCommand{"\x1bm", 0, Show::kPartialCut},
    FixedCommand{"\x1bp", 3, Show::kDrawer},
    FixedCommand{"\x1dV\x00"sv, 0, Show::kCut},
    FixedCommand{"\x1dV0", 0, Show::kCut},
    FixedCommand{"\x1dV\x01", 0, Show::kPartialCut},
    FixedCommand{"\x1dV1", 0, Show::kPartialCut},
    FixedCommand{"\x1dVA", 1, Show::kCut},         // feed n, then cut
    FixedCommand{"\x1dVB", 1, Show::kPartialCut},  // feed n, then partial cut
    // GS settings.
    FixedCommand{"\x1d!", 1, Show::kNothing},
    FixedCommand{"\x1d"
                 "B",
                 1, Show::kNothing},
    FixedCommand{"\x1dH", 1, Show::kNothing},
    FixedCommand{"\x1d"
                 "f",
                 1, Show::kNothing},
    FixedCommand{"\x1dh", 1, Show::kNothing},
    FixedCommand{"\x1dw", 1, Show::kNothing},
    FixedCommand{"\x1d"
                 "b",
                 1, Show::kNothing},
    FixedCommand{"\x1d"
                 "a",
                 1, Show::kNothing},
    FixedCommand{"\x1dI", 1, Show::kNothing},
    FixedCommand{"\x1dr", 1, Show::kNothing},
    FixedCommand{"\x1dL", 2, Show::kNothing},
    FixedCommand{"\x1dW", 2, Show::kNothing},
    FixedCommand{"\x1dP", 2, Show::kNothing},
    FixedCommand{"\x1d$", 2, Show::kNothing},
    FixedCommand{"\x1d\\", 2, Show::kNothing},
    FixedCommand{"\x1d/", 1, Show::kLogo},  // print the downloaded bit image
    // FS: stored logos, Kanji mode.
    FixedCommand{"\x1cp", 2, Show::kLogo},
    FixedCommand{"\x1c.", 0, Show::kNothing},
    FixedCommand{"\x1c&", 0, Show::kNothing},
    FixedCommand{"\x1c!", 1, Show::kNothing},
    FixedCommand{"\x1c-", 1, Show::kNothing},
    FixedCommand{"\x1c"
                 "C",
                 1, Show::kNothing},
    // Real-time commands.
    FixedCommand{"\x10\x04", 1, Show::kNothing},
    FixedCommand{"\x10\x05", 1, Show::kNothing},
    FixedCommand{"\x10\x14\x01", 2, Show::kDrawer},
    FixedCommand{"\x10\x14\x02", 2, Show::kNothing},
    FixedCommand{"\x10\x14\x08", 7, Show::kNothing},
};
// clang-format on

// GS v 0 m xL xH yL yH d1...dk: a raster image of x bytes (8x dots) by y dots.
std::optional<Span> rasterImage(std::string_view rest) {
  if (rest.size() < 8) return std::nullopt;
  size_t x = littleEndian(rest, 4, 2), y = littleEndian(rest, 6, 2);
  return Span{8 + x * y, fmt::format("[image {}x{}]", x * 8, y)};
}

// ESC * m nL nH d1...dk: one band of n columns, 8 dots tall (m 0, 1) or 24 (m 32, 33).
std::optional<Span> bitImage(std::string_view rest) {
  if (rest.size() < 5) return std::nullopt;
  size_t n = littleEndian(rest, 3, 2);
  bool tall = byteAt(rest, 2) >= 32;
  return Span{5 + n * (tall ? 3 : 1), fmt::format("[image {}x{}]", n, tall ? 24 : 8)};
}

// GS ( fn pL pH ... and ESC ( fn pL pH ...: a function with its own length field. QR codes and
// two-dimensional symbols are GS ( k: stored first, shown at their print function (81).
std::optional<Span> lengthBlock(std::string_view rest) {
  if (rest.size() < 5) return std::nullopt;
  size_t length = 5 + littleEndian(rest, 3, 2);
  std::string marker;
  if (rest[0] == GS && rest[2] == 'k' && rest.size() >= 7 && byteAt(rest, 6) == 81) {
    marker = byteAt(rest, 5) == 49 ? "[qr]" : "[barcode]";
  } else if (rest[0] == GS && rest[2] == 'L' && rest.size() >= 7 &&
             (byteAt(rest, 6) == 2 || byteAt(rest, 6) == 50)) {
    marker = "[image]";  // print the graphics buffer
  }
  return Span{length, std::move(marker)};
}

// GS 8 L p1 p2 p3 p4 ...: graphics data with a four-byte length.
std::optional<Span> longBlock(std::string_view rest) {
  if (rest.size() < 7) return std::nullopt;
  return Span{7 + littleEndian(rest, 3, 4), ""};
}

// GS k m ...: a barcode, its data ended by NUL (m 0..6) or counted (m 65..).
std::optional<Span> barcode(std::string_view rest) {
  if (rest.size() < 3) return std::nullopt;
  if (byteAt(rest, 2) <= 6) {
    size_t nul = rest.find('\0', 3);
    if (nul == std::string_view::npos) return std::nullopt;
    return Span{nul + 1, "[barcode]"};
  }
  if (rest.size() < 4) return std::nullopt;
  return Span{4 + size_t{byteAt(rest, 3)}, "[barcode]"};
}

// ESC D n1 ... NUL: tab stops.
std::optional<Span> tabStops(std::string_view rest) {
  size_t nul = rest.find('\0', 2);
  if (nul == std::string_view::npos) return std::nullopt;
  return Span{nul + 1, ""};
}

// clang-format off
constexpr std::array kVariableCommands = {
    VariableCommand{"\x1dv0", rasterImage},
    VariableCommand{"\x1b*", bitImage},
    VariableCommand{"\x1d(", lengthBlock},
    VariableCommand{"\x1b(", lengthBlock},
    VariableCommand{"\x1d" "8L", longBlock},
    VariableCommand{"\x1dk", barcode},
    VariableCommand{"\x1b" "D", tabStops},
};
// clang-format on

std::string hexBytes(std::string_view bytes) {
  std::string out = "<";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02X}", byteAt(bytes, i));
  }
  return out + ">";
}

class Renderer {
 public:
  std::string run(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      std::string_view rest = bytes.substr(i);
      uint8_t b = byteAt(rest, 0);
      if (b == '\n') {
        endLine();
        ++i;
      } else if (b == '\r') {
        ++i;  // the printers here feed on LF; CR only returns the carriage
      } else if (b == '\t' || (b >= 0x20 && b < 0x7F)) {
        line_ += static_cast<char>(b);
        ++i;
      } else if (b >= 0x80) {
        const char* text = character(b);
        line_ += text != nullptr ? std::string(text) : hexBytes(rest.substr(0, 1));
        ++i;
      } else if (b == ESC || b == GS || b == FS || b == DLE) {
        i += command(rest);
      } else {
        line_ += hexBytes(rest.substr(0, 1));
        ++i;
      }
    }
    if (!line_.empty()) endLine();
    return std::move(out_);
  }

 private:
  // How many bytes the command at the start of `rest` takes.
  size_t command(std::string_view rest) {
    for (const auto& c : kFixedCommands) {
      if (!rest.starts_with(c.code)) continue;
      size_t length = c.code.size() + static_cast<size_t>(c.params);
      if (rest.size() < length) return truncated(rest);
      apply(c.show, c.params > 0 ? byteAt(rest, c.code.size()) : 0);
      return length;
    }
    for (const auto& c : kVariableCommands) {
      if (!rest.starts_with(c.code)) continue;
      auto span = c.parse(rest);
      if (!span || rest.size() < span->length) return truncated(rest);
      if (!span->marker.empty()) block(span->marker);
      return span->length;
    }
    // A command this renderer does not know: its first two bytes in hex, the rest as it comes
    // (its parameters may show as text).
    size_t shown = std::min<size_t>(rest.size(), 2);
    line_ += hexBytes(rest.substr(0, shown));
    return shown;
  }

  // A job that ends inside a command: what is left, in hex (the start of it: an image cut
  // short may leave kilobytes).
  size_t truncated(std::string_view rest) {
    constexpr size_t kShown = 16;
    line_ += hexBytes(rest.substr(0, kShown));
    if (rest.size() > kShown) line_ += fmt::format("[{} more bytes]", rest.size() - kShown);
    return rest.size();
  }

  void apply(Show show, uint8_t param) {
    switch (show) {
      case Show::kNothing:
        break;
      case Show::kReset:
        codePage_ = kDefaultCodePage;
        break;
      case Show::kFeed:
        // Feeding n lines prints what is buffered and moves n lines: n line ends.
        if (param == 0 && !line_.empty()) endLine();
        for (int k = 0; k < std::min<int>(param, kMaxFeedLines); ++k) endLine();
        break;
      case Show::kCodePage:
        codePage_ = param;
        break;
      case Show::kCut:
        block(kCutLine);
        break;
      case Show::kPartialCut:
        block(kPartialCutLine);
        break;
      case Show::kDrawer:
        block("[drawer pulse]");
        break;
      case Show::kLogo:
        block("[logo]");
        break;
    }
  }

  // The UTF-8 text of byte `b` (>= 0x80) in the selected table; null when unknown.
  const char* character(uint8_t b) const {
    for (const auto& [n, table] : kCodePages) {
      if (n == codePage_) return (*table)[b - 0x80];
    }
    return nullptr;
  }

  void endLine() {
    out_ += line_;
    out_ += '\n';
    line_.clear();
  }
  // A marker on a line of its own.
  void block(std::string_view marker) {
    if (!line_.empty()) endLine();
    out_ += marker;
    out_ += '\n';
  }

  std::string out_;
  std::string line_;
  int codePage_ = kDefaultCodePage;
};

}  // namespace

std::string RenderJob(std::string_view bytes) { return Renderer().run(bytes); }

}  // namespace edge::printersim
