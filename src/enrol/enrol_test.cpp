// Login and pairing against a real HTTP server on 127.0.0.1 answering every reply the platform
// may give; the saved file is read back from a real temp directory.
#include "enrol/enrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/build_info.h"
#include "base/test_support.h"
#include "net/http_server.h"
#include "net/test_util.h"

namespace edge::enrol {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Exactly the shortest token both enrolments accept, so one byte less must fail.
const std::string kToken32(32, 'k');

// Answers every request with the status and body set last, and keeps the latest request for
// inspection. The handler and the test share these fields, so both take mu. http is declared last
// and therefore destroyed first, before the mutex and fields its handler uses.
struct Server {
  std::mutex mu;
  net::Request last;
  int status = 200;
  std::string body;
  std::unique_ptr<net::HttpServer> http;

  Server() {
    // The handler captures this, so the object must stay where it was built; the mutex member
    // already rules out copies and moves.
    auto s = net::HttpServer::Listen({}, [this](const net::Request& r) {
      std::lock_guard lk(mu);
      last = r;
      net::Response resp;
      resp.status = status;
      resp.body = body;
      return resp;
    });
    // EXPECT rather than ASSERT, because ASSERT returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(s);
    http = std::move(*s);
  }
  std::string base() const { return "http://" + http->address(); }
  // The reply stays in force until the next call, so one server can serve a whole table of cases.
  void reply(int st, std::string b) {
    std::lock_guard lk(mu);
    status = st;
    body = std::move(b);
  }
};

// A Config with a path of its own for each instance: the process id separates parallel test runs,
// the counter separates instances within one run. dir must be declared before cfg, whose
// initialiser reads it. Nothing here creates the "sub" directory.
struct TempConfig {
  fs::path dir = fs::temp_directory_path() /
                 ("enrol-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  static int& counter() {
    static int n = 0;
    return n;
  }
  config::Config cfg = config::Config::Default((dir / "sub" / "config.json").string());
  // Also fine for tests that saved nothing: remove_all on a missing path removes nothing and
  // reports no error.
  ~TempConfig() { fs::remove_all(dir); }
  // A missing file reads as an empty string, which would satisfy every "does not contain" check.
  // Tests therefore first look for something that must be in the file.
  std::string saved() const {
    std::ifstream f(cfg.Path());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool exists() const { return fs::exists(cfg.Path()); }
};

// extra is spliced in just before "user", so it must be empty or end with a comma, as in
// "protocol":2, with its trailing comma. The reply also carries members the agent does not store,
// such as connect_path and the device's config.
std::string loginOK(const std::string& token, const std::string& extra = "") {
  return R"({"success":true,"message":"ok","data":{"token":")" + token +
         R"(","device":{"id":"d1","name":"Caja","kind":"workstation","addon_key":"pos","device_key":"k1","branch_id":"b1","config":{"printer":"X"},"heartbeat_interval_seconds":9},"capabilities":["ping","print"],"connect_path":"/other",)" +
         extra + R"("user":{"email":"real@shop.es","name":"Ana"}}})";
}

// Built anew at each call, so every request in a loop gets its full 30 seconds.
Context ctx() { return Context::background().with_timeout(std::chrono::seconds(30)); }

// The inputs are chosen to differ from what must come out: a trailing slash on the URL, spaces
// around the e-mail and password, an old pairing code, an empty auth_mode and a server-side e-mail
// other than the one typed.
TEST(Login, SendsTheDocumentedRequestAndStoresTheIdentity) {
  Server srv;
  srv.reply(200, loginOK(kToken32, R"("protocol":1,"auth_mode":"",)"));
  TempConfig t;
  t.cfg.PairingCode = "OLD-CODE";
  ASSERT_TRUE(doLogin(ctx(), t.cfg, srv.base() + "/", " ana@shop.es ", " secret ", "Caja 1"));
  {
    // The block ends the lock before the checks on the Config, which need no protection.
    std::lock_guard lk(srv.mu);
    EXPECT_EQ(srv.last.method, "POST");
    EXPECT_EQ(srv.last.target, "/edge/v1/login");
    // Compared as text, so the key order counts too. The e-mail has lost its spaces while the
    // password has kept them.
    EXPECT_EQ(srv.last.body, R"({"display_name":"Caja 1","email":"ana@shop.es","password":" secret "})");
    EXPECT_EQ(srv.last.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(srv.last.headers.Get("User-Agent"), "tarvo-edge-agent/" + std::string(Version()));
  }
  EXPECT_EQ(t.cfg.Token, kToken32);
  // The reply's auth_mode was empty, so this is the default.
  EXPECT_EQ(t.cfg.AuthMode, "user_session");
  EXPECT_EQ(t.cfg.Email, "real@shop.es");
  EXPECT_EQ(t.cfg.Capabilities, (std::vector<std::string>{"ping", "print"}));
  EXPECT_EQ(t.cfg.Device, (config::DeviceRef{"d1", "Caja", "workstation", "pos", "k1", "b1"}));
  EXPECT_TRUE(t.cfg.PairingCode.empty());
  // base() has no trailing slash; the one added in the call was removed by the normalisation.
  EXPECT_EQ(t.cfg.ServerURL, srv.base());
  std::string saved = t.saved();
  EXPECT_THAT(saved, HasSubstr(R"("token": ")" + kToken32));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("pairing_code")));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("heartbeat")));  // device identity only
}

// Each case gets a fresh Config, so a file saved by a successful case cannot hide a wrong save in
// a later one.
TEST(Login, RepliesAndTheirMessages) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // empty: success
  };
  // The cases sit on both sides of each limit: tokens of 31 and 32 bytes, protocol 2 and -1
  // against an absent one. The HTML page comes with status 200 and fails only because the
  // unparsable body leaves success false.
  const std::vector<Case> cases = {
      {"401 with message", 401, R"({"success":false,"message":"usuario o clave"})",
       "login: credenciales inválidas: usuario o clave"},
      {"401 without message", 401, "  denied \n", "login: credenciales inválidas: denied"},
      {"429", 429, R"({"message":"x"})", "login: demasiados intentos, espera un minuto"},
      {"500 with message", 500, R"({"success":false,"message":"db down"})", "login: HTTP 500: db down"},
      {"200 html page", 200, "<html>hola</html>\n", "login: HTTP 200: <html>hola</html>"},
      {"200 success false", 200, R"({"success":false,"message":"org suspended"})",
       "login: HTTP 200: org suspended"},
      {"31-byte token", 200, loginOK(std::string(31, 'k')), "login: la respuesta no trae token"},
      {"32-byte token", 200, loginOK(kToken32), ""},
      {"protocol 2", 200, loginOK(kToken32, R"("protocol":2,)"),
       "login: protocolo incompatible (host=2 agent=1)"},
      {"protocol -1", 200, loginOK(kToken32, R"("protocol":-1,)"),
       "login: protocolo incompatible (host=-1 agent=1)"},
      {"protocol absent", 200, loginOK(kToken32), ""},
  };
  Server srv;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv.reply(tc.status, tc.body);
    TempConfig t;
    auto st = doLogin(ctx(), t.cfg, srv.base(), "a@b.c", "pw", "");
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(t.exists());
    } else {
      // ASSERT, because a successful Status has no error for the next line to read.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.want);
      EXPECT_FALSE(t.exists()) << "a failed login must save nothing";
    }
  }
}

// The errors expected here are argument errors; had a request been tried, the message would be a
// transport failure instead.
TEST(Login, ChecksArgumentsBeforeAnyRequest) {
  TempConfig t;
  auto st = doLogin(ctx(), t.cfg, "", "a@b.c", "pw", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--server is required (https://tarvo.example.com)");
  // The e-mail is present, so the empty password alone triggers the message.
  st = doLogin(ctx(), t.cfg, "http://127.0.0.1:1", "a@b.c", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--email and --password are required");
  EXPECT_EQ(t.cfg.ServerURL, "http://127.0.0.1:1");  // kept in memory, not saved
  EXPECT_FALSE(t.exists());
}

// Over plain http to another machine the password, the pairing code and the token that answers
// them would cross the network in the clear: refused before anything is sent, unless the
// configuration allows insecure http (a lab), when the request goes out (to the proxy here, which
// stands in for the lab's server and records what reaches it).
TEST(Enrol, PlainHttpServerOnAnotherMachineIsRefusedUnlessAllowed) {
  net::nettest::TinyProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Set before the first call, because the requests pick up their proxy from the environment. The
  // final argument 1 replaces a value the machine may already have.
  ASSERT_EQ(::setenv("http_proxy", proxy_url.c_str(), 1), 0);
  const std::string refusal =
      "plain http to \"tarvo.lab\" is refused: http:// and ws:// are accepted only for localhost and "
      "loopback addresses (allow_insecure_http: true in config.json for a lab)";
  // run takes the Config as a parameter so that the same call can be made twice on it, first
  // refused and then allowed.
  struct Case {
    const char* name;
    std::function<Status(config::Config&)> run;
    std::string want, request;
  } cases[] = {
      {"login", [](config::Config& c) { return doLogin(ctx(), c, "http://tarvo.lab:8000", "a@b.c", "pw", ""); },
       "login: " + refusal, "POST http://tarvo.lab:8000/edge/v1/login HTTP/1.1\r\n"},
      {"pair", [](config::Config& c) { return doPair(ctx(), c, "http://tarvo.lab:8000", "AB12-CD34"); },
       "pair: " + refusal, "GET http://tarvo.lab:8000/edge/v1/pair?code=AB12-CD34 HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy is shared by both cases and keeps its requests, so counts are compared with this
    // starting value: 0 for login, 1 for pair after login's allowed request.
    const auto before = proxy.requests().size();
    TempConfig t;
    auto st = c.run(t.cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(proxy.requests().size(), before);
    EXPECT_FALSE(t.exists());

    // Only this flag changes between the two calls, so it alone explains why the second one is
    // sent.
    t.cfg.AllowInsecureHTTP = true;
    st = c.run(t.cfg);
    ASSERT_FALSE(st);  // the proxy's own answer is no enrolment
    ASSERT_EQ(proxy.requests().size(), before + 1);
    // The request line holds the full URL, the form a client uses towards a proxy, so "tarvo.lab"
    // does not have to resolve on the test machine.
    EXPECT_TRUE(proxy.requests().back().starts_with(c.request)) << proxy.requests().back();
  }
  ::unsetenv("http_proxy");
}

TEST(Login, StoredEmailIsUsedWhenNoneIsGiven) {
  Server srv;
  srv.reply(200, loginOK(kToken32));
  TempConfig t;
  t.cfg.Email = "stored@shop.es";
  ASSERT_TRUE(doLogin(ctx(), t.cfg, srv.base(), "", "pw", ""));
  std::lock_guard lk(srv.mu);
  EXPECT_THAT(srv.last.body, HasSubstr(R"("email":"stored@shop.es")"));
}

// The port is read while the server still runs, then the server is destroyed, which leaves a port
// that was valid a moment ago and now refuses connections. Only the prefix is checked, since the
// rest comes from the transport.
TEST(Login, TransportFailureIsWrapped) {
  Server srv;
  int port = srv.http->port();
  srv.http.reset();  // nothing listens any more
  TempConfig t;
  auto st = doLogin(ctx(), t.cfg, "http://127.0.0.1:" + std::to_string(port), "a@b.c", "pw", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("login: "));
  EXPECT_FALSE(t.exists());
}

// Has no branch_id, capabilities or user, so the successful cases also show that those members may
// be absent. As in loginOK, extra must be empty or end with a comma.
std::string pairOK(const std::string& token, const std::string& extra = "") {
  return R"({"success":true,"data":{"token":")" + token +
         R"(","device":{"id":"d2","name":"Kiosko","kind":"kiosk","addon_key":"k","device_key":"dk"},)" + extra +
         R"("connect_path":"/x"}})";
}

TEST(Pair, RepliesAndTheirMessages) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // The 404, 410 and 429 bodies are empty objects because their messages are fixed; the 500 case
  // shows the raw body, trimmed from " boom " to "boom".
  const std::vector<Case> cases = {
      {"404", 404, "{}", "pair: código no encontrado o ya usado — genera uno nuevo en Dispositivos"},
      {"410", 410, "{}", "pair: el código expiró — genera uno nuevo en Dispositivos"},
      {"429", 429, "{}", "pair: demasiados intentos, espera un minuto"},
      {"500 body", 500, " boom ", "pair: HTTP 500: boom"},
      {"short token", 200, pairOK("short"), "pair: la respuesta no trae token"},
      {"protocol 2", 200, pairOK(kToken32, R"("protocol":2,)"),
       "pair: el servidor habla protocolo v2 y este agente v1 — actualiza el agente"},
      {"ok", 200, pairOK(kToken32, R"("protocol":1,)"), ""},
  };
  Server srv;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv.reply(tc.status, tc.body);
    TempConfig t;
    // The code needs escaping on purpose: the space becomes "+" and the plus sign "%2B", since a
    // bare plus would be decoded as a space.
    auto st = doPair(ctx(), t.cfg, srv.base(), "AB 12+3");
    {
      // Checked for failing cases too: whatever the reply, the request that led to it is the same.
      std::lock_guard lk(srv.mu);
      EXPECT_EQ(srv.last.method, "GET");
      EXPECT_EQ(srv.last.target, "/edge/v1/pair?code=AB+12%2B3");
      EXPECT_EQ(srv.last.headers.Get("User-Agent"), "tarvo-edge-agent/" + std::string(Version()));
    }
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.want);
      EXPECT_FALSE(t.exists());
    }
  }
}

// Starts from a Config that looks like an earlier login, then pairs with a blank server and code
// so that both must come from the stored values.
TEST(Pair, ClearsTheLoginIdentityAndUsesTheStoredCode) {
  Server srv;
  srv.reply(200, pairOK(kToken32));
  TempConfig t;
  t.cfg.ServerURL = srv.base();
  t.cfg.PairingCode = " STORED-1 ";
  t.cfg.Email = "old@shop.es";
  t.cfg.Capabilities = {"ping"};
  ASSERT_TRUE(doPair(ctx(), t.cfg, "", "  "));
  {
    std::lock_guard lk(srv.mu);
    // The stored code was " STORED-1 ", so the fallback is trimmed as well.
    EXPECT_EQ(srv.last.target, "/edge/v1/pair?code=STORED-1");
  }
  std::string saved = t.saved();
  EXPECT_THAT(saved, HasSubstr(R"("auth_mode": "pairing_code")"));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("email")));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("capabilities")));
  // The colon makes this match the key only; the same word is legitimately present as the value of
  // auth_mode.
  EXPECT_THAT(saved, ::testing::Not(HasSubstr(R"("pairing_code":)")));
}

// The URL is valid and the Config holds no stored code, so the missing code is the first check to
// fail.
TEST(Pair, NeedsACode) {
  TempConfig t;
  auto st = doPair(ctx(), t.cfg, "http://127.0.0.1:1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--code is required (Configuración → Dispositivos → código de emparejamiento)");
}

}  // namespace
}  // namespace edge::enrol
