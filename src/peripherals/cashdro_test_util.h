// Test helper for the CashDro relay: servers on 127.0.0.1 where a relay must never arrive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/http_server.h"
#include "net/self_signed_cert.h"
#include "net/ws_server.h"

namespace edge::peripherals::testutil {

// Servers where the relay must never arrive, over https (its certificate as self-signed as the
// machine's) and plain http: each counts every request, on any path.
class Elsewhere {
 public:
  Elsewhere() {
    auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
    EXPECT_TRUE(cert);
    net::WsServerOptions so;
    so.cert_pem = cert->cert_pem;
    so.key_pem = cert->key_pem;
    net::WsHandlers h;
    h.http = [this](const net::Request& r) { return count(r); };
    auto tls = net::WsServer::Start(so, std::move(h));
    EXPECT_TRUE(tls) << tls.error().message();
    tls_ = std::move(*tls);
    auto plain = net::HttpServer::Listen({}, [this](const net::Request& r) { return count(r); });
    EXPECT_TRUE(plain) << plain.error().message();
    plain_ = std::move(*plain);
  }
  std::string tlsAddress() const { return tls_->address(); }
  std::string plainAddress() const { return plain_->address(); }
  int hits() const { return hits_.load(); }

 private:
  net::Response count(const net::Request&) {
    ++hits_;
    net::Response r;
    r.headers.Set("Content-Type", "application/json");
    r.body = R"({"code":1,"data":"not the cash machine"})";
    return r;
  }
  std::atomic<int> hits_{0};
  std::unique_ptr<net::WsServer> tls_;
  std::unique_ptr<net::HttpServer> plain_;
};

}  // namespace edge::peripherals::testutil
