// config.json: the agent's one persistent settings file. Where it lives, how it is read (with its
// defaults), validated and saved, the server URLs derived from it, and the merge with the device
// configuration the server sends (Effective).
//
// A Config is loaded by each command on its own thread. While the agent runs it is shared
// read-only; only enrolment and installation change it, before any agent task starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/printer_names.h"
#include "net/tcp_address.h"
#include "platform/file_system.h"
#include "platform/os.h"

namespace edge::config {

inline constexpr std::string_view kConfigEnv = "TARVO_EDGE_AGENT_CONFIG";
inline constexpr int64_t kDefaultPortLocal = 9310;
// Megabytes of job files the print spool may hold (spool_max_mb).
inline constexpr int64_t kDefaultSpoolMaxMB = 256;

struct DeviceRef {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string AddonKey;
  std::string DeviceKey;
  std::string BranchID;
  bool operator==(const DeviceRef&) const = default;
};

struct CashdroConfig {
  std::string IP;
  std::string User;
  std::string Pass;
  // The CashDro's certificate is self-signed: accepted unless the file says otherwise.
  bool InsecureTLS = true;
  bool operator==(const CashdroConfig&) const = default;
};

// Local settings after the merge with the server's device configuration.
struct Effective {
  std::string Printer;
  std::string PrinterProfile;
  CashdroConfig Cashdro;
  std::string Kiosk;
  bool operator==(const Effective&) const = default;
};

class Config {
 public:
  std::string ServerURL;
  std::string Token;
  std::string PairingCode;
  DeviceRef Device;
  std::string AuthMode;
  std::string Email;
  std::vector<std::string> Capabilities;
  std::string Printer;
  CashdroConfig Cashdro;
  std::string KioskURL;
  bool LaunchBrowser = false;
  int64_t PortLocal = kDefaultPortLocal;
  std::string LogFile;
  std::string PrinterProfile;
  std::optional<bool> AutoUpdate;
  std::string UpdateURL;
  std::vector<std::string> AllowedOrigins;
  bool InsecureServerTLS = false;
  // Plain http:// and ws:// to hosts other than this machine (a lab server); written only when
  // true. Only the local file can set it.
  bool AllowInsecureHTTP = false;
  // Written only when it differs from the default; below 1 means the default.
  int64_t SpoolMaxMB = kDefaultSpoolMaxMB;
  // Printer roles ("Cocina" -> "tcp://10.0.0.5"): a role is accepted wherever a printer name is.
  PrinterRoles LocalPrinters;

  // The default record for a file at `path`.
  static Config Default(std::string path);

  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] std::string Dir() const;
  void SetPath(std::string p) { path_ = std::move(p); }

  // Writes the file (temp file + flush + rename, then the directory flushed; owner-only),
  // creating its directory, through `fs` (the system's by default). Once it has returned the
  // new file survives a power cut; a power cut before that leaves the old file or the new one,
  // whole.
  [[nodiscard]] Status Save() const;
  [[nodiscard]] Status Save(platform::FileSystem& fs) const;
  // What the agent needs to run: a server URL with a host (plain http only to this machine
  // unless AllowInsecureHTTP, see net::CheckCleartext), a token, and a printer name that
  // CheckPrinterName accepts.
  // What the agent needs to run: a server URL with a host, a token, a printer name that
  // CheckPrinterName accepts and printer roles that CheckPrinterRoles accepts.
  [[nodiscard]] Status ValidateForRun() const;

  [[nodiscard]] std::string LoginURL() const;
  [[nodiscard]] std::string StatusURL() const;
  [[nodiscard]] std::string PairURL(std::string_view code) const;
  [[nodiscard]] std::string ConnectURL() const;

  // Merge with the server's device configuration (`config` of the welcome's device). A remote
  // printer name that CheckPrinterName refuses, or CashDro address that CheckCashdroIP refuses,
  // is passed over, and the server's insecure_tls is never taken (see IgnoredRemoteSettings).
  [[nodiscard]] struct Effective Effective(const std::optional<json::Json>& remote) const;

  // The file's text exactly as Save writes it.
  [[nodiscard]] std::string Serialize() const;
  json::OJson ToJSON() const;

 private:
  std::string path_;
};

[[nodiscard]] Status FromJSON(const json::Reader& r, Config& out);

// <ProgramData>/tarvo-edge-agent, else beside the executable, else tarvo-edge-agent (relative).
std::string DefaultConfigDir(const platform::Getenv& getenv = platform::SystemGetenv);
// DefaultConfigDir()/config.json: the path the help text shows.
std::string DefaultConfigPath(const platform::Getenv& getenv = platform::SystemGetenv);
// --config value, else $TARVO_EDGE_AGENT_CONFIG, else DefaultConfigPath().
std::string ResolveConfigPath(std::string_view flag,
                              const platform::Getenv& getenv = platform::SystemGetenv);
std::string absPath(std::string_view p);
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);
bool hasKey(std::string_view doc, std::string_view key);
std::string normalizeServerURL(std::string_view s);
// Escapes a URL query component: space as '+', reserved bytes as %XX.
std::string QueryEscape(std::string_view s);
// Checks `u` the way the platform's URL parser would; the error is the parser's.
[[nodiscard]] Status ParseURL(std::string_view u);

// The port a direct network printer listens on when its name gives none (ESC/POS printers and
// print servers alike).
inline constexpr uint16_t kRawPrinterPort = 9100;

// A direct network printer's name "tcp://HOST[:PORT]" (port kRawPrinterPort when left out).
// Anything else in it (a path, a user, a query, an empty host, a port outside 1..65535) is an
// error naming what is wrong:
// printer "tcp://10.0.0.5/x": a path is not allowed (expected tcp://HOST[:PORT]).
[[nodiscard]] Result<net::TcpAddress> ParseTcpPrinterName(std::string_view name);

// A printer name the configuration may hold: any printer's name, and a direct network printer's
// "tcp://HOST[:PORT]" only when it parses (the error is ParseTcpPrinterName's).
[[nodiscard]] Status CheckPrinterName(std::string_view name);

// The CashDro's address as the settings give it: "HOST" or "HOST:PORT" (a name or an IP
// address, an IPv6 address in brackets) and nothing else, since it is pasted into the
// machine's URL. The error does not repeat the value (it may carry anything, a password too).
[[nodiscard]] Status CheckCashdroIP(std::string_view ip);

// The printer of the server's device configuration that Effective would take (the first usable
// of "printer" and "printer_name", trimmed), or "".
std::string RemotePrinter(const std::optional<json::Json>& remote);

// The settings of the server's device configuration that Effective leaves out, each with the
// reason ("device setting \"printer\" ignored: printer ..."), so the session can say so once
// when the configuration arrives.
std::vector<std::string> IgnoredRemoteSettings(const std::optional<json::Json>& remote);

// A copy for display: token shortened, CashDro password and pairing code hidden.
Config Masked(const Config& c);

// The data folder, the one that holds config.json, also holds the spool, the browser profile
// and usually the log: the service's own, which no ordinary user may change (see
// platform/private_dir.h). PrepareDataDir makes it when missing and checks it and those of its
// subfolders that exist, repairing what can be repaired; CheckDataDir only looks. Errors read
// "data folder: <what is wrong>".
[[nodiscard]] Status PrepareDataDir(const std::string& dir);
[[nodiscard]] Status CheckDataDir(const std::string& dir);
// The log file that the logger of `cfg` writes to (empty: none): `log_file` when it names a file
// inside the data folder, or in a folder only the system and administrators can change; else
// agent.log in the data folder, with the reason in `warning`.
std::string LogFileToUse(const Config& cfg, std::string& warning);

}  // namespace edge::config
