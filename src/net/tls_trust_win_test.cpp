// The Windows trust store for real: a certificate that the machine's ROOT store holds is
// trusted by the agent's TLS clients, one that it does not hold is refused, as the browsers on
// that PC decide. The test adds its own root to the machine's store and takes it out again.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "net/self_signed_cert.h"
#include "net/ws_server.h"

namespace edge::net {
namespace {

std::string derFromPem(const std::string& pem) {
  DWORD n = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) return {};
  std::string der(n, '\0');
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &n,
                       nullptr, nullptr);
  der.resize(n);
  return der;
}

// Adds a certificate to the machine's ROOT store for the life of the object. Each change is
// committed at once: other handles on the store (the client's) see it only then.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store_ == nullptr) return;
    ok_ = CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                           &added_) != FALSE &&
          CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
  }
  ~TrustedRoot() {
    if (added_ != nullptr) {
      CertDeleteCertificateFromStore(added_);  // frees the context too
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
  bool ok_ = false;
};

TEST(WindowsTrust, TheMachinesRootStoreDecides) {
  auto cert = MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  WsServerOptions o;
  o.cert_pem = cert->cert_pem;
  o.key_pem = cert->key_pem;
  WsHandlers h;
  h.http = [](const Request&) {
    Response r;
    r.body = "trusted";
    return r;
  };
  auto srv = WsServer::Start(o, std::move(h));
  ASSERT_TRUE(srv) << srv.error().message();
  auto client = NewHttpClient();
  HttpRequest req;
  req.url = (*srv)->HttpBase() + "/";
  req.use_env_proxy = false;
  req.keep_alive = false;
  req.timeout = std::chrono::seconds(10);

  auto refused = client->Do(Context::background(), req);
  ASSERT_FALSE(refused) << "a certificate no store holds was accepted";
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();

  {
    TrustedRoot root(derFromPem(cert->cert_pem));
    ASSERT_TRUE(root.ok()) << "cannot add to the ROOT store: " << GetLastError();
    // A client reads the stores when it is made (the agent makes its clients at start).
    auto accepted = NewHttpClient()->Do(Context::background(), req);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(accepted->body, "trusted");
  }
}

}  // namespace
}  // namespace edge::net
