// Internal to src/net: which certificate authorities an outgoing TLS connection trusts. The
// websocket dial and the HTTP client both set their OpenSSL contexts up through this one
// function, so the trust store is decided in one place per platform.
#pragma once

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace edge::net::detail {

// Loads the system's trusted root certificates into `ctx`. Fails with
// "tls: system trust store: <why>" when they cannot be loaded.
[[nodiscard]] Status ConfigureTrust(ssl_ctx_st* ctx);

}  // namespace edge::net::detail
