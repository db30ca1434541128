#include "printing/escpos.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace edge::printing {
namespace {

using protocol::TicketLine;

constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
constexpr char DLE = 0x10;

// ---- UTF-8 ----

// One decoded character and the bytes it took. A byte that does not start a valid sequence
// decodes as U+FFFD of width 1, so decoding resynchronises at the next byte (the platform's
// renderer counts and replaces invalid bytes one by one; widths and "?" counts follow that).
struct Rune {
  char32_t r;
  size_t width;
};

constexpr char32_t kRuneError = 0xFFFD;

Rune decodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  const size_t n = s.size() - i;
  const auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n >= 2 && cont(b(1))) return {(char32_t{b0} & 0x1F) << 6 | (b(1) & 0x3F), 2};
    return {kRuneError, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;    // overlong
    if (b0 == 0xED) hi = 0x9F;    // surrogates
    if (n >= 3 && b(1) >= lo && b(1) <= hi && cont(b(2))) {
      return {(char32_t{b0} & 0x0F) << 12 | char32_t{b(1) & 0x3Fu} << 6 | (b(2) & 0x3F), 3};
    }
    return {kRuneError, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;    // overlong
    if (b0 == 0xF4) hi = 0x8F;    // beyond U+10FFFF
    if (n >= 4 && b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3))) {
      return {(char32_t{b0} & 0x07) << 18 | char32_t{b(1) & 0x3Fu} << 12 |
                  char32_t{b(2) & 0x3Fu} << 6 | (b(3) & 0x3F),
              4};
    }
  }
  return {kRuneError, 1};
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    out.push_back(r.r);
    i += r.width;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string encodeUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) appendUTF8(out, r);
  return out;
}

// Number of characters, invalid bytes counting one each.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).width;
  return n;
}

// Unicode white space (the White_Space property plus NEL), as word splitting and trimming see
// it everywhere on the platform.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::u32string_view trimSpace(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trims Unicode white space at both ends of UTF-8 text.
std::string trimText(std::string_view s) { return encodeUTF8(trimSpace(decode(s))); }

// ---- fixed tables ----

constexpr std::array<TextReplacer::Pair, 9> kReplacements{{
    {"\u2013", "-"},
    {"\u2014", "-"},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"\u2026", "..."},
    {"\u00A0", " "},
    {"\t", " "},
}};

// Positions in code page 858 (ESC t 19).
constexpr std::array<CharsetEntry, 37> kCharset{{
    {U'Ç', 0x80}, {U'ü', 0x81}, {U'é', 0x82}, {U'â', 0x83}, {U'ä', 0x84}, {U'à', 0x85},
    {U'ç', 0x87}, {U'ê', 0x88}, {U'è', 0x8A}, {U'î', 0x8C}, {U'ì', 0x8D}, {U'É', 0x90},
    {U'ô', 0x93}, {U'ö', 0x94}, {U'ò', 0x95}, {U'û', 0x96}, {U'ù', 0x97}, {U'Ü', 0x9A},
    {U'¢', 0xBD}, {U'£', 0x9C}, {U'¥', 0xBE}, {U'á', 0xA0}, {U'í', 0xA1}, {U'ó', 0xA2},
    {U'ú', 0xA3}, {U'ñ', 0xA4}, {U'Ñ', 0xA5}, {U'¿', 0xA8}, {U'¡', 0xAD}, {U'Á', 0xB5},
    {U'Í', 0xD6}, {U'Ó', 0xE0}, {U'Ú', 0xE9}, {U'€', 0xD5}, {U'°', 0xF8}, {U'·', 0xFA},
    {U'ß', 0xE1},
}};

// Byte lookup for U+0080..U+00FF (0 = not in the table); the euro sign is the one entry
// outside Latin-1.
constexpr std::array<uint8_t, 128> kLatin1 = [] {
  std::array<uint8_t, 128> t{};
  for (const auto& e : kCharset) {
    if (e.ch >= 0x80 && e.ch <= 0xFF) t[e.ch - 0x80] = e.byte;
  }
  return t;
}();
constexpr CharsetEntry kEuro = kCharset[33];
static_assert(kEuro.ch == U'€');

void writeN(std::string& out, size_t n, char c) { out.append(n, c); }

int alignCode(std::string_view align) {
  if (align == "right") return 2;
  if (align == "center") return 1;
  return 0;
}

}  // namespace

// ---- profiles ----

const std::map<std::string, PrinterProfile, std::less<>>& printerProfiles() {
  static const std::map<std::string, PrinterProfile, std::less<>> table{
      {"escpos-80", {"escpos-80", 80, 48, true, 19, true, 6}},
      {"escpos-80-42", {"escpos-80-42", 80, 42, true, 19, true, 6}},
      {"escpos-58", {"escpos-58", 58, 32, true, 19, true, 4}},
      {"plain-80", {"plain-80", 80, 48, false, 0, false, 0}},
      {"plain-58", {"plain-58", 58, 32, false, 0, false, 0}},
  };
  return table;
}

PrinterProfile ResolveProfile(std::string_view name) {
  std::string key = trimText(name);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (key.empty() || key == "80" || key == "80mm" || key == "escpos") {
    key = "escpos-80";
  } else if (key == "58" || key == "58mm") {
    key = "escpos-58";
  } else if (key == "text" || key == "plain") {
    key = "plain-80";
  }
  const auto& table = printerProfiles();
  if (auto it = table.find(key); it != table.end()) return it->second;
  return table.find(kDefaultProfileKey)->second;
}

// ---- text ----

std::span<const TextReplacer::Pair> TextReplacer::Pairs() const { return kReplacements; }

std::string TextReplacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Every pattern starts with TAB, 0xC2 or 0xE2: anything else is copied at once.
    if (c == '\t' || c == 0xC2 || c == 0xE2) {
      const std::string_view rest = s.substr(i);
      bool matched = false;
      for (const auto& p : kReplacements) {
        if (rest.starts_with(p.from)) {
          out.append(p.to);
          i += p.from.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

const TextReplacer& textReplacer() {
  static constexpr TextReplacer replacer;
  return replacer;
}

std::span<const CharsetEntry> escposCharset() { return kCharset; }

std::optional<uint8_t> escposByte(char32_t ch) {
  if (ch >= 0x80 && ch <= 0xFF) {
    if (const uint8_t b = kLatin1[ch - 0x80]; b != 0) return b;
    return std::nullopt;
  }
  if (ch == kEuro.ch) return kEuro.byte;
  return std::nullopt;
}

std::string encodeText(std::string_view text, const PrinterProfile& profile) {
  const std::string s = textReplacer().Replace(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    i += r.width;
    if (r.r == '\n' || r.r == '\r') {
      out.push_back(' ');
    } else if (r.r >= 0x20 && r.r <= 0x7E) {
      out.push_back(static_cast<char>(r.r));
    } else if (!profile.ESCPOS) {
      out.push_back('?');
    } else if (const auto b = escposByte(r.r)) {
      out.push_back(static_cast<char>(*b));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

std::vector<std::string> wrap(std::string_view text, int width) {
  const size_t w = width < 1 ? 1 : static_cast<size_t>(width);
  const std::u32string all = decode(textReplacer().Replace(text));
  const std::u32string_view body = trimSpace(all);

  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = body.find(U'\n', start);
    const std::u32string_view para = nl == std::u32string_view::npos
                                         ? body.substr(start)
                                         : body.substr(start, nl - start);

    std::u32string cur;
    bool any_word = false;
    size_t i = 0;
    while (i < para.size()) {
      while (i < para.size() && isSpace(para[i])) ++i;
      if (i == para.size()) break;
      size_t j = i;
      while (j < para.size() && !isSpace(para[j])) ++j;
      std::u32string_view word = para.substr(i, j - i);
      i = j;
      any_word = true;

      while (word.size() > w) {
        if (!cur.empty()) {
          lines.push_back(encodeUTF8(cur));
          cur.clear();
        }
        lines.push_back(encodeUTF8(word.substr(0, w)));
        word.remove_prefix(w);
      }
      if (cur.empty()) {
        cur = word;
      } else if (cur.size() + 1 + word.size() <= w) {
        cur.push_back(U' ');
        cur.append(word);
      } else {
        lines.push_back(encodeUTF8(cur));
        cur = word;
      }
    }
    if (!any_word) {
      lines.emplace_back();
    } else if (!cur.empty()) {
      lines.push_back(encodeUTF8(cur));
    }

    if (nl == std::u32string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

int lineScale(const TicketLine& line) { return line.Size == 2 ? 2 : 1; }

// ---- commands ----

void writeAligned(std::string& out, const PrinterProfile& profile, std::string_view text,
                  std::string_view align, bool bold, int scale) {
  const int code = alignCode(align);
  if (profile.ESCPOS) {
    out.append({ESC, 'a', static_cast<char>(code)});
    if (bold) out.append({ESC, 'E', 1});
    if (scale == 2) out.append({GS, '!', 0x11});
    out.append(encodeText(text, profile));
    out.push_back('\n');
    if (scale == 2) out.append({GS, '!', 0});
    if (bold) out.append({ESC, 'E', 0});
    out.append({ESC, 'a', 0});
    return;
  }
  // Plain printers have no alignment command: pad with spaces over the full paper width.
  const long long free = static_cast<long long>(profile.Cols) -
                         static_cast<long long>(runeCount(text));
  long long pad = 0;
  if (code == 2) pad = free;
  if (code == 1) pad = free / 2;
  if (pad > 0) writeN(out, static_cast<size_t>(pad), ' ');
  out.append(encodeText(text, profile));
  out.push_back('\n');
}

std::string rowBytes(const PrinterProfile& profile, int width, const TicketLine& line,
                     int scale) {
  std::string out;
  const std::string right = trimText(textReplacer().Replace(line.Right));
  const int r = static_cast<int>(runeCount(right));
  const int available = width - r - 1;
  if (available >= 4) {
    const auto lefts = wrap(line.Left, available);
    for (size_t k = 0; k + 1 < lefts.size(); ++k) {
      writeAligned(out, profile, lefts[k], "left", line.Bold, scale);
    }
    const std::string& last = lefts.back();
    std::string joined = last;
    const int gap = std::max(1, width - static_cast<int>(runeCount(last)) - r);
    writeN(joined, static_cast<size_t>(gap), ' ');
    joined.append(right);
    writeAligned(out, profile, joined, "left", line.Bold, scale);
    return out;
  }
  for (const auto& l : wrap(line.Left, width)) {
    writeAligned(out, profile, l, "left", line.Bold, scale);
  }
  writeAligned(out, profile, right, "right", line.Bold, scale);
  return out;
}

void writeBarcode(std::string& out, const PrinterProfile& profile, const TicketLine& line) {
  std::string data;
  for (char c : line.Data) {
    // Bytes of multi-byte characters are all >= 0x80, so a byte filter drops whole characters.
    if (c >= 0x20 && c <= 0x7E) data.push_back(c);
  }
  if (data.empty()) return;
  if (!profile.ESCPOS) {
    writeAligned(out, profile, data, "center", false, 1);
    return;
  }
  // CODE128 needs a length byte; 40 characters also keep the symbol inside 58 mm paper.
  if (data.size() > 40) data.resize(40);
  out.append({ESC, 'a', 1});
  out.append({GS, 'h', 64});
  out.append({GS, 'w', 2});
  out.append({GS, 'H', 2});
  out.append({GS, 'k', 73, static_cast<char>(2 + data.size()), '{', 'B'});
  out.append(data);
  out.push_back('\n');
  out.append({ESC, 'a', 0});
}

void writeQR(std::string& out, const PrinterProfile& profile, const TicketLine& line) {
  if (line.Data.empty()) return;
  if (!profile.ESCPOS) {
    writeAligned(out, profile, line.Data, "center", false, 1);
    return;
  }
  // 400 bytes stays well inside what level M holds and what the printers' buffers accept.
  const std::string_view d = std::string_view(line.Data).substr(0, 400);
  const size_t len = d.size() + 3;
  out.append({ESC, 'a', 1});
  out.append({GS, '(', 'k', 4, 0, '1', 'A', '2', 0});
  out.append({GS, '(', 'k', 3, 0, '1', 'C', static_cast<char>(profile.QRModule)});
  out.append({GS, '(', 'k', 3, 0, '1', 'E', '1'});
  out.append({GS, '(', 'k', static_cast<char>(len % 256), static_cast<char>(len / 256), '1',
              'P', '0'});
  out.append(d);
  out.append({GS, '(', 'k', 3, 0, '1', 'Q', '0'});
  out.push_back('\n');
  out.append({ESC, 'a', 0});
}

void writeCut(std::string& out, const PrinterProfile& profile) {
  if (profile.ESCPOS) {
    out.append({ESC, 'd', 4});
    out.append({GS, 'V', 66, 0});
    return;
  }
  out.append("\n\n\n");
}

std::string RenderTicket(const protocol::Ticket& ticket, bool open_drawer,
                         const PrinterProfile& profile) {
  std::string out;
  out.reserve(64 + ticket.Lines.size() * 64);
  if (profile.ESCPOS) {
    out.append({ESC, '@'});
    out.append({ESC, 't', static_cast<char>(profile.CodePageSel)});
    if (open_drawer) {
      // Pin 2, 50 ms on, 500 ms off (units of 2 ms).
      out.append({ESC, 'p', 0, 25, static_cast<char>(250)});
    }
  }
  bool cut_seen = false;
  for (const auto& line : ticket.Lines) {
    const int scale = lineScale(line);
    const int width = scale == 2 ? profile.Cols / 2 : profile.Cols;
    const std::string& kind = line.Kind;
    if (kind == "qr") {
      writeQR(out, profile, line);
    } else if (kind == "cut") {
      writeCut(out, profile);
      cut_seen = true;
    } else if (kind == "row") {
      out.append(rowBytes(profile, width, line, scale));
    } else if (kind == "feed") {
      writeN(out, static_cast<size_t>(std::clamp<int64_t>(line.Size, 1, 10)), '\n');
    } else if (kind == "rule") {
      writeAligned(out, profile, std::string(static_cast<size_t>(profile.Cols), '-'), "left",
                   false, 1);
    } else if (kind == "barcode") {
      writeBarcode(out, profile, line);
    } else {
      for (const auto& l : wrap(line.Text, width)) {
        writeAligned(out, profile, l, line.Align, line.Bold, scale);
      }
    }
  }
  if (!cut_seen && profile.Cut) writeCut(out, profile);
  return out;
}

void keepPrintable(std::string& text, bool layout) {
  size_t w = 0;
  for (size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    const size_t at = i;
    i += r.width;
    // A byte that starts no character decodes as U+FFFD of width 1; the character itself
    // takes three bytes.
    if (r.r == kRuneError && r.width == 1) continue;
    const bool control = r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F);
    if (control && !(layout && (r.r == '\t' || r.r == '\r' || r.r == '\n'))) continue;
    std::memmove(text.data() + w, text.data() + at, r.width);
    w += r.width;
  }
  text.resize(w);
}

std::string stripDrawerKick(std::string_view data) {
  std::string out(data);
  stripDrawerKickInPlace(out);
  return out;
}

void stripDrawerKickInPlace(std::string& data) {
  // The bytes kept double as a stack: each byte is checked against the last byte kept. Taking
  // a command out can bring two bytes together that form another one (1B 10 14 61 62 63 70 ...
  // leaves 1B 70 ... once DLE DC4 and its three bytes go); checking the join as it forms removes
  // that one too, in one linear pass, where rescanning until nothing changes would take a pass
  // per level of nesting. Input without such joins loses exactly the commands a single scan
  // finds. The bytes kept (data[0, w)) never overtake the next byte read (data[i]), so they
  // share the buffer.
  const size_t n = data.size();
  // Nothing before the first ESC or DLE can be part of a command: the scan starts there, and a
  // receipt's text (which has neither) is left as it is without a byte-by-byte pass (but for
  // the look at its last bytes below).
  size_t first = n;
  for (char lead : {ESC, DLE}) {
    if (const void* at = std::memchr(data.data(), lead, first)) {
      first = static_cast<size_t>(static_cast<const char*>(at) - data.data());
    }
  }
  size_t w = first;
  size_t i = first;
  while (i < n) {
    const char c = data[i++];
    if (w > 0) {
      const char prev = data[w - 1];
      // ESC p m t1 t2 and DLE DC4 n m t: five bytes, dropped up to the end when cut short.
      if ((prev == ESC && c == 'p') || (prev == DLE && c == 0x14)) {
        --w;
        i += std::min<size_t>(3, n - i);
        continue;
      }
      if (prev == ESC && c == 0x07) {
        --w;
        continue;
      }
    }
    data[w++] = c;
  }
  // An open command at the end would take its rest from the next copy or job.
  while (w > 0 && (data[w - 1] == ESC || data[w - 1] == DLE || data[w - 1] == GS)) --w;
  data.resize(w);
}

}  // namespace edge::printing
