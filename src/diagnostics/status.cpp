#include "diagnostics/status.h"

#include <fmt/core.h>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "printing/printer_status.h"

namespace edge::diagnostics {

namespace {

// The members of the /health snapshot the report shows.
struct Health {
  std::string version;
  bool connected = false;
  int64_t uptime = 0;
  int64_t commands = 0;
  std::string lastError;
  std::vector<std::string> alerts;  // as the tray shows them
};

std::optional<Health> parseHealth(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  auto r = json::Reader::object(*doc, "status");
  if (!r) return std::nullopt;
  Health h;
  auto st = [&]() -> Status {
    EDGE_TRY(r->get("version", h.version));
    EDGE_TRY(r->get("connected", h.connected));
    EDGE_TRY(r->get("uptime_s", h.uptime));
    EDGE_TRY(r->get("commands_served", h.commands));
    return r->get("last_error", h.lastError);
  }();
  if (!st) return std::nullopt;
  // Newer agents only; an entry that does not read is skipped.
  if (auto it = doc->find("printer_alerts"); it != doc->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object() || !a.contains("printer") || !a.contains("state")) continue;
      if (!a["printer"].is_string() || !a["state"].is_string()) continue;
      auto state = printing::StateFromName(a["state"].get<std::string>());
      if (state) h.alerts.push_back(printing::AlertText(a["printer"].get<std::string>(), *state));
    }
  }
  return h;
}

// data.status and data.online of the server's reply; a reply that does not read leaves both
// empty and false.
struct ServerStatus {
  std::string status;
  bool online = false;
};

ServerStatus parseServerStatus(const std::string& body) {
  ServerStatus s;
  auto doc = json::parse(body);
  if (!doc) return s;
  auto r = json::Reader::object(*doc, "status reply");
  if (!r) return s;
  ServerStatus parsed;
  auto st = r->get_record("data", [&](const json::Reader& d) -> Status {
    EDGE_TRY(d.get("status", parsed.status));
    return d.get("online", parsed.online);
  });
  return st ? parsed : s;
}

void agentLines(std::ostream& out, const config::Config& cfg, net::HttpClient& http,
                std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", cfg.PortLocal);
  req.timeout = limit;
  // The loopback address is never reached through a proxy.
  req.use_env_proxy = false;
  req.keep_alive = false;
  auto resp = http.Do(Context::background(), req);
  if (!resp) {
    out << "agent:    not running (no local API)\n";
    return;
  }
  // The status code is not looked at: any snapshot the agent sends is shown.
  auto h = parseHealth(resp->body);
  if (!h) return;
  out << fmt::format("agent:    running v{}, connected={}, uptime={}s, commands={}\n", h->version,
                     h->connected, h->uptime, h->commands);
  if (!h->lastError.empty()) out << fmt::format("last err: {}\n", h->lastError);
  for (const auto& a : h->alerts) out << fmt::format("printer:  {}\n", a);
}

void serverLines(std::ostream& out, const config::Config& cfg, net::HttpClient& http,
                 std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.url = cfg.StatusURL();
  req.timeout = limit;
  req.keep_alive = false;
  // Like the enrolment requests: the insecure transport is a plain one without a proxy.
  req.insecure_tls = cfg.InsecureServerTLS;
  req.use_env_proxy = !cfg.InsecureServerTLS;
  req.allow_insecure_http = cfg.AllowInsecureHTTP;
  req.headers.Add("Authorization", "Bearer " + cfg.Token);
  auto resp = http.Do(Context::background(), req);
  if (!resp) {
    out << fmt::format("server:   unreachable ({})\n", resp.error().message());
    return;
  }
  ServerStatus s = parseServerStatus(resp->body);
  if (resp->status == 401) {
    out << "server:   token rejected — vuelve a `login` (o `pair` legacy)\n";
    return;
  }
  out << fmt::format("server:   HTTP {}, device status={} online={}\n", resp->status, s.status, s.online);
}

}  // namespace

void writeStatus(std::ostream& out, const config::Config& cfg, const StatusDeps& deps) {
  std::string service;
  auto state = deps.serviceState ? deps.serviceState() : Result<std::string>(std::string("unknown"));
  service = state ? *state : "not installed (" + state.error().message() + ")";
  std::string auth = cfg.AuthMode;
  if (auth.empty() && !cfg.Token.empty()) auth = "token";
  out << fmt::format(
      "service:  {}\nconfig:   {}\nserver:   {}\ndevice:   {} ({}) id={}\nlogged:   {} auth={} email={}\n"
      "caps:     {}\n",
      service, cfg.Path(), cfg.ServerURL, cfg.Device.Name, cfg.Device.Kind, cfg.Device.ID,
      !cfg.Token.empty(), auth, cfg.Email, list_text(cfg.Capabilities));
  if (cfg.AllowInsecureHTTP) {
    out << "http:     allow_insecure_http activo: http:// y ws:// sin cifrar a cualquier host (solo laboratorio)\n";
  }
  // What the service would refuse to start with (it says so in its log too).
  if (!cfg.Path().empty()) {
    if (auto st = config::CheckDataDir(cfg.Dir()); !st) out << fmt::format("data:     refused: {}\n", st.error().message());
  }
  if (deps.browsers) out << fmt::format("browsers: {}\n", deps.browsers());
  out.flush();

  std::shared_ptr<net::HttpClient> http = deps.http ? deps.http : net::NewHttpClient();
  if (cfg.PortLocal > 0) {
    agentLines(out, cfg, *http, deps.healthTimeout);
    out.flush();
  }
  if (!cfg.Token.empty() && !cfg.ServerURL.empty()) {
    serverLines(out, cfg, *http, deps.serverTimeout);
    out.flush();
  }
}

}  // namespace edge::diagnostics
