// The cash-drawer filter of a page's raw printer bytes that knows the ESC/POS command grammar:
// besides the drawer commands themselves it finds the single bytes BEL (07), SUB (1A) and EM
// (19) where a printer reads them as commands (Star Line mode printers open their drawers on
// them) and tells them from the same values inside a command's parameters or image data, which
// the printer reads as data. Pure functions; any thread.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "printing/escpos.h"

namespace edge::printing {
namespace {

constexpr uint8_t kESC = 0x1B;
constexpr uint8_t kGS = 0x1D;
constexpr uint8_t kFS = 0x1C;
constexpr uint8_t kDLE = 0x10;

// The single-byte commands that drive a drawer on Star Line mode printers: BEL and SUB drive
// the first and second device, EM the second at once. (FS drives the first at once there, but
// it leads every FS command of ESC/POS, such as the logo a receipt prints; it stays.)
bool drawerByte(uint8_t c) { return c == 0x07 || c == 0x1A || c == 0x19; }

// A command leader: the bytes that make the next bytes part of a command.
bool leader(uint8_t c) { return c == kESC || c == kGS || c == kFS || c == kDLE; }

// Two bytes that read as a drawer command wherever they stand.
bool drawerPair(uint8_t a, uint8_t b) {
  return (a == kESC && (b == 'p' || b == 0x07)) || (a == kDLE && b == 0x14);
}

// One command of the stream: its length, and whether the data ended before it did.
struct Command {
  uint64_t length = 1;
  bool cut_short = false;
  // Its length was told by the byte after it, which is not its own (a leader before a control
  // byte stands alone, GS v is raster data only before "0", tab positions end at a value not
  // above the last): taking that byte out, or the next copy's first byte, would make it another
  // command.
  bool open_ended = false;
};

// The command at `d[i]`. Lengths follow the ESC/POS grammar: fixed parameters, counts given in
// the command (little-endian), image sizes, NUL-terminated data. An unknown command is its
// leader and one letter; a leader followed by a control byte is the leader alone (printers
// drop it and read the control byte as a command of its own).
Command commandAt(std::string_view d, size_t i) {
  const size_t n = d.size();
  const auto at = [&](size_t k) -> uint64_t {
    return i + k < n ? static_cast<uint8_t>(d[i + k]) : 0;
  };
  const auto word = [&](size_t k) { return at(k) | at(k + 1) << 8; };
  // Data that runs until a NUL, the NUL included.
  const auto untilNul = [&](size_t from) -> uint64_t {
    if (i + from >= n) return from + 1;
    const void* nul = std::memchr(d.data() + i + from, 0, n - i - from);
    if (nul == nullptr) return n - i + 1;  // never ends: cut short
    return static_cast<uint64_t>(static_cast<const char*>(nul) - (d.data() + i)) + 1;
  };
  const uint8_t c = static_cast<uint8_t>(d[i]);
  uint64_t len = 1;
  bool open_ended = false;
  if (leader(c)) {
    const uint64_t x = at(1);
    if (i + 1 >= n) {
      len = 2;  // a leader at the very end
    } else if (c == kESC) {
      switch (x) {
        case 0x0C: case '2': case '<': case '@': case 'L': case 'S': case 'i': case 'm': case 'v':
          len = 2;
          break;
        case ' ': case '!': case '%': case '-': case '3': case '=': case '?': case 'E': case 'G':
        case 'J': case 'K': case 'M': case 'R': case 'T': case 'U': case 'V': case 'a': case 'd':
        case 'e': case 'r': case 't': case 'u': case '{':
          len = 3;
          break;
        case '$': case '\\': case 'c': case 'f':
          len = 4;
          break;
        case 'p':
          len = 5;
          break;
        case 'W':
          len = 10;
          break;
        case '*': {  // ESC * m nL nH, then nL+256nH columns of 1 (8-dot) or 3 (24-dot) bytes
          const uint64_t m = at(2);
          len = 5 + word(3) * (m == 32 || m == 33 ? 3 : 1);
          break;
        }
        case '(':  // ESC ( fn pL pH, then pL+256pH bytes
          len = 5 + word(3);
          break;
        case '&': {  // ESC & y c1 c2, then per character a width x and y*x bytes
          const uint64_t y = at(2);
          const uint64_t c1 = at(3);
          const uint64_t c2 = at(4);
          len = 5;
          for (uint64_t ch = c1; ch <= c2; ++ch) {
            if (i + len >= n) {
              len = n - i + 1;  // cut short
              break;
            }
            len += 1 + y * at(len);
          }
          break;
        }
        case 'D': {  // at most 32 ascending tab positions and a NUL; a value not above the one
                     // before it, or a 33rd, is read as ordinary data again
          len = 2;
          uint64_t last = 0;
          for (int count = 0;; ++count) {
            if (i + len >= n) {
              len = n - i + 1;  // cut short
              break;
            }
            const uint64_t v = at(len);
            if (v == 0) {
              ++len;
              break;
            }
            if (count == 32) break;
            if (v <= last) {
              open_ended = true;
              break;
            }
            last = v;
            ++len;
          }
          break;
        }
        default:
          len = x < 0x20 ? 1 : 2;
          open_ended = x < 0x20;
      }
    } else if (c == kGS) {
      switch (x) {
        case '!': case '/': case 'B': case 'E': case 'H': case 'I': case 'T': case 'a': case 'b':
        case 'f': case 'h': case 'j': case 'r': case 'w':
          len = 3;
          break;
        case '$': case 'L': case 'P': case 'W': case '\\':
          len = 4;
          break;
        case '^': case 'z':
          len = 5;
          break;
        case 'g':
          len = 6;
          break;
        case 'V': {  // GS V m, and GS V m n for the feed-and-cut functions
          const uint64_t m = at(2);
          len = (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) ? 4 : 3;
          break;
        }
        case '(':  // GS ( fn pL pH, then pL+256pH bytes (QR codes, graphics, ...)
          len = 5 + word(3);
          break;
        case '8':  // GS 8 L p1 p2 p3 p4, then that many bytes (large graphics)
          len = at(2) == 'L' ? 7 + (word(3) | word(5) << 16) : 2;
          open_ended = at(2) != 'L';
          break;
        case '*':  // GS * x y, then x*y*8 bytes
          len = 4 + at(2) * at(3) * 8;
          break;
        case 'v':  // GS v 0 m xL xH yL yH, then (xL+256xH)*(yL+256yH) bytes
          len = at(2) == '0' ? 8 + word(4) * word(6) : 2;
          open_ended = at(2) != '0';
          break;
        case 'k': {  // GS k m: data to a NUL (m 0..6), or a count n and n bytes (m 65..79)
          const uint64_t m = at(2);
          if (m <= 6) {
            len = untilNul(3);
          } else if (m >= 65 && m <= 79) {
            len = 4 + at(3);
          } else {
            len = 3;
          }
          break;
        }
        case 'c': case ':':
          len = 2;
          break;
        default:
          len = x < 0x20 ? 1 : 2;
          open_ended = x < 0x20;
      }
    } else if (c == kFS) {
      switch (x) {
        case '&': case '.':
          len = 2;
          break;
        case '!': case '-': case 'C': case 'W':
          len = 3;
          break;
        case 'S': case 'p':
          len = 4;
          break;
        case '2':  // FS 2 c1 c2, then a 24x24 character of 72 bytes
          len = 4 + 72;
          break;
        case '(':
          len = 5 + word(3);
          break;
        case 'g':  // FS g 1 m a1..a4 nL nH, then the bytes; FS g 2 m a1..a4 nL nH
          len = at(2) == '1' ? 10 + word(8) : 10;
          break;
        case 'q': {  // FS q n, then n images of xL xH yL yH and (xL+256xH)*(yL+256yH)*8 bytes
          const uint64_t images = at(2);
          len = 3;
          for (uint64_t k = 0; k < images; ++k) {
            if (i + len + 4 > n) {
              len = n - i + 1;  // cut short
              break;
            }
            len += 4 + word(len) * word(len + 2) * 8;
          }
          break;
        }
        default:
          len = x < 0x20 ? 1 : 2;
          open_ended = x < 0x20;
      }
    } else {  // DLE: the real-time commands
      switch (x) {
        case 0x04:
          len = (at(2) == 7 || at(2) == 8) ? 4 : 3;
          break;
        case 0x05:
          len = 3;
          break;
        case 0x14:
          len = 5;
          break;
        default:
          len = 1;  // a DLE of its own; what follows is read as it comes
          open_ended = true;
      }
    }
  }
  Command cmd;
  cmd.cut_short = len > n - i;
  cmd.open_ended = open_ended;
  cmd.length = std::min<uint64_t>(len, n - i);
  return cmd;
}

// Whether the command at `d[i]` drives a drawer.
bool drawerCommand(std::string_view d, size_t i) {
  const uint8_t c = static_cast<uint8_t>(d[i]);
  if (drawerByte(c)) return true;
  return i + 1 < d.size() && drawerPair(c, static_cast<uint8_t>(d[i + 1]));
}

}  // namespace

size_t findDrawerCommand(std::string_view data) {
  for (size_t i = 0; i < data.size(); i += commandAt(data, i).length) {
    if (drawerCommand(data, i)) return i;
  }
  return std::string_view::npos;
}

void stripDrawerCommandsInPlace(std::string& data) {
  // First the drawer commands wherever their bytes stand (a printer that parses less than
  // ESC/POS, or differently, never finds one either); then, command by command over what the
  // printer will read, the single drawer bytes. Taking a single byte out changes no command's
  // length, so the printer reads the rest exactly as before.
  stripDrawerKickInPlace(data);
  const size_t n = data.size();
  size_t w = 0;
  size_t i = 0;
  size_t last = 0;  // where the last command kept starts
  bool last_cut_short = false;
  bool last_open_ended = false;
  bool prev_open_ended = false;  // of the command before the last
  while (i < n) {
    if (drawerByte(static_cast<uint8_t>(data[i]))) {
      size_t j = i;
      while (j < n && drawerByte(static_cast<uint8_t>(data[j]))) ++j;
      // A leader before them must not meet the byte after them: a lone ESC would become a
      // command with parameters (ESC then "!" reads as ESC !, and the printer's reading of all
      // that follows would shift), and data ending in ESC before "p" would read as ESC p to a
      // printer that does not parse the data. A NUL, which printers ignore, stands between;
      // it also tells a command that these bytes told its length (see Command) the same.
      if (w > 0 && j < n && (leader(static_cast<uint8_t>(data[w - 1])) || last_open_ended)) {
        last = w;
        last_cut_short = false;
        prev_open_ended = last_open_ended;
        last_open_ended = false;
        data[w++] = 0;
      }
      i = j;
      continue;
    }
    const Command cmd = commandAt(data, i);
    const auto len = static_cast<size_t>(cmd.length);
    std::memmove(data.data() + w, data.data() + i, len);
    last = w;
    last_cut_short = cmd.cut_short;
    prev_open_ended = last_open_ended;
    last_open_ended = cmd.open_ended;
    w += len;
    i += len;
  }
  // A command cut short at the end would be finished by the next copy's or job's bytes (the
  // printer reads them as one stream) and turn that copy's commands into its data and its data
  // into commands: it goes. Data ending in a leader byte, and a command whose length the byte
  // after it told, get a NUL after them for the same reason.
  bool open = last_open_ended;
  if (last_cut_short) {
    w = last;
    open = prev_open_ended;
  }
  data.resize(w);
  if (w > 0 && (leader(static_cast<uint8_t>(data[w - 1])) || open)) data.push_back(0);
}

}  // namespace edge::printing
