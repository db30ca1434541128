// Printer states end to end: the agent binary, run against the development server, prints
// spooled jobs to direct network printers (printer simulators on 127.0.0.1) and reads their
// states. A ticket for a printer out of paper or switched off waits without spending attempts,
// shows in /queue, /printers, /health and `status`, and prints exactly once when the printer is
// back, while another printer's tickets go out meanwhile. No root and no CUPS needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/json.h"
#include "base/test_support.h"
#include "config/config.h"
#include "localapi/localapi_test_util.h"
#include "printersim/printersim.h"
#include "support/running_agent.h"

namespace edge {
namespace {

using namespace std::literals;
using ::testing::HasSubstr;
using ::testing::Not;
using printersim::PrinterSim;
using printersim::PrinterState;

std::string tcpName(const PrinterSim& sim) { return fmt::format("tcp://127.0.0.1:{}", sim.port()); }

localapi::testutil::Reply get(int port, const std::string& target) {
  localapi::testutil::Req q;
  q.target = target;
  return localapi::testutil::send(port, q);
}

localapi::testutil::Reply post(int port, const std::string& printer, const std::string& text) {
  localapi::testutil::Req q;
  q.method = "POST";
  q.target = "/print";
  q.headers.Set("X-Tarvo-Edge", "1");
  json::Json body = json::Json::object({{"text", text}, {"printer", printer}});
  q.body = json::dump(body);
  return localapi::testutil::send(port, q);
}

// Polls `target` until its body satisfies `ok` (up to `limit`); the last body either way.
template <class Pred>
std::string pollUntil(int port, const std::string& target, Pred ok, std::chrono::milliseconds limit) {
  std::string body;
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    body = get(port, target).body;
    if (ok(body)) return body;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return body;
}

// True for a /queue body with a job waiting for a printer in `state`.
auto waitingFor(const std::string& state) {
  return [state](const std::string& body) {
    auto doc = json::parse(body);
    if (!doc || !doc->contains("jobs")) return false;
    for (const auto& job : (*doc)["jobs"]) {
      if (job.value("waiting", "") == state) return true;
    }
    return false;
  };
}

TEST(PrinterStatus, TicketsWaitForPaperAndPowerAndOtherPrintersGoOn) {
  testkit::TempDir dir("printer-status");
  auto start = [&](const char* name, PrinterState s, bool mute = false) {
    auto sim = PrinterSim::Start({.jobs_dir = dir.sub(name), .state = s, .mute_status = mute});
    EXPECT_TRUE(sim) << sim.error().message();
    return sim ? std::move(*sim) : nullptr;
  };
  auto cocina = start("cocina", PrinterState::kPaperOut);
  auto barra = start("barra", PrinterState::kOff);
  auto caja = start("caja", PrinterState::kReady);
  auto mudo = start("mudo", PrinterState::kReady, true);
  ASSERT_TRUE(cocina && barra && caja && mudo);

  // The till knows its printers: roles of its configuration.
  auto agent = testkit::RunningAgent::Prepare(dir.sub("config.json"), [&](config::Config& c) {
    c.LogFile = dir.sub("agent.log");
    c.LocalPrinters = {{"Cocina", tcpName(*cocina)}, {"Barra", tcpName(*barra)}, {"Caja", tcpName(*caja)},
                       {"Mudo", tcpName(*mudo)}};
  });
  ASSERT_TRUE(agent.server);
  const int api = agent.api;
  const config::Config& cfg = agent.cfg;

  auto p = agent.Run([&] {
    // The kitchen is out of paper, the bar is switched off.
    ASSERT_EQ(post(api, tcpName(*cocina), "Cocina: 2 x Caña\n").status, 202);
    ASSERT_EQ(post(api, tcpName(*barra), "Barra: 1 x Café\n").status, 202);
    std::string queue = pollUntil(api, "/queue", waitingFor("paper_out"), 10s);
    EXPECT_THAT(queue, HasSubstr(R"("waiting":"paper_out")"));
    queue = pollUntil(api, "/queue", waitingFor("unreachable"), 10s);
    EXPECT_THAT(queue, HasSubstr(R"("waiting":"unreachable")"));
    EXPECT_THAT(queue, Not(HasSubstr(R"("attempts":1)"))) << "a wait spent an attempt";

    // Meanwhile the till's printer prints at once, and one that never answers prints as ever.
    const int cajaBefore = caja->job_count();
    ASSERT_EQ(post(api, tcpName(*caja), "Caja: ticket 1\n").status, 202);
    ASSERT_EQ(post(api, tcpName(*mudo), "Mudo: ticket 1\n").status, 202);
    ASSERT_TRUE(caja->wait_for_jobs(cajaBefore + 1, 10000ms));
    ASSERT_TRUE(mudo->wait_for_jobs(1, 10000ms));
    EXPECT_EQ(testkit::readFile(caja->job_files().back()), "Caja: ticket 1\n");
    EXPECT_EQ(testkit::readFile(mudo->job_files().back()), "Mudo: ticket 1\n");

    // Where people look.
    const std::string printers = get(api, "/printers").body;
    EXPECT_THAT(printers, HasSubstr(fmt::format(R"({{"name":"{}","status":{{"state":"paper_out","text":"sin papel",)",
                                                tcpName(*cocina))));
    EXPECT_THAT(printers, HasSubstr(fmt::format(R"({{"name":"{}","status":{{"state":"unreachable",)", tcpName(*barra))));
    EXPECT_THAT(printers, HasSubstr(fmt::format(R"({{"name":"{}","status":{{"state":"unknown",)", tcpName(*mudo))));
    const std::string health = get(api, "/health").body;
    EXPECT_THAT(health, HasSubstr(R"("printer_alerts":[)"));
    EXPECT_THAT(health, HasSubstr(fmt::format(R"({{"printer":"{}","state":"paper_out"}})", tcpName(*cocina))));
    EXPECT_THAT(health, HasSubstr(fmt::format(R"({{"printer":"{}","state":"unreachable"}})", tcpName(*barra))));
    auto status = testkit::runBinary({"status", "--config", cfg.Path()});
    EXPECT_THAT(status.out, HasSubstr(fmt::format("printer:  \u26A0\uFE0F {}: sin papel", tcpName(*cocina))));
    EXPECT_EQ(cocina->job_count(), 0);
    EXPECT_EQ(barra->job_count(), 0);

    // Paper and power back: each ticket prints exactly once, byte for byte (no status query
    // inside it), and the alerts go.
    ASSERT_TRUE(cocina->set_state(PrinterState::kReady));
    ASSERT_TRUE(barra->set_state(PrinterState::kReady));
    ASSERT_TRUE(cocina->wait_for_jobs(1, 20000ms));
    ASSERT_TRUE(barra->wait_for_jobs(1, 20000ms));
    EXPECT_EQ(testkit::readFile(cocina->job_files().at(0)), "Cocina: 2 x Caña\n");
    EXPECT_EQ(testkit::readFile(barra->job_files().at(0)), "Barra: 1 x Café\n");
    const std::string after = pollUntil(
        api, "/health", [](const std::string& b) { return b.find("printer_alerts") == std::string::npos; }, 10s);
    EXPECT_THAT(after, Not(HasSubstr("printer_alerts")));
    EXPECT_THAT(
        pollUntil(api, "/queue", [](const std::string& b) { return b.find(R"("jobs":[])") != std::string::npos; }, 10s),
        HasSubstr(R"("jobs":[])"));
    // A second copy of either ticket would be on its way now: give it the time to land.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(cocina->job_count(), 1);
    EXPECT_EQ(barra->job_count(), 1);
  });
  EXPECT_EQ(p.code, 0) << p.err;
  // Each change was logged.
  const std::string log = testkit::readFile(cfg.LogFile);
  EXPECT_THAT(log, HasSubstr(fmt::format("printer \"{}\": paper out", tcpName(*cocina))));
  EXPECT_THAT(log, HasSubstr(fmt::format("printer \"{}\": ready", tcpName(*cocina))));
}

}  // namespace
}  // namespace edge
