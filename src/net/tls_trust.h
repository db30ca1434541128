// Where the agent's TLS clients (websocket, HTTP) get the certificates they trust: the
// system's own, as the browsers on the same PC do. On Linux the OpenSSL default locations
// (/etc/ssl/certs); on Windows the machine's ROOT and CA certificate stores, so a shop whose
// network adds its own root (a filtering proxy, a company CA) still connects.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace edge::net {

// Adds the system's trusted certificates to `ctx`'s store. A store that cannot be read leaves
// fewer certificates trusted (the handshake then reports the unknown authority); never throws.
void loadSystemTrust(SSL_CTX* ctx);

}  // namespace edge::net
