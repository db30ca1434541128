#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_support.h"
#include "base/text.h"
#include "platform/os.h"

namespace edge::config {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

using testkit::readFile;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

platform::Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Config full_record(const std::string& path) {
  Config c = Config::Default(path);
  c.ServerURL = "https://tarvo.example";
  c.Token = "tok";
  c.PairingCode = "ABCD-1234";
  c.Device = {"d1", "Caja 1", "workstation", "pos", "dk", "b1"};
  c.AuthMode = "user_session";
  c.Email = "ana@example.com";
  c.Capabilities = {"print", "cashdro"};
  c.Printer = "EPSON TM-T20";
  c.Cashdro = {"10.0.0.5", "admin", "s3cr<et>", false};
  c.KioskURL = "https://pos/?a=1&b=<2>";
  c.LaunchBrowser = true;
  c.PortLocal = 0;
  c.LogFile = "C:\\ProgramData\\tarvo-edge-agent\\agent.log";
  c.PrinterProfile = "epson-80";
  c.AutoUpdate = false;
  c.UpdateURL = "https://updates/manifest.json";
  c.AllowedOrigins = {"https://a.example"};
  c.InsecureServerTLS = true;
  return c;
}

const char* kFullFile = R"({
  "server_url": "https://tarvo.example",
  "token": "tok",
  "pairing_code": "ABCD-1234",
  "device": {
    "id": "d1",
    "name": "Caja 1",
    "kind": "workstation",
    "addon_key": "pos",
    "device_key": "dk",
    "branch_id": "b1"
  },
  "auth_mode": "user_session",
  "email": "ana@example.com",
  "capabilities": [
    "print",
    "cashdro"
  ],
  "printer": "EPSON TM-T20",
  "cashdro": {
    "ip": "10.0.0.5",
    "user": "admin",
    "pass": "s3cr\u003cet\u003e",
    "insecure_tls": false
  },
  "kiosk_url": "https://pos/?a=1\u0026b=\u003c2\u003e",
  "launch_browser": true,
  "port_local": 0,
  "log_file": "C:\\ProgramData\\tarvo-edge-agent\\agent.log",
  "printer_profile": "epson-80",
  "auto_update": false,
  "update_url": "https://updates/manifest.json",
  "allowed_origins": [
    "https://a.example"
  ],
  "insecure_server_tls": true
})";

const char* kDefaultFile = R"({
  "server_url": "",
  "device": {},
  "cashdro": {
    "insecure_tls": true
  },
  "launch_browser": false,
  "port_local": 9310
})";

TEST(LoadConfig, MissingFileGivesTheDefaults) {
  TempDir tmp;
  std::string path = (tmp.dir() / "none" / "config.json").string();
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Path(), path);
  EXPECT_EQ(c->Dir(), (tmp.dir() / "none").string());
  EXPECT_EQ(c->PortLocal, 9310);
  EXPECT_TRUE(c->Cashdro.InsecureTLS);
  EXPECT_EQ(c->Serialize(), kDefaultFile) << "everything else empty";
  EXPECT_FALSE(fs::exists(path)) << "loading never creates the file";
  auto st = c->ValidateForRun();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "server_url is empty — run `tarvo-edge-agent login --server <url> --email <e> --password <p>`");
}

TEST(LoadConfig, DefaultsOfPortAndCashdro) {
  struct Case {
    const char* text;
    int64_t port;
    bool insecure_tls;
  };
  const Case cases[] = {
      {R"({"port_local":0})", 0, true},
      {R"({})", 9310, true},
      {R"({"port_local":null})", 9310, true},
      {R"({"port_local":8080})", 8080, true},
      {R"({"port_local":-1})", -1, true},
      {R"({"Port_Local":0})", 9310, true},  // read case-insensitively, but only the exact key keeps 0
      {"null", 9310, true},
      {R"({"cashdro":{"ip":"10.0.0.5"}})", 9310, true},
      {R"({"cashdro":{"insecure_tls":false}})", 9310, false},
      {R"({"cashdro":null})", 9310, true},
      {R"({"cashdro":{"insecure_tls":null}})", 9310, true},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto cfg = LoadConfig(tmp.file("config.json", c.text));
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->PortLocal, c.port) << c.text;
    EXPECT_EQ(cfg->Cashdro.InsecureTLS, c.insecure_tls) << c.text;
  }
}

TEST(LoadConfig, FullFileAndKeyRules) {
  TempDir tmp;
  std::string path = tmp.file("config.json", kFullFile);
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Serialize(), kFullFile);
  EXPECT_EQ(c->Cashdro.Pass, "s3cr<et>");
  EXPECT_EQ(c->AutoUpdate, false);

  auto loose = LoadConfig(tmp.file("loose.json",
      R"({"SERVER_URL":"  tarvo.example/app//  ","Token":"t","future":{"x":1},"email":null,)"
      R"("Cashdro":{"IP":"1.2.3.4"},"auto_update":true})"));
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->ServerURL, "https://tarvo.example/app");
  EXPECT_EQ(loose->Token, "t");
  EXPECT_EQ(loose->Cashdro.IP, "1.2.3.4");
  EXPECT_EQ(loose->AutoUpdate, true);
  EXPECT_TRUE(loose->ValidateForRun());
}

TEST(LoadConfig, SpoolBudgetIsReadAndWrittenOnlyWhenSet) {
  struct Case {
    const char* text;
    int64_t mb;
    bool written;
  };
  const Case cases[] = {
      {R"({})", kDefaultSpoolMaxMB, false},
      {R"({"spool_max_mb":null})", kDefaultSpoolMaxMB, false},
      {R"({"spool_max_mb":64})", 64, true},
      {R"({"Spool_Max_MB":1024})", 1024, true},
      {R"({"spool_max_mb":256})", 256, false},  // the default, as a file without the key
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = LoadConfig(tmp.file("config.json", c.text));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->SpoolMaxMB, c.mb);
    const std::string line = fmt::format("\"spool_max_mb\": {}", c.mb);
    EXPECT_EQ(cfg->Serialize().find(line) != std::string::npos, c.written) << cfg->Serialize();
  }
  auto wrong = LoadConfig(tmp.file("config.json", R"({"spool_max_mb":"64"})"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().ends_with(
      "json: cannot unmarshal string into field spool_max_mb of type int64"))
      << wrong.error().message();
}

TEST(LoadConfig, ParseErrors) {
  TempDir tmp;
  struct Case {
    const char* text;
    const char* cause;  // empty: only the prefix is fixed
  };
  const Case cases[] = {
      {"", ""},
      {"{", ""},
      {"[]", "json: cannot unmarshal array into Go value of type main.Config"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type main.Config"},
      {R"({"port_local":"9310"})", "json: cannot unmarshal string into field port_local of type int64"},
      {R"({"launch_browser":"yes"})", "json: cannot unmarshal string into field launch_browser of type bool"},
      {R"({"cashdro":{"insecure_tls":"false"}})", ""},
      {R"({"capabilities":"print"})", ""},
  };
  // A hand-edited (or damaged) file nested past any real configuration is refused unread.
  const std::string deep = R"({"cashdro":)" + std::string(200, '[') + std::string(200, ']') + "}";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({deep.c_str(), "nesting deeper than 128 levels at byte 138"});
  for (const auto& c : all) {
    std::string path = tmp.file("config.json", c.text);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg) << c.text;
    const std::string prefix = "parse " + path + ": ";
    EXPECT_TRUE(cfg.error().message().starts_with(prefix)) << cfg.error().message();
    EXPECT_GT(cfg.error().message().size(), prefix.size());
    if (*c.cause != '\0') {
      EXPECT_EQ(cfg.error().message(), prefix + c.cause);
    }
  }
}

TEST(LoadConfig, UnreadableFileIsReportedWithItsPathAndLeftAlone) {
  TempDir tmp;
  std::string dir = (tmp.dir() / "config.json").string();
  fs::create_directory(dir);
  auto c = LoadConfig(dir);
  ASSERT_FALSE(c);
#ifdef _WIN32
  // Windows refuses to open a folder as a file; a path through a file is simply not found
  // there (so it reads as "no configuration yet").
  EXPECT_EQ(c.error().message(), "read " + dir + ": open " + dir + ": permission denied");
#else
  EXPECT_EQ(c.error().message(), "read " + dir + ": read " + dir + ": is a directory");

  std::string under_file = tmp.file("plain", "x") + "/config.json";
  auto d = LoadConfig(under_file);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + under_file + ": open " + under_file + ": not a directory");
#endif

  if (testkit::modeBitsDenyAccess()) {  // root reads everything; Windows has ACLs
    std::string locked = tmp.file("locked.json", R"({"token":"keep"})");
    fs::permissions(locked, fs::perms::none);
    auto e = LoadConfig(locked);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "read " + locked + ": open " + locked + ": permission denied");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(locked), R"({"token":"keep"})");
  }
}

TEST(Config, HasKey) {
  EXPECT_TRUE(hasKey(R"({"port_local":0})", "port_local"));
  EXPECT_TRUE(hasKey(R"({"port_local":null})", "port_local"));
  EXPECT_FALSE(hasKey(R"({"Port_Local":0})", "port_local"));
  EXPECT_FALSE(hasKey(R"({"x":{"port_local":0}})", "port_local"));
  EXPECT_FALSE(hasKey(R"([{"port_local":0}])", "port_local"));
  EXPECT_FALSE(hasKey("not json", "port_local"));
  EXPECT_FALSE(hasKey("", "port_local"));
}

TEST(Config, NormalizeServerURL) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  https://tarvo.example  ", "https://tarvo.example"},
      {"10.0.0.2", "https://10.0.0.2"},
      {"10.0.0.2:8443/", "https://10.0.0.2:8443"},
      {"https://10.0.0.2/api/", "https://10.0.0.2/api"},
      {"http://x:8080///", "http://x:8080"},
      {"HTTPS://Tarvo.Example/App", "HTTPS://Tarvo.Example/App"},
      {"ws://x/", "ws://x"},
      {"\xc2\xa0https://x/\xc2\xa0", "https://x"},
      // Without a host: the "://" stays whole, so nothing grows on the next load.
      {"/", "https://"},
      {" /// ", "https://"},
      {"https://", "https://"},
      {"https:///", "https://"},
      {"https://x/ /", "https://x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeServerURL(c.in), c.want) << c.in;
    // Each load normalises again: a second pass must change nothing.
    EXPECT_EQ(normalizeServerURL(normalizeServerURL(c.in)), normalizeServerURL(c.in)) << c.in;
  }
}

TEST(Config, ServerURLWithoutAHostIsStableAcrossSavesAndRefused) {
  TempDir tmp;
  std::string path = (tmp.dir() / "config.json").string();
  {
    std::ofstream(path) << R"({"server_url":"/","token":"t"})";
  }
  std::string first;
  for (int round = 0; round < 3; ++round) {
    auto c = LoadConfig(path);
    ASSERT_TRUE(c) << c.error().message();
    if (round == 0) first = c->ServerURL;
    EXPECT_EQ(c->ServerURL, first) << "round " << round;
    ASSERT_TRUE(c->Save());
  }
  EXPECT_EQ(first, "https://");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c);
  auto st = c->ValidateForRun();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(server_url invalid: parse "https://": missing host)");
}

TEST(Config, DerivedURLs) {
  struct Case {
    const char* server;
    const char* connect;
  };
  const Case cases[] = {
      {"https://tarvo.example", "wss://tarvo.example/edge/v1/connect"},
      {"http://10.0.0.2:8080", "ws://10.0.0.2:8080/edge/v1/connect"},
      {"https://tarvo.example/api", "wss://tarvo.example/api/edge/v1/connect"},
      {"HTTPS://tarvo.example", "HTTPS://tarvo.example/edge/v1/connect"},
      {"Http://x", "Http://x/edge/v1/connect"},
      {"wss://x", "wss://x/edge/v1/connect"},
      {"", "/edge/v1/connect"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerURL = c.server;
    EXPECT_EQ(cfg.ConnectURL(), c.connect) << c.server;
  }
  Config cfg;
  cfg.ServerURL = "https://tarvo.example";
  EXPECT_EQ(cfg.LoginURL(), "https://tarvo.example/edge/v1/login");
  EXPECT_EQ(cfg.StatusURL(), "https://tarvo.example/edge/v1/status");
  EXPECT_EQ(cfg.PairURL("ABCD-1234"), "https://tarvo.example/edge/v1/pair?code=ABCD-1234");
  EXPECT_EQ(cfg.PairURL("AB CD+12"), "https://tarvo.example/edge/v1/pair?code=AB+CD%2B12");
  EXPECT_EQ(cfg.PairURL("a/b?c=d&e#f%_.~\xc3\xa9"),
            "https://tarvo.example/edge/v1/pair?code=a%2Fb%3Fc%3Dd%26e%23f%25_.~%C3%A9");
}

TEST(Config, Effective) {
  using json::Json;
  struct Case {
    const char* name;
    std::function<void(Config&)> setup;
    std::optional<Json> remote;
    std::function<void(Effective&)> want;
  };
  const Case cases[] = {
      {"no remote: local values", [](Config& c) { c.Printer = "L"; c.KioskURL = "k"; }, std::nullopt,
       [](Effective& e) { e.Printer = "L"; e.Kiosk = "k"; }},
      {"remote not an object", [](Config&) {}, Json::array({1}), [](Effective&) {}},
      {"number skipped, string trimmed", [](Config&) {},
       Json{{"printer", 5}, {"printer_name", "  EPSON  "}},
       [](Effective& e) { e.Printer = "EPSON"; }},
      {"blank remote skipped", [](Config&) {}, Json{{"printer", " \t "}, {"printer_name", "B"}},
       [](Effective& e) { e.Printer = "B"; }},
      {"local wins", [](Config& c) { c.Printer = "Local"; }, Json{{"printer", "Remote"}},
       [](Effective& e) { e.Printer = "Local"; }},
      {"local blanks win too", [](Config& c) { c.Printer = "  "; }, Json{{"printer", "Remote"}},
       [](Effective& e) { e.Printer = "  "; }},
      {"every setting", [](Config&) {},
       Json{{"printer_profile", "epson-58"}, {"ip", nullptr}, {"cashdro_ip", ""}, {"host", "10.0.0.9"},
            {"username", "u"}, {"user", true}, {"cashdro_pass", "p"}, {"kiosk_url", " https://k "}},
       [](Effective& e) {
         e.PrinterProfile = "epson-58";
         e.Cashdro.IP = "10.0.0.9";
         e.Cashdro.User = "u";
         e.Cashdro.Pass = "p";
         e.Kiosk = "https://k";
       }},
      {"first key of the list wins", [](Config&) {},
       Json{{"ip", "1"}, {"cashdro_ip", "2"}, {"pass", "a"}, {"password", "b"}},
       [](Effective& e) { e.Cashdro.IP = "1"; e.Cashdro.Pass = "a"; }},
      {"keys are case-sensitive and top-level only", [](Config&) {},
       Json{{"Printer", "X"}, {"cashdro", {{"ip", "1.2.3.4"}}}}, [](Effective&) {}},
      // Only the local file decides whether the CashDro's certificate is checked.
      {"insecure_tls false from the server is not taken", [](Config&) {}, Json{{"insecure_tls", false}},
       [](Effective&) {}},
      {"insecure_tls as a string is ignored", [](Config&) {}, Json{{"insecure_tls", "false"}},
       [](Effective&) {}},
      {"insecure_tls true never turns a local check off",
       [](Config& c) { c.Cashdro.InsecureTLS = false; }, Json{{"insecure_tls", true}},
       [](Effective&) {}},
      // A CashDro address is HOST or HOST:PORT; anything more is passed over for the next key.
      {"cashdro address with a path or a user is passed over", [](Config&) {},
       Json{{"ip", "127.0.0.1:18443/r#"}, {"cashdro_ip", "u:p@10.0.0.5"}, {"host", "10.0.0.5:8443"}},
       [](Effective& e) { e.Cashdro.IP = "10.0.0.5:8443"; }},
      {"cashdro address forms", [](Config&) {}, Json{{"ip", " [fd00::5]:443 "}},
       [](Effective& e) { e.Cashdro.IP = "[fd00::5]:443"; }},
      {"no usable cashdro address", [](Config&) {},
       Json{{"ip", "cashdro.local/x?"}, {"cashdro_ip", "https://10.0.0.5"}, {"host", "fd00::5"}},
       [](Effective&) {}},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.setup(cfg);
    Effective want{cfg.Printer, cfg.PrinterProfile, cfg.Cashdro, cfg.KioskURL};
    c.want(want);
    EXPECT_EQ(cfg.Effective(c.remote), want) << c.name;
  }
}

// A direct network printer's name is checked where the configuration is taken for a run; any
// other name is a printer's own and is not.
TEST(Config, PrinterNameForRun) {
  struct Case {
    std::string printer;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"EPSON TM-T20 (copia 1)", ""},
      {"tcp://192.168.1.50", ""},
      {" TCP://cocina.local:9101 ", ""},
      {"tcp://192.168.1.50/", R"(printer "tcp://192.168.1.50/": a path is not allowed (expected tcp://HOST[:PORT]))"},
      {"tcp://192.168.1.50:0", R"(printer "tcp://192.168.1.50:0": port 0 is outside 1-65535 (expected tcp://HOST[:PORT]))"},
      {"tcp://", R"(printer "tcp://": missing host (expected tcp://HOST[:PORT]))"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerURL = "https://tarvo.example";
    cfg.Token = "t";
    cfg.Printer = c.printer;
    auto st = cfg.ValidateForRun();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.printer << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.printer;
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(CheckPrinterName(trim_space(c.printer)).error().message(), c.err);
    }
  }
}

// The server's printer setting is passed over when it is a direct network printer's name that
// does not parse (the next key, or the system's printer, is used), and said so once.
TEST(Config, RemotePrinterThatDoesNotParseIsIgnored) {
  using json::Json;
  Config cfg;
  const Json bad{{"printer", "tcp://10.0.0.5?x=1"}, {"printer_name", "tcp://10.0.0.6"}};
  EXPECT_EQ(cfg.Effective(bad).Printer, "tcp://10.0.0.6");
  EXPECT_EQ(IgnoredRemoteSettings(bad),
            std::vector<std::string>{R"(device setting "printer" ignored: printer "tcp://10.0.0.5?x=1": )"
                                     R"(a query is not allowed (expected tcp://HOST[:PORT]))"});
  const Json only_bad{{"printer", " tcp://a b "}};
  EXPECT_EQ(cfg.Effective(only_bad).Printer, "");
  EXPECT_EQ(IgnoredRemoteSettings(only_bad).size(), 1u);
  EXPECT_TRUE(IgnoredRemoteSettings(Json{{"printer", "Caja"}, {"printer_name", 5}}).empty());
  EXPECT_TRUE(IgnoredRemoteSettings(std::nullopt).empty());
}

// The server's CashDro address that is more than HOST[:PORT], and any insecure_tls it sends, are
// passed over and said once, without repeating the value (it may hold a password).
TEST(Config, RemoteCashdroSettingsThatAreNotTakenAreSaid) {
  using json::Json;
  const std::string bad_ip =
      "ignored: ip must be HOST or HOST:PORT (an IP address or a host name, nothing else)";
  const std::string tls =
      R"(device setting "insecure_tls" ignored: only the local cashdro.insecure_tls decides whether the )"
      R"(CashDro's certificate is checked)";
  const struct {
    const char* name;
    Json remote;
    std::vector<std::string> want;
  } cases[] = {
      {"good address", Json{{"ip", "10.0.0.5:8443"}, {"host", "cashdro.local"}}, {}},
      {"address with a path", Json{{"ip", "127.0.0.1:18443/r#"}}, {R"(device setting "ip" )" + bad_ip}},
      {"every key", Json{{"ip", "a b"}, {"cashdro_ip", "u:secret@h"}, {"host", "h?password=x"}},
       {R"(device setting "ip" )" + bad_ip, R"(device setting "cashdro_ip" )" + bad_ip,
        R"(device setting "host" )" + bad_ip}},
      {"blank and other types are not addresses at all", Json{{"ip", " "}, {"host", 5}}, {}},
      {"insecure_tls true", Json{{"insecure_tls", true}}, {tls}},
      {"insecure_tls false", Json{{"insecure_tls", false}, {"ip", "10.0.0.5"}}, {tls}},
  };
  for (const auto& c : cases) EXPECT_EQ(IgnoredRemoteSettings(c.remote), c.want) << c.name;
}

// Plain http would carry the token in the clear: the server URL may use it only for this
// machine, unless the file allows insecure http (a lab).
TEST(Config, PlainHttpServerOnlyOnThisMachineUnlessAllowed) {
  const std::string refused =
      " is refused: http:// and ws:// are accepted only for localhost and loopback addresses "
      "(allow_insecure_http: true in config.json for a lab)";
  const struct {
    std::string url;
    bool allow;
    std::string err;
  } cases[] = {
      {"http://127.0.0.1:8080", false, ""},
      {"http://localhost:8080", false, ""},
      {"http://[::1]:8080/api", false, ""},
      {"https://10.0.0.2", false, ""},
      {"http://10.0.0.2:8000", false, "server_url invalid: plain http to \"10.0.0.2\"" + refused},
      {"http://tarvo.example", false, "server_url invalid: plain http to \"tarvo.example\"" + refused},
      {"http://10.0.0.2:8000", true, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerURL = c.url;
    cfg.Token = "t";
    cfg.AllowInsecureHTTP = c.allow;
    auto st = cfg.ValidateForRun();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// allow_insecure_http is read from the file and written only when set, after insecure_server_tls.
TEST(Config, AllowInsecureHttpIsKeptInTheFile) {
  TempDir tmp;
  auto cfg = LoadConfig(tmp.file(
      "config.json", R"({"server_url": "http://10.0.0.2:8000", "insecure_server_tls": true, "allow_insecure_http": true})"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->AllowInsecureHTTP);
  EXPECT_NE(cfg->Serialize().find("\"insecure_server_tls\": true,\n  \"allow_insecure_http\": true\n}"),
            std::string::npos)
      << cfg->Serialize();
  cfg->AllowInsecureHTTP = false;
  EXPECT_EQ(cfg->Serialize().find("allow_insecure_http"), std::string::npos);
}

TEST(Save, CreatesTheDirectoryAndWritesTheExactFile) {
  TempDir tmp;
  fs::path path = tmp.dir() / "a" / "b" / "config.json";
  auto c = LoadConfig(path.string());
  ASSERT_TRUE(c);
  mode_t old_mask = ::umask(0);  // show the modes Save asks for
  auto st = c->Save();
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(path), kDefaultFile);
#ifndef _WIN32  // Windows keeps access in ACLs, not in mode bits
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
  // The folders above are ordinary ones; the data folder itself is the service's alone.
  EXPECT_EQ(mode_of(tmp.dir() / "a"), fs::perms(0755));
  EXPECT_EQ(mode_of(tmp.dir() / "a" / "b"), fs::perms(0700));
#endif
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  Config full = full_record(path.string());
  ASSERT_TRUE(full.Save());
  EXPECT_EQ(readFile(path), kFullFile);
  auto back = LoadConfig(path.string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PortLocal, 0) << "an explicit 0 survives a round trip";
  EXPECT_EQ(back->Serialize(), kFullFile);
}

TEST(Save, ModeIsOwnerOnlyEvenOverAnOldTempFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access in ACLs, not in mode bits";
#endif
  TempDir tmp;
  std::string path = (tmp.dir() / "config.json").string();
  std::string stale = tmp.file("config.json.tmp", "stale");
  fs::permissions(stale, fs::perms(0644));
  Config c = Config::Default(path);
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(mode_of(path), fs::perms(0600));
  EXPECT_EQ(readFile(path), kDefaultFile);
}

#ifndef _WIN32
// The token never goes into a data folder that is not the service's own; one that only lets
// others in is closed first.
TEST(Save, ADataFolderThatIsALinkOrAnotherUsersIsRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // the data folder
    std::string error;                                 // after "data folder: <folder>: "; empty: saved
  };
  const Case cases[] = {
      {"a link to a folder elsewhere",
       [](const TempDir& t) {
         fs::create_directory(t.sub("elsewhere"));
         fs::create_directory_symlink(t.sub("elsewhere"), t.sub("data"));
         return t.sub("data");
       },
       "is a symbolic link"},
      {"another user's folder",
       [](const TempDir& t) {
         fs::create_directory(t.sub("data"));
         if (::chown(t.sub("data").c_str(), 65534, 65534) != 0) return std::string();
         return t.sub("data");
       },
       "owned by uid 65534, not by the system or this user"},
      {"a folder everyone may write to",
       [](const TempDir& t) {
         fs::create_directory(t.sub("data"));
         fs::permissions(t.sub("data"), fs::perms(0777));
         return t.sub("data");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = c.make(tmp);
    if (dir.empty()) GTEST_SKIP() << "giving a folder to another user needs root";
    Config cfg = Config::Default(dir + "/config.json");
    cfg.Token = "secret-token";
    auto st = cfg.Save();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(mode_of(dir), fs::perms(0700));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "data folder: " + dir + ": " + c.error);
    EXPECT_FALSE(fs::exists(dir + "/config.json"));
    EXPECT_FALSE(fs::exists(tmp.sub("elsewhere/config.json")));
  }
}
#endif

TEST(Save, FailuresLeaveTheOldFileIntact) {
  TempDir tmp;
  const std::string old_text = R"({"token":"old"})";

  {  // the temporary path is taken by a directory
    std::string path = tmp.file("config.json", old_text);
    fs::create_directory(path + ".tmp");
    auto st = full_record(path).Save();
    ASSERT_FALSE(st);
#ifdef _WIN32  // Windows refuses to open a folder as a file, in its own words ("Access is denied.")
    EXPECT_TRUE(st.error().message().starts_with("write " + path + ".tmp: open " + path + ".tmp: "))
        << st.error().message();
#else
    EXPECT_EQ(st.error().message(),
              "write " + path + ".tmp: open " + path + ".tmp: is a directory");
#endif
    EXPECT_EQ(readFile(path), old_text);
  }
  {  // the directory cannot be made: a file is in the way
    std::string blocker = tmp.file("blocker", "x");
    std::string path = blocker + "/sub/config.json";
    auto st = Config::Default(path).Save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "mkdir " + blocker + "/sub: mkdir " + blocker + ": not a directory");
  }
  {  // the rename fails: the target is a directory
    fs::path target = tmp.dir() / "taken";
    fs::create_directories(target / "inside");
    auto st = Config::Default(target.string()).Save();
    ASSERT_FALSE(st);
#ifdef _WIN32  // the system's reason: "permission denied" on Windows, "is a directory" under Wine
    EXPECT_TRUE(st.error().message().starts_with("rename " + target.string() + ".tmp " + target.string() + ": "))
        << st.error().message();
#else
    EXPECT_EQ(st.error().message(),
              "rename " + target.string() + ".tmp " + target.string() + ": is a directory");
#endif
    EXPECT_TRUE(fs::is_directory(target / "inside"));
  }
  {
    auto st = Config().Save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config path not set");
  }
  if (testkit::modeBitsDenyAccess()) {  // a read-only directory (root writes anyway)
    fs::path ro = tmp.dir() / "ro";
    fs::create_directory(ro);
    std::string path = (ro / "config.json").string();
    std::ofstream(path) << old_text;
    fs::permissions(ro, fs::perms(0555));
    auto st = full_record(path).Save();
    fs::permissions(ro, fs::perms(0755));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "write " + path + ".tmp: open " + path + ".tmp: permission denied");
    EXPECT_EQ(readFile(path), old_text);
  }
}

TEST(Config, ValidateForRun) {
  const std::string no_token =
      "no agent token — login first (`tarvo-edge-agent login --email … --password …`)";
  struct Case {
    const char* server;
    const char* token;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"", "t", "server_url is empty — run `tarvo-edge-agent login --server <url> --email <e> --password <p>`"},
      {"", "", "server_url is empty — run `tarvo-edge-agent login --server <url> --email <e> --password <p>`"},
      {"https://tarvo.example", "", no_token},
      {"https://tarvo.example", "t", ""},
      {"https://[::1]:9310/api", "t", ""},
      {"https://user:p%40ss@tarvo.example", "t", ""},
      {"https://caf%C3%A9.example", "t", ""},
      {"https://x/?q=%zz", "t", ""},  // the query is not checked
      {"https://bad host", "t", R"(server_url invalid: parse "https://bad host": invalid character " " in host name)"},
      {"https://bad host", "", R"(server_url invalid: parse "https://bad host": invalid character " " in host name)"},
      {"https://x:80a", "t", R"(server_url invalid: parse "https://x:80a": invalid port ":80a" after host)"},
      {"https://x/%zz", "t", R"(server_url invalid: parse "https://x/%zz": invalid URL escape "%zz")"},
      {"https://x/%2", "t", R"(server_url invalid: parse "https://x/%2": invalid URL escape "%2")"},
      {"https://x%41", "t", R"(server_url invalid: parse "https://x%41": invalid URL escape "%41")"},
      {"https://x/#%zz", "t", R"(server_url invalid: parse "https://x/#%zz": invalid URL escape "%zz")"},
      {"://x", "t", R"(server_url invalid: parse "://x": missing protocol scheme)"},
      {"1http://x", "t", R"(server_url invalid: parse "1http://x": first path segment in URL cannot contain colon)"},
      {"https://[::1", "t", R"(server_url invalid: parse "https://[::1": missing ']' in host)"},
      {"https://u s@x", "t", R"(server_url invalid: parse "https://u s@x": net/url: invalid userinfo)"},
      {"https://x/\x7f", "t", R"(server_url invalid: parse "https://x/\x7f": net/url: invalid control character in URL)"},
      // The parser takes these for URLs, but they name no host to connect to.
      {"https://", "t", R"(server_url invalid: parse "https://": missing host)"},
      {"https://:8443/api", "t", R"(server_url invalid: parse "https://:8443/api": missing host)"},
      {"https://user@/x", "t", R"(server_url invalid: parse "https://user@/x": missing host)"},
      {"https://[]:1", "t", R"(server_url invalid: parse "https://[]:1": missing host)"},
      {"https:opaque", "t", R"(server_url invalid: parse "https:opaque": missing host)"},
      {"tarvo.example/api", "t", R"(server_url invalid: parse "tarvo.example/api": missing host)"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerURL = c.server;
    cfg.Token = c.token;
    auto st = cfg.ValidateForRun();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.server << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.server;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

#ifdef _WIN32
TEST(Config, ResolveConfigPathOnWindows) {
  const std::string cwd = u8text(fs::current_path());
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  const std::string exe_dir = u8text(u8path(*exe).parent_path());
  struct Case {
    const char* flag;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {" C:\\tarvo\\config.json ", {{"TARVO_EDGE_AGENT_CONFIG", "C:\\env\\c.json"}}, "C:\\tarvo\\config.json"},
      {"rel\\c.json", {}, cwd + "\\rel\\c.json"},
      {"C:/mixed/./x/../c.json", {}, "C:\\mixed\\c.json"},
      // Non-ASCII folders survive the round trip through the wide file-system calls.
      {"", {{"TARVO_EDGE_AGENT_CONFIG", "C:\\Datos Peña\\c.json"}}, "C:\\Datos Peña\\c.json"},
      {"", {{"ProgramData", "C:\\ProgramData"}}, "C:\\ProgramData\\tarvo-edge-agent\\config.json"},
      {"", {{"ProgramData", "D:\\Datos Peña"}}, "D:\\Datos Peña\\tarvo-edge-agent\\config.json"},
      {"", {}, exe_dir + "\\tarvo-edge-agent\\config.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveConfigPath(c.flag, env_of(c.env)), c.want) << "flag " << c.flag;
  }
  // The folder beside the configuration (log file, spool, browser profile) keeps its letters:
  // a plain char path would throw on them.
  EXPECT_EQ(Config::Default("C:\\Datos Peña\\config.json").Dir(), "C:\\Datos Peña");
  EXPECT_EQ(joinPath("C:\\Datos Peña", "spool"), "C:\\Datos Peña\\spool");
}
#else
TEST(Config, ResolveConfigPath) {
  const std::string cwd = fs::current_path().string();
  auto exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  struct Case {
    const char* flag;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {" /etc/tarvo/config.json ", {{"TARVO_EDGE_AGENT_CONFIG", "/env/c.json"}}, "/etc/tarvo/config.json"},
      {"rel/c.json", {}, cwd + "/rel/c.json"},
      {"a/../b/./c.json/", {}, cwd + "/b/c.json"},
      {"", {{"TARVO_EDGE_AGENT_CONFIG", "  /env/c.json\n"}}, "/env/c.json"},
      {"  ", {{"TARVO_EDGE_AGENT_CONFIG", "e.json"}}, cwd + "/e.json"},
      {"", {{"TARVO_EDGE_AGENT_CONFIG", "  "}, {"ProgramData", "/pd"}}, "/pd/tarvo-edge-agent/config.json"},
      {"", {{"ProgramData", "/pd//x/"}}, "/pd/x/tarvo-edge-agent/config.json"},
      {"", {{"ProgramData", "rel"}}, "rel/tarvo-edge-agent/config.json"},  // not made absolute
      {"", {}, exe_dir + "/tarvo-edge-agent/config.json"},
      {"", {{"ProgramData", ""}}, exe_dir + "/tarvo-edge-agent/config.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveConfigPath(c.flag, env_of(c.env)), c.want) << "flag " << c.flag;
  }
  EXPECT_EQ(DefaultConfigDir(env_of({{"ProgramData", "C:/ProgramData"}})), "C:/ProgramData/tarvo-edge-agent");
  EXPECT_EQ(DefaultConfigPath(env_of({{"ProgramData", "/pd"}})), "/pd/tarvo-edge-agent/config.json");
}
#endif

TEST(Config, MaskedForDisplay) {
  Config c = full_record("/x/config.json");
  c.Token = std::string("abcdef") + std::string(58, 'z');
  ASSERT_EQ(c.Token.size(), 64u);
  Config m = Masked(c);
  EXPECT_EQ(m.Token, "abcdef…(64 chars)");
  EXPECT_EQ(m.Cashdro.Pass, "••••");
  EXPECT_EQ(m.PairingCode, "••••");
  EXPECT_EQ(c.PairingCode, "ABCD-1234") << "the original is untouched";
  EXPECT_EQ(m.Email, "ana@example.com");
  EXPECT_EQ(m.Device, c.Device);
  EXPECT_EQ(m.Path(), c.Path());
  EXPECT_EQ(c.Cashdro.Pass, "s3cr<et>") << "the original is untouched";

  c.Token = "abc";
  c.Cashdro.Pass.clear();
  m = Masked(c);
  EXPECT_EQ(m.Token, "…(3 chars)") << "a token too short to cut is not shown at all";
  EXPECT_EQ(m.Cashdro.Pass, "");
  c.PairingCode.clear();
  EXPECT_EQ(Masked(c).PairingCode, "") << "nothing stored, nothing shown";
  c.Token.clear();
  EXPECT_EQ(Masked(c).Token, "");
}

}  // namespace
}  // namespace edge::config
