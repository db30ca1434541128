#include "config/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/text.h"
#include "net/tcp_address.h"
#include "net/url.h"
#include "platform/private_dir.h"
#ifdef _WIN32
#include "platform/wintext.h"
#endif

namespace edge::config {

namespace fs = std::filesystem;
using json::OJson;
using json::Reader;

// The path is kept in the Config so that a later Save writes to the place it was loaded from.
Config Config::Default(std::string path) {
  Config c;
  c.path_ = std::move(path);
  return c;
}

// A bare file name such as "config.json" has no parent, and "." gives Save a folder it can create
// and sync.
std::string Config::Dir() const {
  auto parent = u8text(u8path(path_).parent_path());
  return parent.empty() ? "." : parent;
}

namespace {

// Empty fields are left out, but the device object itself is written even when nothing is in it.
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
  // Written even when false, unlike the text fields, so the file shows the setting.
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
  if (AllowInsecureHTTP) j["allow_insecure_http"] = true;
  if (SpoolMaxMB != kDefaultSpoolMaxMB) j["spool_max_mb"] = SpoolMaxMB;
  if (!LocalPrinters.empty()) j["local_printers"] = LocalPrinters;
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
  EDGE_TRY(r.get("allow_insecure_http", out.AllowInsecureHTTP));
  EDGE_TRY(r.get("spool_max_mb", out.SpoolMaxMB));
  EDGE_TRY(r.get("local_printers", out.LocalPrinters));
  return {};
}

namespace {
// Joins path elements and cleans the result lexically ("a//b/./c/" -> "a/b/c", "./x" -> "x"),
// the form the platform's path joining gives.
std::string join_clean(std::string_view a, std::string_view b) {
  std::string out = u8text((u8path(a) / u8path(b)).lexically_normal());
  // Normalizing keeps a final separator, as in "a/b/". It is dropped here unless it is the whole
  // path, since "/" without it would become empty.
  if (out.size() > 1 && (out.back() == '/' || out.back() == fs::path::preferred_separator)) out.pop_back();
  return out.empty() ? "." : out;
}
}  // namespace

// ProgramData wins when it is set and not empty, so "/data" gives "/data/tarvo-edge-agent".
// Otherwise the folder lies beside the executable: "/opt/bin/agent" gives
// "/opt/bin/tarvo-edge-agent".
std::string DefaultConfigDir(const platform::Getenv& getenv) {
  auto pd = getenv("ProgramData");
  if (pd && !pd->empty()) return join_clean(*pd, "tarvo-edge-agent");
  auto exe = platform::ExecutablePath();
  // If the executable's path can't be found, the result is relative to the current directory.
  std::string base = exe ? u8text(u8path(*exe).parent_path()) : ".";
  return join_clean(base.empty() ? "." : base, "tarvo-edge-agent");
}

std::string DefaultConfigPath(const platform::Getenv& getenv) {
  return join_clean(DefaultConfigDir(getenv), "config.json");
}

// The cleaning is purely textual: "/a/link/../c" becomes "/a/c" even where link is a symbolic link
// that leads elsewhere.
std::string absPath(std::string_view p) {
  std::error_code ec;
  // Through UTF-8 both ways: a plain char path on Windows would go through the ANSI code page
  // and mangle a folder such as "C:\Datos Peña".
  auto a = fs::absolute(u8path(p), ec);
  // The caller is not told of the failure; it gets the path back as it was given.
  if (ec) return std::string(p);
  auto normal = u8text(a.lexically_normal());
  // lexically_normal keeps a trailing separator that a cleaned path would drop.
  if (normal.size() > 1 && (normal.back() == '/' || normal.back() == fs::path::preferred_separator)) {
    normal.pop_back();
  }
  return normal;
}

// The flag comes first, then the environment variable, then the default. A value of only white
// space counts as not given and falls through to the next source. The first two are made absolute;
// the default is returned as joined.
std::string ResolveConfigPath(std::string_view flag, const platform::Getenv& getenv) {
  std::string f = trim_space(flag);
  if (!f.empty()) return absPath(f);
  if (auto env = getenv(std::string(kConfigEnv))) {
    std::string e = trim_space(*env);
    if (!e.empty()) return absPath(e);
  }
  return DefaultConfigPath(getenv);
}

// Text that does not parse or is not an object gives false too, so a false result alone does not
// prove that the document is valid.
bool hasKey(std::string_view doc, std::string_view key) {
  auto parsed = json::parse(doc);
  if (!parsed || !parsed->is_object()) return false;
  return parsed->find(std::string(key)) != parsed->end();
}

std::string normalizeServerURL(std::string_view s) {
  std::string u = trim_space(s);
  if (u.empty()) return u;
  if (u.find("://") == std::string::npos) u = "https://" + u;
  // Trailing slashes go, but never those of the "://" itself: "/" would otherwise become
  // "https:", which the next load takes for a host ("https://https:"), growing at every save.
  // White space bared by a removed slash goes too, so a second pass changes nothing.
  const size_t keep = u.find("://") + 3;
  for (size_t before = 0; before != u.size();) {
    before = u.size();
    while (u.size() > keep && u.back() == '/') u.pop_back();
    u = trim_space(u);
  }
  return u;
}

namespace {

// Loading's one file call. Paths are UTF-8: Windows gets them through the wide CRT function,
// binary mode, and a handle that child processes do not inherit. (Saving goes through
// platform::FileSystem.)
#ifdef _WIN32
int openFile(const std::string& path, int flags) {
  return ::_wopen(platform::widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT);
}
#else
int openFile(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC); }
#endif

}  // namespace

// A missing file is not an error, but one that can't be read or parsed is, so a damaged
// configuration is never silently replaced by defaults.
Result<Config> LoadConfig(const std::string& path) {
  Config c = Config::Default(path);
  int fd = openFile(path, O_RDONLY);
  if (fd < 0) {
    // Saved before the message is built, because the calls in between may change errno.
    int err = errno;
    if (err == ENOENT) return c;  // the first Save creates it
    return fail(fmt::format("read {}: {}", path, path_error("open", path, err)));
  }
  std::string data;
  char buf[65536];
  while (true) {
    // The return type differs by platform (ssize_t on POSIX, int on Windows), hence auto.
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so the read is simply tried again.
      if (errno == EINTR) continue;
      // Taken before the close, which can overwrite errno.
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
  // A document that is just "null" is accepted and leaves the defaults in place.
  if (!doc->is_null()) {
    auto r = Reader::object(*doc, "Go value of type main.Config");
    if (!r) return fail(fmt::format("parse {}: {}", path, r.error().message()));
    if (auto st = FromJSON(*r, c); !st) {
      return fail(fmt::format("parse {}: {}", path, st.error().message()));
    }
  }
  // The value alone can't tell a missing port from a chosen 0, so the document is asked again:
  // {"port_local": 0} stays 0, {} gets the default.
  if (c.PortLocal == 0 && !hasKey(data, "port_local")) c.PortLocal = kDefaultPortLocal;
  // Only the copy in memory changes; the file keeps its own spelling until the next Save.
  c.ServerURL = normalizeServerURL(c.ServerURL);
  return c;
}

Status Config::Save() const { return Save(*platform::SystemFileSystem()); }

Status Config::Save(platform::FileSystem& fs) const {
  using platform::FileAccess;
  if (path_.empty()) return fail("config path not set");
  std::string dir = Dir();
  // The folders above are ordinary ones; the data folder itself is the service's own.
  auto made = platform::MakeDirs(fs, platform::ParentDir(dir), FileAccess::kShared);
  if (made) made = platform::MakeDirs(fs, dir, FileAccess::kOwnerOnly);
  if (!made) return fail(fmt::format("mkdir {}: {}", dir, made.error().message()));
  // Also a folder found there: the token must never go into one that others can change.
  EDGE_TRY(PrepareDataDir(dir));
  std::string text;
  try {
    text = Serialize();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The token is a secret: owner-only (on Windows an ACL, which the rename keeps). The data is
  // on the disk before the rename, so a power cut never finds an empty or partial file.
  std::string tmp = path_ + ".tmp";
  if (auto st = platform::WriteFileSynced(fs, tmp, {text}, FileAccess::kOwnerOnly); !st) {
    return fail(fmt::format("write {}: {}", tmp, st.error().message()));
  }
  EDGE_TRY(fs.Rename(tmp, path_));
  return fs.SyncDir(dir);
}

namespace {

// What the agent keeps inside the data folder besides its files (the spool's jobs, the kiosk
// browser's profile).
const std::vector<std::string>& dataSubdirs() {
  static const std::vector<std::string> names = {"spool", "browser-profile"};
  return names;
}

Status dataDirError(const Status& st) {
  if (st) return st;
  return fail(st.error().wrap("data folder"));
}

// `inner` is `outer` or lies inside it, by their names (both absolute).
bool within(const std::string& inner, const std::string& outer) {
  const auto rel = u8path(inner).lexically_normal().lexically_relative(u8path(outer).lexically_normal());
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

}  // namespace

Status PrepareDataDir(const std::string& dir) {
  EDGE_TRY(dataDirError(platform::MakePrivateDir(dir)));
  return dataDirError(platform::CheckPrivateDir(dir, dataSubdirs(), true));
}

Status CheckDataDir(const std::string& dir) { return dataDirError(platform::CheckPrivateDir(dir, dataSubdirs(), false)); }

std::string LogFileToUse(const Config& cfg, std::string& warning) {
  warning.clear();
  if (cfg.LogFile.empty()) return {};
  const std::string dataDir = absPath(cfg.Dir());
  const std::string file = absPath(cfg.LogFile);
  const std::string folder = platform::ParentDir(file);
  if (within(folder, dataDir)) {
    // Ours: made private, like the data folder around it. Failures show up as a file that
    // cannot be opened, and logging goes on on standard error.
    if (PrepareDataDir(dataDir) && platform::MakePrivateDir(folder)) (void)platform::PrepareOwnFile(file);
    return file;
  }
  auto st = platform::CheckProtectedDir(folder);
  if (st) {
    // An administrator's folder: a file already there is theirs to keep as it is.
    if (!platform::Stat(file)) (void)platform::PrepareOwnFile(file);
    return file;
  }
  const std::string fallback = joinPath(dataDir, "agent.log");
  warning = fmt::format("log_file {}: {} — logging to {} instead", quote(cfg.LogFile), st.error().message(),
                        fallback);
  if (PrepareDataDir(dataDir)) (void)platform::PrepareOwnFile(fallback);
  return fallback;
}

// Escapes a query value in form style: a space becomes "+", and a real "+" becomes "%2B" so the
// two can't be confused. Text is treated byte by byte, so "ñ" in UTF-8 becomes "%C3%B1".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char shifted right would index outside the hex table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half comes first: 0xC3 gives 12 and then 3, which is "C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Plain ASCII ranges, independent of the locale and false for bytes of a UTF-8 sequence.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte the URL parser refuses in a host name (it must be percent-encoded elsewhere).
bool bad_host_byte(unsigned char c) {
  if (c >= 0x80 || is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return false;
  switch (c) {
    // The colon and brackets pass because the host text still carries its port and IPv6 brackets
    // when it is checked.
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-':
    case '_': case '.': case '~': case '%':
      return false;
    default:
      return true;
  }
}

// Checks the percent escapes of one URL part (and, for a host, its characters); the text is
// the parser's own: "invalid URL escape \"%zz\"", "invalid character \" \" in host name".
std::optional<std::string> unescape_error(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits have to be there. In "ab%4" the sign is at 2 and the size is 4, so it fails,
      // and the message quotes just "%4".
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return "invalid URL escape " + quote(s.substr(i, 3));
      }
      // In a host, escapes may only stand for non-ASCII bytes (and %25 in IPv6 zones).
      char hi = s[i + 1];
      // A first digit of 0 to 7 means an ASCII byte: "%41" is refused in a host, while "%C3" and
      // "%25" pass.
      if (host && hi >= '0' && hi <= '7' && s.substr(i, 3) != "%25") {
        return "invalid URL escape " + quote(s.substr(i, 3));
      }
      i += 3;
      continue;
    }
    if (host && bad_host_byte(static_cast<unsigned char>(s[i]))) {
      return "invalid character " + quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return std::nullopt;
}

// Takes the text from the colon on. Nothing at all, a lone ":" and ":80" pass; ":8a" and "80" do
// not. The size of the number is not judged here.
bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The port is checked before the characters of the host, so when both are bad the port's message
// is the one returned.
std::optional<std::string> host_error(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    // The colons inside the brackets belong to the address, so only what follows the last bracket
    // is a port: "[::1]:80" leaves ":80".
    std::string_view port = host.substr(close + 1);
    if (!valid_optional_port(port)) return "invalid port " + quote(port) + " after host";
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!valid_optional_port(port)) return "invalid port " + quote(port) + " after host";
  }
  return unescape_error(host, true);
}

bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      // "%" is let through because the escapes are checked separately afterwards, and "@" because
      // the user info ends only at the last one.
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The reference URL parser's checks, in its order, for a URL without its fragment.
std::optional<std::string> url_error(std::string_view u) {
  // Unsigned, because as negative chars the bytes of non-ASCII text would count as below 0x20 and
  // be refused.
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return std::string("net/url: invalid control character in URL");
  }
  std::string_view rest = u;
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    // These may appear in a scheme but not begin it, so "3x:y" has no scheme and is then refused
    // for the colon in its first segment.
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // Nothing stands before the colon, as in ":x".
      if (i == 0) return std::string("missing protocol scheme");
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is not checked by the parser.
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (has_scheme) return std::nullopt;  // opaque ("mailto:x")
    // Without a scheme, a colon before the first slash would be ambiguous with one. A colon after
    // a slash, as in "a/b:c", is fine.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    // The path keeps its leading slash. Without a slash the authority takes everything and the
    // path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // Split at the last "@": "a@b@h" gives the user info "a@b" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return std::string("net/url: invalid userinfo");
      if (auto e = unescape_error(userinfo, false)) return e;
      host = authority.substr(at + 1);
    }
    if (auto e = host_error(host)) return e;
  }
  return unescape_error(rest, false);
}

// The host of a URL with an authority ("scheme://user@host:port/..."), without the user info,
// the port and the brackets of an IPv6 address; empty when there is no authority or no host.
std::string_view url_host(std::string_view u) {
  // The query and fragment go first, so a "/" or "@" inside them can't be taken for part of the
  // authority. The result is a view into the argument and is valid only as long as that text.
  u = u.substr(0, u.find_first_of("?#"));
  auto colon = u.find(':');
  if (colon == std::string_view::npos || !u.substr(colon + 1).starts_with("//")) return {};
  std::string_view authority = u.substr(colon + 3);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // For "[::1]:8080" the bracket closes at 4, so three characters from 1 on give "::1".
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  // Without a colon the whole text is the host. ":80" gives an empty one, which ValidateForRun
  // reports as missing.
  return authority.substr(0, authority.rfind(':'));
}

}  // namespace

// The fragment is cut off at the first "#" and gets only the escape check. An error in the main
// part quotes the URL without the fragment, an error in the fragment quotes all of it.
Status ParseURL(std::string_view u) {
  std::string_view main = u.substr(0, u.find('#'));
  if (auto e = url_error(main)) return fail(fmt::format("parse {}: {}", quote(main), *e));
  if (main.size() < u.size()) {
    if (auto e = unescape_error(u.substr(main.size() + 1), false)) {
      return fail(fmt::format("parse {}: {}", quote(u), *e));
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
  // The parser takes "https://" for a URL; there is no server to connect to without a host.
  if (url_host(ServerURL).empty()) {
    return fail(fmt::format("server_url invalid: parse {}: missing host", quote(ServerURL)));
  }
  if (auto st = net::CheckCleartext(ServerURL, AllowInsecureHTTP); !st) {
    return fail(Error("server_url invalid: " + st.error().message(), st.error()));
  }
  if (Token.empty()) {
    return fail("no agent token — login first (`tarvo-edge-agent login --email … --password …`)");
  }
  EDGE_TRY(CheckPrinterName(trim_space(Printer)));
  return CheckPrinterRoles(LocalPrinters);
}

// Adds the quoted printer name to the parser's message, so the user sees which setting is meant.
Result<net::TcpAddress> ParseTcpPrinterName(std::string_view name) {
  auto a = net::ParseTcpUrl(name, kRawPrinterPort);
  if (!a) return fail(fmt::format("printer {}: {}", quote(name), a.error().message()));
  return a;
}

Status CheckPrinterName(std::string_view name) {
  // A name without the TCP scheme is accepted as it is; nothing here checks that such a printer
  // exists.
  if (!net::HasTcpScheme(name)) return {};
  EDGE_TRY(ParseTcpPrinterName(name));
  return {};
}

Status CheckCashdroIP(std::string_view ip) {
  if (!net::ParseHostPort(ip, 0)) {
    return fail("ip must be HOST or HOST:PORT (an IP address or a host name, nothing else)");
  }
  return {};
}

namespace {

// The keys of the server's printer name, the first usable one winning.
constexpr std::array<const char*, 2> kRemotePrinterKeys = {"printer", "printer_name"};
// The keys of the server's CashDro address, likewise.
constexpr std::array<const char*, 3> kRemoteCashdroIPKeys = {"ip", "cashdro_ip", "host"};

}  // namespace

std::string RemotePrinter(const std::optional<json::Json>& remote) {
  // A record without a printer of its own takes the device settings' one, if any.
  return Config().Effective(remote).Printer;
}

std::vector<std::string> IgnoredRemoteSettings(const std::optional<json::Json>& remote) {
  std::vector<std::string> out;
  if (!remote || !remote->is_object()) return out;
  for (const char* k : kRemotePrinterKeys) {
    auto it = remote->find(k);
    if (it == remote->end() || !it->is_string()) continue;
    if (auto st = CheckPrinterName(trim_space(it->get<std::string>())); !st) {
      out.push_back(fmt::format("device setting {} ignored: {}", quote(k), st.error().message()));
    }
  }
  for (const char* k : kRemoteCashdroIPKeys) {
    auto it = remote->find(k);
    if (it == remote->end() || !it->is_string()) continue;
    const std::string v = trim_space(it->get<std::string>());
    if (v.empty()) continue;
    if (auto st = CheckCashdroIP(v); !st) {
      out.push_back(fmt::format("device setting {} ignored: {}", quote(k), st.error().message()));
    }
  }
  // Whether the CashDro's certificate is checked is the workstation's own decision: a server
  // that could turn the check off could also hand the machine's password to whoever answers.
  if (remote->contains("insecure_tls")) {
    out.push_back(
        "device setting \"insecure_tls\" ignored: only the local cashdro.insecure_tls decides whether the "
        "CashDro's certificate is checked");
  }
  return out;
}

std::string Config::LoginURL() const { return ServerURL + "/edge/v1/login"; }
std::string Config::StatusURL() const { return ServerURL + "/edge/v1/status"; }
// The code is escaped because a "&" or a space in it would otherwise change the query.
std::string Config::PairURL(std::string_view code) const {
  return ServerURL + "/edge/v1/pair?code=" + QueryEscape(code);
}

// Keeps the security of the configured scheme: https becomes wss and http becomes ws. The numbers
// 8 and 7 are the lengths of the prefixes cut off; the port and path stay.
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
  auto fill = [&](std::string& field, std::initializer_list<const char*> keys,
                  Status (*check)(std::string_view) = nullptr) {
    if (!field.empty()) return;  // a local value always wins, even blanks
    for (const char* k : keys) {
      auto it = remote->find(k);
      if (it == remote->end() || !it->is_string()) continue;
      std::string v = trim_space(it->get<std::string>());
      if (v.empty()) continue;
      if (check != nullptr && !check(v)) continue;
      field = v;
      return;
    }
  };
  fill(e.Printer, {kRemotePrinterKeys[0], kRemotePrinterKeys[1]}, CheckPrinterName);
  fill(e.PrinterProfile, {"printer_profile"});
  fill(e.Cashdro.IP, {kRemoteCashdroIPKeys[0], kRemoteCashdroIPKeys[1], kRemoteCashdroIPKeys[2]},
       CheckCashdroIP);
  fill(e.Cashdro.User, {"user", "username", "cashdro_user"});
  fill(e.Cashdro.Pass, {"pass", "password", "cashdro_pass"});
  fill(e.Kiosk, {"kiosk_url"});
  // The server's insecure_tls is not taken (see IgnoredRemoteSettings).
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
  // A stored pairing code still enrols a till (pairing falls back to it), so it is as secret as
  // a password; its length tells nothing worth showing.
  if (!m.PairingCode.empty()) m.PairingCode = "••••";
  return m;
}

}  // namespace edge::config
