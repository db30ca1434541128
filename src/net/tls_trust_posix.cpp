#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace edge::net::detail {

// OpenSSL's default locations: the distribution's CA bundle and hashed directory, or what
// SSL_CERT_FILE / SSL_CERT_DIR name instead (how an administrator adds a private CA).
Status ConfigureTrust(SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    return fail(std::string("tls: system trust store: ") + (reason ? reason : "cannot be loaded"));
  }
  return {};
}

}  // namespace edge::net::detail
