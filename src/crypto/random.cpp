#include "crypto/random.h"

#include <vector>

namespace edge::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  SystemRandom source;
  return source.Read(out);
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

Result<std::string> RandomHex(std::size_t n_bytes, RandomSource& source) {
  std::vector<uint8_t> buf(n_bytes);
  if (auto st = source.Read(buf); !st) return std::unexpected(st.error());
  return HexEncode(buf);
}

Result<std::string> RandomHex(std::size_t n_bytes) {
  SystemRandom source;
  return RandomHex(n_bytes, source);
}

}  // namespace edge::crypto
