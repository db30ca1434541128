// Text helpers that reproduce the message formats the platform's peers and users already see:
// %q quoting, list and duration text, and UTC timestamps of the wire.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace edge {

// A string in double quotes with backslash escapes, as strconv.Quote writes it: \a \b \f \n \r
// \t \v \\ \", other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, and
// bytes that are not UTF-8 as \xNN. Printable Unicode stays as it is.
std::string quote(std::string_view s);

// "[a b c]" — a list printed with %v.
std::string list_text(const std::vector<std::string>& items);

// Duration text: "0s", "250ms", "1.5s", "30s", "1m0s", "6h0m0s", "1.234µs".
std::string duration_text(std::chrono::nanoseconds d);

// Rounds to the nearest multiple of `m` (halfway away from zero); saturates on overflow; `m` <= 0
// returns `d` unchanged.
std::chrono::nanoseconds round_to(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// RFC 3339 in UTC with whole seconds and a Z: 2026-11-14T09:30:00Z.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Drops leading and trailing white space, Unicode spaces included (U+00A0, U+2028, U+3000...).
std::string trim_space(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool equal_fold_ascii(std::string_view a, std::string_view b);
std::string join(const std::vector<std::string>& items, std::string_view sep);

// True when `s` is valid UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace edge

namespace edge {
// The system's description of an errno value in lower case ("permission denied",
// "no such file or directory"), as users of the platform's tools see it.
std::string errno_text(int err);
// "<op> <path>: <errno text>", the shape of every file-system error message.
std::string path_error(std::string_view op, std::string_view path, int err);
}  // namespace edge
