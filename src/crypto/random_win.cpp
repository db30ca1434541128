// CNG backend of SystemRandom: the system-preferred RNG of BCryptGenRandom, which needs no
// algorithm handle and is safe from any thread. Links with bcrypt.lib (-lbcrypt with MinGW).
#include "crypto/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace edge::crypto {

Status SystemRandom::Read(std::span<uint8_t> out) {
  // BCryptGenRandom takes a ULONG length: hand it bounded chunks.
  constexpr std::size_t kChunk = 1 << 20;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kChunk);
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail(fmt::format("random: BCryptGenRandom failed: status 0x{:08x}",
                              static_cast<unsigned long>(status)));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace edge::crypto
