// A direct network printer ("tcp://HOST:PORT") through the agent's executable: test-print, a
// page's POST /print and the server's print command reach the printer simulator over the agent's
// own connection, with no print system in between; a name that does not parse is refused at
// once, with the reason. A page's or the server's own tcp:// name never reaches a service of
// this computer (a listener standing in for a mail server receives nothing), while a printer
// role of the configuration routes both to its printer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <unistd.h>

#include "base/test_support.h"
#include "config/config.h"
#include "net/test_util.h"
#include "localapi/localapi_test_util.h"
#include "printersim/printersim.h"
#include "support/running_agent.h"
#include "support/untouched_service.h"

namespace edge {
namespace {

using namespace std::literals;
using printersim::PrinterSim;

class DirectPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrinterSim::Start({.jobs_dir = tmp.sub("jobs")});
    ASSERT_TRUE(started) << started.error().message();
    sim = std::move(*started);
    name = fmt::format("tcp://127.0.0.1:{}", sim->port());
  }
  // The bytes of the simulator's job `n` (from 1), once stored.
  std::optional<std::string> job(int n) {
    if (!sim->wait_for_jobs(n, 30s)) return std::nullopt;
    return testkit::readFile(sim->job_files().at(static_cast<size_t>(n - 1)));
  }

  testkit::TempDir tmp{"direct-printer"};
  std::unique_ptr<PrinterSim> sim;
  std::string name;
};

TEST_F(DirectPrinter, TestPrintSendsTheBytesItself) {
  const std::string config = tmp.sub("no-config.json");
  auto p = testkit::runBinary({"test-print", "--config", config, "--printer", name, "--text", "hola tarvo"});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("ok: printer=\"{}\" mode=text transport=tcp-raw bytes=10\n", name));
  EXPECT_EQ(job(1), "hola tarvo");

  auto bad = testkit::runBinary({"test-print", "--config", config, "--printer", name + "/cola", "--text", "x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, fmt::format("error: printer \"{}/cola\": a path is not allowed (expected tcp://HOST[:PORT])\n", name));
  EXPECT_EQ(sim->job_count(), 1);
}

TEST_F(DirectPrinter, PageJobOfARunningAgentReachesThePrinter) {
  // A page prints to the printers the till knows: this one is a printer role's.
  auto agent = testkit::RunningAgent::Prepare(tmp.sub("config.json"),
                                              [&](config::Config& c) { c.LocalPrinters = {{"Cocina", name}}; });
  ASSERT_TRUE(agent.server);
  const int apiPort = agent.api;

  std::optional<std::string> printed;
  auto p = agent.Run([&] {
    auto post = localapi::testutil::printPost(R"({"text":"x","printer":"tcp://10.0.0.5:9100?cola=1"})");
    auto refused = localapi::testutil::send(apiPort, post);
    EXPECT_EQ(refused.status, 400) << refused.error;
    EXPECT_THAT(refused.body,
                ::testing::HasSubstr(R"(printer \"tcp://10.0.0.5:9100?cola=1\": a query is not allowed)"));

    post.body = fmt::format(R"({{"text":"Mesa 4\n","printer":"{}"}})", name);
    auto answer = localapi::testutil::send(apiPort, post);
    ASSERT_EQ(answer.status, 202) << answer.error << answer.body;
    printed = job(1);
  });
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(printed, "Mesa 4\n") << p.err;
  EXPECT_EQ(sim->job_count(), 1);
}

TEST_F(DirectPrinter, PagesAndTheServerReachNoServiceOfThisComputer) {
  testkit::UntouchedService smtp;
  ASSERT_FALSE(smtp.reached());
  auto agent = testkit::RunningAgent::Prepare(tmp.sub("config.json"),
                                              [&](config::Config& c) { c.LocalPrinters = {{"Cocina", name}}; });
  ASSERT_TRUE(agent.server);
  const int apiPort = agent.api;
  const std::string service = fmt::format("tcp://127.0.0.1:{}", smtp.port());

  std::optional<std::string> byRole;
  std::optional<std::string> byServer;
  auto p = agent.Run([&] {
    // A page: not one of the till's printers.
    auto post = localapi::testutil::printPost(fmt::format(R"({{"text":"EHLO tarvo\r\n","printer":"{}"}})", service));
    auto refused = localapi::testutil::send(apiPort, post);
    EXPECT_EQ(refused.status, 400) << refused.error;
    EXPECT_EQ(refused.body, fmt::format(R"({{"error":"printer \"{}\" is not one of this workstation's printers","ok":false}})"
                                        "\n", service));
    // The server: its own tcp:// name may not be an address of this computer, however written.
    for (const std::string host : {"127.0.0.1", "localhost", "127.1"}) {
      const std::string printer = fmt::format("tcp://{}:{}", host, smtp.port());
      auto r = agent.server->SendCommand("print", fmt::format(R"({{"text":"EHLO tarvo\r\n","printer":"{}"}})", printer),
                                         20000, 30s);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->Succeeded()) << printer;
      EXPECT_THAT(r->Error, ::testing::StartsWith(fmt::format("bad print payload: print: {}: connect: address ", printer)));
      EXPECT_THAT(r->Error, ::testing::EndsWith(" is loopback, not a network device's"));
    }
    // A role routes the page's job and the server's to the printer it stands for.
    post.body = R"({"text":"Mesa 4\n","printer":"Cocina"})";
    auto queued = localapi::testutil::send(apiPort, post);
    ASSERT_EQ(queued.status, 202) << queued.error << queued.body;
    byRole = job(1);
    auto r = agent.server->SendCommand("print", R"({"text":"Mesa 5\n","printer":"Cocina"})", 20000, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Succeeded()) << r->Error;
    byServer = job(2);
  });
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(byRole, "Mesa 4\n");
  EXPECT_EQ(byServer, "Mesa 5\n");
  EXPECT_FALSE(smtp.reached()) << "a job reached the service on " << service;
}

TEST_F(DirectPrinter, TestPrintByRole) {
  const std::string config = tmp.sub("config.json");
  auto cfg = config::Config::Default(config);
  cfg.LocalPrinters = {{"Cocina", name}};
  ASSERT_TRUE(cfg.Save());
  auto p = testkit::runBinary({"test-print", "--config", config, "--printer", "Cocina", "--text", "comanda 7"});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, fmt::format("ok: printer=\"{}\" mode=text transport=tcp-raw bytes=9\n", name));
  EXPECT_EQ(job(1), "comanda 7");
}

}  // namespace
}  // namespace edge
