// The spool's times as its job files keep them: RFC 3339 with the fraction of the second to
// nanoseconds and the local offset, read back in the same form. Stateless; any thread.
#include "printing/spool.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/text.h"
#include "printing/spool_os.h"

namespace edge::printing {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Error time_error(std::string_view text) {
  return Error(fmt::format("parsing time {} as RFC 3339: invalid date-time", quote(text)));
}

}  // namespace

std::string FormatSpoolTime(SpoolTime t) { return FormatSpoolTime(t, spoolos::LocalOffset(t)); }

std::string FormatSpoolTime(SpoolTime t, seconds utc_offset) {
  using namespace std::chrono;
  // Whole minutes of offset: that is all RFC 3339 can say.
  const int64_t offset_min = duration_cast<minutes>(utc_offset).count();
  // Split into seconds and nanoseconds before adding the offset: a time at the clock's far end
  // (clamped from a file) must not overflow.
  const int64_t total_ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = total_ns / 1000000000;
  int64_t ns = total_ns % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  secs += offset_min * 60;
  int64_t day_count = secs / 86400;
  int64_t in_day = secs % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --day_count;
  }
  year_month_day ymd{sys_days(days(day_count))};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), in_day / 3600,
                                in_day / 60 % 60, in_day % 60);
  if (ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_min == 0) {
    out += 'Z';
  } else {
    int64_t mins = offset_min;
    char sign = mins < 0 ? '-' : '+';
    if (mins < 0) mins = -mins;
    out += fmt::format("{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
  }
  return out;
}

Result<SpoolTime> ParseSpoolTime(std::string_view text) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::unexpected(time_error(text));
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (scale > 0) {
        frac_ns += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::unexpected(time_error(text));
  }
  int64_t offset_s = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::unexpected(time_error(text));
    }
    offset_s = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(time_error(text));
  }
  if (pos != text.size()) return std::unexpected(time_error(text));

  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(time_error(text));
  }
  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                 hour * 3600 + minute * 60 + second - offset_s;
  // The clock counts nanoseconds in 64 bits (about 1677..2262): clamp what lies beyond.
  constexpr int64_t kMinSecs = INT64_MIN / 1000000000 + 1;
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < kMinSecs) return SpoolTime(SpoolTime::duration::min());
  if (secs > kMaxSecs) return SpoolTime(SpoolTime::duration::max());
  return SpoolTime(duration_cast<SpoolTime::duration>(nanoseconds(secs * 1000000000 + frac_ns)));
}

}  // namespace edge::printing
