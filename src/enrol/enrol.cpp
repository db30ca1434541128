/*
 * Turns an e-mail and password, or a one-time code, into a stored token and device identity with
 * one HTTP request. Login and pairing take the same path: fill missing arguments from the Config,
 * check them, refuse cleartext http, send a request built on baseRequest, and read the answer
 * through parseReply. Status codes are judged first, then the success flag, token length and
 * protocol. The Config takes its new identity after these checks have passed and is then saved, so
 * a refused reply leaves the old token in place; the server URL changes earlier.
 */
#include "enrol/enrol.h"

#include "base/build_info.h"
#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "protocol/protocol.h"

namespace edge::enrol {

namespace {

constexpr size_t kMaxReply = 1 << 20;  // a reply larger than 1 MiB is cut there
// Set on each request that baseRequest builds, beside whatever deadline the caller's context
// carries.
constexpr auto kClientTimeout = std::chrono::seconds(30);

// The members of a login or pairing reply the agent uses. A body that is not JSON leaves it
// empty, so an HTML error page ends in the "HTTP %d" message with the page's text.
struct Reply {
  bool success = false;
  std::string message;
  std::string token;
  protocol::DeviceInfo device;
  std::vector<std::string> capabilities;
  // Stays 0 when the reply has no such member; both callers accept 0 as well as 1.
  int64_t protocol = 0;
  std::string auth_mode;
  std::string user_email;
};

// Fills a second Reply and returns it only when the whole document was read. If the token is read
// but the device is refused, the caller gets the empty Reply, not a half-filled one, and reports
// the raw body.
Reply parseReply(const std::string& body) {
  Reply r;
  auto doc = json::parse(body);
  if (!doc) return r;
  auto top = json::Reader::object(*doc, "reply");
  if (!top) return r;
  Reply parsed;
  auto st = [&]() -> Status {
    EDGE_TRY(top->get("success", parsed.success));
    EDGE_TRY(top->get("message", parsed.message));
    return top->get_record("data", [&](const json::Reader& d) -> Status {
      EDGE_TRY(d.get("token", parsed.token));
      EDGE_TRY(d.get_record("device", [&](const json::Reader& dev) {
        return protocol::FromJSON(dev, parsed.device);
      }));
      EDGE_TRY(d.get("capabilities", parsed.capabilities));
      EDGE_TRY(d.get("protocol", parsed.protocol));
      EDGE_TRY(d.get("auth_mode", parsed.auth_mode));
      return d.get_record("user", [&](const json::Reader& u) { return u.get("email", parsed.user_email); });
    });
  }();
  // A reply the reader refuses counts as empty, like any unparsable body.
  return st ? parsed : r;
}

// Values go in by position, so their order must match the members of DeviceRef. Other parts of the
// device reply, such as its heartbeat interval, are not carried over.
config::DeviceRef deviceRef(const protocol::DeviceInfo& d) {
  return config::DeviceRef{d.ID, d.Name, d.Kind, d.AddonKey, d.DeviceKey, d.BranchID};
}

std::string userAgent() { return std::string(kProgramName) + "/" + std::string(Version()); }

// The caller still has to set the method and URL, and for a login the body and its Content-Type.
net::HttpRequest baseRequest(const config::Config& cfg) {
  net::HttpRequest req;
  req.timeout = kClientTimeout;
  req.body_limit = kMaxReply;
  // The insecure transport is a plain one of its own: no certificate check and no proxy.
  req.insecure_tls = cfg.InsecureServerTLS;
  req.use_env_proxy = !cfg.InsecureServerTLS;
  req.allow_insecure_http = cfg.AllowInsecureHTTP;
  req.headers.Add("User-Agent", userAgent());
  return req;
}

// The body is the fallback for replies without a message: "  denied \n" becomes "denied".
std::string messageOr(const Reply& r, const std::string& body) {
  return r.message.empty() ? trim_space(body) : r.message;
}

std::string serverRequired() {
  return fmt::format("--server is required ({})", kExampleServer);
}

}  // namespace

Status doLogin(const Context& ctx, config::Config& cfg, const std::string& server,
               const std::string& email, const std::string& password,
               const std::string& displayName) {
  // An empty result keeps the stored URL, so a repeated enrolment can leave the server out. The
  // new URL stays in cfg even if a later step fails.
  if (auto s = config::normalizeServerURL(server); !s.empty()) cfg.ServerURL = s;
  // The e-mail is trimmed, but the password is sent exactly as given, since spaces may belong to
  // it.
  std::string mail = trim_space(email);
  if (mail.empty()) mail = trim_space(cfg.Email);
  if (cfg.ServerURL.empty()) return fail(serverRequired());
  if (mail.empty() || password.empty()) return fail("--email and --password are required");
  // The password would cross the network in the clear.
  if (auto st = net::CheckCleartext(cfg.ServerURL, cfg.AllowInsecureHTTP); !st) return fail(st.error().wrap("login"));

  json::OJson body = json::OJson::object();
  body["display_name"] = displayName;
  body["email"] = mail;
  body["password"] = password;

  net::HttpRequest req = baseRequest(cfg);
  req.method = "POST";
  req.url = cfg.LoginURL();
  req.body = json::dump(body);
  req.headers.Add("Content-Type", "application/json");
  auto resp = net::NewHttpClient()->Do(ctx, req);
  if (!resp) return fail(resp.error().wrap("login"));

  Reply r = parseReply(resp->body);
  // Specific statuses come before the general test below, which would otherwise report them as
  // plain "HTTP 401" or "HTTP 429".
  if (resp->status == 401) {
    return fail("login: credenciales inválidas: " + messageOr(r, resp->body));
  }
  if (resp->status == 429) return fail("login: demasiados intentos, espera un minuto");
  // Both conditions are needed: a 200 with success false, or with an HTML page that parses to
  // nothing, is still a failure.
  if (!(resp->status < 400 && r.success)) {
    return fail(fmt::format("login: HTTP {}: {}", resp->status, messageOr(r, resp->body)));
  }
  // Counted in bytes: 31 is refused and 32 accepted. An absent token has size 0 and ends here too.
  if (r.token.size() < 32) return fail("login: la respuesta no trae token");
  if (r.protocol != 0 && r.protocol != 1) {
    return fail(fmt::format("login: protocolo incompatible (host={} agent={})", r.protocol,
                            kProtocolVersion));
  }
  cfg.Token = r.token;
  // doPair falls back to the stored code, so an old one must not survive a login.
  cfg.PairingCode.clear();
  cfg.AuthMode = r.auth_mode.empty() ? "user_session" : r.auth_mode;
  // The address the server reports wins over the one typed.
  cfg.Email = r.user_email.empty() ? mail : r.user_email;
  cfg.Capabilities = r.capabilities;
  cfg.Device = deviceRef(r.device);
  if (auto st = cfg.Save(); !st) return fail(st.error().wrap("guardar config"));
  return {};
}

Status doPair(const Context& ctx, config::Config& cfg, const std::string& server,
              const std::string& code) {
  if (auto s = config::normalizeServerURL(server); !s.empty()) cfg.ServerURL = s;
  // A code of only spaces counts as not given, and the stored one is used.
  std::string c = trim_space(code).empty() ? trim_space(cfg.PairingCode) : trim_space(code);
  if (cfg.ServerURL.empty()) return fail(serverRequired());
  if (c.empty()) {
    return fail("--code is required (Configuración → Dispositivos → código de emparejamiento)");
  }
  // The code, and the token that answers it, would cross the network in the clear.
  if (auto st = net::CheckCleartext(cfg.ServerURL, cfg.AllowInsecureHTTP); !st) return fail(st.error().wrap("pair"));
  net::HttpRequest req = baseRequest(cfg);
  req.method = "GET";
  req.url = cfg.PairURL(c);
  auto resp = net::NewHttpClient()->Do(ctx, req);
  if (!resp) return fail(resp.error().wrap("pair"));

  Reply r = parseReply(resp->body);
  // These statuses get fixed texts that tell the user what to do next; the server's own message is
  // not shown for them.
  if (resp->status == 404) {
    return fail("pair: código no encontrado o ya usado — genera uno nuevo en Dispositivos");
  }
  if (resp->status == 410) return fail("pair: el código expiró — genera uno nuevo en Dispositivos");
  if (resp->status == 429) return fail("pair: demasiados intentos, espera un minuto");
  if (!(resp->status < 400 && r.success)) {
    return fail(fmt::format("pair: HTTP {}: {}", resp->status, messageOr(r, resp->body)));
  }
  if (r.token.size() < 32) return fail("pair: la respuesta no trae token");
  if (r.protocol != 0 && r.protocol != 1) {
    return fail(fmt::format(
        "pair: el servidor habla protocolo v{} y este agente v{} — actualiza el agente", r.protocol,
        kProtocolVersion));
  }
  cfg.Token = r.token;
  cfg.PairingCode.clear();
  // Set here whatever the reply says. E-mail and capabilities are cleared because they would
  // describe the earlier login, not this pairing.
  cfg.AuthMode = "pairing_code";
  cfg.Email.clear();
  cfg.Capabilities.clear();
  cfg.Device = deviceRef(r.device);
  return cfg.Save();
}

}  // namespace edge::enrol
