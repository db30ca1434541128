#include "net/tls_trust.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace edge::net::detail {

namespace {
// Adds every certificate of one system store. Certificates of the CA store are intermediates:
// OpenSSL still needs a self-signed root at the end of a chain, so they only help build chains
// that servers send incompletely, as Windows itself does.
void addStore(X509_STORE* store, DWORD location, const wchar_t* name) {
  HCERTSTORE sys = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
  if (sys == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate already present (the same root in two stores) is not an error.
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  CertCloseStore(sys, 0);
}
}  // namespace

// The machine's ROOT and CA stores (and the current user's, which include what group policy
// and the machine define), as the browsers on the same PC trust them: a shop whose network adds
// its own root still connects. A store that cannot be opened leaves fewer certificates trusted;
// the handshake then reports the unknown authority.
Status ConfigureTrust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    addStore(store, location, L"ROOT");
    addStore(store, location, L"CA");
  }
  return {};
}

}  // namespace edge::net::detail
