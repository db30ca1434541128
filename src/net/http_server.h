// An HTTP/1.1 server for the agent's loopback endpoints (the local API, the setup wizard):
// listens on one address and port, reads each request whole (headers within a time limit,
// the body up to a size cap and without long pauses), hands it to a handler, writes the
// handler's response within a deadline, and keeps connections alive between requests.
//
// Threads: network I/O runs on the server's own thread. Requests the owner marks as quick
// (HttpServerOptions::quick) are answered right there, without a hand-over to another thread;
// every other request's handler runs on a worker thread, so a slow handler never holds up
// other requests. Workers come from a bounded pool that starts threads on demand (at most
// `max_workers` handlers run at once; further requests wait their turn in arrival order) and
// lets a thread end once it has been idle for `worker_idle_timeout`. Handlers may run
// concurrently. The server object may be used from any thread; destroying it shuts it down
// and waits for running handlers to return.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"

namespace edge::net {

// One request as the handler sees it.
struct Request {
  std::string method;  // as sent ("GET", "POST", "OPTIONS", ...)
  std::string target;  // as sent: path and query ("/health?probe=1")
  Headers headers;     // names compare without regard to case
  std::string body;    // at most the server's body cap
  // The body was longer than the cap: `body` is left empty, the rest is not read, and the
  // connection is closed after the response (answer 400 or 413).
  bool body_too_large = false;
  std::string remote_address;  // "ip:port"
  // Ends when the client goes away before the answer (it closes or breaks the connection) or
  // the server closes the connection; never ends for a client that waits. A quick request's
  // context never ends: its handler answers at once.
  Context ctx = Context::background();

  // The target's path (before '?') and raw query (after it, "" when none).
  [[nodiscard]] std::string Path() const;
  [[nodiscard]] std::string RawQuery() const;
  // The first value of a query parameter, percent- and '+'-decoded; "" when absent.
  [[nodiscard]] std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;  // Content-Length is set by the server
  std::string body;
};

// The request is the handler's: it may take what it keeps (a print job takes the body's buffer
// rather than copying megabytes out of it). Handlers that only read it take `const Request&`.
using Handler = std::function<Response(Request&)>;

// The plain-text 404 reply of Go's net/http ("404 page not found"), which browsers and tools
// talking to the agent already know.
Response NotFound();

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port chosen by the system (see HttpServer::port)
  // Time allowed for a request's headers to arrive, counted from when the server starts
  // waiting for them (an idle keep-alive connection is closed after the same time).
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(5);
  // Longest pause in a request body's arrival (after "100 Continue" too): a client that
  // announces a body and stops sending it is cut off. A page on the same PC hands its whole
  // body to the socket at once, so only a client that has stalled ever waits this long.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(60);
  // Time allowed for writing one answer (also "100 Continue" and the refusals sent before a
  // close): a client that stops reading a long answer is cut off instead of holding the
  // connection and the answer's memory. The loopback answers are a few kilobytes that a
  // browser takes in at once, however busy its page is.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 8 << 20;
  // Picks the quick requests: those whose handler answers without waiting on anything (no
  // disk, no device, no other request, no lock held across such waits). They are handled on
  // the network thread, which saves two thread hand-overs per request but serves no other
  // connection meanwhile, so a quick handler must never block. Called on the network thread
  // with the request as the handler will see it; it must not block either. Empty: every
  // request goes to a worker.
  std::function<bool(const Request&)> quick;
  // Handlers of other requests running at once; further requests wait in arrival order. The
  // loopback endpoints' blocking work (a printer listing, a device probe, a job's disk write)
  // rarely overlaps, and a page that floods the server must not cost a thread per request.
  std::size_t max_workers = 16;
  // A worker thread with nothing to do for this long ends, so a burst leaves no threads behind.
  std::chrono::milliseconds worker_idle_timeout = std::chrono::seconds(10);
};

class HttpServer {
 public:
  // Binds and starts serving at once. Fails with, for example,
  // "listen tcp 127.0.0.1:9310: bind: address already in use".
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Listen(const HttpServerOptions& options,
                                                                  Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] int port() const;
  // "127.0.0.1:9310"
  [[nodiscard]] std::string address() const;
  // Worker threads alive now (running a handler or idle and not yet ended).
  [[nodiscard]] std::size_t worker_threads() const;

  // Graceful stop: stops accepting, closes connections that wait for a request, lets requests
  // already being handled finish and their responses be written for up to `grace`, then
  // closes everything. Fails when requests were still in flight at the end of the grace.
  // Idempotent; handlers still running are waited for by the destructor.
  [[nodiscard]] Status Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace edge::net
