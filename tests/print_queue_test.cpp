// Printing on Linux through real CUPS queues: a private cupsd (scripts/cups-sandbox.sh) whose raw
// queues send to printer simulators on 127.0.0.1, reached by the CUPS print system, by the agent
// binary's `printers` and `test-print`, and by a spooled POST /print of a running agent. The
// bytes are checked where a printer would take them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>

#include "base/test_support.h"
#include "config/config.h"
#include "localapi/localapi_test_util.h"
#include "platform/process.h"
#include "printersim/printersim.h"
#include "printing/printers.h"
#include "support/agent_binary.h"
#include "support/running_agent.h"

namespace edge {
namespace {

using namespace std::literals;
using ::testing::HasSubstr;
using printersim::PrinterSim;
using printersim::PrinterState;
namespace fs = std::filesystem;

// A job reaches the simulator about 100 ms after lp; the limit only matters when it never comes.
constexpr auto kJobWait = 30s;

// Every byte value once, in order.
std::string allByteValues() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// The bytes of the simulator's job after the first `before` ones, once stored; nullopt when
// none comes within `limit`.
std::optional<std::string> jobAfter(const PrinterSim& sim, int before, std::chrono::milliseconds limit) {
  if (!sim.wait_for_jobs(before + 1, limit)) return std::nullopt;
  return testkit::readFile(sim.job_files().at(static_cast<size_t>(before)));
}

// The device URI of a raw queue that sends to `sim`: close as soon as the job is sent, no SNMP.
std::string deviceUri(const PrinterSim& sim) {
  return fmt::format("socket://127.0.0.1:{}/?waiteof=false&snmp=false", sim.port());
}

// Runs a program to its end: exit code, then standard output and error together.
std::pair<int, std::string> runProgram(const std::string& program, std::vector<std::string> args) {
  auto runner = platform::MakeSystemProcessRunner();
  const platform::ProcessSpec spec{.program = program, .args = std::move(args)};
  auto r = runner->Run(Context::background(), spec);
  if (!r) return {-1, r.error().message()};
  return {r->exit_code, r->stdout_text + r->stderr_text};
}

// One private cupsd for the whole suite (starting one takes about a second), with the raw
// queues "Caja" (the default) and "Cocina_ñ", each sending to a simulator of its own, so a job
// is known by where it arrives. The test process's CUPS_SERVER points at it; every child started
// by a test inherits it.
class PrintQueue : public ::testing::Test {
 protected:
  struct Suite {
    testkit::TempDir tmp{"print-queue"};
    std::unique_ptr<PrinterSim> caja, cocina;
    bool daemon = false;
    // The client variables changed for the suite and their values before it.
    std::map<std::string, std::optional<std::string>> savedEnv;
    std::string error;  // why the suite could not be set up
    [[nodiscard]] std::string cupsDir() const { return tmp.sub("cups"); }
  };

  static void SetUpTestSuite() {
    if (!fs::exists("/usr/sbin/cupsd")) {
      skip_ = "cupsd is not installed (Debian package cups-daemon)";
      return;
    }
    if (!fs::exists("/usr/sbin/lpadmin")) {
      skip_ = "lpadmin is not installed (Debian package cups-client)";
      return;
    }
    if (::geteuid() != 0) {
      skip_ = "the private cupsd runs as root (it starts its backends as the user lp)";
      return;
    }
    suite_ = new Suite;
    suite_->error = setUpSuite(*suite_);
  }

  static void TearDownTestSuite() {
    if (suite_ == nullptr) return;
    if (suite_->daemon) (void)sandbox({"stop", suite_->cupsDir()});
    for (const auto& [name, value] : suite_->savedEnv) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    delete suite_;  // stops the simulators, removes the folder
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(suite_, nullptr);
    ASSERT_EQ(suite_->error, "") << cupsLog();
  }

  static std::string setUpSuite(Suite& s) {
    // The backends run as lp and read the spooled files by name: every folder on the way must
    // be searchable by it (mkdtemp makes the temporary folder private).
    fs::permissions(s.tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    for (auto [sim, name] : {std::pair{&s.caja, "caja"}, std::pair{&s.cocina, "cocina"}}) {
      auto started = PrinterSim::Start({.jobs_dir = s.tmp.sub(std::string(name) + "-jobs")});
      if (!started) return "printer simulator: " + started.error().message();
      *sim = std::move(*started);
    }
    auto [rc, out] = sandbox({"start", s.cupsDir()});
    s.daemon = rc == 0;
    if (rc != 0) return "cups-sandbox.sh start: " + out;
    std::string server;
    for (const auto& line : testkit::lines(out)) {
      if (line.starts_with("CUPS_SERVER=")) server = line.substr(12);
    }
    if (server.empty()) return "no CUPS_SERVER in: " + out;
    // LPDEST and PRINTER would override the server's default destination for lp and lpstat -d.
    for (const char* name : {"CUPS_SERVER", "LPDEST", "PRINTER"}) {
      const char* old = std::getenv(name);
      s.savedEnv[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("CUPS_SERVER", server.c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    for (auto [name, sim, extra] : {std::tuple{"Caja", s.caja.get(), "--default"},
                                    std::tuple{"Cocina_ñ", s.cocina.get(), ""}}) {
      std::vector<std::string> args = {"queue", s.cupsDir(), name, deviceUri(*sim)};
      if (*extra != '\0') args.emplace_back(extra);
      auto [qrc, qout] = sandbox(args);
      if (qrc != 0) return fmt::format("cups-sandbox.sh queue {}: {}", name, qout);
    }
    return "";
  }

  static std::pair<int, std::string> sandbox(std::vector<std::string> args) {
    args.insert(args.begin(), EDGE_CUPS_SANDBOX_SCRIPT);
    return runProgram("bash", std::move(args));
  }

  // The daemon's log, for failure messages (why a job did not arrive).
  static std::string cupsLog() {
    if (suite_ == nullptr) return "";
    return "cupsd error_log:\n" + testkit::readFile(suite_->cupsDir() + "/log/error_log");
  }

  static PrinterSim& caja() { return *suite_->caja; }
  static PrinterSim& cocina() { return *suite_->cocina; }
  static const testkit::TempDir& tmp() { return suite_->tmp; }

  static inline Suite* suite_ = nullptr;
  static inline std::string skip_;
};

TEST_F(PrintQueue, PrintSystemListsTheQueuesAndSendsEveryByteToTheNamedOne) {
  auto runner = platform::MakeSystemProcessRunner();
  auto system = printing::MakeSystemPrintSystem(*runner);
  const Context ctx = Context::background();

  auto list = system->Printers(ctx);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<protocol::Printer>{{"Caja", true}, {"Cocina_ñ", false}}));

  struct Case {
    std::string printer;
    PrinterSim* sim;
    PrinterSim* other;
    std::string bytes;
  };
  const Case cases[] = {
      {"Caja", &caja(), &cocina(), allByteValues()},
      {"Cocina_ñ", &cocina(), &caja(), "\x1b@Comanda 12\n1 x Tortilla\n\x1dV\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    const int before = c.sim->job_count(), otherBefore = c.other->job_count();
    auto r = system->PrintText(ctx, c.printer, c.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (printing::PrintResult{.Printer = c.printer,
                                         .Mode = "text",
                                         .Transport = "cups-raw",
                                         .Copies = 1,
                                         .Bytes = static_cast<int64_t>(c.bytes.size())}));
    auto job = jobAfter(*c.sim, before, kJobWait);
    ASSERT_TRUE(job) << cupsLog();
    EXPECT_EQ(*job, c.bytes);
    EXPECT_EQ(c.other->job_count(), otherBefore);
  }
}

// A raw queue whose device is a printer's raw port is asked itself, on a connection of its own:
// what the printer says reaches the agent, and nothing of the asking reaches the queue's jobs.
TEST_F(PrintQueue, StateOfARawSocketQueueIsThePrintersOwn) {
  auto runner = platform::MakeSystemProcessRunner();
  auto system = printing::MakeSystemPrintSystem(*runner);
  const Context ctx = Context::background();
  struct Restore {
    ~Restore() {
      (void)cocina().set_state(PrinterState::kReady);
      cocina().set_mute(false);
    }
  } restore;
  const int before = cocina().job_count();
  struct Case {
    PrinterState sim;
    bool mute;
    std::optional<printing::PrinterState> want;
  };
  const Case cases[] = {
      {PrinterState::kReady, false, printing::PrinterState::Ready},
      {PrinterState::kPaperOut, false, printing::PrinterState::PaperOut},
      {PrinterState::kCoverOpen, false, printing::PrinterState::CoverOpen},
      {PrinterState::kReady, true, printing::PrinterState::Unknown},
      {PrinterState::kOff, false, printing::PrinterState::Unreachable},
      {PrinterState::kReady, false, printing::PrinterState::Ready},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cocina().set_state(c.sim));
    cocina().set_mute(c.mute);
    EXPECT_EQ(system->ReadState(ctx, "Cocina_ñ"), c.want)
        << printersim::StateName(c.sim) << (c.mute ? " (mute)" : "");
  }
  EXPECT_EQ(cocina().job_count(), before) << "status queries are no jobs";
  EXPECT_EQ(system->ReadState(ctx, "Tarvo_missing"), std::nullopt);
}

TEST_F(PrintQueue, AgentCommandsListThePrintersAndPrintTextThroughTheQueue) {
  auto listed = testkit::runBinary({"printers"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "* Caja\n  Cocina_ñ\n");

  // A configuration that does not exist: test-print then has no configured printer of its own.
  const std::string config = tmp().sub("no-config.json");
  struct Case {
    std::string printer;
    PrinterSim* sim;
    std::string text;
    std::string report;
  };
  const Case cases[] = {
      {"Caja", &caja(), "hola tarvo", "ok: printer=\"Caja\" mode=text transport=cups-raw bytes=10\n"},
      {"Cocina_ñ", &cocina(), "año 2026 €", "ok: printer=\"Cocina_ñ\" mode=text transport=cups-raw bytes=13\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    const int before = c.sim->job_count();
    auto p = testkit::runBinary({"test-print", "--config", config, "--printer", c.printer, "--text", c.text});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, c.report);
    auto job = jobAfter(*c.sim, before, kJobWait);
    ASSERT_TRUE(job) << cupsLog();
    EXPECT_EQ(*job, c.text);
  }
}

// A page's receipt through the whole agent: POST /print is answered once the job is in the
// spool; the spool worker then prints it with lp into the queue.
TEST_F(PrintQueue, SpooledPostPrintOfARunningAgentReachesThePrinter) {
  testkit::TempDir dir("print-queue-agent");
  auto agent = testkit::RunningAgent::Prepare(dir.sub("config.json"));
  ASSERT_TRUE(agent.server);
  const int apiPort = agent.api;

  const int before = caja().job_count();
  std::optional<std::string> job;
  auto p = agent.Run([&] {
    localapi::testutil::Req print;
    print.method = "POST";
    print.target = "/print";
    print.headers.Set("X-Tarvo-Edge", "1");
    print.body = R"({"text":"Mesa 4\n","printer":"Caja"})";
    auto answer = localapi::testutil::send(apiPort, print);
    ASSERT_EQ(answer.status, 202) << answer.error << answer.body;
    EXPECT_THAT(answer.body, HasSubstr(R"("ok":true)"));
    EXPECT_THAT(answer.body, HasSubstr(R"("queued":true)"));
    job = jobAfter(caja(), before, kJobWait);
  });
  EXPECT_EQ(p.code, 0) << p.err;
  ASSERT_TRUE(job) << p.err << cupsLog();
  // A text job goes to the printer exactly as the page sent it.
  EXPECT_EQ(*job, "Mesa 4\n");
}

// CUPS takes a job for a printer that refuses connections (lp succeeds, so the print counts as
// sent), keeps it, and its socket backend delivers it once the printer is back.
TEST_F(PrintQueue, JobForAPrinterThatIsOffWaitsInTheQueueAndArrivesWhole) {
  auto started = PrinterSim::Start({.jobs_dir = tmp().sub("barra-jobs"), .state = PrinterState::kOff});
  ASSERT_TRUE(started) << started.error().message();
  PrinterSim& sim = **started;
  {
    auto [rc, out] = sandbox({"queue", suite_->cupsDir(), "Barra", deviceUri(sim)});
    ASSERT_EQ(rc, 0) << out;
  }
  // The queue goes with the test: the other tests see exactly the suite's two queues.
  struct RemoveQueue {
    ~RemoveQueue() { (void)runProgram("lpadmin", {"-x", "Barra"}); }
  } removeQueue;

  auto runner = platform::MakeSystemProcessRunner();
  auto system = printing::MakeSystemPrintSystem(*runner);
  const std::string ticket = "\x1b@Barra: 2 x Caña\n\n\n\x1dV\x00"s;
  auto r = system->PrintText(Context::background(), "Barra", ticket);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Transport, "cups-raw");

  // The backend has tried the device and reports it unreachable on the queue.
  std::string status;
  for (int i = 0; i < 100 && status.find("unavailable") == std::string::npos; ++i) {
    status = runProgram("lpstat", {"-p", "Barra"}).second;
    if (status.find("unavailable") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(status, HasSubstr("The printer may not exist or is unavailable at this time."));
  EXPECT_EQ(sim.job_count(), 0);

  ASSERT_TRUE(sim.set_state(PrinterState::kReady));
  // The backend tries again every 5 s at first, later less often (up to every 30 s).
  auto job = jobAfter(sim, 0, 40s);
  ASSERT_TRUE(job) << cupsLog();
  EXPECT_EQ(*job, ticket);
}

}  // namespace
}  // namespace edge
