// Outbound HTTP requests: downloads of print documents, the CashDro's web service, login and
// pairing, the update manifest and executables, the status command's server query.
//
// A request is performed whole by Do: the body is read (up to a limit) before Do returns.
// Do is bounded by the request's own time limits and by the Context (cancellation ends a
// transfer within milliseconds). Errors read "GET http://host/path: <what happened>"; the URL in
// them never carries its query or a password (a CashDro query holds the machine's password).
// A time-out wraps ErrTimeout(); cancellation and a passed context deadline wrap the context's
// error.
//
// Threads: an HttpClient may be shared; Do may run on several threads at once. Connections are
// reused between requests that allow it (keep_alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"

namespace edge::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
  // Limit for the whole exchange, body included; 0: none of its own (the Context still ends it).
  std::chrono::milliseconds timeout{0};
  // Limit for the TCP connect plus the TLS handshake; 0: the whole-exchange limit alone.
  std::chrono::milliseconds connect_timeout{0};
  // Read at most this many body bytes; a longer body is cut there and marked `truncated`
  // (nothing beyond is read). Empty: no limit.
  std::optional<std::size_t> body_limit;
  // Skip the verification of the server's certificate.
  bool insecure_tls = false;
  // true: the proxy named by the environment (libcurl's rules: http_proxy, HTTPS_PROXY or
  // https_proxy, ALL_PROXY, NO_PROXY); false: never a proxy.
  bool use_env_proxy = true;
  // false: a fresh connection, closed after the request (no reuse either way).
  bool keep_alive = true;
  // Follow up to 10 redirects (http and https only).
  bool follow_redirects = true;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final response; case-insensitive lookup
  std::string body;
  bool truncated = false;  // the body went on beyond body_limit
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs the request. An HTTP error status is not an error here: it comes back in
  // `status`. Errors are for what prevented an answer (bad URL, connect, TLS, time-out,
  // cancellation, a broken transfer).
  [[nodiscard]] virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// The platform's client (libcurl here, WinHTTP on Windows).
std::shared_ptr<HttpClient> NewHttpClient();

}  // namespace edge::net
