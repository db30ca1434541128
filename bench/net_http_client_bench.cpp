// Outbound HTTP client: what a download and a small request cost. A 32 MiB document (the
// print command's largest) fetched from a loopback server, plain and over TLS, in bytes per
// second; and a small GET on a kept-alive connection against one on a fresh connection each
// time (what the CashDro calls do).
#include <benchmark/benchmark.h>

#include <string>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/self_signed_cert.h"
#include "net/ws_server.h"

namespace {

using namespace std::chrono_literals;

// Measures whole client round trips against a server running in the same process. Each benchmark
// starts its own server and one client before the timed loop, then hands the client and a prepared
// request to Fetch, which repeats it. Serve answers on the plain and the TLS server alike and
// picks the body by path. This size ties the two ends together: Serve sends that many bytes and
// Get sets its body limit from it.
constexpr std::size_t kDocument = 32u << 20;

edge::net::Response Serve(const edge::net::Request& r) {
  edge::net::Response resp;
  resp.headers.Set("Content-Type", "application/octet-stream");
  // Built anew for each request, so the download times include filling 32 MiB on the server's
  // side. Any path other than /doc gets the two-byte body.
  resp.body = r.Path() == "/doc" ? std::string(kDocument, 'd') : std::string("ok");
  return resp;
}

edge::net::HttpRequest Get(const std::string& url, bool keep_alive = true) {
  edge::net::HttpRequest req;
  req.url = url;
  req.use_env_proxy = false;
  req.insecure_tls = true;
  req.keep_alive = keep_alive;
  req.timeout = 60s;
  // One byte more than the document (33,554,433 against 33,554,432), so a full download stays
  // below the limit.
  req.body_limit = kDocument + 1;
  return req;
}

void Fetch(benchmark::State& state, edge::net::HttpClient& client, const edge::net::HttpRequest& req) {
  for (auto _ : state) {
    auto resp = client.Do(edge::Context::background(), req);
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(resp->body.data());
    // The setter replaces the total, hence adding to the value read back; a small GET adds 2.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(resp->body.size()));
  }
}

void BM_Download32MiB(benchmark::State& state) {
  auto server = edge::net::HttpServer::Listen({}, Serve);
  if (!server) return state.SkipWithError(server.error().message().c_str());
  auto client = edge::net::NewHttpClient();
  Fetch(state, *client, Get("http://" + (*server)->address() + "/doc"));
}
// Wall-clock time, because this thread's CPU time would miss the time spent waiting for the
// server.
BENCHMARK(BM_Download32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download32MiBOverTls(benchmark::State& state) {
  auto cert = edge::net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  if (!cert) return state.SkipWithError(cert.error().message().c_str());
  edge::net::WsServerOptions o;
  o.cert_pem = cert->cert_pem;
  o.key_pem = cert->key_pem;
  edge::net::WsHandlers h;
  h.http = Serve;
  auto server = edge::net::WsServer::Start(o, std::move(h));
  if (!server) return state.SkipWithError(server.error().message().c_str());
  auto client = edge::net::NewHttpClient();
  Fetch(state, *client, Get((*server)->HttpBase() + "/doc"));
}
BENCHMARK(BM_Download32MiBOverTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallGet(benchmark::State& state) {
  auto server = edge::net::HttpServer::Listen({}, Serve);
  if (!server) return state.SkipWithError(server.error().message().c_str());
  auto client = edge::net::NewHttpClient();
  // Arg(1) keeps the connection, Arg(0) does not.
  const bool keep_alive = state.range(0) != 0;
  Fetch(state, *client, Get("http://" + (*server)->address() + "/small", keep_alive));
  state.SetLabel(keep_alive ? "kept-alive connection" : "fresh connection");
}
BENCHMARK(BM_SmallGet)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
