// Command execution without a session: the time limit each command gets, the fixed answers of
// the dispatcher, the refusal of kinds it does not serve, and what a failed command's log line
// shows of a document link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>

#include "link/agent.h"
#include "net/http_server.h"
#include "printing/printers.h"

namespace edge::link {
namespace {

using namespace std::chrono_literals;

// Records the deadline of the context each listing is given.
class DeadlinePrinters : public printing::PrintSystem {
 public:
  // Held while the deadline is written and while the test reads it back.
  std::mutex mu;
  // Empty until the first listing, then overwritten by each one, so a reader sees only the latest
  // command's deadline.
  std::optional<Clock::time_point> deadline;

  // The context is the one Agent::execute derived with the command's time limit and passed down
  // through the dispatch, so its deadline shows the limit really applied. The empty list lets the
  // command succeed.
  Result<std::vector<protocol::Printer>> Printers(const Context& ctx) override {
    std::lock_guard lk(mu);
    deadline = ctx.deadline();
    return std::vector<protocol::Printer>{};
  }
  edge::Status RawPrint(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<printing::PrintResult> PrintText(const Context&, const std::string&, std::string_view) override {
    return fail("not used");
  }
  Result<printing::PrintResult> PrintPDF(const Context&, const std::string&, std::string_view, int) override {
    return fail("not used");
  }
};

// An agent with default configuration, no spool, a fixed host name and a logger that drops its
// lines. Tests that leave out the printers run only kinds that never list them.
std::shared_ptr<Agent> makeAgent(std::shared_ptr<printing::PrintSystem> printers = nullptr) {
  AgentDeps deps;
  deps.no_spool = true;
  deps.printers = std::move(printers);
  deps.hostname = [] { return Result<std::string>("caja-test"); };
  return Agent::NewAgent(config::Config{}, std::make_shared<Logger>([](std::string_view) {}), deps);
}

// A frame that does not decode marks the test failed and yields an empty frame, so the caller goes
// on instead of reading a missing value.
protocol::Frame decodeCommand(const std::string& text) {
  auto f = protocol::Decode(text);
  EXPECT_TRUE(f) << text;
  return f.value_or(protocol::Frame{});
}

TEST(Execute, TimeLimitOfACommand) {
  struct Case {
    const char* frame;
    Clock::duration want;
  };
  // A missing, zero or negative timeout_ms takes the default of 30 s. A day is 86400000 ms, so
  // 86400001 is the first value the cap changes, and the last case is the largest int64.
  const Case cases[] = {
      {R"({"type":"command","id":"a","kind":"printers"})", 30s},
      {R"({"type":"command","id":"z","kind":"printers","timeout_ms":0})", 30s},
      {R"({"type":"command","id":"n","kind":"printers","timeout_ms":-5})", 30s},
      {R"({"type":"command","id":"q","kind":"printers","timeout_ms":250})", 250ms},
      // Longer than a day is a day: the deadline never overflows the clock.
      {R"({"type":"command","id":"d","kind":"printers","timeout_ms":86400001})", 24h},
      {R"({"type":"command","id":"h","kind":"printers","timeout_ms":4000000000000})", 24h},
      {R"({"type":"command","id":"m","kind":"printers","timeout_ms":9223372036854775807})", 24h},
  };
  auto printers = std::make_shared<DeadlinePrinters>();
  auto agent = makeAgent(printers);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.frame);
    // The deadline is the clock as read inside execute plus the limit. That reading falls between
    // these two, so the deadline must lie from before + want to after + want, however slowly the
    // test runs.
    auto before = Clock::now();
    auto result = agent->execute(Context::background(), decodeCommand(tc.frame));
    auto after = Clock::now();
    EXPECT_TRUE(result.Succeeded()) << result.Error;
    std::lock_guard lk(printers->mu);
    ASSERT_TRUE(printers->deadline);
    EXPECT_GE(*printers->deadline, before + tc.want);
    EXPECT_LE(*printers->deadline, after + tc.want);
  }
}

TEST(Execute, TerminalGivesTheFixedAnswer) {
  const std::string fixed =
      R"({"driver":"none","note":"no card-terminal driver in this build; payments run through the addon )"
      R"((cloud API) and the terminal reports back as events","ok":true})";
  // An empty payload, null and an object without an operation all leave the operation empty, which
  // is answered like "ping".
  const char* payloads[] = {R"({"operation":"ping"})", R"({"operation":""})", "", "null", R"({"params":{"x":[1]}})"};
  auto agent = makeAgent();
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    protocol::Frame cmd;
    cmd.Type = "command";
    cmd.ID = "t1";
    cmd.Kind = "terminal";
    cmd.Payload.text = payload;
    auto result = agent->execute(Context::background(), cmd);
    // Comparing the encoded text also pins the key order: driver, note, ok, although the
    // dispatcher lists ok first.
    EXPECT_EQ(*protocol::Encode(result), R"({"type":"result","id":"t1","ok":true,"data":)" + fixed + "}");
  }
  protocol::Frame sale;
  sale.Type = "command";
  sale.ID = "t2";
  sale.Kind = "terminal";
  sale.Payload.text = R"({"operation":"sale"})";
  EXPECT_EQ(agent->execute(Context::background(), sale).Error,
            "terminal operation \"sale\" not available in this agent build (mp_point / clip local drivers pending)");
}

// The dispatcher counts a command before it looks at the kind, so refused ones raise the counter
// too: 1 after the first, 2 after the second. It trims the kind to compare it but quotes it as
// received, so three spaces come back as three spaces.
TEST(Execute, AnEmptyKindIsUnsupportedAndCounted) {
  auto agent = makeAgent();
  const char* kinds[] = {"", "   "};
  int64_t served = 0;
  for (const char* kind : kinds) {
    protocol::Frame cmd;
    cmd.Type = "command";
    cmd.ID = "e1";
    cmd.Kind = kind;
    auto result = agent->execute(Context::background(), cmd);
    EXPECT_EQ(*protocol::Encode(result),
              R"j({"type":"result","id":"e1","ok":false,"error":"unsupported command \")j" + std::string(kind) +
                  R"j(\" (this agent serves: ping, printers, print, cashdro, terminal, open_url)"})j");
    EXPECT_EQ(agent->commandsServed(), ++served);
  }
}

// A print job's document link as the server sends it, signed and with credentials: the log
// lines of its attempts and of the failed command, and the error sent back, name it by scheme,
// host and path only.
TEST(Execute, AFailedDownloadIsLoggedWithoutTheLinksSecrets) {
  auto docs = net::HttpServer::Listen({}, [](const net::Request&) { return net::NotFound(); });
  ASSERT_TRUE(docs) << docs.error().message();
  const std::string host = (*docs)->address();
  std::mutex mu;
  std::vector<std::string> lines;
  AgentDeps deps;
  deps.no_spool = true;
  deps.printers = std::make_shared<DeadlinePrinters>();
  deps.hostname = [] { return Result<std::string>("caja-test"); };
  deps.timing.sleep = [](const Context&, Clock::duration) { return true; };
  auto agent = Agent::NewAgent(config::Config{}, std::make_shared<Logger>([&](std::string_view line) {
                                 std::lock_guard lk(mu);
                                 lines.emplace_back(line.substr(20, line.size() - 21));  // no time, no line feed
                               }),
                               deps);
  auto result = agent->execute(
      Context::background(),
      decodeCommand(R"({"type":"command","id":"p1","kind":"print","payload":{"url":"http://ana:s3cret@)" + host +
                    R"(/t/doc.pdf?token=s3cret&exp=1#s3cret","printer":"Caja"}})"));
  const std::string shown = "print: fetch http://" + host + "/t/doc.pdf: HTTP 404";
  EXPECT_EQ(result.Error, shown);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i], "print attempt " + std::to_string(i + 1) + "/4 failed: " + shown);
  }
  EXPECT_TRUE(lines[3].starts_with("command p1 (print) failed after ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(": " + shown)) << lines[3];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("ana"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace edge::link
