#include "config/config.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"

namespace edge::config {

namespace fs = std::filesystem;
using json::OJson;
using json::Reader;

Config Config::Default(std::string path) {
  Config c;
  c.path_ = std::move(path);
  return c;
}

std::string Config::Dir() const {
  auto parent = fs::path(path_).parent_path().string();
  return parent.empty() ? "." : parent;
}

namespace {

OJson device_json(const DeviceRef& d) {
  OJson j = OJson::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("id", d.ID);
  put("name", d.Name);
  put("kind", d.Kind);
  put("addon_key", d.AddonKey);
  put("device_key", d.DeviceKey);
  put("branch_id", d.BranchID);
  return j;
}

OJson cashdro_json(const CashdroConfig& c) {
  OJson j = OJson::object();
  if (!c.IP.empty()) j["ip"] = c.IP;
  if (!c.User.empty()) j["user"] = c.User;
  if (!c.Pass.empty()) j["pass"] = c.Pass;
  j["insecure_tls"] = c.InsecureTLS;
  return j;
}

}  // namespace

OJson Config::ToJSON() const {
  OJson j = OJson::object();
  j["server_url"] = ServerURL;
  if (!Token.empty()) j["token"] = Token;
  if (!PairingCode.empty()) j["pairing_code"] = PairingCode;
  j["device"] = device_json(Device);
  if (!AuthMode.empty()) j["auth_mode"] = AuthMode;
  if (!Email.empty()) j["email"] = Email;
  if (!Capabilities.empty()) j["capabilities"] = Capabilities;
  if (!Printer.empty()) j["printer"] = Printer;
  j["cashdro"] = cashdro_json(Cashdro);
  if (!KioskURL.empty()) j["kiosk_url"] = KioskURL;
  j["launch_browser"] = LaunchBrowser;
  j["port_local"] = PortLocal;
  if (!LogFile.empty()) j["log_file"] = LogFile;
  if (!PrinterProfile.empty()) j["printer_profile"] = PrinterProfile;
  if (AutoUpdate) j["auto_update"] = *AutoUpdate;
  if (!UpdateURL.empty()) j["update_url"] = UpdateURL;
  if (!AllowedOrigins.empty()) j["allowed_origins"] = AllowedOrigins;
  if (InsecureServerTLS) j["insecure_server_tls"] = true;
  return j;
}

std::string Config::Serialize() const { return json::dump(ToJSON(), 2); }

Status FromJSON(const Reader& r, Config& out) {
  EDGE_TRY(r.get("server_url", out.ServerURL));
  EDGE_TRY(r.get("token", out.Token));
  EDGE_TRY(r.get("pairing_code", out.PairingCode));
  EDGE_TRY(r.get_record("device", [&](const Reader& d) -> Status {
    EDGE_TRY(d.get("id", out.Device.ID));
    EDGE_TRY(d.get("name", out.Device.Name));
    EDGE_TRY(d.get("kind", out.Device.Kind));
    EDGE_TRY(d.get("addon_key", out.Device.AddonKey));
    EDGE_TRY(d.get("device_key", out.Device.DeviceKey));
    EDGE_TRY(d.get("branch_id", out.Device.BranchID));
    return {};
  }));
  EDGE_TRY(r.get("auth_mode", out.AuthMode));
  EDGE_TRY(r.get("email", out.Email));
  EDGE_TRY(r.get("capabilities", out.Capabilities));
  EDGE_TRY(r.get("printer", out.Printer));
  EDGE_TRY(r.get_record("cashdro", [&](const Reader& c) -> Status {
    EDGE_TRY(c.get("ip", out.Cashdro.IP));
    EDGE_TRY(c.get("user", out.Cashdro.User));
    EDGE_TRY(c.get("pass", out.Cashdro.Pass));
    EDGE_TRY(c.get("insecure_tls", out.Cashdro.InsecureTLS));
    return {};
  }));
  EDGE_TRY(r.get("kiosk_url", out.KioskURL));
  EDGE_TRY(r.get("launch_browser", out.LaunchBrowser));
  EDGE_TRY(r.get("port_local", out.PortLocal));
  EDGE_TRY(r.get("log_file", out.LogFile));
  EDGE_TRY(r.get("printer_profile", out.PrinterProfile));
  EDGE_TRY(r.get("auto_update", out.AutoUpdate));
  EDGE_TRY(r.get("update_url", out.UpdateURL));
  EDGE_TRY(r.get("allowed_origins", out.AllowedOrigins));
  EDGE_TRY(r.get("insecure_server_tls", out.InsecureServerTLS));
  return {};
}

std::string DefaultConfigDir(const platform::Getenv& getenv) {
  auto pd = getenv("ProgramData");
  if (pd && !pd->empty()) return (fs::path(*pd) / "tarvo-edge-agent").string();
  auto exe = platform::ExecutablePath();
  std::string base = exe ? fs::path(*exe).parent_path().string() : ".";
  return (fs::path(base) / "tarvo-edge-agent").string();
}

std::string absPath(std::string_view p) {
  std::error_code ec;
  auto a = fs::absolute(fs::path(p), ec);
  if (ec) return std::string(p);
  auto normal = a.lexically_normal().string();
  // lexically_normal keeps a trailing separator that a cleaned path would drop.
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string ResolveConfigPath(std::string_view flag, const platform::Getenv& getenv) {
  std::string f = trim_space(flag);
  if (!f.empty()) return absPath(f);
  if (auto env = getenv(std::string(kConfigEnv))) {
    std::string e = trim_space(*env);
    if (!e.empty()) return absPath(e);
  }
  return (fs::path(DefaultConfigDir(getenv)) / "config.json").string();
}

bool hasKey(std::string_view doc, std::string_view key) {
  auto parsed = json::parse(doc);
  if (!parsed || !parsed->is_object()) return false;
  return parsed->find(std::string(key)) != parsed->end();
}

std::string normalizeServerURL(std::string_view s) {
  std::string u = trim_space(s);
  if (u.empty()) return u;
  if (u.find("://") == std::string::npos) u = "https://" + u;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

Result<Config> LoadConfig(const std::string& path) {
  Config c = Config::Default(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return c;  // the first Save creates it
    return fail(fmt::format("read {}: {}", path, path_error("open", path, err)));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path, path_error("read", path, err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  auto doc = json::parse(data);
  if (!doc) return fail(fmt::format("parse {}: {}", path, doc.error().message()));
  if (!doc->is_null()) {
    auto r = Reader::object(*doc, "Go value of type main.Config");
    if (!r) return fail(fmt::format("parse {}: {}", path, r.error().message()));
    if (auto st = FromJSON(*r, c); !st) {
      return fail(fmt::format("parse {}: {}", path, st.error().message()));
    }
  }
  if (c.PortLocal == 0 && !hasKey(data, "port_local")) c.PortLocal = kDefaultPortLocal;
  c.ServerURL = normalizeServerURL(c.ServerURL);
  return c;
}

namespace {

// Writes `data` to `path` with mode 0600 and flushes it to the disk before returning, so a
// rename that follows can never expose an empty or half-written file after a power cut.
Status write_file_synced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path_error("open", path, errno));
  // An existing temp file keeps its old mode through O_TRUNC; secrets are owner-only.
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(path_error("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(path_error("sync", path, err));
  }
  if (::close(fd) != 0) return fail(path_error("close", path, errno));
  return {};
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status Config::Save() const {
  if (path_.empty()) return fail("config path not set");
  std::string dir = Dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir, path_error("mkdir", dir, ec.value())));
  std::string text;
  try {
    text = Serialize();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::string tmp = path_ + ".tmp";
  if (auto st = write_file_synced(tmp, text); !st) {
    return fail(fmt::format("write {}: {}", tmp, st.error().message()));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    return fail(fmt::format("rename {} {}: {}", tmp, path_, errno_text(err)));
  }
  sync_dir(dir);
  return {};
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Status ParseURL(std::string_view u) {
  auto bad = [&](const std::string& why) {
    return fail(fmt::format("parse {}: {}", quote(u), why));
  };
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] != '%') continue;
    auto is_hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (i + 2 >= u.size() + 0 || !is_hex(u[i + 1]) || !is_hex(u[i + 2])) {
      std::string_view esc = u.substr(i, std::min<size_t>(3, u.size() - i));
      return bad(fmt::format("invalid URL escape {}", quote(esc)));
    }
  }
  auto scheme_end = u.find("://");
  if (!u.empty() && u[0] == ':') return bad("missing protocol scheme");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view scheme = u.substr(0, scheme_end);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("first path segment in URL cannot contain colon");
  }
  std::string_view rest = u.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view hostport = authority;
  size_t colon = std::string_view::npos;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') {
        return bad(fmt::format("invalid port {} after host", quote(hostport.substr(close + 1))));
      }
      colon = close + 1;
    }
  } else {
    colon = hostport.rfind(':');
  }
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') {
        return bad(fmt::format("invalid port {} after host", quote(hostport.substr(colon))));
      }
    }
  }
  return {};
}

Status Config::ValidateForRun() const {
  if (ServerURL.empty()) {
    return fail(
        "server_url is empty — run `tarvo-edge-agent login --server <url> --email <e> "
        "--password <p>`");
  }
  if (auto st = ParseURL(ServerURL); !st) {
    return fail(Error("server_url invalid: " + st.error().message(), st.error()));
  }
  if (Token.empty()) {
    return fail("no agent token — login first (`tarvo-edge-agent login --email … --password …`)");
  }
  return {};
}

std::string Config::LoginURL() const { return ServerURL + "/edge/v1/login"; }
std::string Config::StatusURL() const { return ServerURL + "/edge/v1/status"; }
std::string Config::PairURL(std::string_view code) const {
  return ServerURL + "/edge/v1/pair?code=" + QueryEscape(code);
}

std::string Config::ConnectURL() const {
  std::string u = ServerURL;
  if (u.starts_with("https://")) {
    u = "wss://" + u.substr(8);
  } else if (u.starts_with("http://")) {
    u = "ws://" + u.substr(7);
  }
  return u + "/edge/v1/connect";
}

config::Effective Config::Effective(const std::optional<json::Json>& remote) const {
  config::Effective e;
  e.Printer = Printer;
  e.PrinterProfile = PrinterProfile;
  e.Cashdro = Cashdro;
  e.Kiosk = KioskURL;
  if (!remote || !remote->is_object()) return e;
  auto fill = [&](std::string& field, std::initializer_list<const char*> keys) {
    if (!field.empty()) return;  // a local value always wins, even blanks
    for (const char* k : keys) {
      auto it = remote->find(k);
      if (it == remote->end() || !it->is_string()) continue;
      std::string v = trim_space(it->get<std::string>());
      if (v.empty()) continue;
      field = v;
      return;
    }
  };
  fill(e.Printer, {"printer", "printer_name"});
  fill(e.PrinterProfile, {"printer_profile"});
  fill(e.Cashdro.IP, {"ip", "cashdro_ip", "host"});
  fill(e.Cashdro.User, {"user", "username", "cashdro_user"});
  fill(e.Cashdro.Pass, {"pass", "password", "cashdro_pass"});
  fill(e.Kiosk, {"kiosk_url"});
  if (auto it = remote->find("insecure_tls"); it != remote->end() && it->is_boolean()) {
    e.Cashdro.InsecureTLS = it->get<bool>();
  }
  return e;
}

Config Masked(const Config& c) {
  Config m = c;
  if (!m.Token.empty()) {
    // A short hand-edited token is not shown at all: six characters would be all of it.
    std::string head = m.Token.size() > 6 ? m.Token.substr(0, 6) : "";
    m.Token = head + "…(" + std::to_string(c.Token.size()) + " chars)";
  }
  if (!m.Cashdro.Pass.empty()) m.Cashdro.Pass = "••••";
  return m;
}

}  // namespace edge::config
