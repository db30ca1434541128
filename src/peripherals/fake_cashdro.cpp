/*
 * Plays the cash machine over TLS for the relay's tests. A GET of kCashdroPath has its raw query
 * recorded and is then answered by operation; any other request gets a 404 and leaves no record.
 * One mutex guards the queries and the replies, which the test sets and reads while the server's
 * handler uses them.
 */
#include "peripherals/fake_cashdro.h"

#include "base/json.h"
#include "net/ws_server.h"
#include "peripherals/cashdro.h"

namespace edge::peripherals {

Result<std::unique_ptr<FakeCashdro>> FakeCashdro::Start(const Options& options) {
  auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  if (!cert) return fail(cert.error().wrap("fake cashdro: certificate"));
  std::unique_ptr<FakeCashdro> fake(new FakeCashdro());
  fake->cert_ = std::move(*cert);

  net::WsServerOptions so;
  so.address = options.address;
  so.port = options.port;
  so.cert_pem = fake->cert_.cert_pem;
  so.key_pem = fake->cert_.key_pem;
  net::WsHandlers handlers;
  // The handler borrows the fake, as an owning pointer would form a cycle; the destructor calls
  // Stop before the members go.
  FakeCashdro* self = fake.get();
  handlers.http = [self](const net::Request& req) -> net::Response {
    if (req.method != "GET" || req.Path() != kCashdroPath) return net::NotFound();
    {
      // Held for the push only: replyFor takes the same mutex, and a delayed reply must not block
      // other requests.
      std::lock_guard lk(self->mu_);
      self->queries_.push_back(req.RawQuery());
    }
    Reply reply = self->replyFor(req.QueryValue("operation"));
    // False from wait_for means that life_ was cancelled during the delay, so the request ends
    // early with a 503.
    if (reply.delay.count() > 0 && !self->life_.wait_for(reply.delay)) {
      return net::Response{503, {{"Content-Type", "text/plain"}}, "stopping"};
    }
    net::Response resp;
    resp.status = reply.status;
    resp.headers.Set("Content-Type", reply.content_type);
    for (const auto& [name, value] : reply.headers) resp.headers.Set(name, value);
    resp.body = std::move(reply.body);
    return resp;
  };
  auto server = net::WsServer::Start(so, std::move(handlers));
  if (!server) return fail(server.error().wrap("fake cashdro"));
  fake->server_ = std::move(*server);
  return fake;
}

FakeCashdro::~FakeCashdro() { Stop(); }

void FakeCashdro::Stop() {
  // Delayed replies give up first, so stopping never waits out a scripted delay.
  life_.cancel();
  if (server_) server_->Stop();
}

std::string FakeCashdro::ip() const { return server_->address(); }
int FakeCashdro::port() const { return server_->port(); }

void FakeCashdro::SetReply(const std::string& operation, Reply reply) {
  std::lock_guard lk(mu_);
  replies_.insert_or_assign(operation, std::move(reply));
}

void FakeCashdro::SetDefaultReply(Reply reply) {
  std::lock_guard lk(mu_);
  default_ = std::move(reply);
}

std::vector<std::string> FakeCashdro::queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

FakeCashdro::Reply FakeCashdro::replyFor(const std::string& operation) const {
  std::lock_guard lk(mu_);
  // A reply scripted for the operation comes first, then the default, then a built-in one naming
  // the operation. It is returned as a copy, so a later SetReply cannot alter it.
  if (auto it = replies_.find(operation); it != replies_.end()) return it->second;
  if (default_) return *default_;
  Reply r;
  r.body = json::dump(json::Json{{"code", 1}, {"data", {{"operation", operation}}}});
  return r;
}

}  // namespace edge::peripherals
