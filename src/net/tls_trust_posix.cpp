#include "net/tls_trust.h"

#include <openssl/ssl.h>

namespace edge::net {

void loadSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace edge::net
