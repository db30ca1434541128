#include "base/text.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

namespace edge {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decode_rune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Printable as unicode.IsPrint sees it, for the characters a receipt, a host name or a
// printer name can hold: controls, separators other than the ASCII space, format characters,
// private-use and non-characters are not printable.
bool is_print(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Receipts are mostly ASCII, and a job's text may be megabytes: eight bytes without a high
    // bit are eight valid characters.
    uint64_t word;
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    auto [r, n] = decode_rune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decode_rune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (is_print(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  return "[" + join(items, " ") + "]";
}

namespace {
// Fraction digits of v below 10^prec, trailing zeros dropped; "" when they are all zero.
std::string frac_text(uint64_t& v, int prec) {
  std::string digits;
  bool any = false;
  std::string out(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    auto digit = static_cast<char>('0' + v % 10);
    any = any || digit != '0';
    out[static_cast<size_t>(i)] = digit;
    v /= 10;
  }
  if (!any) return "";
  while (!out.empty() && out.back() == '0') out.pop_back();
  return "." + out;
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string sign = neg ? "-" : "";
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) return sign + std::to_string(u) + "ns";
    int prec = u < 1000000ULL ? 3 : 6;
    const char* unit = u < 1000000ULL ? "µs" : "ms";
    std::string frac = frac_text(u, prec);
    return sign + std::to_string(u) + frac + unit;
  }
  std::string frac = frac_text(u, 9);
  std::string out = std::to_string(u % 60) + frac + "s";
  u /= 60;
  if (u > 0) {
    out = std::to_string(u % 60) + "m" + out;
    u /= 60;
    if (u > 0) out = std::to_string(u) + "h" + out;
  }
  return sign + out;
}

std::chrono::nanoseconds round_to(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  if (m.count() <= 0) return d;
  // Unsigned arithmetic wraps like the platform's durations do; results that overflow saturate.
  const int64_t dn = d.count();
  const int64_t mn = m.count();
  int64_t r = dn % mn;
  auto less_than_half = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
  if (dn < 0) {
    r = -r;
    if (less_than_half(r, mn)) return std::chrono::nanoseconds(dn + r);
    int64_t d1 = wrap(static_cast<uint64_t>(dn) - static_cast<uint64_t>(mn) + static_cast<uint64_t>(r));
    if (d1 < dn) return std::chrono::nanoseconds(d1);
    return std::chrono::nanoseconds(INT64_MIN);
  }
  if (less_than_half(r, mn)) return std::chrono::nanoseconds(dn - r);
  int64_t d1 = wrap(static_cast<uint64_t>(dn) + static_cast<uint64_t>(mn) - static_cast<uint64_t>(r));
  if (d1 > dn) return std::chrono::nanoseconds(d1);
  return std::chrono::nanoseconds(INT64_MAX);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  // The civil calendar of <chrono> rather than gmtime: the Windows C library refuses times
  // before 1970, and this needs no time zone at all.
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {
// Length of the white-space character starting at s[i] (0 if none): the ASCII spaces and the
// Unicode ones (NEL, no-break space, the U+2000 block, line and paragraph separators, ...),
// the set the platform's TrimSpace removes.
size_t space_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto [r, n] = decode_rune(s, i);
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
               r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? n : 0;
}
}  // namespace

std::string trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character (at most four bytes of UTF-8).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = space_at(s, start);
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
#ifdef _WIN32
  const char* text = strerror_s(buf, sizeof buf, err) == 0 ? buf : nullptr;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
#endif
  std::string out = text != nullptr ? text : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && (out.size() < 2 || out[1] < 'A' || out[1] > 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string path_error(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errno_text(err));
}

}  // namespace edge
