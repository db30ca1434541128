// Secure random bytes for ids and one-time secrets (spool job ids, setup-page tokens).
//
// RandomSource is the one seam between the agent and the operating system's cryptographically
// secure generator: SystemRandom is OpenSSL's RAND_bytes on Linux and CNG's BCryptGenRandom on
// Windows, chosen by the build. Everything else takes a RandomSource& (or uses the free helpers,
// which use SystemRandom) and never learns which backend is in use.
// SystemRandom holds no state; any thread may use any instance at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace edge::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` with unpredictable bytes, or fails without a partial promise: on error
  // the contents of `out` must not be used.
  [[nodiscard]] virtual Status Read(std::span<uint8_t> out) = 0;
};

// The operating system's secure generator (see the file comment for the backends).
class SystemRandom final : public RandomSource {
 public:
  [[nodiscard]] Status Read(std::span<uint8_t> out) override;
};

// Fills `out` from SystemRandom.
[[nodiscard]] Status RandomBytes(std::span<uint8_t> out);

// Lowercase hexadecimal, two digits per byte, high nibble first: {0x0a, 0xff} -> "0aff".
std::string HexEncode(std::span<const uint8_t> bytes);

// `n_bytes` random bytes as 2*n_bytes lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> RandomHex(std::size_t n_bytes, RandomSource& source);
[[nodiscard]] Result<std::string> RandomHex(std::size_t n_bytes);

}  // namespace edge::crypto
