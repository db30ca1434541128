// A direct network printer ("tcp://HOST:PORT") through the agent's executable: test-print and a
// page's POST /print reach the printer simulator over the agent's own connection, with no print
// system in between; a name that does not parse is refused at once, with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <unistd.h>

#include "base/test_support.h"
#include "localapi/localapi_test_util.h"
#include "printersim/printersim.h"
#include "support/running_agent.h"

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
  auto agent = testkit::RunningAgent::Prepare(tmp.sub("config.json"));
  ASSERT_TRUE(agent.server);
  const int apiPort = agent.api;

  std::optional<std::string> printed;
  auto p = agent.Run([&] {
    localapi::testutil::Req post;
    post.method = "POST";
    post.target = "/print";
    post.headers.Set("X-Tarvo-Edge", "1");
    post.body = R"({"text":"x","printer":"tcp://10.0.0.5:9100?cola=1"})";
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

}  // namespace
}  // namespace edge
