// Outbound HTTP requests: downloads of print documents, the CashDro's web service, login and
// pairing, the update manifest and executables, the status command's server query.
//
// A request is performed whole by Do: the body is read (up to a limit) before Do returns.
// Do is bounded by the request's own time limits and by the Context (cancellation ends a
// transfer within milliseconds). Errors read "GET http://host/path: <what happened>"; the URL in
// them never carries its query or user information (a CashDro query holds the machine's
// password). A time-out wraps ErrTimeout(); cancellation and a passed context deadline wrap the
// context's error. A failure after the answer's headers arrived, while its body was being
// read, is also an ErrBodyRead() (see BodyReadError).
//
// Connections are opened as the websocket's are: through the proxy the environment names
// (a CONNECT tunnel for https, the absolute-form request line for plain http), with TLS 1.2 or
// later whose certificate must chain to the system's trust store and name the URL's host,
// unless `insecure_tls` is set. Plain http goes only to this machine unless
// `allow_insecure_http` is set.
//
// Threads: an HttpClient may be shared; Do may run on several threads at once. The network
// I/O of all of them runs on the client's own network thread. Connections are reused between
// requests that allow it (keep_alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"
#include "net/proxy.h"

namespace edge::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
  // Limit for the whole exchange, body and redirects included; 0: none of its own (the
  // Context still ends it).
  std::chrono::milliseconds timeout{0};
  // Limit for each TCP connect plus its TLS handshake (and proxy tunnel); 0: the
  // whole-exchange limit alone.
  std::chrono::milliseconds connect_timeout{0};
  // Read at most this many body bytes; a longer body is cut there and marked `truncated`
  // (nothing beyond is read). Empty: no limit.
  std::optional<std::size_t> body_limit;
  // Skip the verification of the certificate of the URL's own origin (scheme, host and port);
  // a redirect to any other origin is verified as usual, so the setting never reaches beyond
  // the one server it was meant for.
  bool insecure_tls = false;
  // Plain http to a host other than localhost or a loopback address, on the first URL or on a
  // redirect, is refused before anything is sent (CheckCleartext in url.h); true lifts that
  // (config.json's allow_insecure_http).
  bool allow_insecure_http = false;
  // true: the proxy the environment names for the URL (see proxy.h: HTTP_PROXY, HTTPS_PROXY,
  // NO_PROXY and their lower-case forms); false: never a proxy.
  bool use_env_proxy = true;
  // false: a fresh connection, closed after the request (no reuse either way).
  bool keep_alive = true;
  // Follow up to 10 redirects (301, 302, 303, 307, 308; http and https only), as browsers do:
  // 301 and 302 turn a POST, 303 anything but HEAD, into a GET without body; 307 and 308 keep
  // method and body; Authorization is dropped when the redirect leaves the origin.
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

// "reading the response body failed": the kind of every error of Do that happened after the
// final answer's headers had arrived (the connection broke, the body was malformed, a time-out
// or the context ended while the body was arriving).
const Error& ErrBodyRead();

// For an error of Do: when it is an ErrBodyRead(), what happened while reading the body, in its
// own words and without the request's "GET url: " ("unexpected EOF", "timeout after 30s"; it
// keeps wrapping ErrTimeout() or the context's error). nullopt for any other error.
std::optional<Error> BodyReadError(const Error& err);

struct HttpClientOptions {
  // Where the proxy variables are read; empty: the process environment.
  Getenv getenv;
};

// The agent's client (Boost.Beast over OpenSSL). Each client has its own network thread and
// its own pool of idle connections.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace edge::net
