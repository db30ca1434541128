// The loopback API over real HTTP on 127.0.0.1, in front of a real Agent and a real spool in a
// temporary directory: the host check, the guard (preflights, origins, X-Tarvo-Edge, methods),
// every route with its statuses and messages, exact reply bytes, and the server's lifetime.
#include "localapi/localapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/build_info.h"
#include "localapi/localapi_test_util.h"
#include "peripherals/fake_cashdro.h"
#include "printing/spool.h"
#include "protocol/protocol.h"

namespace edge::localapi {
namespace {

using namespace std::chrono_literals;
using testutil::Api;
using testutil::Reply;
using testutil::Req;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests that leave AllowedOrigins alone still expect this origin to pass, so it must stay equal to
// the server URL in testutil::baseConfig. It has no path or trailing slash because replies echo
// the Origin header, and the tests compare that echo with this text.
constexpr std::string_view kAllowed = "https://app.tarvo.example";  // the server URL's origin
constexpr std::string_view kForeign = "https://evil.example";

// Gives a braced list of fields the type net::Headers, so that it can stand inside the braces of a
// Req or be kept in a variable.
net::Headers hdrs(std::initializer_list<net::Headers::Field> f) { return net::Headers(f); }

std::string errorBody(std::string_view message) {
  return std::string(R"({"error":")") + std::string(message) + R"(","ok":false})" + "\n";
}

// The snapshot without its uptime, which may tick between two requests.
std::string withoutUptime(std::string body) {
  // Both sides of a comparison have to go through this; the digits are replaced as a whole, so a
  // tick from 9 to 10 seconds does not change the length either.
  return std::regex_replace(body, std::regex(R"("uptime_s":\d+)"), R"("uptime_s":0)");
}

// ---- host check ----

TEST(HostCheck, RuleForOneHostValue) {
  // The port has to be there and match digit for digit: "localhost" alone and "localhost:09310"
  // are both refused for port 9310. Letter case of the name does not matter, and an IPv6 address
  // counts only in brackets, since "::1:9310" does not show where the address ends.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost:9310", true},  {"127.0.0.1:9310", true},   {"[::1]:9310", true},
      {"LocalHost:9310", true},  {"localhost", false},       {"127.0.0.1", false},
      {"[::1]", false},          {"localhost:09310", false}, {"localhost:9311", false},
      {"localhost:", false},     {"::1:9310", false},        {"[::1]x:9310", false},
      {"example.com:9310", false}, {"10.0.0.5:9310", false}, {"127.0.0.2:9310", false},
      {"127.0.0.1.nip.io:9310", false}, {"", false},
      // Brackets are only syntax: a bracketed name or IPv4 address is that name or address.
      {"[127.0.0.1]:9310", true}, {"[localhost]:9310", true}, {"[::2]:9310", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 9310), c.ok) << c.host;
}

// The check stands in front of the routes: a foreign host asking for /nowhere gets 403, while a
// good host gets the 404. With the order reversed, a foreign page could tell existing paths from
// others.
TEST(HostCheck, EveryPathIsCheckedBeforeRouting) {
  Api api;
  std::string p = std::to_string(api.port);
  struct Case {
    // Unset means the server's own address and port, which is what the other tests rely on when
    // they leave the host out of a Req.
    std::optional<std::string> host;  // "" leaves the header out
    std::string target;
    int status;
  } cases[] = {
      {"localhost:" + p, "/health", 200},
      {"[::1]:" + p, "/queue", 200},
      {"127.0.0.1:" + p, "/nowhere", 404},
      {"localhost", "/health", 403},
      {"localhost:0" + p, "/health", 403},
      {"tarvo.example:" + p, "/health", 403},
      {"tarvo.example:" + p, "/nowhere", 403},
      {"", "/health", 403},
  };
  for (const auto& c : cases) {
    Req q;
    q.target = c.target;
    q.host = c.host;
    // An allowed origin changes nothing: a rebinding page may well claim one.
    q.headers = hdrs({{"Origin", std::string(kAllowed)}});
    Reply r = api.send(q);
    SCOPED_TRACE(c.host.value_or("-") + " " + c.target);
    ASSERT_EQ(r.status, c.status) << r.error << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, errorBody("host not allowed"));
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      // The refusal is written before the route's guard runs, so none of the headers that the
      // guard sets may show up here, not even for an allowed origin.
      EXPECT_FALSE(r.headers.Has("Cache-Control"));
      EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
      EXPECT_FALSE(r.headers.Has("Vary"));
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

// ---- origins ----

TEST(Origins, AllowListComparesSchemeHostAndPort) {
  testutil::TempDir dir;
  config::Config cfg = testutil::baseConfig(dir.path());
  cfg.AllowedOrigins = {"http://127.0.0.1:8080/", "localhost:3000", " HTTP://Kiosk.Local/app?x=1 ",
                        "not a url"};
  link::AgentDeps deps;
  // The test calls allowedOrigin directly on two agents that differ in AllowInsecureHTTP, so
  // neither needs a spool or a server, and their log lines are dropped.
  deps.no_spool = true;
  auto agent = link::Agent::NewAgent(cfg, std::make_shared<Logger>([](std::string_view) {}), deps);
  config::Config labCfg = cfg;
  labCfg.AllowInsecureHTTP = true;
  auto lab = link::Agent::NewAgent(labCfg, std::make_shared<Logger>([](std::string_view) {}), deps);
  struct Case {
    std::string origin;
    bool ok;
    bool lab_only = false;  // allowed only where the configuration allows insecure http
  } cases[] = {
      {"https://app.tarvo.example", true},       // the server URL, path left out
      {"HTTPS://APP.Tarvo.Example", true},       // letter case does not count
      {"https://app.tarvo.example/pos/", true},  // nor paths and trailing slashes
      {" https://app.tarvo.example ", true},
      {"http://app.tarvo.example", false},       // another scheme
      {"https://app.tarvo.example:8443", false}, // another port
      {"https://app.tarvo.example.evil", false},
      {"https://evil.example\\@app.tarvo.example", false},  // a browser's host is evil.example
      {"https://app.tarvo.example\\@evil.example", false},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", false},
      {"http://localhost:8080", false},
      {"http://localhost:3000", false},  // an entry without a scheme never matches
      {"localhost:3000", false},
      {"http://kiosk.local", false, true},  // a page over plain http from another machine
      {"http://127.0.0.1:9310", false},  // the API's own address is not built in
      {"null", false},
      {"", false},
  };
  // The lab agent must accept whatever the strict one accepts, plus the rows marked lab_only. The
  // loopback entry on port 8080 passes on both although it is plain http, so the insecure setting
  // concerns origins on other machines.
  for (const auto& c : cases) {
    EXPECT_EQ(allowedOrigin(*agent, c.origin), c.ok) << c.origin;
    EXPECT_EQ(allowedOrigin(*lab, c.origin), c.ok || c.lab_only) << c.origin;
  }
}

// ---- guard ----

TEST(Guard, PreflightsOnEveryRoute) {
  Api api;
  for (std::string path : {"/health", "/printers", "/queue", "/queue/retry", "/print"}) {
    SCOPED_TRACE(path);
    const std::string sent = "HTTPS://App.Tarvo.example";  // echoed exactly as sent
    // A browser cannot put X-Tarvo-Edge on a preflight; it names the header in
    // Access-Control-Request-Headers instead. The guard therefore has to answer OPTIONS before it
    // applies the marker rule, or no page could reach the POST routes.
    Reply ok = api.send({"OPTIONS", path, {},
                         hdrs({{"Origin", sent},
                               {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "x-tarvo-edge"}}),
                         {}});
    EXPECT_EQ(ok.status, 204) << ok.error;
    EXPECT_EQ(ok.body, "");
    EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), sent);
    EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Headers"), "Content-Type, X-Tarvo-Edge");
    EXPECT_EQ(ok.headers.Get("Vary"), "Origin");
    EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
    // Without this header a browser withholds the reply from a fetch() that sends credentials, so
    // pages have to call the API without cookies.
    EXPECT_FALSE(ok.headers.Has("Access-Control-Allow-Credentials"));

    Reply bad = api.send({"OPTIONS", path, {}, hdrs({{"Origin", std::string(kForeign)}}), {}});
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.body, errorBody("origin not allowed"));
    EXPECT_FALSE(bad.headers.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(bad.headers.Has("Access-Control-Allow-Private-Network"));
    // Vary is needed on the refusal too: the answer depends on the Origin header, and a cache that
    // ignored this could hand one origin's answer to another.
    EXPECT_EQ(bad.headers.Get("Vary"), "Origin");

    // Without an Origin header there is nothing to refuse and nothing to echo: the preflight
    // passes, but no origin is named in the reply.
    Reply none = api.send({"OPTIONS", path, {}, {}, {}});
    EXPECT_EQ(none.status, 204);
    EXPECT_FALSE(none.headers.Has("Access-Control-Allow-Origin"));
  }
  // The loop sent fifteen preflights, six of them to the POST routes. None may have reached a
  // handler, so the spool has neither pending nor failed jobs.
  EXPECT_EQ(api.agent->spool()->Counts(), (printing::SpoolCounts{0, 0}));
}

TEST(Guard, OrdinaryRepliesCarryTheCrossOriginHeaders) {
  Api api;
  Reply ok = api.send({"GET", "/queue", {}, hdrs({{"Origin", std::string(kAllowed)}}), {}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), kAllowed);
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(ok.headers.Get("Vary"), "Origin");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json");
  // Both the guard and the JSON writer give this header. They have to set it rather than add it,
  // or the reply would carry it twice.
  EXPECT_EQ(ok.headers.Values("Cache-Control").size(), 1u);

  // Local tools send no Origin. They get the fixed cross-origin headers all the same, but no
  // Access-Control-Allow-Origin, as there is no value to echo.
  Reply noOrigin = api.send({"GET", "/queue", {}, {}, {}});
  EXPECT_EQ(noOrigin.status, 200);
  EXPECT_FALSE(noOrigin.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(noOrigin.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

// The rows fix the order of the two checks: a foreign origin without the marker is told about the
// marker, and about its origin once the marker is there. The marker's value is free as long as it
// is not empty, and a request with the marker but no Origin is accepted.
TEST(Guard, PostNeedsXTarvoEdgeThenAnAllowedOrigin) {
  Api api;
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> marker;
    int status;
    std::string error;
  } cases[] = {
      {std::string(kAllowed), std::nullopt, 403, "missing X-Tarvo-Edge header"},
      {std::string(kAllowed), "", 403, "missing X-Tarvo-Edge header"},
      {std::nullopt, std::nullopt, 403, "missing X-Tarvo-Edge header"},
      {std::string(kForeign), std::nullopt, 403, "missing X-Tarvo-Edge header"},
      {std::string(kForeign), "1", 403, "origin not allowed"},
      {std::nullopt, "1", 202, ""},
      {std::string(kAllowed), "anything", 202, ""},
  };
  int queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("-") + " / " + c.marker.value_or("-"));
    Req q{"POST", "/print", {}, {}, R"({"text":"hola"})"};
    if (c.origin) q.headers.Add("Origin", *c.origin);
    if (c.marker) q.headers.Add("X-Tarvo-Edge", *c.marker);
    Reply r = api.send(q);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (c.status == 202) {
      ++queued;
    } else {
      EXPECT_EQ(r.body, errorBody(c.error));
    }
  }
  // Two rows were accepted and both jobs are still pending. A larger number would mean that a
  // refused request had queued its job before the refusal was sent.
  EXPECT_EQ(api.agent->spool()->Counts().Pending, queued);

  // GET routes do not need the marker, but a foreign origin is refused there as well.
  EXPECT_EQ(api.send({"GET", "/health", {}, {}, {}}).status, 200);
  Reply foreign = api.send({"GET", "/health", {}, hdrs({{"Origin", std::string(kForeign)}}), {}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, errorBody("origin not allowed"));
}

// The marker goes with each row so that its absence cannot be the reason for a refusal. What is
// left wrong is the method, and the message names the one that the route takes.
TEST(Guard, WrongMethodGets405) {
  Api api;
  struct Case {
    std::string method, path, error;
  } cases[] = {
      {"GET", "/print", "POST only"},       {"GET", "/queue/retry", "POST only"},
      {"DELETE", "/print", "POST only"},    {"POST", "/health", "GET only"},
      {"POST", "/printers", "GET only"},    {"PUT", "/queue", "GET only"},
  };
  for (const auto& c : cases) {
    Reply r = api.send({c.method, c.path, {}, hdrs({{"X-Tarvo-Edge", "1"}}), std::string("{}")});
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }
}

// ---- routes without a spool ----

TEST(Routes, WithoutSpool) {
  Api api({}, /*spool=*/false);
  ASSERT_EQ(api.agent->spool(), nullptr);
  auto marker = hdrs({{"X-Tarvo-Edge", "1"}});
  // Without a spool the routes that would change it answer 503, while /queue and /health answer
  // 200 as if it were empty. Handlers have to test spool() for null before they use it.
  Reply print = api.send({"POST", "/print", {}, marker, R"({"text":"hola"})"});
  EXPECT_EQ(print.status, 503);
  EXPECT_EQ(print.body, errorBody("spool unavailable"));
  Reply retry = api.send({"POST", "/queue/retry", {}, marker, std::string()});
  EXPECT_EQ(retry.status, 503);
  EXPECT_EQ(retry.body, errorBody("spool unavailable"));
  Reply queue = api.send({"GET", "/queue", {}, {}, {}});
  EXPECT_EQ(queue.status, 200);
  EXPECT_EQ(queue.body, "{\"jobs\":[],\"ok\":true}\n");
  Reply health = api.send({"GET", "/health", {}, {}, {}});
  EXPECT_THAT(health.body, HasSubstr(R"("queue":{"failed":0,"pending":0})"));
}

// ---- /print ----

TEST(Print, QueuesACleanedCopyOfTheJob) {
  Api api;
  // Raw bytes "AB" ESC p 0 25 250 "CD" and a text with ESC p 0 25 50: both lose the kick.
  const std::string body =
      R"({"raw_base64":"QUIbcAAZ+kNE","text":"uno\u001bp\u0000\u00192dos","url":"https://x.example/doc.pdf",)"
      R"("pdf_base64":"JVBERi0=","printer":"Cocina","copies":2,"title":"Mesa \u003c4\u003e",)"
      R"("profile":"escpos-58","ticket":{"title":"T","lines":[{"kind":"text","text":"hola"}]},"extra":1})";
  Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), body});
  ASSERT_EQ(r.status, 202) << r.error << r.body;
  // The captured group is the job's id, sixteen hex digits, which must be the id of the job found
  // in the spool below. The reply's keys come in alphabetical order.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex("\\{\"degraded\":true,\"job_id\":\"([0-9a-f]{16})\",\"ok\":true,\"queued\":true\\}\n")))
      << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");

  auto job = api.agent->spool()->Due();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID, m[1].str());
  protocol::PrintPayload want;
  want.RawBase64 = "QUJDRA==";  // "ABCD": the kick is gone, the bytes are standard Base64 again
  want.Text = "unodos";
  want.PDFBase64 = "JVBERi0=";
  want.Printer = "Cocina";
  want.Copies = 2;
  want.Title = "Mesa <4>";
  want.Profile = "escpos-58";
  want.Ticket = protocol::Ticket{"T", {protocol::TicketLine{.Kind = "text", .Text = "hola"}}};
  // The whole record is compared. `want` has no url, so the test fails if the API passes on the
  // one in the body; the unknown key "extra" is ignored without an error.
  EXPECT_EQ(job->Payload, want);
}

TEST(Print, RefusedBodies) {
  Api api;
  std::string badJson = "{\"text\":";
  protocol::PrintPayload scratch;
  // The expected messages come from the same decoder that the API uses, so a change in its wording
  // does not break the test; what is fixed here is the "invalid body: " prefix. errorBody does not
  // escape, so these two messages must need no JSON escaping.
  std::string parserSays = protocol::Unmarshal(badJson, scratch).error().message();
  std::string wrongType = R"({"text":"a","copies":"2"})";
  std::string typeSays = protocol::Unmarshal(wrongType, scratch).error().message();
  // Rows with two faults show which check answers first: a printable field, then open_drawer, then
  // the copies, then the Base64, and last whether anything is left to print. For example, "!!"
  // with 100 copies is refused for the copies, and with open_drawer for the drawer.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"url":"https://x.example/a.pdf"})", 400,
       "one of ticket, raw_base64, text or pdf_base64 is required"},
      {R"({"text":"","raw_base64":"","pdf_base64":"","ticket":null})", 400,
       "one of ticket, raw_base64, text or pdf_base64 is required"},
      {"null", 400, "one of ticket, raw_base64, text or pdf_base64 is required"},
      // The required-field check comes first, then the drawer, then the Base64.
      {R"({"url":"https://x.example/a.pdf","open_drawer":true})", 400,
       "one of ticket, raw_base64, text or pdf_base64 is required"},
      {R"({"text":"hola","open_drawer":true})", 403,
       "open_drawer is not accepted here; use the audited tarvo command"},
      {R"({"raw_base64":"!!","open_drawer":true})", 403,
       "open_drawer is not accepted here; use the audited tarvo command"},
      // A huge count would hold the printer and the spool worker for days.
      {R"({"text":"hola","copies":100})", 400, "copies 100 is above the limit of 99"},
      {R"({"text":"hola","copies":2147483647})", 400,
       "copies 2147483647 is above the limit of 99"},
      {R"({"text":"hola","copies":100,"open_drawer":true})", 403,
       "open_drawer is not accepted here; use the audited tarvo command"},
      {R"({"raw_base64":"!!","copies":100})", 400, "copies 100 is above the limit of 99"},
      // Nothing left once the drawer commands go: refused now, not failed later in the spool.
      {R"({"raw_base64":"G3AAGfo="})", 400,
       "nothing to print once the cash-drawer commands are removed"},
      {R"({"text":"\u001b\u0007\u001b","copies":2})", 400,
       "nothing to print once the cash-drawer commands are removed"},
      {badJson, 400, "invalid body: " + parserSays},
      {wrongType, 400, "invalid body: " + typeSays},
      {"", 400, ""},  // the decoder's own text
  };
  for (const auto& c : cases) {
    Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), c.body});
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error.empty()) {
      EXPECT_THAT(r.body, ::testing::StartsWith(R"({"error":"invalid body: )")) << c.body;
    } else {
      EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
    }
  }
  // The refusals must come before the job is handed to the spool, so after all rows nothing is
  // pending.
  EXPECT_EQ(api.agent->spool()->Counts().Pending, 0);
}

// One pass of removal is not enough. In 1B 1B 07 07 43 the inner 1B 07 goes first, which leaves 1B
// 07 43, a drawer command that was not there before; the result has to be looked at again until
// "C" remains. The comparison uses the bytes that the printer receives, not the stored payload.
TEST(Print, NoDrawerCommandReachesThePrinter) {
  Api api;
  // Commands hidden inside each other: taking the inner one out joins the outer one.
  struct Case {
    std::string body;
    std::string printed;
  } cases[] = {
      // 41 1B [10 14 61 62 63] 70 00 19 FA 42: the drawer pulse of a ticket once DLE DC4 goes.
      {R"({"raw_base64":"QRsQFGFiY3AAGfpC"})", "AB"},
      {R"({"raw_base64":"GxsHB0M="})", "C"},  // 1B [1B 07] 07 43
      {R"({"text":"uno\u001b\u0010\u0014abcp\u0000\u0019xdos"})", "unodos"},
      {R"({"text":"\u001b\u001b\u0007\u0007ok","copies":99})", "ok"},
      // An ESC left open at the end would turn the next copy's "p 00 19 FA" into a pulse; the
      // EM standing as a command goes too.
      {R"({"raw_base64":"cAAZ+hs=","copies":2})", std::string("\x70\x00\xFA", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), c.body});
    ASSERT_EQ(r.status, 202) << r.body;
    auto job = api.agent->spool()->Due();
    ASSERT_TRUE(job);
    // The job leaves the spool here so that Due() returns the next row's job on the next turn of
    // the loop.
    api.agent->spool()->Done(job->ID);
    // One copy through the agent's own print operation, as the spool worker prints it.
    job->Payload.Copies = 1;
    auto printed = api.agent->print(Context::background(), job->Payload);
    ASSERT_TRUE(printed) << printed.error().message();
    // The fake's record is guarded by its own mutex. Each turn prints one job, so the last entry
    // belongs to this row.
    std::lock_guard lk(api.printers->mu);
    ASSERT_FALSE(api.printers->printed.empty());
    EXPECT_EQ(api.printers->printed.back().second, c.printed);
  }
}

TEST(Print, RawBase64IsStandardWithPadding) {
  Api api;
  struct Case {
    std::string in;
    // What the spool holds after decoding and encoding again. A wrapped input therefore comes back
    // on one line: "QUJD", a line break and "RA==" are stored as "QUJDRA==".
    std::optional<std::string> stored;  // nullopt: refused
  } cases[] = {
      {"QUJD", "QUJD"},
      {"QQ==", "QQ=="},
      {"QUI=", "QUI="},
      {"QUJD\r\nRA==", "QUJDRA=="},  // line breaks of wrapped Base64 are skipped
      {"QUI", std::nullopt},          // padding missing
      {"QQ=", std::nullopt},
      {"QUJD=", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // data after the padding
      {"QU JD", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"data:;base64,QUJD", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string body = R"({"raw_base64":")" + c.in + "\"}";
    // JSON does not allow raw control characters inside a string. The row's real line break
    // becomes the escapes \r\n here; without this the body would fail as JSON before its Base64
    // was looked at.
    body = std::regex_replace(body, std::regex("\r\n"), "\\r\\n");
    Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), body});
    if (!c.stored) {
      EXPECT_EQ(r.status, 400) << c.in;
      // The message is the same for wrong padding, foreign characters and the other alphabet; it
      // does not repeat any of the data.
      EXPECT_EQ(r.body, errorBody("invalid raw_base64")) << c.in;
      continue;
    }
    ASSERT_EQ(r.status, 202) << c.in << " " << r.body;
    auto job = api.agent->spool()->Due();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Payload.RawBase64, *c.stored) << c.in;
    api.agent->spool()->Done(job->ID);
  }
}

TEST(Print, OneJsonValueIsRead) {
  // A streaming decoder stops after the first value; what follows is not looked at. Where the
  // value ends depends on the escapes inside its strings.
  const std::string longText(10000, 'a');
  struct Case {
    std::string body, text, title;
  } cases[] = {
      {"\n {\"text\":\"uno\",\"title\":\"a}b\\\"c\"} {\"text\":", "uno", "a}b\"c"},
      {R"({"text":"x\\"} {"text":"y"})", "x\\", ""},
      {R"({"text":"a\"}\"","title":"t"}garbage)", "a\"}\"", "t"},
      {"{\"text\":\"" + longText + "\\\\\\\"\"}\n{", longText + "\\\"", ""},
  };
  for (const auto& c : cases) {
    // A new Api for each row starts with an empty spool, so Due() can return only this row's job.
    Api api;
    Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), c.body});
    ASSERT_EQ(r.status, 202) << r.body;
    auto job = api.agent->spool()->Due();
    ASSERT_TRUE(job);
    // The failure message shows the first 60 characters only, since one row is more than ten
    // thousand characters long.
    EXPECT_EQ(job->Payload.Text, c.text) << c.body.substr(0, 60);
    EXPECT_EQ(job->Payload.Title, c.title) << c.body.substr(0, 60);
  }
  {
    // Escapes all the way through (a text of line breaks, Base64 from an encoder that writes
    // "\/"): finding the value's end takes one pass however many there are.
    Api api;
    // 2 << 20 is 2,097,152 line breaks. Each takes two characters in the body, a backslash and an
    // n, which makes 4 MiB and stays under kMaxPrintBody; the stored text has one byte for each. A
    // search that started over at each escape would take time with the square of this number.
    constexpr size_t kBreaks = 2 << 20;  // a 4 MiB body
    std::string body = "{\"text\":\"";
    for (size_t i = 0; i < kBreaks; ++i) body += "\\n";
    body += "\"} trailing";
    Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), body});
    ASSERT_EQ(r.status, 202) << r.body.substr(0, 200);
    auto job = api.agent->spool()->Due();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Payload.Text, std::string(kBreaks, '\n'));
  }
  // A string cut short after a backslash is no value at all.
  Api api;
  // The body ends between a backslash and the character it escapes. The search for the value's end
  // must stop at the last byte instead of skipping two, and the decoder then refuses the text.
  Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), "{\"text\":\"abc\\"});
  EXPECT_EQ(r.status, 400) << r.body;
}

// The limit itself is still accepted and one byte more is not. The frame around the text takes 9 +
// 2 bytes, so the accepted body holds 8,388,608 - 11 = 8,388,597 letters.
TEST(Print, BodyLimitIsEightMebibytes) {
  Api api;
  auto marker = hdrs({{"X-Tarvo-Edge", "1"}});
  const std::string head = R"({"text":")";
  const std::string tail = R"("})";
  std::string exact = head + std::string(kMaxPrintBody - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 8u * 1024 * 1024);
  Reply ok = api.send({"POST", "/print", {}, marker, exact});
  EXPECT_EQ(ok.status, 202) << ok.error << ok.body;

  std::string over = head + std::string(kMaxPrintBody - head.size() - tail.size() + 1, 'a') + tail;
  Reply big = api.send({"POST", "/print", {}, marker, over});
  // A body over the limit is answered like any other unreadable body, with 400 and the same
  // prefix, not with 413.
  EXPECT_EQ(big.status, 400) << big.error;
  EXPECT_EQ(big.body, errorBody("invalid body: http: request body too large"));
  EXPECT_EQ(api.agent->spool()->Counts().Pending, 1);
}

// A job of several megabytes arrives whole: every byte of the raw data is kept but the drawer
// commands spread through it, the first and last included.
TEST(Print, LargeRawJobIsQueuedIntact) {
  Api api;
  // The lengths are given because the commands contain zero bytes, at which a plain C string would
  // end.
  const std::string kick("\x1bp\x00\x19\xfa", 5);
  const std::string pulse("\x10\x14\x01\x00\x05", 5);
  std::string want;
  std::string sent = kick;
  // `want` collects the bytes that must survive and `sent` the same bytes with commands put
  // between them. The first term alone would repeat every 251 bytes; adding i / 4099 shifts the
  // pattern as it goes, so a block put back in the wrong place shows up in the comparison.
  for (std::size_t i = 0; want.size() < (5u << 20); ++i) {
    // Bytes without command leaders (ESC, GS, FS, DLE) and single drawer bytes (BEL, SUB,
    // EM), so that only the inserted commands are drawer commands.
    char c = static_cast<char>((i * 7 + i / 4099) % 251);
    if (std::string_view("\x1b\x1d\x1c\x10\x07\x1a\x19").find(c) != std::string_view::npos) c = 'x';
    want.push_back(c);
    sent.push_back(c);
    // True for i = 17, 1000020, 2000023 and so on up to 5000032: six places. The step is odd, so
    // kicks and pulses alternate. With the kick at the start and the pulse at the end, eight
    // commands have to go.
    if (i % 1000003 == 17) sent += (i % 2 ? kick : pulse);
  }
  sent += pulse;
  const std::string body = R"({"raw_base64":")" + base64::EncodeStd(sent) + R"(","title":"grande"})";
  // 5,242,880 bytes and eight commands of five bytes make 5,242,920, or 6,990,560 characters in
  // Base64. The job is thus large but must not run into the body limit.
  ASSERT_LT(body.size(), kMaxPrintBody);
  Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), body});
  ASSERT_EQ(r.status, 202) << r.error << r.body;
  auto job = api.agent->spool()->Due();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Payload.Title, "grande");
  auto stored = base64::Decode(job->Payload.RawBase64);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->size(), want.size());
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would put both strings of five megabytes
  // into the failure message.
  EXPECT_TRUE(*stored == want) << "the queued bytes differ from the sent ones without the drawer commands";
}

TEST(Print, FullSpoolGives429) {
  Api api;
  auto& spool = api.agent->spool();
  protocol::PrintPayload p;
  p.Text = "x";
  std::string first;
  // The spool is filled directly, without HTTP, up to its last place. The request after that must
  // be refused without pushing out an older job, which the count below confirms.
  for (int i = 0; i < printing::spoolMaxJobs; ++i) {
    auto job = spool->Enqueue(p);
    ASSERT_TRUE(job) << job.error().message();
    if (i == 0) first = job->ID;
  }
  auto marker = hdrs({{"X-Tarvo-Edge", "1"}});
  Reply full = api.send({"POST", "/print", {}, marker, R"({"text":"hola"})"});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, errorBody("spool full"));
  EXPECT_EQ(spool->Counts().Pending, printing::spoolMaxJobs);

  // Finishing one job frees one place, and the same request is then accepted.
  spool->Done(first);
  EXPECT_EQ(api.send({"POST", "/print", {}, marker, R"({"text":"hola"})"}).status, 202);
}

TEST(Print, SpoolPastItsByteBudgetGives429) {
  Api api([](config::Config& c) { c.SpoolMaxMB = 1; });
  auto marker = hdrs({{"X-Tarvo-Edge", "1"}});
  // One job of 600,000 characters fits the budget of one megabyte, two do not. The limit is on
  // bytes here, long before the number of jobs matters.
  const std::string big = R"({"text":")" + std::string(600000, 'x') + R"("})";
  Reply first = api.send({"POST", "/print", {}, marker, big});
  ASSERT_EQ(first.status, 202) << first.body;
  Reply full = api.send({"POST", "/print", {}, marker, big});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, errorBody("spool full"));
  EXPECT_EQ(api.agent->spool()->Counts().Pending, 1);
  // What still fits is taken; the job printed makes room again.
  EXPECT_EQ(api.send({"POST", "/print", {}, marker, R"({"text":"hola"})"}).status, 202);
  auto due = api.agent->spool()->Due();
  ASSERT_TRUE(due);
  // The job that is due is the large one, queued first. Were the small one removed instead, the
  // second large job would still not fit and the last request would get 429.
  api.agent->spool()->Done(due->ID);
  EXPECT_EQ(api.send({"POST", "/print", {}, marker, big}).status, 202);
}

TEST(Print, SpoolWriteFailureGives500) {
  Api api;
  // The spool directory replaced by a file: the job cannot be written.
  const std::string dir = api.agent->spool()->Dir();
  // With a plain file in the directory's place, creating a file below that path fails whatever
  // rights the test runs with.
  std::filesystem::remove_all(dir);
  { std::ofstream(dir) << "x"; }
  Reply r = api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), R"({"text":"hola"})"});
  EXPECT_EQ(r.status, 500) << r.body;
  // The middle of the message depends on the operating system, so only the frame of the reply is
  // checked. It must not read "spool full", which would tell the page to wait for room that is not
  // the problem.
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"error":")"));
  EXPECT_THAT(r.body, EndsWith(R"(","ok":false})" "\n"));
  EXPECT_THAT(r.body, Not(HasSubstr("spool full")));
}

// ---- /queue, /queue/retry ----

TEST(Queue, ListsJobsOldestFirstAndRetriesFailedOnes) {
  Api api;
  auto marker = hdrs({{"X-Tarvo-Edge", "1"}});
  ASSERT_EQ(api.send({"POST", "/print", {}, marker, R"({"text":"a","title":"<b>&"})"}).status, 202);
  auto summaries = api.agent->spool()->Summaries();
  ASSERT_EQ(summaries.size(), 1u);
  const auto& s = summaries[0];
  // One time serves for both fields of the expected reply: a new job's next attempt is the moment
  // of its creation, so it is due at once.
  std::string t = printing::FormatSpoolTime(s.CreatedAt);
  EXPECT_EQ(api.send({"GET", "/queue", {}, {}, {}}).body,
            R"({"jobs":[{"id":")" + s.ID + R"(","state":"pending","attempts":0,"created_at":")" + t +
                R"(","next_attempt":")" + t +
                R"(","title":"\u003cb\u003e\u0026"}],"ok":true})" + "\n");

  // Three more jobs, all failed four times: the retry puts them back.
  protocol::PrintPayload p;
  p.Text = "b";
  for (int i = 0; i < 3; ++i) {
    auto job = api.agent->spool()->Enqueue(p);
    ASSERT_TRUE(job);
    // Each Fail counts one attempt, and the last of them moves the job from pending to failed. The
    // first job is left alone, so the counts are one pending and three failed.
    for (int k = 0; k < printing::spoolMaxAttempts; ++k) api.agent->spool()->Fail(job->ID, Error("sin papel"));
  }
  ASSERT_EQ(api.agent->spool()->Counts(), (printing::SpoolCounts{1, 3}));
  Reply listed = api.send({"GET", "/queue", {}, {}, {}});
  EXPECT_THAT(listed.body, HasSubstr(R"("state":"failed","attempts":4)"));
  EXPECT_THAT(listed.body, HasSubstr(R"("last_error":"sin papel")"));
  // {"jobs":[{"id":" is 16 characters long, so an id found at 16 is that of the first entry.
  EXPECT_EQ(listed.body.find(s.ID), 16u);  // the oldest job first

  EXPECT_EQ(api.send({"POST", "/queue/retry", {}, marker, std::string()}).body,
            "{\"ok\":true,\"requeued\":3}\n");
  // The failed jobs are pending again next to the one that never failed. A second retry then finds
  // nothing to do and answers 0, which is not an error.
  EXPECT_EQ(api.agent->spool()->Counts(), (printing::SpoolCounts{4, 0}));
  EXPECT_EQ(api.send({"POST", "/queue/retry", {}, marker, std::string()}).body,
            "{\"ok\":true,\"requeued\":0}\n");
}

// ---- /printers ----

TEST(Printers, ListWithTheConfiguredPrinterAndFailure) {
  Api api([](config::Config& c) { c.Printer = "Caja <1>"; });
  {
    // The fake is read by the server's threads while requests run, so the tests change it under
    // its mutex, and let go of that before they send the next request.
    std::lock_guard lk(api.printers->mu);
    api.printers->list = {{"Caja <1>", true}, {"Cocina & Barra", false}};
  }
  Reply r = api.send({"GET", "/printers", {}, {}, {}});
  EXPECT_EQ(r.status, 200);
  // "default" is written only for the default printer; for the others the key is left out, not set
  // to false.
  EXPECT_EQ(r.body,
            R"({"configured":"Caja \u003c1\u003e","ok":true,"printers":[{"name":"Caja \u003c1\u003e","default":true},{"name":"Cocina \u0026 Barra"}]})"
            "\n");

  {
    std::lock_guard lk(api.printers->mu);
    // A computer without printers is not a failure: "ok" stays true and "printers" is an empty
    // array, so a page can loop over it without a test for null.
    api.printers->list.clear();
  }
  EXPECT_EQ(api.send({"GET", "/printers", {}, {}, {}}).body,
            R"({"configured":"Caja \u003c1\u003e","ok":true,"printers":[]})" "\n");

  {
    std::lock_guard lk(api.printers->mu);
    api.printers->failure = "lpstat: scheduler is not running";
  }
  Reply bad = api.send({"GET", "/printers", {}, {}, {}});
  // A listing that fails still answers 200. Pages have to look at "ok" and "error", and
  // "configured" is not part of this reply.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body,
            R"({"error":"lpstat: scheduler is not running","ok":false,"printers":[]})" "\n");
}

// A printer that told its state carries it in /printers (a watched direct network printer is
// listed too), and one that needs someone shows in /health's alerts.
TEST(Printers, StatesOfThePrintersThatTellThem) {
  Api api;
  {
    std::lock_guard lk(api.printers->mu);
    api.printers->states = {{"Caja", printing::PrinterState::PaperOut},
                            {"tcp://192.0.2.7:9100", printing::PrinterState::Ready}};
  }
  // Reads the states now, in this thread, so that the requests below find them. Cocina is asked as
  // well but has no state in the fake, and must therefore appear without "status".
  api.agent->printerMonitor().ReadAll(Context::background(), {"Caja", "Cocina", "tcp://192.0.2.7:9100"});
  Reply r = api.send({"GET", "/printers", {}, {}, {}});
  auto doc = json::parse(r.body);
  ASSERT_TRUE(doc) << r.body;
  const auto& list = (*doc)["printers"];
  // Two printers from the print system and the direct network printer, which is in the list only
  // because its state was read; it comes last.
  ASSERT_EQ(list.size(), 3u) << r.body;
  EXPECT_EQ(list[0]["name"], "Caja");
  EXPECT_EQ(list[0]["status"]["state"], "paper_out");
  EXPECT_EQ(list[0]["status"]["text"], "sin papel");
  // std::regex: gtest's own regular expressions on Windows know no classes or counts.
  const std::string readAt = list[0]["status"]["read_at"].get<std::string>();
  EXPECT_TRUE(std::regex_match(readAt, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"))) << readAt;
  EXPECT_FALSE(list[1].contains("status")) << "Cocina cannot tell";
  EXPECT_EQ(list[2]["name"], "tcp://192.0.2.7:9100");
  EXPECT_EQ(list[2]["status"]["state"], "ready");
  // The ready printer gives no alert. The closing brackets in the expected text also show that the
  // alerts are the last key of the record.
  EXPECT_THAT(api.send({"GET", "/health", {}, {}, {}}).body,
              HasSubstr(R"(,"printer_alerts":[{"printer":"Caja","state":"paper_out"}]})"));
}

TEST(Printers, NoConfiguredPrinterIsEmptyText) {
  Api api;
  // The key is there with an empty text, so that pages need not tell an absent key from an unset
  // printer.
  EXPECT_THAT(api.send({"GET", "/printers", {}, {}, {}}).body,
              ::testing::StartsWith(R"({"configured":"","ok":true,)"));
}

// ---- /health ----

TEST(Health, ServesTheSnapshotRecord) {
  Api api;
  Reply r = api.send({"GET", "/health", {}, {}, {}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  // The reply must be the agent's own snapshot, byte for byte apart from the uptime, so the route
  // adds and leaves out nothing.
  EXPECT_EQ(withoutUptime(r.body),
            withoutUptime(json::dump(api.agent->status().ToJSON()) + "\n"));
  // The record's own key order, not alphabetical.
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"ok":true,"agent":"tarvo-edge-agent","version":")"));
  EXPECT_THAT(r.body, HasSubstr(R"("hostname":"caja-test","platform":")"));
  EXPECT_THAT(r.body, HasSubstr(R"("cashdro":{"configured":false})"));
  EXPECT_THAT(r.body, HasSubstr(R"("degraded":true)"));

  // The key sequence, spelled out: present keys in the record's order, the unconditional ones
  // all there.
  const std::vector<std::string> order = {
      "ok",        "agent",     "version",         "hostname",    "platform", "server_url",
      "connected", "device",    "printer",         "cashdro",     "last_error", "last_seen",
      "uptime_s",  "commands_served", "heartbeat_s", "degraded", "printer_profile", "queue",
      "update"};
  // ordered_json keeps the keys in the order of the text, where the usual json type would sort
  // them and hide a wrong order. The last argument turns exceptions off: text that cannot be
  // parsed gives a value that is no object, which the next line catches.
  auto doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // Keys that are absent from the reply are left out of the expected order too, as "device",
  // "printer", "last_error" and "last_seen" depend on the agent's state. A key that `order` does
  // not know makes the comparison fail, so a new field has to be added there.
  std::vector<std::string> expected;
  for (const auto& k : order) {
    if (doc.contains(k)) expected.push_back(k);
  }
  EXPECT_EQ(keys, expected);
  for (const char* k : {"ok", "agent", "version", "hostname", "platform", "server_url", "connected",
                        "cashdro", "uptime_s", "commands_served", "heartbeat_s", "degraded",
                        "printer_profile", "queue", "update"}) {
    EXPECT_TRUE(doc.contains(k)) << k;
  }
}

// A probe makes the agent send a request to the cash machine, so it asks for more than other GET
// requests: an Origin has to be present, not merely unobjectionable, and the marker as well.
// Values other than exactly "1" are no probe and get the plain reply.
TEST(Health, ProbeNeedsAnOriginAndTheMarker) {
  Api api;
  const std::string origin(kAllowed);
  std::string plain = withoutUptime(api.send({"GET", "/health", {}, {}, {}}).body);
  struct Case {
    std::string target;
    net::Headers headers;
    int status;
  } cases[] = {
      {"/health?probe=1", hdrs({{"Origin", origin}}), 403},
      {"/health?probe=1", hdrs({{"X-Tarvo-Edge", "1"}}), 403},
      {"/health?probe=1", {}, 403},
      {"/health?probe=1&probe=0", {}, 403},  // only the first value counts
      {"/health?probe=0&probe=1", {}, 200},
      {"/health?probe=true", {}, 200},
      {"/health?probe=1", hdrs({{"Origin", origin}, {"X-Tarvo-Edge", "1"}}), 200},
  };
  for (const auto& c : cases) {
    Reply r = api.send({"GET", c.target, {}, c.headers, {}});
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 403) {
      EXPECT_EQ(r.body, errorBody("probe needs an allowed Origin and X-Tarvo-Edge"));
    } else {
      // Without a CashDro nothing is probed: the reply equals a plain /health.
      EXPECT_EQ(withoutUptime(r.body), plain) << c.target;
    }
  }
}

// A probe from an allowed page, against a stand-in cash machine.
struct ProbeRig {
  // Declared before `api` so that it is destroyed after it: the server is gone before the machine
  // it may still be asking.
  std::unique_ptr<peripherals::FakeCashdro> cashdro;
  std::unique_ptr<Api> api;
  ProbeRig() {
    auto c = peripherals::FakeCashdro::Start();
    EXPECT_TRUE(c) << c.error().message();
    cashdro = std::move(*c);
    api = std::make_unique<Api>([ip = cashdro->ip()](config::Config& cfg) {
      cfg.Cashdro.IP = ip;
      cfg.Cashdro.User = "admin";
      cfg.Cashdro.Pass = "1234";
    });
  }
  // Sends both the origin and the marker, without which the route refuses a probe before it
  // contacts the machine.
  Reply probe() const {
    return api->send({"GET", "/health?probe=1", {},
                      hdrs({{"Origin", std::string(kAllowed)}, {"X-Tarvo-Edge", "1"}}), {}});
  }
};

TEST(Health, ProbeReportsTheCashdroInsideTheSnapshot) {
  ProbeRig rig;
  Reply up = rig.probe();
  ASSERT_EQ(up.status, 200);
  EXPECT_THAT(up.body, HasSubstr(R"("cashdro":{"configured":true,"reachable":true},)"));
  // One probe is one ping, without a retry. The same count after the plain /health below shows
  // that this one did not contact the machine.
  ASSERT_EQ(rig.cashdro->queries().size(), 1u);
  EXPECT_EQ(rig.cashdro->queries()[0], "name=admin&operation=ping&password=1234");
  // A plain /health never touches the machine.
  EXPECT_THAT(rig.api->send({"GET", "/health", {}, {}, {}}).body,
              HasSubstr(R"("cashdro":{"configured":true},)"));
  EXPECT_EQ(rig.cashdro->queries().size(), 1u);

  // A machine in trouble does not make /health fail: the reply stays 200 and the trouble is told
  // inside "cashdro". The page text is trimmed at both ends and its angle brackets are escaped.
  rig.cashdro->SetDefaultReply({500, "  <b>fuera de servicio</b>\n", "text/html"});
  Reply down = rig.probe();
  EXPECT_EQ(down.status, 200);
  EXPECT_THAT(down.body,
              HasSubstr(R"("cashdro":{"configured":true,"error":"cashdro ping: HTTP 500: \u003cb\u003efuera de servicio\u003c/b\u003e","reachable":false},)"));
}

TEST(Health, ProbeOfAHungCashdroEndsAfterThreeSeconds) {
  ProbeRig rig;
  // The machine would answer after 30 seconds, ten times kProbeTimeout, so the reply can come in
  // time only if the probe is cut off.
  rig.cashdro->SetDefaultReply({200, "{}", "application/json", 30s});
  auto start = std::chrono::steady_clock::now();
  Reply r = rig.probe();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("reachable":false})"));
  EXPECT_THAT(r.body, HasSubstr(R"("error":"cashdro ping: )"));
  // The lower bound shows that the probe did wait for its timeout and did not fail at once for
  // another reason; 100 ms are allowed for timers. The upper bound leaves room for a busy computer
  // and is still far from 30 seconds.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
}

// ---- the server's lifetime ----

TEST(ServeLocal, PortTakenLogsOnceAndReturns) {
  testutil::TempDir dir;
  testutil::LogSink log;
  int port = 0;
  // Holds a port chosen by the system for the whole test, so that serveLocal is certain to find it
  // taken.
  int holder = testutil::ListenLoopback(&port);
  ASSERT_GE(holder, 0);
  link::AgentDeps deps;
  deps.no_spool = true;
  auto agent = link::Agent::NewAgent(testutil::baseConfig(dir.path()), log.logger(), deps);
  Context ctx = Context::background().with_cancel();  // never ends: the return is the failure's
  auto done = std::async(std::launch::async, [&] { serveLocal(ctx, agent, port); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto lines = log.matching("local API");
  // Exactly one line: a second one would mean that the bind was tried again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith(" local API unavailable: listen tcp 127.0.0.1:" +
                                 std::to_string(port) +
                                 ": bind: address already in use (is another agent already "
                                 "running on this port?)\n"));
  net::nettest::closeSock(holder);
}

TEST(ServeLocal, PortBelowOneSwitchesTheApiOff) {
  testutil::TempDir dir;
  testutil::LogSink log;
  link::AgentDeps deps;
  deps.no_spool = true;
  auto agent = link::Agent::NewAgent(testutil::baseConfig(dir.path()), log.logger(), deps);
  Context ctx = Context::background().with_cancel();
  // Port 0 switches the API off here, whereas serveLocalOn takes it as a request for any free
  // port. The log stays empty because being switched off is not a failure.
  for (int64_t port : {0, -1}) {
    auto done = std::async(std::launch::async, [&] { serveLocal(ctx, agent, port); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << port;
  }
  EXPECT_EQ(log.size(), 0u);
}

TEST(ServeLocal, ServesTheConfiguredPortUntilTheContextEnds) {
  testutil::TempDir dir;
  testutil::LogSink log;
  int port = 0;
  net::nettest::closeSock(testutil::ListenLoopback(&port));  // a port that was free a moment ago
  config::Config cfg = testutil::baseConfig(dir.path());
  cfg.PortLocal = port;
  link::AgentDeps deps;
  deps.no_spool = true;
  deps.printers = std::make_shared<testutil::FakePrinters>();
  auto agent = link::Agent::NewAgent(cfg, log.logger(), deps);
  Context ctx = Context::background().with_cancel();
  auto done = std::async(std::launch::async, [&] { serveLocal(ctx, agent, agent->cfg().PortLocal); });
  std::string p = std::to_string(port);
  Reply r;
  // serveLocal does not tell when it listens, so the test asks until an answer comes, at most 500
  // times with 10 ms between, about five seconds. Status 0 means that there was no HTTP reply.
  for (int i = 0; i < 500 && r.status == 0; ++i) {
    r = testutil::send(port, {"GET", "/health", "localhost:" + p, {}, {}});
    if (r.status == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(log.matching("local API on http://127.0.0.1:" + p + "/health\n").size(), 1u);

  auto stopAt = std::chrono::steady_clock::now();
  ctx.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);  // nothing in flight: no grace used
  // The listening socket must be closed by the time serveLocal returns, so a new connection is
  // refused.
  EXPECT_EQ(testutil::ConnectLoopback(port), -1);
}

TEST(ServeLocal, StopGivesRequestsInFlightTheGraceThenCancelsThem) {
  Api api;
  {
    std::lock_guard lk(api.printers->mu);
    api.printers->hold = true;  // a printer listing that never ends by itself
  }
  auto request =
      std::async(std::launch::async, [&] { return api.send({"GET", "/printers", {}, {}, {}}); });
  // The stop must come after the listing has begun. Otherwise there might be no request in flight
  // and the server would end at once, without using the grace.
  ASSERT_TRUE(api.printers->waitListings(1));
  auto stopAt = std::chrono::steady_clock::now();
  api.stop();
  auto took = std::chrono::steady_clock::now() - stopAt;
  // The first bound shows that the request got its two seconds, the second that the server did not
  // go on waiting for a listing that never ends by itself: after the grace it ends the request's
  // context, which the fake records.
  EXPECT_GE(took, kShutdownGrace - 100ms);
  EXPECT_LT(took, kShutdownGrace + 3s);
  {
    std::lock_guard lk(api.printers->mu);
    EXPECT_TRUE(api.printers->sawCancel);
  }
  // The client must not be left hanging either; its call ends, whatever answer it got.
  ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
}

TEST(ServeLocal, APageThatGoesAwayEndsItsPrinterListing) {
  Api api;
  {
    std::lock_guard lk(api.printers->mu);
    api.printers->hold = true;  // a listing that only ends through its context
  }
  int fd = testutil::ConnectLoopback(api.port);
  ASSERT_GE(fd, 0);
  // Written on a bare socket because the test has to close the connection while the answer is
  // still outstanding, which a helper that waits for the reply cannot do.
  net::nettest::SendAll(fd, "GET /printers HTTP/1.1\r\nHost: " + api.host() + "\r\n\r\n");
  ASSERT_TRUE(api.printers->waitListings(1));
  net::nettest::closeSock(fd);  // the page navigates away
  bool cancelled = false;
  for (int i = 0; i < 500 && !cancelled; ++i) {
    // The pause comes before the lock is taken. Sleeping with the mutex held would keep the fake
    // from recording the cancellation that this loop waits for.
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(api.printers->mu);
    cancelled = api.printers->sawCancel;
  }
  EXPECT_TRUE(cancelled) << "the listing still runs after its client left";
}

TEST(ServeLocal, PipelinedRequestsAreAnsweredInOrder) {
  Api api;
  int fd = testutil::ConnectLoopback(api.port);
  ASSERT_GE(fd, 0);
  const std::string host = "Host: " + api.host() + "\r\n";
  // All three requests go out at once. The second needs a worker, while the third could be
  // answered immediately, so its 404 has to be held back until the listing is done. "Connection:
  // close" on the last makes the server end the connection, which is how the reader knows it has
  // everything.
  net::nettest::SendAll(fd, "GET /queue HTTP/1.1\r\n" + host + "\r\n" +
                                "GET /printers HTTP/1.1\r\n" + host + "\r\n" +
                                "GET /nowhere HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  bool closed = false;
  std::string in = net::nettest::ReadUntilClosed(fd, 20s, &closed);
  net::nettest::closeSock(fd);
  ASSERT_TRUE(closed) << in;
  std::vector<std::string> statuses;
  // "HTTP/1.1 " is nine characters long and the three digits of the status follow it.
  for (size_t at = in.find("HTTP/1.1 "); at != std::string::npos; at = in.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(in.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "404"})) << in;
  EXPECT_THAT(in, HasSubstr(R"({"jobs":[],"ok":true})"));
  EXPECT_THAT(in, HasSubstr(R"("configured":"","ok":true,"printers":[)"));
}

// ---- which requests wait for a worker ----

TEST(Quick, RequestsThatNeverWaitAreQuick) {
  struct Case {
    std::string method, target, host;
    bool quick;
  } cases[] = {
      {"GET", "/health", "127.0.0.1:9310", true},
      {"GET", "/health?probe=0", "127.0.0.1:9310", true},
      {"GET", "/health?probe=1", "127.0.0.1:9310", false},  // may probe the CashDro
      {"GET", "/health?probe=1&probe=0", "localhost:9310", false},
      {"GET", "/health?probe=0&probe=1", "localhost:9310", true},  // only the first value counts
      {"POST", "/health?probe=1", "127.0.0.1:9310", true},         // 405
      {"OPTIONS", "/health?probe=1", "127.0.0.1:9310", true},      // preflight
      {"GET", "/queue", "127.0.0.1:9310", true},
      {"GET", "/printers", "127.0.0.1:9310", false},  // lists the printers
      {"OPTIONS", "/printers", "127.0.0.1:9310", true},
      {"POST", "/printers", "127.0.0.1:9310", true},
      {"POST", "/print", "127.0.0.1:9310", false},  // writes the job
      {"GET", "/print", "127.0.0.1:9310", true},
      {"OPTIONS", "/print", "[::1]:9310", true},
      {"POST", "/queue/retry", "127.0.0.1:9310", false},  // rewrites failed jobs
      {"GET", "/queue/retry", "127.0.0.1:9310", true},
      {"GET", "/nowhere", "127.0.0.1:9310", true},                 // 404
      {"POST", "/print/", "127.0.0.1:9310", true},                 // 404: paths match exactly
      {"POST", "/print", "evil.example:9310", true},               // host refused
      {"GET", "/printers", "127.0.0.1:9311", true},                // host refused
  };
  // quickRequest has to agree with what the handlers do. A blocking request taken for quick would
  // run on the network thread and hold up all others, as POST /print would; the same request with
  // a refused host is quick, since it ends before its handler.
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.target = c.target;
    r.headers.Set("Host", c.host);
    EXPECT_EQ(quickRequest(r, 9310), c.quick) << c.method << " " << c.target << " " << c.host;
  }
}

// Every worker held by a printer listing that hangs: the quick answers still come, and the
// listings end once their pages go away.
TEST(Quick, AnsweredWhileEveryWorkerWaits) {
  Api api;
  {
    std::lock_guard lk(api.printers->mu);
    api.printers->hold = true;
  }
  std::vector<int> held;
  // With sixteen workers this makes eighteen connections: sixteen listings start and hold their
  // workers, and two requests wait for their turn.
  for (std::size_t i = 0; i < kMaxWorkers + 2; ++i) {  // two more wait for a worker
    int fd = testutil::ConnectLoopback(api.port);
    ASSERT_GE(fd, 0);
    net::nettest::SendAll(fd, "GET /printers HTTP/1.1\r\nHost: " + api.host() + "\r\n\r\n");
    held.push_back(fd);
  }
  // Wait until each worker is taken; quick answers that came earlier would prove nothing.
  ASSERT_TRUE(api.printers->waitListings(static_cast<int>(kMaxWorkers)));
  const Req quick[] = {
      {"GET", "/health", {}, {}, {}},
      {"GET", "/queue", {}, {}, {}},
      {"OPTIONS", "/print", {}, hdrs({{"Origin", std::string(kAllowed)}}), {}},
      {"GET", "/print", {}, {}, {}},
      {"GET", "/nowhere", {}, {}, {}},
      {"GET", "/health", "evil.example:80", {}, {}},
  };
  // Matched with `quick` by position, so a new request needs its status at the same place here.
  const int want[] = {200, 200, 204, 405, 404, 403};
  for (std::size_t i = 0; i < std::size(quick); ++i) {
    // Far below the time the listings would hold a worker.
    auto answered = std::async(std::launch::async, [&, i] { return api.send(quick[i]); });
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready) << quick[i].method << " " << quick[i].target;
    EXPECT_EQ(answered.get().status, want[i]) << quick[i].method << " " << quick[i].target;
  }
  {
    std::lock_guard lk(api.printers->mu);
    // Still sixteen after the quick requests: the two that wait were not given extra threads.
    EXPECT_EQ(api.printers->listings, static_cast<int>(kMaxWorkers));  // the bound holds
  }
  // Each closed connection cancels its listing and frees a worker, which then takes up a waiting
  // request. The count therefore climbs from 16 to 18.
  for (int fd : held) net::nettest::closeSock(fd);  // the pages go away
  // The waiting listings run, see their pages gone, and end.
  ASSERT_TRUE(api.printers->waitListings(static_cast<int>(kMaxWorkers) + 2));
}

// ---- many pages at once ----

TEST(Concurrency, ParallelPrintsAndHealthChecks) {
  Api api;
  // Six threads with eight rounds each make 48 jobs, a number that has to stay within what the
  // spool takes, or some would get 429.
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::atomic<int> accepted{0};
  std::atomic<int> healthy{0};
  {
    // The inner block ends the threads' lives: a jthread joins when it is destroyed, so the counts
    // below are read after the last request.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string body = R"({"text":"t)" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
          if (api.send({"POST", "/print", {}, hdrs({{"X-Tarvo-Edge", "1"}}), body}).status == 202) {
            ++accepted;
          }
          if (api.send({"GET", "/health", {}, {}, {}}).status == 200) ++healthy;
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), kThreads * kEach);
  EXPECT_EQ(healthy.load(), kThreads * kEach);
  EXPECT_EQ(api.agent->spool()->Counts().Pending, kThreads * kEach);
  // Compares the list with the counter: if two jobs queued at the same moment had shared an id or
  // overwritten each other, fewer than 48 entries would be left.
  EXPECT_EQ(api.agent->spool()->Summaries().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace edge::localapi
