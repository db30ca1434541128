// Self-signed TLS certificates made on the spot: for tests of the TLS paths and for the
// development server's wss:// mode. Never used by the agent to talk to the platform.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace edge::net {

struct CertPem {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted
};

// An ECDSA P-256 certificate naming `dns_names` and `ips` as subject alternative names (the
// first of them is also the common name), valid from an hour ago for `valid_for`.
[[nodiscard]] Result<CertPem> MakeSelfSignedCert(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
    std::chrono::hours valid_for = std::chrono::hours(24 * 30));

}  // namespace edge::net
