/*
 * Exercises the relay from three sides: over real loopback TLS against FakeCashdro, against a
 * scripted server that breaks off its answer, and against a RecordingClient that opens no
 * connection and keeps the request it was handed. Tests on the fixture get a fake of their own, so
 * its recorded queries and scripted replies start empty; they script a reply under an operation
 * name, make the call, then compare the result with what the fake received. Failure texts are
 * compared whole or by prefix, and expectNoSecret searches many of them for the credentials.
 */
#include "peripherals/cashdro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "net/errors.h"
#include "net/test_util.h"
#include "peripherals/cashdro_test_util.h"
#include "peripherals/fake_cashdro.h"

namespace edge::peripherals {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUser = "caja-admin";
// Holds a space and an ampersand, so its form-encoded text differs from the plain one and a query
// built without escaping would split at the ampersand.
constexpr std::string_view kPass = "Sup3r Secret&x";

// The certificate check is off by default because the fake's certificate is self-signed. The
// address is stored exactly as given, so tests can pass padded or malformed ones.
config::CashdroConfig settingsFor(const std::string& ip, bool insecure = true) {
  config::CashdroConfig c;
  c.IP = ip;
  c.User = std::string(kUser);
  c.Pass = std::string(kPass);
  c.InsecureTLS = insecure;
  return c;
}

// Texts that reach the server and the log must never carry the machine's credentials.
void expectNoSecret(const std::string& text) {
  EXPECT_EQ(text.find(std::string(kPass)), std::string::npos) << text;
  // The encoded form needs its own search: a leaked URL would hold the password escaped, which the
  // plain search above misses.
  EXPECT_EQ(text.find(queryEscape(kPass)), std::string::npos) << text;
  // Finds the query's key even where the value was cut off or blanked.
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  // A question mark would mean that a query follows the address, so this helper does not suit
  // messages quoting a machine text that has one of its own.
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
}

// The address as transport errors name it: method, host, port and path, ending where the query
// would begin.
std::string endpoint(const FakeCashdro& fake) {
  return "GET https://" + fake.ip() + std::string(kCashdroPath);
}

class CashdroTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use fake_ without a
  // null check.
  void SetUp() override {
    auto f = FakeCashdro::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
  }
  // Builds a new client at each use; the clients of one test share only http_.
  CashdroClient client(bool insecure = true) const {
    return NewCashdroClient(settingsFor(fake_->ip(), insecure), http_);
  }

  std::shared_ptr<net::HttpClient> http_ = net::NewHttpClient();
  std::unique_ptr<FakeCashdro> fake_;
};

// ---- the query the machine receives ----

TEST_F(CashdroTest, QueryOrderCredentialsAndEscaping) {
  struct Case {
    std::string name;
    config::CashdroConfig settings;  // IP filled in by the test
    std::string operation;
    std::map<std::string, std::string> params;
    std::string want;
  };
  // The address stays empty here because the fake's port is known only at run time; the loop sets
  // it on a copy of the settings.
  config::CashdroConfig creds = settingsFor("");
  config::CashdroConfig none;
  config::CashdroConfig userOnly;
  userOnly.User = "solo";
  const std::string pass = queryEscape(kPass);
  // Byte order puts capitals first: "Z" (0x5A) sorts before "amount" (0x61). Escaping works on
  // UTF-8 bytes, so the euro sign becomes three escapes, %E2%82%AC. A credential is filled in only
  // if one is configured: with just a user set, an empty password parameter stays as "password=".
  const std::vector<Case> cases = {
      {"keys in byte order, credentials added", creds, "op", {{"b", "2"}, {"a", "1"}},
       "a=1&b=2&name=caja-admin&operation=op&password=" + pass},
      {"the server's own credentials win", creds, "op", {{"name", "srv"}, {"password", "pw"}},
       "name=srv&operation=op&password=pw"},
      {"empty ones are filled", creds, "op", {{"name", ""}, {"password", ""}},
       "name=caja-admin&operation=op&password=" + pass},
      {"nothing to fill with keeps an empty key", userOnly, "op", {{"password", ""}},
       "name=solo&operation=op&password="},
      {"no credentials configured", none, "op", {}, "operation=op"},
      {"a parameter replaces the operation", none, "op", {{"operation", "other"}}, "operation=other"},
      {"form escaping", none, "pay in",
       {{"amount", "10.50 €"}, {"ref", "a&b=c/d?e+f~_-"}, {"Z", "upper"}},
       "Z=upper&amount=10.50+%E2%82%AC&operation=pay+in&ref=a%26b%3Dc%2Fd%3Fe%2Bf~_-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = c.settings;
    settings.IP = fake_->ip();
    // One fake serves all the cases and its list keeps growing, so the count is taken first;
    // exactly one more afterwards also shows that the call was not repeated.
    auto before = fake_->queries().size();
    auto r = NewCashdroClient(settings, http_).Call(Context::background(), c.operation, c.params, 0ms);
    ASSERT_TRUE(r) << r.error().message();
    auto got = fake_->queries();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), c.want);
    // Ties the function to the wire: the text it builds must be the one the machine received.
    EXPECT_EQ(cashdroQuery(settings, c.operation, c.params), c.want);
  }
}

TEST_F(CashdroTest, AddressIsTrimmedAndKeepsItsPort) {
  // Spaces and a tab around the address must go before it is put into the URL; the request reaches
  // the fake only if the port survives the trimming.
  auto settings = settingsFor("  " + fake_->ip() + "\t");
  auto r = NewCashdroClient(settings, http_).Call(Context::background(), "ping", {}, 0ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fake_->queries().size(), 1u);
}

TEST(CashdroCall, RefusesBlankOperationAndMissingAddress) {
  struct Case {
    std::string ip, operation, want;
  };
  // Blank counts as missing for both values. The exact messages show that the call was refused by
  // these checks rather than by a failed connection.
  const std::vector<Case> cases = {
      {"192.168.1.50", "", "cashdro: operation is required"},
      {"192.168.1.50", " \t", "cashdro: operation is required"},
      {"", "ping", "cashdro: no IP configured (device config `ip` or local cashdro.ip)"},
      {"   ", "ping", "cashdro: no IP configured (device config `ip` or local cashdro.ip)"},
  };
  for (const auto& c : cases) {
    auto r = NewCashdroClient(settingsFor(c.ip), net::NewHttpClient())
                 .Call(Context::background(), c.operation, {}, 0ms);
    ASSERT_FALSE(r) << c.ip << "/" << c.operation;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// ---- answers ----

TEST_F(CashdroTest, AnswersAreRelayedAsTheMachineGaveThem) {
  struct Case {
    std::string name;
    FakeCashdro::Reply reply;
    std::string want;  // compact JSON of the answer
  };
  const std::string html = "<html><body>CashDro 3</body></html>";
  // An answer is parsed and written out again, so whitespace around a JSON value disappears, while
  // a body that fails to parse keeps its text under "raw". A body of "null" is valid JSON and
  // stays null, whereas an empty one becomes {"raw":""}. The lone byte E9 is not valid UTF-8 and
  // comes out as the replacement character, EF BF BD.
  const std::vector<Case> cases = {
      {"object", {200, R"({"code":1,"data":{"total":1250,"z":[1,2.5,null]}})"},
       R"({"code":1,"data":{"total":1250,"z":[1,2.5,null]}})"},
      {"scalar", {200, "  \"ok\"\n"}, R"("ok")"},
      {"null", {200, "null"}, "null"},
      {"html is raw", {200, html, "text/html"}, json::dump(json::Json{{"raw", html}})},
      {"empty body is raw", {200, ""}, R"({"raw":""})"},
      {"truncated json is raw", {200, R"({"code":1)"}, R"({"raw":"{\"code\":1"})"},
      {"byte order mark is raw", {200, "\xEF\xBB\xBF{}"}, "{\"raw\":\"\xEF\xBB\xBF{}\"}"},
      {"bad utf-8 in raw text", {200, "caf\xE9"}, "{\"raw\":\"caf\xEF\xBF\xBD\"}"},
      {"redirect status below 400 is an answer", {302, "{\"moved\":true}"}, R"({"moved":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous case, so a single operation name does for the whole
    // table.
    fake_->SetReply("op", c.reply);
    auto r = client().Call(Context::background(), "op", {}, 0ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::dump(*r), c.want);
  }
}

TEST_F(CashdroTest, ErrorStatusFailsWithTrimmedBody) {
  struct Case {
    int status;
    std::string body, want;
  };
  // 400 is the lowest status that fails. Whitespace is trimmed from both ends of the body, and an
  // empty body still leaves the colon and space at the end of the message.
  const std::vector<Case> cases = {
      {500, "  {\"code\":0,\"data\":\"boom\"}\n", "cashdro op: HTTP 500: {\"code\":0,\"data\":\"boom\"}"},
      {400, "", "cashdro op: HTTP 400: "},
      {404, "Not Found\r\n", "cashdro op: HTTP 404: Not Found"},
  };
  for (const auto& c : cases) {
    fake_->SetReply("op", {c.status, c.body});
    auto r = client().Call(Context::background(), "op", {}, 0ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// An error page that echoes the request it got would put the machine's password into a message
// that goes to the server and the log: the request's URL and query are blanked in it.
TEST_F(CashdroTest, ErrorPageThatEchoesTheRequestKeepsTheQueryOut) {
  const auto settings = settingsFor(fake_->ip());
  // Built with the settings the client uses, so the echoed text equals the query sent, byte for
  // byte.
  const std::string query = cashdroQuery(settings, "op", {});
  const std::string url = "https://" + fake_->ip() + std::string(kCashdroPath) + "?" + query;
  // The query is also echoed alone, because blanking just the complete URL would let it through.
  for (const std::string& echo : {url, query}) {
    SCOPED_TRACE(echo);
    fake_->SetReply("op", {500, "<p>bad request: " + echo + "</p>", "text/html"});
    auto r = client().Call(Context::background(), "op", {}, 0ms);
    ASSERT_FALSE(r);
    expectNoSecret(r.error().message());
    // The page's own words must survive: only the echoed part is taken out, not the whole body.
    EXPECT_TRUE(r.error().message().starts_with("cashdro op: HTTP 500: <p>bad request: ")) << r.error().message();
  }
}

TEST_F(CashdroTest, BodyIsCutAtFourMiB) {
  // Plain text, so the test measures the cut rather than the JSON parser.
  struct Case {
    std::string name, body, want;
  };
  const std::string full(kCashdroMaxBody, 'a');
  // The cap is 4 * 1024 * 1024 = 4194304 bytes. The first body is four bytes longer and loses just
  // "TAIL"; the second has exactly that length, and its final "Z" shows that the last permitted
  // byte is kept.
  const std::vector<Case> cases = {
      {"beyond the cap", full + "TAIL", full},
      {"exactly the cap", full.substr(1) + "Z", full.substr(1) + "Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetReply("big", {200, c.body, "text/plain"});
    auto r = client().Call(Context::background(), "big", {}, 0ms);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->contains("raw"));
    const auto& raw = (*r)["raw"].get_ref<const std::string&>();
    EXPECT_EQ(raw.size(), c.want.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 4 MiB strings on a mismatch;
    // the size check above already gives a readable hint.
    EXPECT_TRUE(raw == c.want) << "the raw answer differs from the first 4 MiB sent";
  }
}

// ---- limits, TLS and failures: never a secret in the text ----

TEST_F(CashdroTest, TimeLimitEndsASlowMachine) {
  // The delay is far beyond the limit, so an answer cannot win the race. It does not hold up the
  // end of the test, since stopping the fake cancels the wait.
  fake_->SetReply("slow", {200, "{}", "application/json", 10s});
  auto started = std::chrono::steady_clock::now();
  auto r = client().Call(Context::background(), "slow", {}, 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_LT(took, 3s);
  // The lower bound shows that the call really waited instead of failing at once; 50 ms are left
  // for timer inaccuracy.
  EXPECT_GE(took, 250ms);
  // The limit reaches the HTTP client both as the request's timeout and as the context's deadline,
  // and either may expire first.
  EXPECT_TRUE(r.error().is(net::ErrTimeout()) || r.error().is(Context::deadline_error()))
      << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("cashdro slow: " + endpoint(*fake_) + ": "))
      << r.error().message();
  expectNoSecret(r.error().message());
}

TEST_F(CashdroTest, CallerContextEndsTheCallFirst) {
  fake_->SetReply("slow", {200, "{}", "application/json", 10s});
  {
    // No limit of its own: the 8-second default, but the command's deadline comes first.
    auto started = std::chrono::steady_clock::now();
    auto r = client().Call(Context::background().with_timeout(200ms), "slow", {}, 0ms);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Only the context's error will do here: the request's own limit is still seconds away.
    EXPECT_TRUE(r.error().is(Context::deadline_error())) << r.error().message();
    expectNoSecret(r.error().message());
  }
  {
    Context ctx = Context::background().with_cancel();
    // The thread works on a copy of the context, and cancelling the copy must end the call that
    // uses the original. The jthread joins at the end of the block.
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto r = client().Call(ctx, "slow", {}, 0ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Context::canceled_error())) << r.error().message();
    // The whole text can be compared because cancellation has one fixed wording; the address in it
    // ends before the query.
    EXPECT_EQ(r.error().message(), "cashdro slow: " + endpoint(*fake_) + ": context canceled");
  }
}

TEST_F(CashdroTest, CertificateCheckFollowsTheSetting) {
  // The fake's certificate is self-signed, like a real machine's: refused when checked.
  auto checked = client(/*insecure=*/false).Call(Context::background(), "ping", {}, 0ms);
  ASSERT_FALSE(checked);
  const auto& msg = checked.error().message();
  EXPECT_TRUE(msg.starts_with("cashdro ping: " + endpoint(*fake_) + ": ")) << msg;
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
  expectNoSecret(msg);
  // Nothing was recorded, so the handshake failed before the request, with the credentials in its
  // URL, was sent.
  EXPECT_TRUE(fake_->queries().empty());

  auto unchecked = client(/*insecure=*/true).Call(Context::background(), "ping", {}, 0ms);
  ASSERT_TRUE(unchecked) << unchecked.error().message();
  EXPECT_EQ(fake_->queries().size(), 1u);
}

TEST(CashdroFailure, UnreachableMachine) {
  // A port on which nothing listens.
  auto fake = FakeCashdro::Start();
  ASSERT_TRUE(fake);
  std::string ip = (*fake)->ip();
  (*fake)->Stop();
  auto r = NewCashdroClient(settingsFor(ip), net::NewHttpClient()).Call(Context::background(), "ping", {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cashdro ping: GET https://" + ip + std::string(kCashdroPath) + ": "))
      << r.error().message();
  expectNoSecret(r.error().message());
}

// A machine that sends its headers and then breaks off mid-body fails the call as a read; one
// that gives no answer at all fails it as a transport error.
TEST(CashdroFailure, BodyThatBreaksOffIsAReadFailure) {
  auto cert = net::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  struct Case {
    std::string name, answer;
    // Chooses the expected error: true for a failure while reading the body, false for one before
    // any answer, which names the address.
    bool read;
  };
  // The first answer announces 500 bytes and delivers 8, so the end of the connection comes too
  // early. Its status of 200 must not turn the fragment into a {"raw": ...} answer.
  const std::vector<Case> cases = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"code\":",
       true},
      {"closed before answering", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::nettest::ScriptedServer machine(
        [&](net::nettest::RawConn& conn) {
          // An empty read means that no request came, and then nothing is sent.
          if (!conn.ReadRequest().empty()) conn.Send(c.answer);
        },
        cert->cert_pem, cert->key_pem);
    const std::string ip = "127.0.0.1:" + std::to_string(machine.port());
    auto r = NewCashdroClient(settingsFor(ip), net::NewHttpClient()).Call(Context::background(), "op", {}, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.read ? std::string("cashdro op: read: unexpected EOF")
                                          : "cashdro op: GET https://" + ip + std::string(kCashdroPath) + ": EOF");
    expectNoSecret(r.error().message());
  }
}

TEST_F(CashdroTest, PingSucceedsAndFails) {
  // No reply is scripted yet, so the fake's built-in 200 answer counts as success.
  EXPECT_TRUE(client().Ping(Context::background()));
  EXPECT_EQ(fake_->queries().back(),
            "name=caja-admin&operation=ping&password=" + queryEscape(kPass));
  fake_->SetReply("ping", {503, "busy"});
  auto st = client().Ping(Context::background());
  ASSERT_FALSE(st);
  // Ping drops the answer of a good call but passes on the error of a failed one, status and body
  // included.
  EXPECT_EQ(st.error().message(), "cashdro ping: HTTP 503: busy");
}

TEST_F(CashdroTest, ConcurrentCallsGetTheirOwnAnswers) {
  constexpr int kCalls = 8;
  std::atomic<int> ok{0};
  {
    // The inner block makes the jthreads join before the totals are read, so the checks below see
    // finished calls.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        std::string op = "op" + std::to_string(i);
        auto r = client().Call(Context::background(), op, {}, 5s);
        // The fake's built-in reply names the operation it was asked for, so an answer delivered
        // to the wrong call does not match and is not counted.
        if (r && (*r)["data"]["operation"] == op) ok.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(fake_->queries().size(), static_cast<size_t>(kCalls));
}

// ---- what goes to the HTTP client ----

// Records the request and the context deadline it was given; answers 200 "{}".
class RecordingClient final : public net::HttpClient {
 public:
  Result<net::HttpResponse> Do(const Context& ctx, const net::HttpRequest& req) override {
    std::lock_guard lk(mu_);
    last = req;
    // Time left is measured on arrival, so it is slightly below the limit. A context without a
    // deadline gives the maximum, which the upper bound in the limits test would reject.
    deadline_left = ctx.deadline() ? *ctx.deadline() - Context::Clock::now() : Context::Clock::duration::max();
    return net::HttpResponse{200, {}, "{}", false};
  }
  std::mutex mu_;
  // Holds the latest request only. Tests read it without the lock, after the call has returned on
  // their own thread.
  net::HttpRequest last;
  Context::Clock::duration deadline_left{};
};

TEST(CashdroRequest, LimitsAndConnectionOptions) {
  struct Case {
    std::chrono::milliseconds given, want;
    bool insecure;
  };
  // Zero and negative limits become the 8-second default, 2500 ms passes unchanged, and LLONG_MAX
  // milliseconds is cut to 24 hours; added to the current time uncut, it would overflow.
  const std::vector<Case> cases = {
      {0ms, 8s, true},
      {-5ms, 8s, false},
      {2500ms, 2500ms, true},
      {std::chrono::milliseconds(LLONG_MAX), 24h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.count());
    auto rec = std::make_shared<RecordingClient>();
    auto settings = settingsFor(" 192.168.1.50:8443 ", c.insecure);
    auto r = NewCashdroClient(settings, rec).Call(Context::background(), "op", {{"b", "2"}, {"a", "1"}}, c.given);
    ASSERT_TRUE(r) << r.error().message();
    const auto& req = rec->last;
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, "https://192.168.1.50:8443/Cashdro3WS/index3.php?a=1&b=2&name=caja-admin&operation=op&password=" +
                           queryEscape(kPass));
    EXPECT_TRUE(req.headers.empty());
    EXPECT_TRUE(req.body.empty());
    EXPECT_EQ(req.timeout, c.want);
    // Connecting may use up the whole limit but has no separate, longer one.
    EXPECT_EQ(req.connect_timeout, c.want);
    EXPECT_EQ(req.body_limit, std::optional<size_t>(kCashdroMaxBody));
    EXPECT_EQ(req.insecure_tls, c.insecure);
    // The connection goes straight to the machine and is not reused: no keep-alive, no proxy from
    // the environment and no redirects.
    EXPECT_FALSE(req.keep_alive);
    EXPECT_FALSE(req.use_env_proxy);
    EXPECT_FALSE(req.follow_redirects);
    EXPECT_LE(rec->deadline_left, c.want);
    // Together the two bounds place the context's deadline within one second below the limit, for
    // example between 7 and 8 seconds for the default.
    EXPECT_GT(rec->deadline_left, c.want - 1s);
  }
}

TEST(CashdroRequest, PingUsesThreeSeconds) {
  auto rec = std::make_shared<RecordingClient>();
  ASSERT_TRUE(NewCashdroClient(settingsFor("10.0.0.9"), rec).Ping(Context::background()));
  // Shorter than the 8 seconds that a call without a limit would get.
  EXPECT_EQ(rec->last.timeout, 3s);
  EXPECT_TRUE(rec->last.url.starts_with("https://10.0.0.9/Cashdro3WS/index3.php?name=caja-admin&operation=ping&"));
}

// ---- the cashdro command ----

TEST_F(CashdroTest, CommandRelaysPayloadAndAnswer) {
  fake_->SetReply("getPiecesCurrency", {200, R"({"data":{"z":1,"a":[true]},"code":1})"});
  auto settings = settingsFor(fake_->ip());
  // The payload brings its own "name", which wins, while the missing password still comes from the
  // settings. The unknown "extra" field is ignored.
  json::Raw payload{R"({"operation":"getPiecesCurrency","params":{"currencyId":"EUR","name":"srv"},"timeout_ms":2500,"extra":1})"};
  auto r = cmdCashdro(Context::background(), settings, payload, http_);
  ASSERT_TRUE(r) << r.error().message();
  // The values are unchanged but the keys are in sorted order: the machine sent "data" before
  // "code" and "z" before "a".
  EXPECT_EQ(json::dump(*r), R"({"code":1,"data":{"a":[true],"z":1}})");
  EXPECT_EQ(fake_->queries().back(),
            "currencyId=EUR&name=srv&operation=getPiecesCurrency&password=" + queryEscape(kPass));
}

TEST(CashdroCommand, PayloadRules) {
  auto rec = std::make_shared<RecordingClient>();
  auto settings = settingsFor("10.0.0.9");
  struct Case {
    std::string payload;
    std::string want_error;  // empty: success
    std::chrono::milliseconds want_limit{0};
  };
  // An empty payload, "{}" and "null" all decode to a payload without an operation, so they fail
  // in the call and not in the decoding. Field names match regardless of case. Parameter values
  // must be strings and timeout_ms a number: 1 and "5" are refused.
  const std::vector<Case> cases = {
      {"", "cashdro: operation is required"},
      {"{}", "cashdro: operation is required"},
      {"null", "cashdro: operation is required"},
      {R"("ping")", "invalid payload: "},
      {R"({"operation":"ping","params":{"a":1}})", "invalid payload: "},
      {R"({"operation":"ping","timeout_ms":"5"})", "invalid payload: "},
      {"{", "invalid payload: "},
      {R"({"OPERATION":"ping"})", "", 8s},
      {R"({"operation":"ping","timeout_ms":2500})", "", 2500ms},
      {R"({"operation":"ping","timeout_ms":9223372036854775807})", "", 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = cmdCashdro(Context::background(), settings, json::Raw{c.payload}, rec);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << r.error().message();
      if (c.want_error == "invalid payload: ") {
        // Something must follow the prefix, namely the decoder's own reason, whose wording is left
        // open.
        EXPECT_GT(r.error().message().size(), c.want_error.size());
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rec->last.timeout, c.want_limit);
  }
}

// The address is pasted into the machine's URL: whatever is more than HOST[:PORT] (a path, a
// fragment or a query that swallows the real path, user information) is refused before any
// connection, so the relay and its credentials cannot be sent to another service.
TEST_F(CashdroTest, AddressIsHostOrHostAndPortOnly) {
  testutil::Elsewhere other;
  const std::string at = other.tlsAddress();
  const std::string refusal =
      "cashdro: ip must be HOST or HOST:PORT (an IP address or a host name, nothing else)";
  // With "/r#" appended, the real path would become a fragment and the request would go to /r on
  // the other server; with "u:p@" in front, the text before the at sign would be read as user
  // information. The rest add a second port, a scheme, brackets around something other than an
  // IPv6 address, or a backslash.
  for (const std::string& ip : {at + "/r#", at + "/x?", at + "?", at + "#", "u:p@" + at, at + "/",
                                "https://" + at, at + ":1", "[" + at + "]", at + "\\@10.0.0.1"}) {
    SCOPED_TRACE(ip);
    auto r = NewCashdroClient(settingsFor(ip), http_).Call(Context::background(), "ping", {}, 0ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal);
  }
  // The other server is really listening, so zero hits means that no request got through, not that
  // none could.
  EXPECT_EQ(other.hits(), 0);

  // A host name and an address with or without a port are what the setting is for.
  const std::string port = std::to_string(fake_->port());
  for (const std::string& ip : {fake_->ip(), "localhost:" + port}) {
    auto r = NewCashdroClient(settingsFor(ip), http_).Call(Context::background(), "ping", {}, 0ms);
    ASSERT_TRUE(r) << ip << ": " << r.error().message();
  }
  EXPECT_EQ(fake_->queries().size(), 2u);
  auto rec = std::make_shared<RecordingClient>();
  // These addresses need not exist, since the recorder only keeps the URL. An IPv6 address takes
  // brackets so that its colons are not read as the start of the port.
  for (const char* ip : {"cashdro.local", "192.168.1.50", "[fd00::5]:8443"}) {
    ASSERT_TRUE(NewCashdroClient(settingsFor(ip), rec).Call(Context::background(), "ping", {}, 0ms)) << ip;
    EXPECT_TRUE(rec->last.url.starts_with("https://" + std::string(ip) + "/Cashdro3WS/index3.php?")) << rec->last.url;
  }
}

// A redirect is the machine's answer, relayed as any other below 400; the place it names, over
// https or plain http, is never sent the request with its credentials.
TEST_F(CashdroTest, RedirectIsNotFollowed) {
  testutil::Elsewhere other;
  for (const std::string& target : {"https://" + other.tlsAddress() + "/steal", "http://" + other.plainAddress() + "/steal"}) {
    SCOPED_TRACE(target);
    FakeCashdro::Reply moved{302, R"({"moved":true})"};
    moved.headers = {{"Location", target}};
    fake_->SetReply("op", moved);
    auto r = client().Call(Context::background(), "op", {}, 0ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::dump(*r), R"({"moved":true})");
  }
  EXPECT_EQ(other.hits(), 0);
  // Two targets and two requests: the machine was asked once for each, with no second try after
  // the redirect.
  EXPECT_EQ(fake_->queries().size(), 2u);
}

}  // namespace
}  // namespace edge::peripherals
