// The loopback HTTP API: pages of the platform's web application open on this PC (and local
// tools such as the `status` command) check the agent's health, list the local printers and
// hand print jobs to the persistent spool through it. It never prints synchronously and never
// opens the cash drawer.
//
// Every request goes through the host check (loopbackOnly), then the exact-path routes of
// localMux, each behind its guard (cross-origin headers, preflights, the X-Tarvo-Edge rule of
// POST routes, the origin allow-list, the method). Replies are one JSON value and a newline.
//
// Threads: serveLocal blocks its caller until the context ends. Requests whose answer never
// waits (quickRequest: a plain /health, /queue, preflights, refusals) are answered on the HTTP
// server's network thread; the others (a printer listing, a CashDro probe, a job's disk write)
// run on its workers, at most kMaxWorkers at once. Handlers share only the Agent (snapshot
// under its read lock) and the spool (its own lock). The functions here keep no state of their
// own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "link/agent.h"
#include "net/http_server.h"
#include "protocol/protocol.h"

namespace edge::localapi {

// Largest /print body a page may send: a PDF of a few pages in Base64 fits comfortably.
inline constexpr std::size_t kMaxPrintBody = 8 << 20;
// A client that does not finish its request headers in this time is dropped, so idle or
// half-open connections from a misbehaving page cannot pile up.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};
// Requests in flight when the agent stops get this long to finish.
inline constexpr std::chrono::seconds kShutdownGrace{2};
// The CashDro health probe: a page waiting on /health must not hang on a dead cash machine.
inline constexpr std::chrono::seconds kProbeTimeout{3};
// Requests that may block (printer listings, probes, print jobs) handled at once; more wait
// their turn. Pages on one PC rarely have more than a few of them going, and a page that
// floods the API must not cost the agent a thread per request.
inline constexpr std::size_t kMaxWorkers = 16;
// A worker thread idle for this long ends: the agent keeps no threads for a burst that is over.
inline constexpr std::chrono::seconds kWorkerIdleTimeout{10};

// Runs the API on 127.0.0.1:`port` until `ctx` ends, then shuts it down gracefully (kShutdownGrace).
// A port below 1 switches the API off: returns at once. When the port cannot be bound (another
// agent already serves it) one line is logged and it returns; there is no retry.
void serveLocal(const Context& ctx, const std::shared_ptr<link::Agent>& agent, int64_t port);

// serveLocal without the off switch, for tests and benchmarks: port 0 listens on a free port
// chosen by the system, and the host check then expects that port. `on_listening` (may be empty)
// is called with the bound port once the server accepts requests.
void serveLocalOn(const Context& ctx, const std::shared_ptr<link::Agent>& agent, int64_t port,
                  const std::function<void(int port)>& on_listening);

// The five routes ("/health", "/printers", "/queue", "/queue/retry", "/print"), without the host
// check; any other path gets the server's standard 404. `requests` bounds the blocking work of
// the handlers (printer listing, CashDro probe): ending it cancels what is still running. A
// request whose client goes away has its own blocking work cancelled the same way.
net::Handler localMux(std::shared_ptr<link::Agent> agent, Context requests = Context::background());

// True for the requests whose answer never waits on anything: the host refusal, preflights,
// unknown paths, wrong methods, /health without "probe=1" and /queue. The server answers them
// on its network thread; a printer listing, a CashDro probe and the spool's writes (/print,
// /queue/retry) go to its workers. `port` is the one the host check expects.
[[nodiscard]] bool quickRequest(const net::Request& r, int64_t port);

// The host check in front of `next`: a request whose "Host" is not 127.0.0.1, localhost or [::1]
// with exactly `port` gets 403 {"error":"host not allowed","ok":false}. This keeps a page of a
// foreign site that rebinds its DNS name to 127.0.0.1 from reading the API.
net::Handler loopbackOnly(int64_t port, net::Handler next);
// The rule of loopbackOnly for one "Host" value ("localhost:9310", "[::1]:9310").
[[nodiscard]] bool hostAllowed(std::string_view host, int64_t port);

// The per-route check, run with the route's method ("GET" or "POST"). True: the handler may go
// on (the cross-origin headers are already in `w`); false: `w` holds the whole answer
// (a preflight's 204, a 403 or a 405).
[[nodiscard]] bool guard(const link::Agent& agent, net::Response& w, const net::Request& r,
                         std::string_view method);
// Sets the cache and cross-origin headers of a guarded reply, replacing earlier values.
void localCORS(const link::Agent& agent, net::Response& w, const net::Request& r);
// True when the request has no "Origin" header or its origin is allowed.
[[nodiscard]] bool originOK(const link::Agent& agent, const net::Request& r);
// The origin allow-list: the configured server URL and allowed_origins, compared by scheme and
// host (with port), without regard to case, paths or trailing slashes. Nothing else is built in.
[[nodiscard]] bool allowedOrigin(const link::Agent& agent, std::string_view origin);

// What /print answers for a body it does not queue.
struct PrintRefusal {
  int status = 400;   // 400, or 403 for a job that asks to open the drawer
  std::string error;  // the reply's "error"
};
// The job a /print body (its first JSON value) asks for, checked and cleaned for the spool: one
// of ticket, raw_base64, text or pdf_base64 present, no drawer opening, at most 99 copies, raw
// bytes in strict standard Base64; cash-drawer commands stripped from the raw bytes and the
// text, and the url dropped (this API never fetches documents). Pure: no spool, no agent.
// The body is taken: the job's largest document keeps its buffer instead of a copy.
[[nodiscard]] std::expected<protocol::PrintPayload, PrintRefusal> printJobFromBody(std::string body);

// A reply: "Content-Type: application/json", "Cache-Control: no-store", `status`, and the
// value's JSON (the shared escaping rules) followed by a newline. Objects built from maps are
// passed as json::Json (sorted keys); records as json::OJson (declared order).
void writeJSON(net::Response& w, int status, const json::OJson& value);
void writeJSON(net::Response& w, int status, const json::Json& value);
// The same reply around `text`, which already is compact JSON.
void writeJSONText(net::Response& w, int status, std::string text);

}  // namespace edge::localapi
