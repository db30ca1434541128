/*
 * Plays the platform's side for an agent. HTTP requests go to handleHttp(), and a websocket that
 * passes the path and token check is run by serve() until it ends. serve() answers the agent's
 * hello with a welcome, then publishes the connection in conn_, where SendCommand() finds it.
 * SendCommand() registers an ID in pending_, writes the frame and sleeps on cv_ until serve()
 * files the matching result, the wait runs out or Stop() is called. mu_ guards the state these
 * threads share; writeMu_ may be taken inside mu_, never the other way round.
 */
#include "devserver/devserver.h"

#include <fstream>

#include "base/text.h"

namespace edge::devserver {

namespace {

net::Response jsonResponse(int status, const json::OJson& body) {
  net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = json::dump(body) + "\n";
  return r;
}

// The reply shape that login, pair and status share. Without `data` the key is left out
// altogether: envelope(404, false, "x") gives {"success":false,"message":"x"}.
net::Response envelope(int status, bool success, const std::string& message,
                       std::optional<json::OJson> data = std::nullopt) {
  json::OJson j = json::OJson::object();
  j["success"] = success;
  j["message"] = message;
  if (data) j["data"] = std::move(*data);
  return jsonResponse(status, j);
}

constexpr std::string_view kUpdatesPath = "/downloads/edge-agent/latest/";

// A file of the updates folder by its bare name; nothing outside the folder is reachable.
std::optional<net::Response> updateFile(const std::string& dir, std::string_view name) {
  // "a/b.exe", ".hidden" and "v1..2.exe" are each refused before the disk is touched. A refused
  // name and a missing file both end as nullopt, which the caller turns into a 404.
  if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  // Opened at the end (ate) so that tellg() gives the size to allocate; the read fails unless
  // seekg(0) rewinds first.
  std::ifstream in(dir + "/" + std::string(name), std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  net::Response r;
  // Read in one go: executables run to many megabytes.
  r.body.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()))) return std::nullopt;
  r.headers.Set("Content-Type", name.ends_with(".json") ? "application/json" : "application/octet-stream");
  return r;
}

}  // namespace

DevServer::DevServer(Options opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = std::make_shared<Logger>();
}

DevServer::~DevServer() { Stop(); }

// The object is on the heap before the listener starts because the handlers keep its raw address,
// which stays the same when the unique_ptr is handed back. No handler touches server_, which is
// set only once the listener has started. If that fails, the destructor runs Stop() with server_
// still null.
Result<std::unique_ptr<DevServer>> DevServer::Start(Options opts) {
  std::unique_ptr<DevServer> s(new DevServer(std::move(opts)));
  net::WsServerOptions so;
  so.address = s->opts_.address;
  so.port = s->opts_.port;
  so.cert_pem = s->opts_.cert_pem;
  so.key_pem = s->opts_.key_pem;
  net::WsHandlers h;
  DevServer* self = s.get();
  h.http = [self](const net::Request& req) { return self->handleHttp(req); };
  // A returned response refuses the upgrade; nullopt lets the connection go on to serve().
  h.upgrade = [self](const net::Request& req) -> std::optional<net::Response> {
    if (req.Path() != "/edge/v1/connect") return net::NotFound();
    if (req.headers.Get("Authorization") != "Bearer " + self->opts_.token) {
      self->opts_.log->log("devserver: connect refused: bad token");
      return envelope(401, false, "invalid agent token");
    }
    return std::nullopt;
  };
  h.serve = [self](net::WsConn& conn, const net::Request&) { self->serve(conn); };
  auto server = net::WsServer::Start(so, std::move(h));
  if (!server) return fail(server.error());
  s->server_ = std::move(*server);
  return s;
}

std::string DevServer::HttpBase() const { return server_->HttpBase(); }
int DevServer::port() const { return server_->port(); }

void DevServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Wakes SendCommand() and WaitConnected(), whose conditions test stopped_. mu_ is released by
  // now because both need it to wake up, and serve() takes it on its way out.
  cv_.notify_all();
  if (server_) server_->Stop();
}

json::OJson deviceJSON(const Options& o) {
  protocol::DeviceInfo d = o.device;
  // The device configuration reaches the agent in the welcome frame, so login and pairing replies
  // describe the device without it.
  d.Config.reset();
  return protocol::ToJSON(d);
}

net::Response DevServer::handleHttp(const net::Request& req) {
  const std::string path = req.Path();
  if (path == "/edge/v1/login") {
    if (req.method != "POST") return envelope(405, false, "method not allowed");
    std::string email, password;
    // A body that does not parse or is not an object leaves both strings empty, so it is judged as
    // credentials like any other instead of getting a 400.
    if (auto doc = json::parse(req.body); doc && doc->is_object()) {
      email = doc->value("email", "");
      password = doc->value("password", "");
    }
    if (email != opts_.email || password != opts_.password) {
      opts_.log->logf("devserver: login refused for {}", quote(email));
      return envelope(401, false, "credenciales inválidas");
    }
    json::OJson data = json::OJson::object();
    data["token"] = opts_.token;
    data["device"] = deviceJSON(opts_);
    data["capabilities"] = opts_.capabilities;
    data["connect_path"] = "/edge/v1/connect";
    data["protocol"] = protocol::Version;
    data["auth_mode"] = "user_session";
    data["user"] = json::OJson{{"email", email}, {"name", "Técnico de prueba"}};
    opts_.log->logf("devserver: login ok for {}", email);
    return envelope(200, true, "ok", data);
  }
  if (path == "/edge/v1/pair") {
    if (req.QueryValue("code") != opts_.pair_code) {
      return envelope(404, false, "código no encontrado");
    }
    json::OJson data = json::OJson::object();
    data["token"] = opts_.token;
    data["device"] = deviceJSON(opts_);
    data["connect_path"] = "/edge/v1/connect";
    data["protocol"] = protocol::Version;
    return envelope(200, true, "ok", data);
  }
  if (path == "/edge/v1/status") {
    if (req.headers.Get("Authorization") != "Bearer " + opts_.token) {
      return envelope(401, false, "invalid agent token");
    }
    bool online;
    {
      std::lock_guard lk(mu_);
      online = conn_ != nullptr;
    }
    json::OJson data = json::OJson{{"status", online ? "online" : "offline"}, {"online", online}};
    return envelope(200, true, "ok", data);
  }
  if (!opts_.updates_dir.empty() && path.starts_with(kUpdatesPath) && req.method == "GET") {
    const std::string name = path.substr(kUpdatesPath.size());
    auto file = updateFile(opts_.updates_dir, name);
    if (!file) return net::NotFound();
    opts_.log->logf("devserver: update file {} ({} bytes)", name, file->body.size());
    return std::move(*file);
  }
  if (path == "/dev/command" && req.method == "POST") {
    auto doc = json::parse(req.body);
    if (!doc || !doc->is_object()) return envelope(400, false, "body must be a JSON object");
    std::string kind = doc->value("kind", "");
    std::string payload = doc->contains("payload") ? json::dump((*doc)["payload"]) : "";
    int64_t timeout = doc->value("timeout_ms", int64_t{0});
    // Blocks this request's thread for up to 120 s whatever timeout_ms says, since that value only
    // travels to the agent in the frame. No agent, a failed write and no result in time all come
    // back as 502.
    auto res = SendCommand(kind, payload, timeout, std::chrono::seconds(120));
    if (!res) return envelope(502, false, res.error().message());
    auto text = protocol::Encode(*res);
    net::Response r;
    r.headers.Set("Content-Type", "application/json");
    r.body = (text ? *text : "{}") + "\n";
    return r;
  }
  return net::NotFound();
}

void DevServer::serve(net::WsConn& conn) {
  auto deadline = [] { return net::WsClock::now() + std::chrono::seconds(10); };
  auto first = conn.Read();
  if (!first) return;
  auto hello = protocol::Decode(*first);
  // The error is written without writeMu_: conn is not in conn_ yet, so no command can be going
  // out on it.
  if (!hello || hello->Type != "hello") {
    protocol::Frame err;
    err.Type = "error";
    err.Message = "expected hello";
    if (auto t = protocol::Encode(err)) (void)conn.Write(*t, deadline());
    return;
  }
  opts_.log->logf("devserver: hello from {} ({} {}, {} printers)", hello->Hostname,
                  hello->AgentVersion, hello->Platform, hello->Printers.size());
  protocol::Frame welcome;
  welcome.Type = "welcome";
  welcome.ServerTime = rfc3339_utc(std::chrono::system_clock::now());
  welcome.Device = opts_.device;
  welcome.Device->HeartbeatIntervalSeconds = opts_.heartbeat_seconds;
  if (!opts_.device_config.empty()) welcome.Device->Config = opts_.device_config;
  {
    std::lock_guard lk(writeMu_);
    auto t = protocol::Encode(welcome);
    if (!t || !conn.Write(*t, deadline())) return;
  }
  {
    // Published only after the welcome is written, so no command can overtake it. A second agent
    // simply replaces conn_, and later commands go to the newer one.
    std::lock_guard lk(mu_);
    hellos_.push_back(*hello);
    conn_ = &conn;
  }
  cv_.notify_all();

  while (true) {
    auto msg = conn.Read();
    if (!msg) {
      opts_.log->logf("devserver: agent gone: {}", msg.error().message());
      break;
    }
    auto f = protocol::Decode(*msg);
    // An unreadable frame is logged and skipped; only a failed read ends the connection.
    if (!f) {
      opts_.log->logf("devserver: bad frame: {}", f.error().message());
      continue;
    }
    if (f->Type == "heartbeat") {
      std::lock_guard lk(mu_);
      ++heartbeats_;
    } else if (f->Type == "result") {
      opts_.log->logf("devserver: result {} ok={} {}{}", f->ID, f->OK.value_or(false), f->Data.text,
                      f->Error);
      std::lock_guard lk(mu_);
      // Fills only an entry that SendCommand() is still waiting on. A result that arrives after it
      // gave up finds no entry and is dropped.
      if (auto it = pending_.find(f->ID); it != pending_.end()) it->second = *f;
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  // A newer agent may have taken over conn_; the comparison keeps the end of the old connection
  // from clearing it.
  if (conn_ == &conn) conn_ = nullptr;
  cv_.notify_all();
}

bool DevServer::WaitConnected(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  // Stop() ends the wait too, so conn_ is tested again: woken by stopped_ with no agent, this
  // returns false.
  return cv_.wait_for(lk, wait, [&] { return conn_ != nullptr || stopped_; }) && conn_ != nullptr;
}

std::vector<protocol::Frame> DevServer::Hellos() const {
  std::lock_guard lk(mu_);
  return hellos_;
}

int DevServer::Heartbeats() const {
  std::lock_guard lk(mu_);
  return heartbeats_;
}

Result<protocol::Frame> DevServer::SendCommand(const std::string& kind,
                                               const std::string& payload_json, int64_t timeout_ms,
                                               std::chrono::milliseconds wait) {
  protocol::Frame cmd;
  cmd.Type = "command";
  cmd.Kind = kind;
  cmd.Payload.text = payload_json;
  cmd.TimeoutMS = timeout_ms;
  std::unique_lock lk(mu_);
  if (conn_ == nullptr) return fail("no agent connected");
  cmd.ID = "cmd-" + std::to_string(nextId_++);
  // The empty entry marks the ID as awaited. mu_ stays held from here until wait_for() releases
  // it, so even an immediate reply cannot be handled before this thread is waiting.
  pending_[cmd.ID] = std::nullopt;
  auto text = protocol::Encode(cmd);
  if (!text) return fail(text.error());
  net::WsConn* conn = conn_;
  {
    // Written under mu_ so the connection cannot go away meanwhile; the write is bounded.
    std::lock_guard wl(writeMu_);
    if (auto st = conn->Write(*text, net::WsClock::now() + std::chrono::seconds(10)); !st) {
      pending_.erase(cmd.ID);
      return fail(st.error().wrap("send command"));
    }
  }
  opts_.log->logf("devserver: sent {} ({})", cmd.ID, kind);
  bool got = cv_.wait_for(lk, wait, [&] { return pending_[cmd.ID].has_value() || stopped_; });
  auto result = pending_[cmd.ID];
  pending_.erase(cmd.ID);
  // After Stop() the wait succeeds with the entry still empty, hence the test of both. A result
  // that did arrive is returned even if the server is stopping.
  if (!got || !result) return fail("no result for " + cmd.ID);
  return *result;
}

}  // namespace edge::devserver
