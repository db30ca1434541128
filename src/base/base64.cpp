/*
 * Converts between bytes and Base64 text in the standard or URL alphabet. Decoding runs through
 * one strict loop that either fills a caller's buffer or only counts, and the string-returning
 * form wraps it. Line breaks are skipped wherever they occur, while other characters outside the
 * alphabet fail with their byte offset. Encoding uses the standard alphabet with padding, into a
 * new string or over the input's own buffer.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace edge::base64 {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit value. 0xFF marks bytes outside the alphabet and cannot clash,
// since real values end at 63.
struct Table {
  std::array<uint8_t, 256> decode{};
  constexpr explicit Table(std::string_view alphabet) {
    decode.fill(0xFF);
    for (size_t i = 0; i < alphabet.size(); ++i) {
      decode[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    }
  }
};

constexpr Table kStdTable(kStdAlphabet);
constexpr Table kURLTable(kURLAlphabet);

Error corruptInput(size_t offset) {
  return errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

Result<std::string> Decode(std::string_view src, Alphabet alphabet, bool padded) {
  // An upper bound on the decoded size, so the loop needs no bounds check: 6 unpadded characters
  // reserve 6 bytes and yield 4.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  auto n = DecodeTo(src, out.data(), alphabet, padded);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// Returns the number of decoded bytes. A null out validates and counts without writing; otherwise
// the caller must provide enough room. On failure, out may already hold the bytes of earlier
// groups.
Result<size_t> DecodeTo(std::string_view src, char* out, Alphabet alphabet, bool padded) {
  const Table& enc = alphabet == Alphabet::kStd ? kStdTable : kURLTable;
  size_t n = 0;
  const auto put = [&](uint32_t byte) {
    if (out != nullptr) out[n] = static_cast<char>(byte & 0xFF);
    ++n;
  };
  size_t si = 0;
  const auto skip_newlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  while (true) {
    std::array<uint8_t, 4> buf{};
    size_t dlen = 4;
    bool end = false;
    std::optional<Error> trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input ending on a group boundary is complete, so empty input gives 0.
        if (j == 0) return n;
        if (j == 1 || padded) return fail(corruptInput(si - j));
        dlen = j;
        end = true;
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      if (const uint8_t v = enc.decode[in]; v != 0xFF) {
        buf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment so a line break takes no slot; at j = 0 the unsigned wrap
        // is undone by that ++j.
        --j;
        continue;
      }
      if (!padded || in != '=') return fail(corruptInput(si - 1));
      // Padding: only after two or three characters of a quantum, and only at the end.
      if (j < 2) return fail(corruptInput(si - 1));
      if (j == 2) {
        skip_newlines();
        if (si == src.size()) return fail(corruptInput(src.size()));
        if (src[si] != '=') return fail(corruptInput(si - 1));
        ++si;
      }
      skip_newlines();
      // Kept until the final group's bytes are written, then returned: "TQ==x" stores one byte and
      // fails at offset 4.
      if (si < src.size()) trailing = corruptInput(si);
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t{buf[0]} << 18 | uint32_t{buf[1]} << 12 |
                         uint32_t{buf[2]} << 6 | uint32_t{buf[3]};
    // A group of dlen characters gives dlen - 1 bytes: "TWE=" has dlen 3 and yields 0x4D, 0x61.
    if (dlen >= 2) put(val >> 16);
    if (dlen >= 3) put(val >> 8);
    if (dlen >= 4) put(val);
    if (trailing) return fail(*trailing);
    if (end) return n;
  }
}

std::string EncodeStd(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kStdAlphabet[bits >> shift & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kStdAlphabet[bits >> 18 & 63]);
    out.push_back(kStdAlphabet[bits >> 12 & 63]);
    out.push_back(rest == 2 ? kStdAlphabet[bits >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Encodes the first n bytes of buf, which must already be there, and leaves buf holding just the
// text.
void EncodeStdInPlace(std::string& buf, size_t n) {
  // Backwards, one group at a time: group k's text lands at 4k, past the bytes of every group
  // before it (which end at 3k), and its own three bytes are read before they are overwritten.
  const size_t groups = (n + 2) / 3;
  // Grows but never shrinks here, as the input must stay intact: n = 4 needs 8 characters.
  buf.resize(std::max(buf.size(), groups * 4));
  char* p = buf.data();
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  for (size_t k = groups; k-- > 0;) {
    const size_t i = k * 3;
    const size_t rest = std::min<size_t>(3, n - i);
    const uint32_t bits = byte(i) << 16 | (rest > 1 ? byte(i + 1) << 8 : 0) |
                          (rest > 2 ? byte(i + 2) : 0);
    char* o = p + k * 4;
    o[0] = kStdAlphabet[bits >> 18 & 63];
    o[1] = kStdAlphabet[bits >> 12 & 63];
    o[2] = rest > 1 ? kStdAlphabet[bits >> 6 & 63] : '=';
    o[3] = rest > 2 ? kStdAlphabet[bits & 63] : '=';
  }
  buf.resize(groups * 4);
}

}  // namespace edge::base64
