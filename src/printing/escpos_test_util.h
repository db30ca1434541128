// Byte helpers of the printing tests (included by *_test.cpp only): bytes from hex text and
// hex text of bytes, so a failing comparison of printer streams shows where they part.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace edge::printing {

// Bytes from hex text ("1B 40 0a"); white space between bytes is ignored.
inline std::string H(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// "1B 40 ..." of bytes, so that a failing comparison shows where the streams part.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{:02X}", c);
  }
  return out;
}

}  // namespace edge::printing
