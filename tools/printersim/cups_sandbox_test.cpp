// Through a private CUPS daemon (scripts/cups-sandbox.sh) into the simulator, as the agent
// prints on Linux.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "printersim/printersim.h"

namespace edge::printersim {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using testkit::readFile;
using testkit::TempDir;

std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Runs a shell command; its exit status and its standard output and error together.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// 'text' quoted for the shell.
std::string shellQuote(std::string_view text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class CupsSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/cupsd")) GTEST_SKIP() << "cupsd is not installed (Debian package cups-daemon)";
    if (::geteuid() != 0) GTEST_SKIP() << "the CUPS sandbox starts cupsd as root (its backends run as lp)";
    // The backends run as lp and open the spooled files by name: the folders on the way must be
    // searchable by it (mkdtemp makes them private).
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto s = PrinterSim::Start({.jobs_dir = tmp_.sub("jobs"), .control_port = std::nullopt});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);

    auto [rc, out] = shell("bash " + shellQuote(CUPS_SANDBOX_SCRIPT) + " start " + shellQuote(dir()));
    ASSERT_EQ(rc, 0) << out;
    started_ = true;
    for (const auto& line : testkit::lines(out)) {
      if (line.starts_with("CUPS_SERVER=")) server_ = line.substr(12);
    }
    ASSERT_FALSE(server_.empty()) << out;
    EXPECT_EQ(readFile(dir() + "/env"), "CUPS_SERVER=" + server_ + "\n");
  }
  void TearDown() override {
    if (!started_) return;
    auto [rc, out] = shell("bash " + shellQuote(CUPS_SANDBOX_SCRIPT) + " stop " + shellQuote(dir()));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_FALSE(fs::exists(dir() + "/cupsd.pid"));
  }

  [[nodiscard]] std::string dir() const { return tmp_.sub("cups"); }
  [[nodiscard]] std::string uri() const {
    return "socket://127.0.0.1:" + std::to_string(sim_->port()) + "/?waiteof=false&snmp=false";
  }
  std::pair<int, std::string> queue(const std::string& name, const std::string& extra = "") {
    return shell("bash " + shellQuote(CUPS_SANDBOX_SCRIPT) + " queue " + shellQuote(dir()) + " " +
                 shellQuote(name) + " " + shellQuote(uri()) + extra);
  }
  // A CUPS client command against the sandbox.
  std::pair<int, std::string> cups(const std::string& command) {
    return shell("CUPS_SERVER=" + server_ + " " + command);
  }

  TempDir tmp_{"printersim-cups"};
  std::unique_ptr<PrinterSim> sim_;
  bool started_ = false;
  std::string server_;
};

TEST_F(CupsSandbox, RawQueuesDeliverEveryByteToTheSimulator) {
  for (const auto& [name, extra] : {std::pair{"Caja", " --default"}, std::pair{"Cocina_ñ", ""}}) {
    auto [rc, out] = queue(name, extra);
    ASSERT_EQ(rc, 0) << out;
  }
  // CUPS queue names take UTF-8 letters but no spaces.
  EXPECT_NE(queue("Cocina ñ").first, 0);
  EXPECT_EQ(cups("lpstat -d").second, "system default destination: Caja\n");

  const std::string all = allByteValues() + allByteValues();
  const std::string file = tmp_.file("all.bin", all);
  const std::string ticket =
      "\x1b@\x1bt\x13"
      "Ca\xa4"
      "a\n\x1dV\x00"s;
  const std::string ticketFile = tmp_.file("ticket.bin", ticket);
  struct Case {
    std::string command;
    std::string bytes;
  };
  const Case cases[] = {
      {"lp -d Caja -o raw " + shellQuote(file), all},
      {"lp -o raw " + shellQuote(ticketFile), ticket},  // the default destination
      {"lp -d " + shellQuote("Cocina_ñ") + " -o raw " + shellQuote(file), all},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [rc, out] = cups(c.command);
    ASSERT_EQ(rc, 0) << c.command << ": " << out;
    ASSERT_TRUE(sim_->wait_for_jobs(++n, 60s)) << c.command << "\n" << readFile(dir() + "/log/error_log");
    EXPECT_EQ(readFile(sim_->job_files().back()), c.bytes) << c.command;
  }
}

TEST_F(CupsSandbox, JobForAnUnreachablePrinterWaitsForIt) {
  {
    auto [rc, out] = queue("Caja");
    ASSERT_EQ(rc, 0) << out;
  }
  ASSERT_TRUE(sim_->set_state(PrinterState::kOff).has_value());
  // CUPS takes the job although the printer cannot be reached: lp succeeds.
  auto [rc, out] = cups("lp -d Caja -o raw " + shellQuote(tmp_.file("t.bin", "ticket\n")));
  ASSERT_EQ(rc, 0) << out;
  // The backend reports the failed connection on the queue and keeps trying.
  std::string status;
  for (int i = 0; i < 200 && status.find("unavailable") == std::string::npos; ++i) {
    status = cups("lpstat -p Caja").second;
    if (status.find("unavailable") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(status.find("The printer may not exist or is unavailable at this time."), std::string::npos)
      << status;
  EXPECT_EQ(sim_->job_count(), 0);

  ASSERT_TRUE(sim_->set_state(PrinterState::kReady).has_value());
  ASSERT_TRUE(sim_->wait_for_jobs(1, 60s)) << readFile(dir() + "/log/error_log");
  EXPECT_EQ(readFile(sim_->job_files().back()), "ticket\n");
}

}  // namespace
}  // namespace edge::printersim
