// bench-compare's printer rows: where CUPS can run privately (root, cupsd, the socket backend),
// an agent prints through a raw queue of a private cupsd (scripts/cups-sandbox.sh) into a
// printer simulator in this process, beside lp printing the same bytes into the same queue:
// the time from the hand-over to the printer's last byte.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/test_support.h"
#include "base/text.h"
#include "compare.h"
#include "printersim/printersim.h"

namespace bench::compare {

namespace {

// `name` through PATH (and the sbin folders, where CUPS's administration programs live), or "".
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = std::min(path.find(':', pos), path.size());
    const std::string dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Why a private CUPS cannot run here, or "".
std::string cupsMissing() {
  if (::geteuid() != 0) return "not root: cupsd starts its backends as lp";
  if (findProgram("cupsd").empty()) return "no cupsd (Debian package cups-daemon)";
  if (findProgram("lpadmin").empty() || findProgram("lp").empty()) return "no lp/lpadmin (cups-client)";
  if (::access("/usr/lib/cups/backend/socket", X_OK) != 0 &&
      ::access("/usr/libexec/cups/backend/socket", X_OK) != 0) {
    return "no CUPS socket backend (Debian package cups)";
  }
  return {};
}

// The environment of the CUPS programs the driver runs: the system's PATH, no stand-ins.
std::vector<std::string> cupsEnv(const std::string& home, const std::string& server) {
  const char* system_path = std::getenv("PATH");
  std::string path = std::string("PATH=") + (system_path != nullptr ? system_path : "/usr/bin:/bin");
  path += ":/usr/sbin:/sbin";
  std::vector<std::string> env = {path, "HOME=" + home, "LANG=C.UTF-8"};
  if (!server.empty()) env.push_back("CUPS_SERVER=" + server);
  return env;
}

}  // namespace

Status RecordingPrinter::start(const std::string& jobs_dir) {
  auto stored = [this](const edge::printersim::Job& job) {
    std::lock_guard lk(mu_);
    jobs_.emplace_back(Clock::now(), job.bytes);
    cv_.notify_all();
  };
  auto sim = edge::printersim::PrinterSim::Start({.jobs_dir = jobs_dir, .on_job = stored});
  if (!sim) return fail(sim.error().wrap("printer simulator"));
  sim_ = std::move(*sim);
  return {};
}

RecordingPrinter::~RecordingPrinter() { stop(); }

void RecordingPrinter::stop() {
  if (sim_) sim_->Stop();
}

int RecordingPrinter::port() const { return sim_ ? sim_->port() : 0; }

Result<Clock::time_point> RecordingPrinter::waitJob(size_t n, const std::string& sent, const std::string& where) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, kQueueJobWait, [&] { return jobs_.size() >= n; })) {
    return fail(fmt::format("job {} did not reach the printer within {} s (see {})", n,
                            std::chrono::duration_cast<std::chrono::seconds>(kQueueJobWait).count(), where));
  }
  const auto& [at, bytes] = jobs_[n - 1];
  if (bytes != sent) {
    return fail(fmt::format("the printer received {} bytes, not the {} sent", bytes.size(), sent.size()));
  }
  return at;
}

namespace {

// A recording printer simulator behind a raw queue of a private cupsd
// (scripts/cups-sandbox.sh). Stopped with the object.
class PrivateQueue {
 public:
  PrivateQueue() = default;
  PrivateQueue(const PrivateQueue&) = delete;
  PrivateQueue& operator=(const PrivateQueue&) = delete;
  ~PrivateQueue() {
    if (started_) (void)script({"stop", dir_ + "/cups"}, "stop");
    gCupsd = 0;
    printer_.stop();
  }

  Status start(const std::string& dir) {
    dir_ = dir;
    std::filesystem::create_directories(dir);
    EDGE_TRY(printer_.start(dir + "/jobs"));
    started_ = true;
    EDGE_TRY(script({"start", dir + "/cups"}, "start"));
    for (const auto& line : edge::testkit::lines(edge::testkit::readFile(dir + "/start.log"))) {
      if (line.starts_with("CUPS_SERVER=")) server_ = line.substr(12);
    }
    if (server_.empty()) return fail("cups-sandbox.sh start printed no CUPS_SERVER");
    if (auto pid = std::atoi(edge::testkit::readFile(dir + "/cups/cupsd.pid").c_str()); pid > 0) gCupsd = pid;
    const std::string uri = fmt::format("socket://127.0.0.1:{}/?waiteof=false&snmp=false", printer_.port());
    return script({"queue", dir + "/cups", std::string(kQueueName), uri, "--default"}, "queue");
  }

  [[nodiscard]] const std::string& server() const { return server_; }

  Result<Clock::time_point> waitJob(size_t n, const std::string& sent) {
    return printer_.waitJob(n, sent, dir_ + "/cups/log");
  }

 private:
  // Runs cups-sandbox.sh to its end, its output in <dir>/<log>.log.
  Status script(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv = {"/bin/bash", EDGE_BENCH_CUPS_SANDBOX};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    const std::string path = dir_ + "/" + log + ".log";
    EDGE_TRY(c.start(argv, cupsEnv(dir_, server_), path));
    auto code = c.wait(30s);
    if (!code) return fail("cups-sandbox.sh " + args.front() + ": " + code.error().message());
    if (*code != 0) return fail(fmt::format("cups-sandbox.sh {} failed{}", args.front(), lastLogLine(path)));
    return {};
  }

  std::string dir_;
  std::string server_;
  bool started_ = false;
  RecordingPrinter printer_;
};

}  // namespace

Result<double> postToPrinter(AgentRun& agent, const std::string& body, const Arrival& arrived) {
  HttpConn c(agent.api_port);
  const auto t0 = Clock::now();
  auto r = c.roundTrip(postPrint(agent.api_port, body));
  if (!r) return fail(r.error());
  if (r->status != 202) return fail(fmt::format("status {}: {}", r->status, edge::trim_space(r->body)));
  auto at = arrived();
  if (!at) return fail(at.error());
  return micros(*at - t0);
}

Result<double> programToPrinter(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::string& log, const Arrival& arrived) {
  Child c;
  const auto t0 = Clock::now();
  EDGE_TRY(c.start(argv, env, log));
  auto at = arrived();
  if (!at) return fail(at.error());
  const std::string name = std::filesystem::path(argv.front()).filename().string();
  auto code = c.wait(10s);
  if (!code) return fail(name + ": " + code.error().message());
  if (*code != 0) return fail(fmt::format("{} exited with status {}{}", name, *code, lastLogLine(log)));
  return micros(*at - t0);
}

// An agent printing through a private CUPS queue into the simulator, beside lp printing the same
// bytes into the same queue, one print of each in turn.
QueueFigures measureQueue(const Options& o, const std::string& root) {
  QueueFigures f;
  if (f.unavailable = cupsMissing(); !f.unavailable.empty()) return f;
  // cupsd's backends run as lp and pass through these folders to the spooled files.
  std::error_code ec;
  std::filesystem::permissions(root, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ec);
  const std::string dir = root + "/queue";
  PrivateQueue queue;
  if (auto st = queue.start(dir); !st) {
    f.unavailable = st.error().message();
    return f;
  }
  AgentRun agent;
  const PrintTarget target{std::string(kQueueName), queue.server()};
  if (auto st = startAgent(o, dir + "/agent", agent, target); !st) f.agent_error = st.error().message();
  // A text job reaches the printer as the page sent it.
  const std::string text = receiptText(kQueueTextBytes);
  const std::string body = printBody(kQueueTextBytes);
  const std::string file = dir + "/ticket.txt";
  std::ofstream(file, std::ios::binary) << text;
  const std::string lp = findProgram("lp");
  const auto env = cupsEnv(dir, queue.server());

  // A failed print may leave its job on the way, which would be taken for the next one: the
  // measurement ends at the first failure of either side (an agent that did not start leaves
  // lp's figures alone).
  const bool agentUp = f.agent_error.empty();
  size_t jobs = 0;
  for (int i = 0; i <= kQueueSamples; ++i) {
    if (agentUp) {
      const size_t n = ++jobs;
      auto a = postToPrinter(agent, body, [&] { return queue.waitJob(n, text); });
      if (!a) {
        f.agent_error = a.error().message();
        break;
      }
      if (i > 0) f.agent.push_back(*a);
    }
    const size_t n = ++jobs;
    auto l = programToPrinter({lp, "-d", std::string(kQueueName), "-o", "raw", file}, env, dir + "/lp.log",
                              [&] { return queue.waitJob(n, text); });
    if (!l) {
      f.lp_error = l.error().message();
      break;
    }
    if (i > 0) f.lp.push_back(*l);
  }
  note("print queue done");
  return f;
}

}  // namespace bench::compare
