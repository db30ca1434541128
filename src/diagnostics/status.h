// The technician's status screen: one report that says whether the service is installed and
// running, which configuration and server are in use, who the workstation is enrolled as,
// whether an agent answers on this machine's loopback API, and whether the server accepts the
// token. It only reads; every problem it meets is a line of the report.
//
// Runs on the calling thread; the two HTTP requests are bounded (kHealthTimeout, kServerTimeout).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace edge::net {
class HttpClient;
}

namespace edge::diagnostics {

// The local agent answers /health from memory; an agent that takes longer than this is wedged,
// and the report must not hang on it.
inline constexpr std::chrono::seconds kHealthTimeout{3};
// The server's status endpoint.
inline constexpr std::chrono::seconds kServerTimeout{10};

struct StatusDeps {
  // The service word: "running", "stopped", "unknown", or the service layer's error.
  std::function<Result<std::string>()> serviceState;
  // What the browsers' managed policies let through ("Chrome, Edge allow https://…", or "no
  // local-network policy (pages will ask)"); empty: no "browsers:" line.
  std::function<std::string()> browsers;
  // Null: the system's HTTP client.
  std::shared_ptr<net::HttpClient> http;
  std::chrono::milliseconds healthTimeout = kHealthTimeout;
  std::chrono::milliseconds serverTimeout = kServerTimeout;
};

// Writes the report for `cfg` (loaded from cfg.Path()) to `out`, in order: service, config,
// server, device, logged, caps, browsers; the local agent when port_local > 0; the server when a token
// and a server URL are stored.
void writeStatus(std::ostream& out, const config::Config& cfg, const StatusDeps& deps);

}  // namespace edge::diagnostics
