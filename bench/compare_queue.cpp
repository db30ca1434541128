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

// A printer simulator in this process behind a raw queue of a private cupsd
// (scripts/cups-sandbox.sh). The simulator's network thread records when each job was stored,
// that is when its last byte had arrived and the connection closed. Stopped with the object.
class PrivateQueue {
 public:
  PrivateQueue() = default;
  PrivateQueue(const PrivateQueue&) = delete;
  PrivateQueue& operator=(const PrivateQueue&) = delete;
  ~PrivateQueue() {
    if (started_) (void)script({"stop", dir_ + "/cups"}, "stop");
    gCupsd = 0;
    if (sim_) sim_->Stop();
  }

  Status start(const std::string& dir) {
    dir_ = dir;
    std::filesystem::create_directories(dir);
    auto stored = [this](const edge::printersim::Job& job) {
      std::lock_guard lk(mu_);
      jobs_.emplace_back(Clock::now(), job.bytes);
      cv_.notify_all();
    };
    auto sim = edge::printersim::PrinterSim::Start({.jobs_dir = dir + "/jobs", .on_job = stored});
    if (!sim) return fail(sim.error().wrap("printer simulator"));
    sim_ = std::move(*sim);
    started_ = true;
    EDGE_TRY(script({"start", dir + "/cups"}, "start"));
    for (const auto& line : edge::testkit::lines(edge::testkit::readFile(dir + "/start.log"))) {
      if (line.starts_with("CUPS_SERVER=")) server_ = line.substr(12);
    }
    if (server_.empty()) return fail("cups-sandbox.sh start printed no CUPS_SERVER");
    if (auto pid = std::atoi(edge::testkit::readFile(dir + "/cups/cupsd.pid").c_str()); pid > 0) gCupsd = pid;
    const std::string uri = fmt::format("socket://127.0.0.1:{}/?waiteof=false&snmp=false", sim_->port());
    return script({"queue", dir + "/cups", std::string(kQueueName), uri, "--default"}, "queue");
  }

  [[nodiscard]] const std::string& server() const { return server_; }

  // When job `n` (from 1) was stored; an error when it does not come within the wait or holds
  // other bytes than `sent`.
  Result<Clock::time_point> waitJob(size_t n, const std::string& sent) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kQueueJobWait, [&] { return jobs_.size() >= n; })) {
      return fail(fmt::format("job {} did not reach the printer within {} s (see {}/cups/log)", n,
                              std::chrono::duration_cast<std::chrono::seconds>(kQueueJobWait).count(), dir_));
    }
    const auto& [at, bytes] = jobs_[n - 1];
    if (bytes != sent) {
      return fail(fmt::format("the printer received {} bytes, not the {} sent", bytes.size(), sent.size()));
    }
    return at;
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
  std::unique_ptr<edge::printersim::PrinterSim> sim_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> jobs_;  // guarded by mu_
};

// One POST /print of `body` (whose text is `text`) to the agent, to job `n` stored at the
// printer; in µs.
Result<double> postToPrinter(AgentRun& agent, PrivateQueue& queue, const std::string& body,
                             const std::string& text, size_t n) {
  HttpConn c(agent.api_port);
  const auto t0 = Clock::now();
  auto r = c.roundTrip(postPrint(agent.api_port, body));
  if (!r) return fail(r.error());
  if (r->status != 202) return fail(fmt::format("status {}: {}", r->status, edge::trim_space(r->body)));
  auto at = queue.waitJob(n, text);
  if (!at) return fail(at.error());
  return micros(*at - t0);
}

// `lp -d <queue> -o raw <file>` holding `text`, to job `n` stored at the printer; in µs.
Result<double> lpToPrinter(const std::string& lp, const std::string& file, const std::vector<std::string>& env,
                           const std::string& log, PrivateQueue& queue, const std::string& text, size_t n) {
  Child c;
  const auto t0 = Clock::now();
  EDGE_TRY(c.start({lp, "-d", std::string(kQueueName), "-o", "raw", file}, env, log));
  auto at = queue.waitJob(n, text);
  if (!at) return fail(at.error());
  auto code = c.wait(10s);
  if (!code) return fail("lp: " + code.error().message());
  if (*code != 0) return fail(fmt::format("lp exited with status {}{}", *code, lastLogLine(log)));
  return micros(*at - t0);
}

}  // namespace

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
      auto a = postToPrinter(agent, queue, body, text, ++jobs);
      if (!a) {
        f.agent_error = a.error().message();
        break;
      }
      if (i > 0) f.agent.push_back(*a);
    }
    auto l = lpToPrinter(lp, file, env, dir + "/lp.log", queue, text, ++jobs);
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
