#include "peripherals/cashdro.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "net/tcp_address.h"
#include "peripherals/payload.h"
#include "protocol/protocol.h"

namespace edge::peripherals {
namespace {

// Some PHP services answer with a byte order mark before their JSON. The platform's own reader
// does not accept one, and the server expects the answer exactly as that reader would give it:
// such a body is relayed as raw text.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Bytes that are not UTF-8 become U+FFFD, as they would on the wire anyway; JSON values that
// leave this module must always be writable.
std::string toValidUtf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

json::Json decodeAnswer(const std::string& body) {
  if (!body.starts_with(kBom)) {
    if (auto v = json::parse(body)) return std::move(*v);
  }
  return json::Json{{"raw", toValidUtf8(body)}};
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string cashdroQuery(const config::CashdroConfig& settings, const std::string& operation,
                         const std::map<std::string, std::string>& params) {
  // std::map orders std::string keys by unsigned byte value: the form encoding's key order.
  std::map<std::string, std::string> q;
  q["operation"] = operation;
  for (const auto& [k, v] : params) q[k] = v;
  // The server may name its own user for an operation; the workstation's credentials only fill
  // what it left out or left empty.
  auto fill = [&q](const std::string& key, const std::string& value) {
    auto it = q.find(key);
    if ((it == q.end() || it->second.empty()) && !value.empty()) q[key] = value;
  };
  fill("name", settings.User);
  fill("password", settings.Pass);
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

CashdroClient::CashdroClient(config::CashdroConfig settings, std::shared_ptr<net::HttpClient> http)
    : settings_(std::move(settings)), http_(http ? std::move(http) : net::NewHttpClient()) {}

CashdroClient NewCashdroClient(const config::CashdroConfig& settings,
                               std::shared_ptr<net::HttpClient> http) {
  return CashdroClient(settings, std::move(http));
}

Result<json::Json> CashdroClient::Call(const Context& ctx, const std::string& operation,
                                       const std::map<std::string, std::string>& params,
                                       std::chrono::milliseconds limit) const {
  if (trim_space(operation).empty()) return fail("cashdro: operation is required");
  std::string ip = trim_space(settings_.IP);
  if (ip.empty()) return fail("cashdro: no IP configured (device config `ip` or local cashdro.ip)");
  // The address is pasted into the URL: anything beyond a host and a port ("host:1/x#", a user,
  // a query) would send the request, and the machine's password with it, somewhere else.
  if (auto st = config::CheckCashdroIP(ip); !st) return fail(Error("cashdro: " + st.error().message()));
  auto address = net::ParseHostPort(ip, 0);  // accepted just above; no port written: 0
  if (!address) return fail(address.error());
  std::string authority = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  if (address->port != 0) authority += ":" + std::to_string(address->port);
  // The machine only speaks HTTPS; its certificate is usually self-signed (see insecure_tls).
  const std::string base = "https://" + authority + std::string(kCashdroPath);
  const std::string query = cashdroQuery(settings_, operation, params);

  if (limit.count() <= 0) limit = kCashdroDefaultLimit;
  limit = std::min(limit, kCashdroMaxLimit);
  Context cctx = ctx.with_timeout(limit);

  net::HttpRequest req;
  req.method = "GET";
  req.url = base + "?" + query;
  req.timeout = limit;
  req.connect_timeout = limit;
  req.body_limit = kCashdroMaxBody;
  req.insecure_tls = settings_.InsecureTLS;
  // The machine is on the shop's network: a proxy has no business seeing its password.
  req.use_env_proxy = false;
  req.keep_alive = false;
  // The machine answers where it stands; a redirect would carry its credentials (they are in
  // the query) to another host, perhaps over plain http, and bring that host's answer back.
  req.follow_redirects = false;
  auto resp = http_->Do(cctx, req);
  cctx.cancel();
  if (!resp) {
    if (auto read = net::BodyReadError(resp.error())) {
      return fail(Error(fmt::format("cashdro {}: read: {}", operation, read->message()), *read));
    }
    // The client keeps queries out of its texts; make sure of it here too, whatever backend
    // performed the request, since this text goes to the server and into the log.
    std::string text = resp.error().message();
    replaceAll(text, req.url, base);
    replaceAll(text, query, "xxxxx");
    return fail(Error(fmt::format("cashdro {}: {}", operation, text), resp.error()));
  }
  if (resp->status >= 400) {
    // An error page that echoes the request would otherwise put the password in the message.
    std::string body = trim_space(resp->body);
    replaceAll(body, req.url, base);
    replaceAll(body, query, "xxxxx");
    return fail(fmt::format("cashdro {}: HTTP {}: {}", operation, resp->status, body));
  }
  return decodeAnswer(resp->body);
}

Status CashdroClient::Ping(const Context& ctx) const {
  auto r = Call(ctx, "ping", {}, kCashdroPingLimit);
  if (!r) return fail(r.error());
  return {};
}

Result<json::OJson> cmdCashdro(const Context& ctx, const config::CashdroConfig& settings,
                               const json::Raw& payload, std::shared_ptr<net::HttpClient> http) {
  protocol::CashdroPayload p;
  EDGE_TRY(unmarshalPayload(payload, p));
  auto answer = NewCashdroClient(settings, std::move(http))
                    .Call(ctx, p.Operation, p.Params, std::chrono::milliseconds(p.TimeoutMS));
  if (!answer) return fail(answer.error());
  return json::to_ordered(*answer);
}

}  // namespace edge::peripherals
