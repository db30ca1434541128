// The setup wizard over real HTTP on 127.0.0.1: the guard's refusals, the routes, the install
// steps with the real login and pairing against the development server (the service step is a
// recording stand-in), the end after a success or the time-out, and the console lines.
#include "enrol/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "enrol/setup_test_util.h"
#include "net/test_util.h"

namespace edge::enrol {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Answer;
using testutil::SetupRun;
namespace fs = std::filesystem;

// The message goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. The newline after the closing brace is part of the expected body, because callers
// compare whole bodies byte for byte.
std::string refusal(const std::string& message) {
  return R"({"ok":false,"message":")" + message + "\"}\n";
}
// An empty detail leaves the key out altogether instead of sending an empty string, which is how a
// rejected form is told from a failed step. The detail is not escaped either, so texts with quotes
// in them are compared after parsing, as EachFailingStepAndItsReply does.
std::string failure(const std::string& message, const std::string& detail = "") {
  if (detail.empty()) return refusal(message);
  return R"({"ok":false,"message":")" + message + R"(","detail":")" + detail + "\"}\n";
}
// The quoted name is the device name that enrolment stores: SuccessEndsTheWizardAfterTheGrace
// finds the same text in the saved Device.Name. The backslashes that remain in the string are the
// JSON escapes of the body as sent.
const std::string kSuccess =
    "{\"ok\":true,\"message\":\"Listo. \\\"Caja 1 (dev)\\\" quedó conectado e instalado como servicio del "
    "sistema.\"}\n";

// ---- pieces ----

TEST(SetupToken, ThirtyTwoLowercaseHexDigitsFromTheGivenSource) {
  // The system's real source is used because the two draws must differ. With 32 hex digits, or 128
  // bits, an accidental match is not a practical concern.
  crypto::SystemRandom random;
  auto a = newSetupToken(random);
  auto b = newSetupToken(random);
  ASSERT_TRUE(a && b);
  // regex_match has to cover the whole string, so this fixes the length at 32 as well as the
  // alphabet.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);

  // A source that fails must make the token fail with the same error text. The prefix "setup:
  // token: " is added further up, as NoRandomSourceNoWizard shows.
  struct Broken : crypto::RandomSource {
    Status Read(std::span<uint8_t>) override { return fail("no entropy"); }
  } broken;
  auto bad = newSetupToken(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no entropy");
}

// The guard is built from the port, the start URL's token and the page's token. The order of the
// steps matters: the first correct startOK call changes the guard's state and consume() ends both
// tokens, so the checks that expect live tokens have to come before them.
TEST(SetupGuard, HostOriginAndTokens) {
  const std::string start = "fedcba9876543210fedcba9876543210";
  setupGuard g(4321, start, "0123456789abcdef0123456789abcdef");
  struct Case {
    std::string value;
    bool host;
    bool origin;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4321", true, false},
      {"localhost:4321", true, false},
      {"LOCALHOST:4321", true, false},
      {"http://127.0.0.1:4321", false, true},
      {"HTTP://LocalHost:4321", false, true},
      {"", false, true},  // no Origin: not a cross-site request
      {"[::1]:4321", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:04321", false, false},
      {"127.0.0.1:4322", false, false},
      {"evil.example:4321", false, false},
      {"http://evil.example", false, false},
      {"https://127.0.0.1:4321", false, false},
      {"http://127.0.0.1:4321/", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.hostOK(c.value), c.host) << c.value;
    EXPECT_EQ(g.originOK(c.value), c.origin) << c.value;
  }
  EXPECT_TRUE(g.tokenOK("0123456789abcdef0123456789abcdef"));
  // Unlike host names, tokens are compared with their letter case. The next two values are one
  // digit short (31) and one digit long (33), so neither a prefix nor an extension of the token
  // passes.
  EXPECT_FALSE(g.tokenOK("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(g.tokenOK("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(g.tokenOK("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(g.tokenOK(""));
  // Each token for its own place only.
  EXPECT_FALSE(g.tokenOK(start));
  // Offering the page's token here must not spend the start URL, which the kOpen result further
  // down confirms.
  EXPECT_EQ(g.startOK("0123456789abcdef0123456789abcdef"), setupGuard::Start::kRefused);
  // The start URL's token opens the page once; wrong values spend nothing.
  for (const std::string wrong : {"", "FEDCBA9876543210FEDCBA9876543210", "fedcba9876543210fedcba987654321"}) {
    EXPECT_EQ(g.startOK(wrong), setupGuard::Start::kRefused) << wrong;
  }
  // The first match moves the guard from open to used, and later matches keep reporting kUsed.
  // Keeping that apart from kRefused lets the server answer a reload with an explanatory page
  // instead of a plain refusal.
  EXPECT_EQ(g.startOK(start), setupGuard::Start::kOpen);
  EXPECT_EQ(g.startOK(start), setupGuard::Start::kUsed);
  EXPECT_EQ(g.startOK(start), setupGuard::Start::kUsed);
  // Even after the start token is spent, a near miss is kRefused and not kUsed, so the "used"
  // answer is given for the exact token.
  EXPECT_EQ(g.startOK(start + "0"), setupGuard::Start::kRefused);
  EXPECT_TRUE(g.tokenOK("0123456789abcdef0123456789abcdef")) << "the page's token outlives the start URL's";
  // Consuming outranks the used state: the same start token that gave kUsed a moment ago now gives
  // kRefused.
  g.consume();
  EXPECT_FALSE(g.tokenOK("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(g.startOK(start), setupGuard::Start::kRefused);
}

TEST(SetupOpener, OpenersAndTheDetachedStart) {
  const std::string url = "http://127.0.0.1:5000/?t=abc";
  // The whole opener is compared, program and argument list. The URL is an argument of its own, so
  // its "?" and "=" are not joined into a command string.
  EXPECT_EQ(rundll32Opener(url), (BrowserOpener{"rundll32", {"url.dll,FileProtocolHandler", url}}));
  EXPECT_EQ(xdgOpener(url), (BrowserOpener{"xdg-open", {url}}));
#ifdef _WIN32
  EXPECT_EQ(defaultBrowserOpener(url), rundll32Opener(url));
#else
  EXPECT_EQ(defaultBrowserOpener(url), xdgOpener(url));
#endif

  platform::FakeRunner runner;
  const BrowserOpener opener = defaultBrowserOpener(url);
  // The program has to be scripted before the call, since a runner with no script for it answers
  // as if it were not installed, which is what the second half of this test relies on.
  runner.ScriptDetached(opener.program, int64_t{77});
  ASSERT_TRUE(openInDefaultBrowser(runner, url));
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].detached);
  EXPECT_EQ(calls[0].program, opener.program);
  EXPECT_EQ(calls[0].args, opener.args);

  platform::FakeRunner missing;  // the opener is not installed
  auto st = openInDefaultBrowser(missing, url);
  ASSERT_FALSE(st);
  // The runner's text comes back without a prefix; the wizard later puts it in parentheses in its
  // console message, as the time-out test checks.
  EXPECT_EQ(st.error().message(), "exec: \"" + opener.program + "\": executable file not found in $PATH");
}

// ---- the guard in front of the routes ----

TEST(SetupServer, PageNeedsTheTokenInItsQuery) {
  SetupRun run;
  Answer page = run.openPage();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("<title>Instalar tarvo-edge-agent</title>"));
  // The page carries a token of its own for the requests of its script, not the start URL's.
  const std::string token = run.token();
  // Two separate tokens mean that knowing the start URL does not give the right to install; the
  // page's token has to be read from the page itself.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_NE(token, run.startToken);
  EXPECT_THAT(page.body, HasSubstr("const token = \"" + token + "\";"));
  EXPECT_THAT(page.body, Not(HasSubstr(run.startToken)));

  // The start URL is already spent at this point. The list includes the right token under the
  // wrong parameter name, the right token with one digit too many, and the page's token in the
  // start token's place.
  const std::vector<std::string> wrong = {"/", "/?t=", "/?t=" + std::string(32, '0'), "/?x=" + run.startToken,
                                         "/?t=" + run.startToken + "0", "/?t=" + token};
  for (const auto& target : wrong) {
    Answer a = run.call("GET", target);
    EXPECT_EQ(a.status, 403) << target;
    // A spent start URL is answered with status 403 too, but as HTML. The content type and the
    // JSON body are what prove that these targets were taken as wrong and not as used.
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, refusal("invalid or expired setup token")) << target;
  }
}

// The start URL's page with each accepted "Host" and "Origin", each from a fresh wizard since
// the start URL opens the page once.
TEST(SetupServer, LocalhostInAnyCaseAndTheWizardsOwnOriginAreAccepted) {
  // The entries are functions because the headers contain the port, which is known once a wizard
  // is running.
  const std::vector<std::function<net::Headers(const std::string& port)>> accepted = {
      [](const std::string& port) { return net::Headers{{"Host", "LOCALHOST:" + port}}; },
      [](const std::string& port) {
        return net::Headers{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}};
      },
      [](const std::string& port) { return net::Headers{{"Origin", "http://127.0.0.1:" + port}}; },
  };
  for (const auto& headers : accepted) {
    SetupRun run;
    const net::Headers h = headers(std::to_string(run.port));
    Answer a = run.call("GET", "/?t=" + run.startToken, h);
    EXPECT_EQ(a.status, 200) << h.Get("Host") << " " << h.Get("Origin");
    EXPECT_THAT(a.body, HasSubstr("<!doctype html>"));
  }
}

TEST(SetupServer, HostAndOriginChecksComeFirst) {
  SetupRun run;
  const std::string port = std::to_string(run.port);
  // The start token is the right one, so a refusal in the table below can come from nothing but
  // the headers.
  const std::string page = "/?t=" + run.startToken;
  struct Case {
    net::Headers headers;
    int status;
    std::string body;
  };
  // The origin with the port plus one has the right host and scheme: another program listening on
  // the same machine still counts as a foreign origin.
  const std::vector<Case> cases = {
      {{{"Host", "[::1]:" + port}}, 403, refusal("host not allowed")},
      {{{"Host", "tarvo.example.com:" + port}}, 403, refusal("host not allowed")},
      {{{"Host", "127.0.0.1"}}, 403, refusal("host not allowed")},
      // The host check comes before the origin check.
      {{{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, 403, refusal("host not allowed")},
      {{{"Origin", "http://evil.example"}}, 403, refusal("origin not allowed")},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(run.port + 1)}}, 403, refusal("origin not allowed")},
      {{{"Origin", "null"}}, 403, refusal("origin not allowed")},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
    Answer a = run.call("GET", page, c.headers);
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(a.body, c.body) << label;
  }
  // A refused request spends nothing: the start URL still opens the page.
  EXPECT_EQ(run.openPage().status, 200);
  // A post from a page served by another origin, with the right credentials.
  Answer foreign = run.call("POST", "/api/install",
                            {{"Origin", "http://tarvo.example.com"}, {"X-Tarvo-Edge", "1"},
                             {"X-Tarvo-Setup-Token", run.token()}},
                            "{}");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, refusal("origin not allowed"));
}

TEST(SetupServer, OtherRequestsNeedTheMarkerAndTheTokenHeaders) {
  SetupRun run;
  const std::string token = run.token();
  // Both headers are needed together; the refused list below drops or spoils one of them at a
  // time.
  const net::Headers good = {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", token}};
  Answer ping = run.call("GET", "/api/ping", good);
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.body, "");
  EXPECT_EQ(ping.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(run.call("POST", "/api/ping", good).status, 204);

  // The reply is the same whichever header is wrong, so it does not tell the caller which one to
  // correct. A marker that is present but empty counts as absent.
  const std::vector<std::pair<std::string, net::Headers>> refused = {
      {"no marker", {{"X-Tarvo-Setup-Token", token}}},
      {"empty marker", {{"X-Tarvo-Edge", ""}, {"X-Tarvo-Setup-Token", token}}},
      {"no token", {{"X-Tarvo-Edge", "1"}}},
      {"wrong token", {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", std::string(32, 'f')}}},
      // Whoever read the start URL (the console, the opener's command line) has no say here.
      {"the start URL's token", {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", run.startToken}}},
  };
  for (const auto& [name, headers] : refused) {
    for (const std::string target : {"/api/ping", "/api/install"}) {
      // An accepted "{}" would reach the install route and come back as status 200 with the
      // missing-server message. The 403 therefore shows that the guard decided before the form was
      // looked at.
      Answer a = run.call("POST", target, headers, "{}");
      EXPECT_EQ(a.status, 403) << name << " " << target;
      EXPECT_EQ(a.body, refusal("missing or invalid setup credentials")) << name << " " << target;
    }
  }
  // The query token opens the page only, and only with GET.
  Answer queryToken = run.call("GET", "/api/ping?t=" + run.startToken);
  EXPECT_EQ(queryToken.body, refusal("missing or invalid setup credentials"));
  Answer postPage = run.call("POST", "/?t=" + run.startToken);
  EXPECT_EQ(postPage.body, refusal("missing or invalid setup credentials"));

  // With valid credentials an unknown path gets past the guard to the route lookup, so the answer
  // is a plain-text 404 and not the JSON refusal.
  Answer other = run.call("GET", "/favicon.ico", good);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(other.headers.Get("Cache-Control"), "no-store");
  // The header credentials also reach the page route, without the start token in the query.
  Answer page = run.call("POST", "/", good);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<!doctype html>"));
  EXPECT_TRUE(run.service.calls().empty());
}

// The start URL opens the page once: a second load (a reload, or someone who read the URL from
// the console or the opener's command line) gets the "link already used" page and no form,
// while the page the first load gave works on to the end.
TEST(SetupServer, TheStartUrlOpensThePageOnce) {
  SetupRun run;
  ASSERT_EQ(run.openPage().status, 200);
  const std::string token = run.token();
  ASSERT_FALSE(token.empty());
  // The count starts at 2 because openPage() was the first load. Two repeats show that the used
  // state stays as it is from one load to the next.
  for (int load = 2; load <= 3; ++load) {
    SCOPED_TRACE(load);
    Answer again = run.call("GET", "/?t=" + run.startToken);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(again.headers.Get("Cache-Control"), "no-store");
    EXPECT_THAT(again.body, HasSubstr("<html lang=\"es\">"));
    EXPECT_THAT(again.body, HasSubstr("<h1>Este enlace ya se usó</h1>"));
    EXPECT_THAT(again.body, Not(HasSubstr("<form")));
    // Whoever holds the page's token can install, so the page for a used link must not reveal it.
    EXPECT_THAT(again.body, Not(HasSubstr(token)));
  }
  Answer ok = run.install(SetupRun::form(run.serverUrl, run.email, run.password));
  EXPECT_EQ(ok.body, kSuccess);
  ASSERT_TRUE(run.finish());
}

TEST(SetupServer, SlowHeadersAreCutOff) {
  SetupRun::Options o;
  o.timing.read_header_timeout = 300ms;
  SetupRun run(o);
  int fd = net::nettest::ConnectLoopback(run.port);
  ASSERT_GE(fd, 0);
  // The request stops in the middle of the Host value and never sends the blank line that ends the
  // headers, so the server can do nothing but wait until its 300 ms header limit runs out.
  net::nettest::SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:");
  bool closed = false;
  // The 10 s is an upper bound for a slow machine; the connection is expected to close long before
  // that.
  net::nettest::ReadUntilClosed(fd, 10s, &closed);
  net::nettest::closeSock(fd);
  EXPECT_TRUE(closed) << "a client that never finishes its headers must be dropped";
  // Dropping the slow client must not end the wizard or stop it from answering others.
  EXPECT_EQ(run.call("GET", "/api/ping", {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", run.token()}}).status, 204);
}

// ---- the installation ----

TEST(SetupInstall, FormsThatNeverReachEnrolment) {
  // One wizard takes all the cases in turn, so a form that broke its state would also show up in
  // the cases after it.
  SetupRun run;
  const std::string invalid = "Datos del formulario inválidos.";
  const std::string noServer = "Falta la URL del servidor.";
  const std::string noLogin = "Indica email y contraseña de Tarvo (o un código de emparejamiento legacy).";
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The form is parsed first, then the server is checked, then the login. A field of the wrong
  // type counts as an invalid form, just like broken JSON. "null" and "{}" parse as a form without
  // fields and, lacking both server and login, get the server message. Blanks count as missing: a
  // server of "  \t" is no server, and a code of three spaces does not lift the need for an
  // e-mail. The oversized body (10 << 20 = 10,485,760 characters of password) is reported as an
  // invalid form too.
  const std::vector<Case> cases = {
      {"not JSON", "server_url=x", invalid},
      {"empty body", "", invalid},
      {"array", "[]", invalid},
      {"number for the server", R"({"server_url":5,"email":"a@b.c","password":"x"})", invalid},
      {"boolean for the e-mail", R"({"server_url":"x","email":true,"password":"x"})", invalid},
      {"object for the code", R"({"server_url":"x","code":{}})", invalid},
      {"cut off", R"({"server_url":"x",)", invalid},
      {"10 MB", R"({"server_url":"x","password":")" + std::string(10 << 20, 'a') + "\"}", invalid},
      {"null", "null", noServer},
      {"no fields", "{}", noServer},
      {"blank server", R"({"server_url":"  \t","email":"a@b.c","password":"x"})", noServer},
      {"blank code, no e-mail", SetupRun::form(run.serverUrl, "", "x", "   "), noLogin},
      {"no password", SetupRun::form(run.serverUrl, "a@b.c", ""), noLogin},
      {"blank e-mail", SetupRun::form(run.serverUrl, "  ", "x"), noLogin},
  };
  for (const auto& c : cases) {
    Answer a = run.install(c.body);
    // A problem with the form or with a step is reported as status 200 with ok false; 403 is the
    // guard's answer. The page's script can therefore read the message from the body.
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(a.body, failure(c.message)) << c.name;
  }
  EXPECT_FALSE(fs::exists(run.cfg.Path())) << "nothing may be saved";
  EXPECT_TRUE(run.service.calls().empty());
  // The server still answers, and the page's token still works.
  EXPECT_EQ(run.call("GET", "/api/ping", {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", run.token()}}).status, 204);
}

TEST(SetupInstall, EachFailingStepAndItsReply) {
  struct Case {
    std::string name;
    std::function<void(SetupRun::Options&)> setup;
    // A function and not a string, because the server's URL and the credentials exist only after
    // the SetupRun has been built.
    std::function<std::string(const SetupRun&)> form;
    std::string message;
    std::string detail;  // empty: any non-empty text (the system's own)
  };
  // Correct credentials, shared by the cases in which a later step is made to fail, so the form
  // itself cannot be the cause.
  auto login = [](const SetupRun& r) { return SetupRun::form(r.serverUrl, r.email, r.password); };
  const std::vector<Case> cases = {
      {"wrong password", {},
       [](const SetupRun& r) { return SetupRun::form(r.serverUrl, r.email, "nope"); },
       "No se pudo iniciar sesión.", "login: credenciales inválidas: credenciales inválidas"},
      {"unknown code", {},
       [](const SetupRun& r) { return SetupRun::form(r.serverUrl, "", "", "NOPE-0000"); },
       "No se pudo emparejar.", "pair: código no encontrado o ya usado — genera uno nuevo en Dispositivos"},
      // Refused before any login: a direct network printer's name that does not parse.
      {"direct printer name with a path", {},
       [](const SetupRun& r) {
         // The empty fourth argument is the code and the fifth is the printer. The "/cola" after
         // the host is the path that the expected detail complains about.
         return SetupRun::form(r.serverUrl, r.email, r.password, "", "tcp://10.0.0.5/cola");
       },
       "La impresora indicada no es válida.",
       R"(printer "tcp://10.0.0.5/cola": a path is not allowed (expected tcp://HOST[:PORT]))"},
      {"server not answering", {},
       [](const SetupRun& r) {
         // Nothing listens on this port, so the connection itself fails. The wording of that error
         // depends on the system, which is why the expected detail is left empty.
         return SetupRun::form("http://127.0.0.1:" + std::to_string(net::nettest::ClosedPort()), r.email,
                               r.password);
       },
       "No se pudo iniciar sesión.", ""},
      {"enrolment leaves no token",
       [](SetupRun::Options& o) {
         o.editDeps = [](SetupDeps& d) {
           // This login reports success but stores no token. It does store the server URL, so the
           // token is the one thing the completeness check can object to.
           d.login = [](const Context&, config::Config& c, const std::string& s, const std::string&,
                        const std::string&, const std::string&) -> Status {
             c.ServerURL = config::normalizeServerURL(s);
             return {};
           };
         };
       },
       login, "Configuración incompleta.",
       "no agent token — login first (`tarvo-edge-agent login --email … --password …`)"},
      {"configuration cannot be saved",
       [](SetupRun::Options& o) {
         // Ordinary directories cannot be created under /proc, so saving fails even when the test
         // runs as root, where file permissions would not stop it.
         o.editConfig = [](config::Config& c) { c.SetPath("/proc/tarvo-cannot-write/config.json"); };
         o.editDeps = [](SetupDeps& d) {
           d.login = [](const Context&, config::Config& c, const std::string& s, const std::string&,
                        const std::string&, const std::string&) -> Status {
             c.ServerURL = config::normalizeServerURL(s);
             // A token is set so that the completeness check passes and saving is the step that
             // fails.
             c.Token = std::string(40, 't');
             return {};
           };
         };
       },
       login, "No se pudo guardar la configuración.", ""},
      {"service install fails",
       [](SetupRun::Options& o) {
         // Enrolment has already succeeded when this error arises, so the expected message tells
         // the technician that the connection worked.
         o.editService = [](testutil::FakeService& s) { s.installError = "service install: access denied"; };
       },
       login,
       "La conexión funcionó, pero no se pudo instalar el servicio del sistema.", "service install: access denied"},
      {"service does not start",
       [](SetupRun::Options& o) {
         // The install call succeeds and the restart that follows fails, which has a message of
         // its own.
         o.editService = [](testutil::FakeService& s) { s.controlError = "service restart: timeout"; };
       },
       login, "El servicio se instaló pero no arrancó.", "service restart: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun::Options o;
    // Cases without preparation hold an empty function, and calling one would throw
    // std::bad_function_call. The options must be complete before SetupRun is built from them.
    if (c.setup) c.setup(o);
    SetupRun run(o);
    Answer a = run.install(c.form(run));
    EXPECT_EQ(a.status, 200);
    // The reply is parsed instead of compared as text because some details contain quotes, which
    // the body carries in escaped form.
    auto doc = json::parse(a.body);
    ASSERT_TRUE(doc) << a.body;
    EXPECT_EQ((*doc)["ok"], false);
    EXPECT_EQ((*doc)["message"], c.message);
    if (!c.detail.empty()) {
      EXPECT_EQ((*doc)["detail"], c.detail);
    } else {
      // The test stops here if the key is absent, since reading a missing detail as a string on
      // the next line would throw.
      ASSERT_TRUE(doc->contains("detail"));
      EXPECT_FALSE((*doc)["detail"].get<std::string>().empty());
    }
    // A failure never uses up the page's token.
    EXPECT_EQ(run.call("GET", "/api/ping", {{"X-Tarvo-Edge", "1"}, {"X-Tarvo-Setup-Token", run.token()}}).status,
              204);
  }
}

TEST(SetupInstall, SuccessEndsTheWizardAfterTheGrace) {
  SetupRun::Options o;
  // The grace has to last long enough for the two requests below to reach a server that is still
  // running; after it they would meet a closed port instead of a 403.
  o.timing.grace = 1500ms;
  SetupRun run(o);
  const std::string printer = "EPSON TM-T20III";
  Answer ok = run.install(SetupRun::form(" " + run.serverUrl + "/ ", " " + run.email + " ", run.password, "", printer));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kSuccess);

  // In the grace the tokens no longer open anything.
  Answer reload = run.call("GET", "/?t=" + run.startToken);
  EXPECT_EQ(reload.status, 403);
  // The body matters here: before the success this reload would have given the HTML page for a
  // used link, also with status 403.
  EXPECT_EQ(reload.body, refusal("invalid or expired setup token"));
  Answer again = run.install(SetupRun::form(run.serverUrl, run.email, run.password));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, refusal("missing or invalid setup credentials"));

  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.console(), "Abriendo el instalador en tu navegador: " + run.startUrl + "\nInstalación completada.\n");
  // A negative descriptor means that the connection was refused, so the port is already closed
  // when the wizard returns.
  EXPECT_LT(net::nettest::ConnectLoopback(run.port), 0) << "the server must be gone";

  // No log file was configured, so the wizard is expected to choose agent.log in the test's folder
  // and save that path.
  const std::string logFile = (run.dir.dir() / "agent.log").string();
  // The order is part of the check: install comes before restart, and both get the path of the
  // saved configuration.
  EXPECT_EQ(run.service.calls(),
            (std::vector<std::string>{"install " + run.cfg.Path(), "restart " + run.cfg.Path()}));
  auto saved = config::LoadConfig(run.cfg.Path());
  ASSERT_TRUE(saved);
  // The form sent the URL with spaces around it and a slash at the end, and the e-mail with
  // spaces; what is saved is the cleaned form of both.
  EXPECT_EQ(saved->ServerURL, run.serverUrl);
  EXPECT_EQ(saved->Token, run.agentToken);
  EXPECT_EQ(saved->Email, run.email);
  EXPECT_EQ(saved->AuthMode, "user_session");
  EXPECT_EQ(saved->Printer, printer);
  EXPECT_EQ(saved->LogFile, logFile);
  EXPECT_EQ(saved->Device.Name, "Caja 1 (dev)");
  // The box is ticked unless the form says otherwise.
  EXPECT_EQ(run.policyWrites(), std::vector<std::string>{run.serverUrl});
}

TEST(SetupInstall, AnUntickedBrowserPolicyBoxWritesNoPolicy) {
  SetupRun run;
  // The last argument unticks the box. Skipping the policy is not a failure, so the reply is the
  // normal success.
  Answer ok = run.install(SetupRun::form(run.serverUrl, run.email, run.password, "", "", false));
  EXPECT_EQ(ok.body, kSuccess);
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(run.policyWrites().empty());
}

TEST(SetupInstall, AFailedLoginKeepsTheTokenAndTheNextAttemptCompletes) {
  SetupRun run;
  Answer bad = run.install(SetupRun::form(run.serverUrl, run.email, "nope", "", "Cocina"));
  EXPECT_EQ(bad.body, failure("No se pudo iniciar sesión.", "login: credenciales inválidas: credenciales inválidas"));
  EXPECT_FALSE(fs::exists(run.cfg.Path()));
  EXPECT_TRUE(run.policyWrites().empty()) << "no policy before the workstation is enrolled";
  // The attempts share one configuration: the first one's printer stays.
  Answer ok = run.install(SetupRun::form(run.serverUrl, run.email, run.password));
  EXPECT_EQ(ok.body, kSuccess);
  ASSERT_TRUE(run.finish());
  auto saved = config::LoadConfig(run.cfg.Path());
  ASSERT_TRUE(saved);
  // The second form named no printer, and an empty field does not clear what is there. "Cocina"
  // came from the failed attempt, which changed the configuration in memory although no file was
  // written.
  EXPECT_EQ(saved->Printer, "Cocina");

  // The tokens went into no log file: only the console shows the start URL's, in the start URL;
  // the page's never leaves the page.
  std::string log = testkit::readFile(run.dir.dir() / "agent.log");
  // This first proves that the log has content; on an empty or missing log the checks for absent
  // tokens would pass without showing anything.
  EXPECT_THAT(log, HasSubstr("service: install "));
  for (const std::string& token : {run.startToken, run.token()}) {
    EXPECT_THAT(log, Not(HasSubstr(token)));
    EXPECT_THAT(testkit::readFile(run.cfg.Path()), Not(HasSubstr(token)));
  }
  EXPECT_THAT(run.console(), HasSubstr(run.startToken));
  EXPECT_THAT(run.console(), Not(HasSubstr(run.token())));
}

TEST(SetupInstall, ACodeWinsOverCredentials) {
  SetupRun run([] {
    SetupRun::Options o;
    // The old e-mail is set so that the test can see pairing clear it.
    o.editConfig = [](config::Config& c) {
      c.Email = "old@shop.es";
      c.LogFile = "/var/log/custom.log";
    };
    return o;
  }());
  // The password is wrong on purpose: had the credentials been tried, the installation would have
  // failed. The spaces around the code must be trimmed before it is used.
  Answer ok = run.install(SetupRun::form(run.serverUrl, run.email, "not the password", " " + run.pairCode + " "));
  EXPECT_EQ(ok.body, kSuccess);
  ASSERT_TRUE(run.finish());
  auto saved = config::LoadConfig(run.cfg.Path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AuthMode, "pairing_code");
  EXPECT_EQ(saved->Email, "");
  EXPECT_EQ(saved->LogFile, "/var/log/custom.log") << "a configured log file is kept";
}

TEST(SetupInstall, TwoInstallsAtOnceRunOneAfterTheOther) {
  SetupRun::Options o;
  o.editService = [](testutil::FakeService& s) {
    // Holding the service step for 300 ms gives the two installations time to overlap if nothing
    // kept them apart.
    s.hold = 300ms;
    // The failure keeps the page's token valid, so the second request runs its own installation
    // instead of being refused.
    s.installError = "service install: access denied";
  };
  SetupRun run(o);
  const std::string body = SetupRun::form(run.serverUrl, run.email, run.password);
  const std::string denied = failure("La conexión funcionó, pero no se pudo instalar el servicio del sistema.",
                                     "service install: access denied");
  // The explicit launch policy starts a thread at once. The default policy may put the work off
  // until get(), which would run the two posts in turn and prove nothing.
  auto first = std::async(std::launch::async, [&] { return run.install(body); });
  auto second = std::async(std::launch::async, [&] { return run.install(body); });
  EXPECT_EQ(first.get().body, denied);
  EXPECT_EQ(second.get().body, denied);
  EXPECT_EQ(run.service.maxActive(), 1) << "installations must not overlap";
  // Two install attempts and no restart, because a failed install stops the sequence before the
  // service is started.
  EXPECT_EQ(run.service.calls().size(), 2u);
}

TEST(SetupInstall, TwoSuccessfulPostsAtOnceCompleteOnce) {
  SetupRun::Options o;
  o.editService = [](testutil::FakeService& s) { s.hold = 300ms; };
  SetupRun run(o);
  const std::string body = SetupRun::form(run.serverUrl, run.email, run.password);
  auto first = std::async(std::launch::async, [&] { return run.install(body); });
  auto second = std::async(std::launch::async, [&] { return run.install(body); });
  Answer a = first.get();
  Answer b = second.get();
  // Whichever went second waited for the first and was then refused: the work is done.
  std::vector<std::string> bodies = {a.body, b.body};
  // Either request may win, so the replies are sorted to get a fixed order: "ok":false sorts
  // before "ok":true, which puts the refusal first.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{refusal("missing or invalid setup credentials"), kSuccess}));
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.service.calls().size(), 2u) << "one install and one restart";
  std::string console = run.console();
  // Equal first and last positions mean that the completion line is not repeated.
  EXPECT_EQ(console.find("Instalación completada."), console.rfind("Instalación completada."));
}

// ---- the end of the wizard ----

TEST(SetupEnd, TimeOutWithoutSuccessAndTheBrowserFallback) {
  SetupRun::Options o;
  // The wait is short so that the test ends quickly; the failed login below falls within it and
  // does not count as completion.
  o.timing.wait = 400ms;
  // With no opener available the wizard carries on and prints the address to open by hand instead
  // of giving up.
  o.browserFails = true;
  SetupRun run(o);
  Answer bad = run.install(SetupRun::form(run.serverUrl, run.email, "nope"));
  EXPECT_THAT(bad.body, HasSubstr("No se pudo iniciar sesión."));
  auto st = run.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "setup: se agotó el tiempo de espera sin completar la instalación");
  const std::string opener = defaultBrowserOpener(run.startUrl).program;
  // The text in parentheses is the runner's own error for the missing program, so it names
  // whichever opener this platform uses.
  EXPECT_EQ(run.console(),
            "Abriendo el instalador en tu navegador: " + run.startUrl + "\n" +
                "No se pudo abrir el navegador automáticamente (exec: \"" + opener +
                "\": executable file not found in $PATH).\n" + "Abre esta dirección manualmente: " +
                run.startUrl + "\n");
  EXPECT_LT(net::nettest::ConnectLoopback(run.port), 0) << "the server must be gone";
  auto calls = run.runner.Calls();
  // The opener is tried once; the failure is reported and not retried.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].detached);
  EXPECT_EQ(calls[0].args, defaultBrowserOpener(run.startUrl).args);
}

TEST(SetupEnd, ASuccessJustBeforeTheTimeOutStillCompletes) {
  SetupRun::Options o;
  o.timing.wait = 800ms;
  // A success at time t ends the wizard at about t + 1500 ms, which is past the 800 ms limit for
  // any t. If the limit still applied after a success, finish() would return the time-out error.
  o.timing.grace = 1500ms;  // ends well after the time-out would have
  SetupRun run(o);
  EXPECT_EQ(run.install(SetupRun::form(run.serverUrl, run.email, run.password)).body, kSuccess);
  auto st = run.finish();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_THAT(run.console(), HasSubstr("Instalación completada.\n"));
}

// The tokens are drawn before anything visible happens, so a failing source must leave the console
// empty and the browser unopened.
TEST(SetupEnd, NoRandomSourceNoWizard) {
  struct Broken : crypto::RandomSource {
    Status Read(std::span<uint8_t>) override { return fail("getrandom: function not implemented"); }
  };
  SetupDeps deps;
  deps.random = std::make_shared<Broken>();
  // Being called at all is the failure here; returning success keeps the run going so that the
  // checks below still report.
  deps.openBrowser = [](const std::string&) -> Status {
    ADD_FAILURE() << "no browser without a token";
    return {};
  };
  std::ostringstream out;
  testkit::TempDir dir;
  auto st = runSetup(Context::background(), config::Config::Default(dir.sub("config.json")), deps, out);
  ASSERT_FALSE(st);
  // The source's own text is kept, behind a prefix that names the step which failed.
  EXPECT_EQ(st.error().message(), "setup: token: getrandom: function not implemented");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace edge::enrol
