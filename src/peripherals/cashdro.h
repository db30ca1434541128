// The CashDro cash machine's web service, as the agent relays to it: one HTTPS GET of
// /Cashdro3WS/index3.php per operation, the machine's credentials added to the query, and the
// machine's answer handed back unchanged. The agent does not interpret operations or answers,
// and retries nothing: the platform decides whether an operation on a cash machine is repeated.
//
// A CashdroClient is a small value made for each call from the effective CashDro settings; it
// keeps no connection and no state between calls (every call opens and closes its own
// connection). Calls may run on several threads at once, also on one client; the HttpClient is
// shared and must outlive nothing but the call.
//
// The request URL carries the machine's password in its query, so it never appears in an
// error text or a log line: errors name the address without the query.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "net/http_client.h"

namespace edge::peripherals {

// The machine's service endpoint.
inline constexpr std::string_view kCashdroPath = "/Cashdro3WS/index3.php";
// Time limit of a call when the caller gives none (zero or negative).
inline constexpr std::chrono::milliseconds kCashdroDefaultLimit = std::chrono::seconds(8);
// Time limit of Ping (the loopback API's health probe).
inline constexpr std::chrono::milliseconds kCashdroPingLimit = std::chrono::seconds(3);
// Longest limit honoured; a larger one (a server's timeout_ms can be any integer) is cut to it,
// so the deadline arithmetic can never overflow.
inline constexpr std::chrono::milliseconds kCashdroMaxLimit = std::chrono::hours(24);
// At most this much of an answer is read; the rest is left unread.
inline constexpr std::size_t kCashdroMaxBody = 4 * 1024 * 1024;

class CashdroClient {
 public:
  // `http` performs the request (a null one: the platform's client).
  CashdroClient(config::CashdroConfig settings, std::shared_ptr<net::HttpClient> http);

  // Performs `operation` with `params` and returns the machine's answer: the parsed JSON value
  // of a 2xx/3xx answer, or {"raw": body} when the body is not JSON. `limit` (zero or negative:
  // kCashdroDefaultLimit) bounds the whole call, connection and TLS handshake included; `ctx`
  // may end it earlier. A redirect is not followed: its answer is the machine's answer. Errors:
  // "cashdro: operation is required", "cashdro: no IP configured (device config `ip` or local
  // cashdro.ip)", "cashdro: ip must be HOST or HOST:PORT (...)" (config::CheckCashdroIP),
  // "cashdro <op>: <transport error>", "cashdro <op>: HTTP <status>: <trimmed body>".
  [[nodiscard]] Result<json::Json> Call(const Context& ctx, const std::string& operation,
                                        const std::map<std::string, std::string>& params,
                                        std::chrono::milliseconds limit) const;

  // The "ping" operation with no parameters and a 3-second limit; only the error matters.
  [[nodiscard]] Status Ping(const Context& ctx) const;

  [[nodiscard]] const config::CashdroConfig& settings() const { return settings_; }

 private:
  config::CashdroConfig settings_;
  std::shared_ptr<net::HttpClient> http_;
};

CashdroClient NewCashdroClient(const config::CashdroConfig& settings,
                               std::shared_ptr<net::HttpClient> http);

// The query of a call: "operation", then the parameters (a parameter named "operation"
// replaces it), then the configured user and password for a "name" or "password" that is
// missing or empty. Encoded as an HTML form: keys in byte order, values escaped, spaces as "+".
std::string cashdroQuery(const config::CashdroConfig& settings, const std::string& operation,
                         const std::map<std::string, std::string>& params);

// Go's url.QueryEscape: everything but ASCII letters, digits and "-_.~" as %XX, space as "+".
std::string queryEscape(std::string_view s);

// The server's "cashdro" command: decodes the payload (a CashdroPayload; "invalid payload: %w")
// and calls the machine with its operation, parameters and timeout_ms, under `ctx` (the
// command's deadline). The answer is the machine's, unchanged.
[[nodiscard]] Result<json::OJson> cmdCashdro(const Context& ctx,
                                             const config::CashdroConfig& settings,
                                             const json::Raw& payload,
                                             std::shared_ptr<net::HttpClient> http);

}  // namespace edge::peripherals
