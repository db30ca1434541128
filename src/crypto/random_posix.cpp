// OpenSSL backend of SystemRandom. RAND_bytes draws from OpenSSL's DRBG, which is seeded from
// the kernel (getrandom) and reseeds itself; it is safe to call from any thread and after fork.
#include "crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace edge::crypto {

Status SystemRandom::Read(std::span<uint8_t> out) {
  // RAND_bytes takes an int length: hand it bounded chunks.
  constexpr std::size_t kChunk = 1 << 20;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kChunk);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      char text[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      ERR_clear_error();
      return fail(fmt::format("random: RAND_bytes failed: {}", text));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace edge::crypto
