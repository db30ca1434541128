// Job files found in the spool folder of a running agent: each prints by the rules of the source
// it names, whatever else it holds. A page's job (or one of an older build, which names none)
// never opens the drawer, never makes the agent fetch a URL, goes only to a printer the till
// knows, and its bytes lose their drawer commands; the server's jobs keep theirs. Files that are not jobs of this spool are left alone,
// and a job file that does not parse is moved aside while the agent runs on.
// The bytes are checked at a printer simulator reached as a direct network printer, the fetches
// at an HTTP server of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/test_support.h"
#include "net/http_server.h"
#include "printersim/printersim.h"
#include "printing/escpos.h"
#include "printing/spool.h"
#include "protocol/protocol.h"
#include "support/running_agent.h"
#include "support/untouched_service.h"

namespace edge {
namespace {

using namespace std::literals;
using ::testing::HasSubstr;
using printersim::PrinterSim;

// A cash-drawer pulse: ESC p, drawer 0, 25 × 2 ms on, 250 × 2 ms off; in a text (which is
// UTF-8) 50 × 2 ms off.
const std::string kPulse = "\x1bp\x00\x19\xfa"s;
const std::string kTextPulse = "\x1bp\x00\x19\x32"s;

// Answers every GET with a line of text and counts the requests.
class Documents {
 public:
  Documents() {
    auto s = net::HttpServer::Listen({}, [this](const net::Request&) {
      ++requests;
      net::Response r;
      r.headers.Set("Content-Type", "text/plain");
      r.body = "fetched\n";
      return r;
    });
    if (!s) ADD_FAILURE() << "document server: " << s.error().message();
    if (s) server_ = std::move(*s);
  }
  std::string URL(std::string_view path) const { return "http://" + server_->address() + std::string(path); }
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<net::HttpServer> server_;
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  ASSERT_TRUE(f.good()) << path;
}

std::string jobFile(const std::string& id, std::string_view source, const json::OJson& payload) {
  const std::string now = printing::FormatSpoolTime(std::chrono::system_clock::now());
  json::OJson j = json::OJson::object();
  j["id"] = id;
  j["state"] = "pending";
  j["attempts"] = 0;
  j["created_at"] = now;
  j["next_attempt"] = now;
  if (!source.empty()) j["source"] = source;
  j["payload"] = payload;
  return json::dump(j);
}

TEST(PlantedJobs, PrintByTheRulesOfTheirSource) {
  testkit::TempDir tmp("planted-jobs");
  auto started = PrinterSim::Start({.jobs_dir = tmp.sub("jobs")});
  ASSERT_TRUE(started) << started.error().message();
  PrinterSim& sim = **started;
  const std::string printer = fmt::format("tcp://127.0.0.1:{}", sim.port());
  Documents docs;

  const protocol::Ticket ticket{"Mesa 4", {protocol::TicketLine{.Kind = "text", .Text = "Caña 2,50"}}};
  const std::string ticketNoDrawer = printing::RenderTicket(ticket, false, printing::ResolveProfile(""));
  ASSERT_THAT(printing::RenderTicket(ticket, true, printing::ResolveProfile("")), HasSubstr("\x1bp"s));

  struct Case {
    const char* what;
    std::string id;
    std::string source;  // "" for a file of an older build
    json::OJson payload;
    std::optional<std::string> printed;  // the bytes at the printer; nullopt: nothing
  };
  auto payload = [&](json::OJson extra) {
    json::OJson p = json::OJson::object();
    for (auto& [k, v] : extra.items()) p[k] = v;
    p["printer"] = printer;
    return p;
  };
  const std::string kicked = "A" + kPulse + "B";
  const std::vector<Case> cases = {
      {"page bytes with a pulse", "00000000000000a1", "local",
       payload({{"raw_base64", base64::EncodeStd(kicked)}}), "AB"},
      {"older build's text with a pulse", "00000000000000a2", "",
       payload({{"text", "C" + kTextPulse + "D"}}), "CD"},
      {"page ticket asking for the drawer", "00000000000000a3", "local",
       payload({{"ticket", json::OJson::parse(R"({"title":"Mesa 4","lines":[{"kind":"text","text":"Caña 2,50"}]})")},
                {"open_drawer", true}}),
       ticketNoDrawer},
      {"page text with a URL", "00000000000000a4", "local",
       payload({{"text", "E"}, {"url", docs.URL("/local")}}), "E"},
      {"older build's URL alone", "00000000000000a5", "", payload({{"url", docs.URL("/old")}}), std::nullopt},
      {"unknown source, bytes with a pulse", "00000000000000a6", "admin",
       payload({{"raw_base64", base64::EncodeStd(kicked)}}), "AB"},
      // The server's own jobs keep what the platform decided.
      {"server bytes with a pulse", "00000000000000b1", "server",
       payload({{"raw_base64", base64::EncodeStd(kicked)}}), kicked},
      {"server URL", "00000000000000b2", "server", payload({{"url", docs.URL("/server")}}), "fetched\n"},
  };

  // A page's job that names a printer the till does not know (here a service of this computer)
  // never reaches it, not even to ask its state, and fails at once.
  testkit::UntouchedService unknown;
  const std::string unknownPrinter = fmt::format("tcp://127.0.0.1:{}", unknown.port());
  json::OJson toUnknown = json::OJson::object();
  toUnknown["text"] = "EHLO tarvo\r\n";
  toUnknown["printer"] = unknownPrinter;

  // The simulator is the configured printer: a job's own tcp:// name may not be an address of
  // this computer, the configuration's may.
  auto agent = testkit::RunningAgent::Prepare(tmp.sub("config.json"), [&](config::Config& c) { c.Printer = printer; });
  ASSERT_TRUE(agent.server);
  const std::string spool = tmp.sub("spool");
  ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
  for (const auto& c : cases) {
    writeFile(spool + "/" + c.id + ".json", jobFile(c.id, c.source, c.payload));
  }
  writeFile(spool + "/00000000000000a7.json", jobFile("00000000000000a7", "local", toUnknown));
  // Not job files of this spool: never printed, left as they are.
  const std::string foreign = jobFile("00000000000000c1", "local", payload({{"text", "foreign"}}));
  writeFile(spool + "/renamed.json", foreign);
  writeFile(spool + "/00000000000000C1.json", foreign);
  // A job file that does not parse.
  const std::string broken = R"({"id":"00000000000000d1","state":"pending","payload":{"text":)";
  writeFile(spool + "/00000000000000d1.json", broken);

  const auto want = static_cast<int>(std::ranges::count_if(cases, [](const Case& c) { return c.printed.has_value(); }));
  std::vector<std::string> jobs;
  auto p = agent.Run([&] {
    ASSERT_TRUE(sim.wait_for_jobs(want, 30s)) << sim.job_count() << " of " << want;
    // The job that can never print is failed at once rather than retried.
    localapi::testutil::Reply queue;
    for (int i = 0; i < 100; ++i) {
      queue = localapi::testutil::send(agent.api, localapi::testutil::Req{.target = "/queue"});
      if (queue.body.find("00000000000000a5") != std::string::npos &&
          queue.body.find(R"("pending")") == std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_THAT(queue.body, HasSubstr(R"("id":"00000000000000a5","state":"failed")"));
    for (int i = 0; i < 100 && queue.body.find(R"("id":"00000000000000a7","state":"failed")") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      queue = localapi::testutil::send(agent.api, localapi::testutil::Req{.target = "/queue"});
    }
    EXPECT_THAT(queue.body, HasSubstr(R"("id":"00000000000000a7","state":"failed")"));
    EXPECT_THAT(queue.body, HasSubstr("is not one of this workstation's printers"));
    for (const auto& f : sim.job_files()) jobs.push_back(testkit::readFile(f));
  });
  EXPECT_EQ(p.code, 0) << p.err;

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.printed) expected.push_back(*c.printed);
  }
  std::ranges::sort(expected);
  std::ranges::sort(jobs);
  EXPECT_EQ(jobs, expected);
  EXPECT_FALSE(unknown.reached()) << "a page's job reached a printer the till does not know";
  // Only the server's URL was fetched.
  EXPECT_EQ(docs.requests.load(), 1);

  EXPECT_EQ(testkit::readFile(spool + "/renamed.json"), foreign);
  EXPECT_EQ(testkit::readFile(spool + "/00000000000000C1.json"), foreign);
  EXPECT_EQ(testkit::readFile(spool + "/00000000000000d1.json.rejected"), broken);
  EXPECT_FALSE(std::filesystem::exists(spool + "/00000000000000d1.json"));
  const std::string file = spool + "/00000000000000d1.json";
  EXPECT_THAT(p.err, HasSubstr("spool: job file " + file + " rejected ("));
  EXPECT_THAT(p.err, HasSubstr("); moved aside as " + file + ".rejected\n"));
}

}  // namespace
}  // namespace edge
