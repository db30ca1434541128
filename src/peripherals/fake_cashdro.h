// A stand-in CashDro cash machine for tests and for the development server: an HTTPS server
// on its own certificate (self-signed, made at start for "localhost" and 127.0.0.1) that
// answers GET /Cashdro3WS/index3.php with replies scripted per operation and records every
// query it receives. Other paths get 404.
//
// Threads: requests are answered on the server's worker threads; the setters and queries()
// may be called from any thread at any time. Stop() (and the destructor) ends replies that are
// still waiting out their delay and waits for every request handler to return.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/self_signed_cert.h"

namespace edge::net {
class WsServer;
}

namespace edge::peripherals {

class FakeCashdro {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Waited before answering (a machine that is slow to respond).
    std::chrono::milliseconds delay{0};
    // More headers of the answer ("Location" of a redirect).
    std::vector<std::pair<std::string, std::string>> headers;
  };

  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free port
  };

  [[nodiscard]] static Result<std::unique_ptr<FakeCashdro>> Start(const Options& options);
  [[nodiscard]] static Result<std::unique_ptr<FakeCashdro>> Start() { return Start(Options{}); }
  ~FakeCashdro();
  FakeCashdro(const FakeCashdro&) = delete;
  FakeCashdro& operator=(const FakeCashdro&) = delete;

  // "127.0.0.1:port": the `ip` setting that reaches this machine.
  [[nodiscard]] std::string ip() const;
  [[nodiscard]] int port() const;
  // The server's certificate (PEM), for clients that want to trust it.
  [[nodiscard]] const std::string& certPem() const { return cert_.cert_pem; }

  // The answer to `operation` (the query's "operation" value); replaces an earlier one.
  void SetReply(const std::string& operation, Reply reply);
  // The answer to every operation without a reply of its own. Until one is set: 200 with
  // {"code":1,"data":{"operation":<operation>}}.
  void SetDefaultReply(Reply reply);
  // The raw query of every request to the endpoint, in arrival order.
  [[nodiscard]] std::vector<std::string> queries() const;

  // Stops serving; idempotent.
  void Stop();

 private:
  FakeCashdro() = default;
  [[nodiscard]] Reply replyFor(const std::string& operation) const;

  net::CertPem cert_;
  Context life_ = Context::background().with_cancel();
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::optional<Reply> default_;
  std::vector<std::string> queries_;
  std::unique_ptr<net::WsServer> server_;
};

}  // namespace edge::peripherals
