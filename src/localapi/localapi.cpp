#include "localapi/localapi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "config/config.h"
#include "net/origin.h"
#include "peripherals/cashdro.h"
#include "printing/escpos.h"
#include "printing/local_job.h"
#include "printing/print_command.h"
#include "printing/printers.h"
#include "printing/spool.h"
#include "protocol/protocol.h"

namespace edge::localapi {
namespace {

using json::Json;
using json::OJson;

// An object built from a map: its keys come out in alphabetical order, whatever the values.
OJson mapObject(std::map<std::string, OJson> members) {
  OJson o = OJson::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

void writeError(net::Response& w, int status, std::string_view message) {
  writeJSON(w, status, mapObject({{"error", std::string(message)}, {"ok", false}}));
}

// ---- Host header ----

// Splits "host:port", "[v6]:port" the way peers on the platform do: a host without a port, a
// stray bracket or an unbracketed IPv6 address fails.
bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  size_t j = 0;
  size_t k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;  // missing ']'
    if (end + 1 == hp.size()) return false;            // missing port
    if (end + 1 != colon) return false;                // too many colons, or junk after ']'
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = hp.substr(colon + 1);
  return true;
}

net::Response hostRefused() {
  net::Response w;
  w.status = 403;
  w.headers.Set("Content-Type", "application/json");
  w.body = json::dump(mapObject({{"error", "host not allowed"}, {"ok", false}})) + "\n";
  return w;
}

net::Handler hostChecked(std::function<int64_t()> port, net::Handler next) {
  return [port = std::move(port), next = std::move(next)](net::Request& r) {
    if (!hostAllowed(r.headers.Get("Host"), port())) return hostRefused();
    return next(r);
  };
}

// ---- /print body ----

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value of `body`: pages read by a streaming decoder may send a
// trailing newline (or anything else) after it, which is not looked at. When the value does
// not end, the whole body is returned so the parser reports what is wrong with it.
std::string_view firstValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && jsonSpace(s[i])) ++i;
  if (i == s.size()) return s;
  auto skipString = [&](size_t& p) {  // s[p] == '"'; moves past the closing quote
    // A job's text or Base64 is one long string: found by memchr, not byte by byte.
    const char* const base = s.data();
    const char* const end = base + s.size();
    const char* at = base + p + 1;
    // The next quote is searched for again only once an escape has reached it: a string of
    // many escapes stays one pass, not a search to its end per escape.
    const char* quote = nullptr;
    while (at < end) {
      if (quote == nullptr || quote < at) {
        quote = static_cast<const char*>(std::memchr(at, '"', static_cast<size_t>(end - at)));
        if (quote == nullptr) return false;
      }
      const auto* slash = static_cast<const char*>(std::memchr(at, '\\', static_cast<size_t>(quote - at)));
      if (slash == nullptr) {
        p = static_cast<size_t>(quote - base) + 1;
        return true;
      }
      at = slash + 2;  // the escaped character, whatever it is, is not the end
    }
    return false;
  };
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char ch = s[i];
      if (ch == '"') {
        if (!skipString(i)) return s;
        continue;
      }
      if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return s.substr(0, i + 1);
      }
      ++i;
    }
    return s;
  }
  if (c == '"') return skipString(i) ? s.substr(0, i) : s;
  while (i < s.size() && !jsonSpace(s[i]) && std::string_view("{}[],\"").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return s.substr(0, i);
}

// ---- routes ----

// Whether a route's handler, once past its guard, may wait (on a device, the disk, the
// spool's lock held through a write).
enum class Waits { never, always, onProbe };

class Routes {
 public:
  Routes(std::shared_ptr<link::Agent> agent, Context requests)
      : agent_(std::move(agent)), requests_(std::move(requests)) {}

  net::Response serve(net::Request& r) const {
    const Route* route = find(r.Path());
    if (!route) return net::NotFound();
    net::Response w;
    if (guard(*agent_, w, r, route->method)) (this->*route->fn)(w, r);
    return w;
  }

  // See quickRequest. The guard's own answers (preflights, 403s, 405s) never wait.
  static bool quick(const net::Request& r) {
    const Route* route = find(r.Path());
    if (!route || r.method != route->method) return true;
    switch (route->waits) {
      case Waits::never:
        return true;
      case Waits::onProbe:
        return r.QueryValue("probe") != "1";
      case Waits::always:
        return false;
    }
    return false;
  }

 private:
  using Fn = void (Routes::*)(net::Response&, net::Request&) const;
  struct Route {
    std::string_view path;
    std::string_view method;
    Fn fn;
    Waits waits;
  };
  static const Route* find(std::string_view path) {
    static constexpr Route kRoutes[] = {
        {"/health", "GET", &Routes::health, Waits::onProbe},
        {"/printers", "GET", &Routes::printers, Waits::always},
        // The summaries are a copy taken under the spool's lock. A job write elsewhere holds
        // that lock while it flushes, and a /queue arriving then waits for it; pages poll the
        // queue often and it otherwise answers at once, so it stays quick.
        {"/queue", "GET", &Routes::queue, Waits::never},
        {"/queue/retry", "POST", &Routes::retry, Waits::always},
        {"/print", "POST", &Routes::print, Waits::always},
    };
    for (const auto& route : kRoutes) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }

  void health(net::Response& w, net::Request& r) const {
    if (r.QueryValue("probe") != "1") {
      writeJSONText(w, 200, agent_->statusJSON());
      return;
    }
    if (r.headers.Get("Origin").empty() || r.headers.Get("X-Tarvo-Edge").empty()) {
      return writeError(w, 403, "probe needs an allowed Origin and X-Tarvo-Edge");
    }
    link::Status st = agent_->status();
    config::Effective eff = agent_->effective();
    if (!eff.Cashdro.IP.empty()) {
      auto client = peripherals::NewCashdroClient(eff.Cashdro, agent_->deps().http);
      // Ping keeps to its own 3-second limit; the context bounds the whole probe the same
      // way, so a page waiting on /health never hangs on a dead cash machine.
      Context::Registration gone;
      Context ctx = requestContext(r, gone).with_timeout(kProbeTimeout);
      auto st_ping = client.Ping(ctx);
      st.Cashdro["reachable"] = st_ping.has_value();
      if (!st_ping) st.Cashdro["error"] = st_ping.error().message();
    }
    writeJSON(w, 200, st.ToJSON());
  }

  void printers(net::Response& w, net::Request& r) const {
    Context::Registration gone;
    auto list = agent_->deps().printers->Printers(requestContext(r, gone));
    // Printers that told their state carry it; a direct network printer that the agent watches
    // is listed too, though no print system has it (also when the print system fails).
    auto readings = agent_->printerMonitor().Readings();
    auto withStatus = [&](OJson j, const std::string& name) {
      auto it = std::ranges::find(readings, name, &printing::PrinterReading::Printer);
      if (it == readings.end()) return j;
      OJson st = OJson::object();
      st["state"] = printing::StateName(it->State);
      st["text"] = printing::StateText(it->State);
      st["read_at"] = rfc3339_utc(it->At);
      j["status"] = std::move(st);
      readings.erase(it);
      return j;
    };
    OJson items = OJson::array();
    if (list) {
      for (const auto& p : *list) items.push_back(withStatus(protocol::ToJSON(p), p.Name));
    }
    for (const auto& reading : std::vector(readings)) {
      if (printing::IsTcpPrinterName(reading.Printer)) {
        items.push_back(withStatus(protocol::ToJSON(protocol::Printer{reading.Printer, false}), reading.Printer));
      }
    }
    // Built member by member: a braced list would copy the printer list.
    std::map<std::string, OJson> reply;
    if (list) {
      reply.emplace("configured", agent_->effective().Printer);
    } else {
      reply.emplace("error", list.error().message());
    }
    // The roles pages may name instead of a printer, each with the printer it stands for.
    if (const auto& roles = agent_->cfg().LocalPrinters; !roles.empty()) {
      reply.emplace("local_printers", mapObject(std::map<std::string, OJson>(roles.begin(), roles.end())));
    }
    reply.emplace("ok", list.has_value());
    reply.emplace("printers", std::move(items));
    writeJSON(w, 200, mapObject(std::move(reply)));
  }

  void queue(net::Response& w, net::Request&) const {
    OJson jobs = OJson::array();
    if (const auto& spool = agent_->spool()) {
      for (const auto& s : spool->Summaries()) jobs.push_back(printing::ToJSON(s));
    }
    std::map<std::string, OJson> reply;  // as in printers: the job list is moved, not copied
    reply.emplace("jobs", std::move(jobs));
    reply.emplace("ok", true);
    writeJSON(w, 200, mapObject(std::move(reply)));
  }

  void retry(net::Response& w, net::Request&) const {
    const auto& spool = agent_->spool();
    if (!spool) return writeError(w, 503, "spool unavailable");
    int n = spool->RetryFailed();
    writeJSON(w, 200, mapObject({{"ok", true}, {"requeued", n}}));
  }

  void print(net::Response& w, net::Request& r) const {
    const auto& spool = agent_->spool();
    if (!spool) return writeError(w, 503, "spool unavailable");

    if (r.body_too_large) {
      return writeError(w, 400, "invalid body: http: request body too large");
    }
    auto p = printJobFromBody(std::move(r.body));
    if (!p) return writeError(w, p.error().status, p.error().error);
    if (!knownPrinter(r, p->Printer)) {
      return writeError(w, 400, fmt::format("printer {} is not one of this workstation's printers",
                                            quote(trim_space(p->Printer))));
    }

    auto job = spool->Enqueue(std::move(*p), printing::JobSource::kLocal);
    if (!job) {
      int status = job.error().is(printing::errSpoolFull()) ? 429 : 500;
      return writeError(w, status, job.error().message());
    }
    bool degraded = !agent_->connected();
    writeJSON(w, 202, mapObject({{"degraded", degraded},
                                 {"job_id", std::move(job->ID)},
                                 {"ok", true},
                                 {"queued", true}}));
  }

  // A page prints only to the printers this till knows.
  bool knownPrinter(const net::Request& r, std::string_view printer) const {
    Context::Registration gone;
    return agent_->knowsPrinter(requestContext(r, gone), printer);
  }

  // Ends when the server stops (after its grace) or when the page goes away; `gone` keeps the
  // link to the request alive for as long as the handler uses the context.
  Context requestContext(const net::Request& r, Context::Registration& gone) const {
    Context c = requests_.with_cancel();
    gone = r.ctx.on_cancel([c] { c.cancel(); });
    return c;
  }

  std::shared_ptr<link::Agent> agent_;
  Context requests_;
};

}  // namespace

// ---- /print ----

std::expected<protocol::PrintPayload, PrintRefusal> printJobFromBody(std::string body) {
  auto refuse = [](int status, std::string error) {
    return std::unexpected(PrintRefusal{status, std::move(error)});
  };
  body.resize(firstValue(body).size());  // what follows the first value is not looked at
  protocol::PrintPayload p;
  if (auto st = protocol::Unmarshal(std::move(body), p); !st) {
    return refuse(400, "invalid body: " + st.error().message());
  }
  // A "url" alone does not count: this API never fetches documents.
  if (!p.Ticket && p.RawBase64.empty() && p.Text.empty() && p.PDFBase64.empty()) {
    return refuse(400, "one of ticket, raw_base64, text or pdf_base64 is required");
  }
  // Opening the drawer is a cash operation: only the platform's audited command may do it.
  if (p.OpenDrawer) {
    return refuse(403, "open_drawer is not accepted here; use the audited tarvo command");
  }
  // Refused here rather than failed later in the spool, so the page hears of it.
  if (printing::copiesAboveLimit(p.Copies)) {
    return refuse(400, printing::copiesLimitText(p.Copies));
  }
  if (auto st = config::CheckPrinterName(trim_space(p.Printer)); !st) return refuse(400, st.error().message());
  if (auto st = printing::CleanLocalJob(p); !st) return refuse(400, st.error().message());
  return p;
}

// ---- replies ----

void writeJSONText(net::Response& w, int status, std::string text) {
  w.headers.Set("Content-Type", "application/json");
  w.headers.Set("Cache-Control", "no-store");
  w.status = status;
  w.body = std::move(text);
  w.body.push_back('\n');
}

void writeJSON(net::Response& w, int status, const OJson& value) {
  writeJSONText(w, status, json::dump(value));
}

void writeJSON(net::Response& w, int status, const Json& value) {
  writeJSON(w, status, json::to_ordered(value));
}

// ---- host check ----

bool hostAllowed(std::string_view hostHeader, int64_t port) {
  std::string_view host;
  std::string_view portText;
  if (!splitHostPort(hostHeader, host, portText)) return false;
  std::string h = to_lower_ascii(host);
  if (h != "127.0.0.1" && h != "localhost" && h != "::1") return false;
  return portText == std::to_string(port);
}

bool quickRequest(const net::Request& r, int64_t port) {
  if (!hostAllowed(r.headers.Get("Host"), port)) return true;  // refused at once
  return Routes::quick(r);
}

net::Handler loopbackOnly(int64_t port, net::Handler next) {
  return hostChecked([port] { return port; }, std::move(next));
}

// ---- origins and the guard ----

bool allowedOrigin(const link::Agent& agent, std::string_view origin) {
  std::string o = net::NormalizeOrigin(origin);
  if (o.empty()) return false;
  // The very list the browsers' policies are written from (install), so a page the policies
  // let through is never refused here, nor the other way round.
  const config::Config& cfg = agent.cfg();
  const auto allowed = net::PageOriginsOf(cfg.ServerURL, cfg.AllowedOrigins, cfg.AllowInsecureHTTP).origins;
  return std::find(allowed.begin(), allowed.end(), o) != allowed.end();
}

bool originOK(const link::Agent& agent, const net::Request& r) {
  std::string origin = r.headers.Get("Origin");
  return origin.empty() || allowedOrigin(agent, origin);
}

void localCORS(const link::Agent& agent, net::Response& w, const net::Request& r) {
  w.headers.Set("Cache-Control", "no-store");
  w.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.headers.Set("Access-Control-Allow-Headers", "Content-Type, X-Tarvo-Edge");
  w.headers.Set("Vary", "Origin");
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty() && allowedOrigin(agent, origin)) {
    w.headers.Set("Access-Control-Allow-Origin", origin);
    // Chrome asks before a public page may reach a loopback address; answering on every
    // reply (not only when asked) keeps older and newer browsers alike working.
    w.headers.Set("Access-Control-Allow-Private-Network", "true");
  }
}

bool guard(const link::Agent& agent, net::Response& w, const net::Request& r,
           std::string_view method) {
  localCORS(agent, w, r);
  w.headers.Set("Content-Type", "application/json");
  if (r.method == "OPTIONS") {
    if (originOK(agent, r)) {
      w.status = 204;
      w.body.clear();
    } else {
      writeError(w, 403, "origin not allowed");
    }
    return false;
  }
  if (r.method != method) {
    writeError(w, 405, std::string(method) + " only");
    return false;
  }
  // A custom header cannot be sent cross-site without a preflight, which the origin check
  // refuses: a foreign page cannot post here by a plain form or a no-cors fetch.
  if (method == "POST" && r.headers.Get("X-Tarvo-Edge").empty()) {
    writeError(w, 403, "missing X-Tarvo-Edge header");
    return false;
  }
  if (!originOK(agent, r)) {
    writeError(w, 403, "origin not allowed");
    return false;
  }
  return true;
}

// ---- routes and server ----

net::Handler localMux(std::shared_ptr<link::Agent> agent, Context requests) {
  auto routes = std::make_shared<const Routes>(std::move(agent), std::move(requests));
  return [routes](net::Request& r) { return routes->serve(r); };
}

void serveLocal(const Context& ctx, const std::shared_ptr<link::Agent>& agent, int64_t port) {
  if (port < 1) return;
  serveLocalOn(ctx, agent, port, {});
}

void serveLocalOn(const Context& ctx, const std::shared_ptr<link::Agent>& agent, int64_t port,
                  const std::function<void(int port)>& on_listening) {
  const LoggerPtr& log = agent->log();
  auto unavailable = [&](const Error& err) {
    log->logf("local API unavailable: {} (is another agent already running on this port?)",
              err.message());
  };
  if (port < 0 || port > std::numeric_limits<uint16_t>::max()) {
    return unavailable(Error(fmt::format("listen tcp: address {}: invalid port", port)));
  }

  // Handlers still running when the shutdown grace is over are cancelled through this.
  Context requests = Context::background().with_cancel();
  // The port the Host header must name: known before listening, except when the system picks.
  auto expected = std::make_shared<std::atomic<int64_t>>(port);

  net::HttpServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = static_cast<int>(port);
  opts.read_header_timeout = kReadHeaderTimeout;
  opts.max_body_bytes = kMaxPrintBody;
  opts.quick = [expected](const net::Request& r) { return quickRequest(r, expected->load()); };
  opts.max_workers = kMaxWorkers;
  opts.worker_idle_timeout = kWorkerIdleTimeout;
  auto server = net::HttpServer::Listen(
      opts, hostChecked([expected] { return expected->load(); }, localMux(agent, requests)));
  if (!server) return unavailable(server.error());
  expected->store((*server)->port());

  log->logf("local API on http://{}/health", (*server)->address());
  if (on_listening) on_listening((*server)->port());

  ctx.wait();
  // Late requests: stop accepting, let those in flight finish within the grace, then cancel
  // whatever still blocks (a printer listing, a probe) so the stop never hangs on them.
  (void)(*server)->Shutdown(kShutdownGrace);
  requests.cancel();
  server->reset();
}

}  // namespace edge::localapi
