// `make bench`'s comparison: the real agent process set beside bare programs on the same
// libraries, printed as one table of agent figure / baseline / ratio / goal.
//
// The driver plays the platform (an in-process development server) and the local page (a plain
// HTTP load generator over raw sockets, the same for both sides). Each round runs one agent and
// the bare programs (bench-ws-client, bench-http-server) side by side and alternates every
// measurement between them, so load from other work on the machine falls on both; the table
// shows the median of the rounds. The large payloads get a fresh agent each, so its peak RSS
// (VmHWM) is that job's.
//
// Where CUPS can run privately (root, cupsd, the socket backend), one more agent prints through a
// private CUPS queue into an in-process printer simulator, beside lp printing the same bytes into
// the same queue: the time from POST /print to the printer's last byte. The same for an agent
// whose printer is a direct network printer (tcp://) beside a bare program that connects and
// writes, and the status query before such a printer's job, beside the job it comes before.
//
// Every child is started with PR_SET_PDEATHSIG and stopped on every way out of a row; a row that
// fails prints "n/a (why)" and the table goes on.
//
// Linux only: memory and threads are read from /proc/<pid>/status.
//
// The measurements live in the compare_*.cpp files beside this one (see compare.h); this one
// runs them in turn and prints the table.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/test_support.h"
#include "compare.h"

namespace bench::compare {

void note(const std::string& text) { std::fprintf(stderr, "compare: %s\n", text.c_str()); }

namespace {

int runIn(const Options& o, const std::string& root);

int run(const Options& o) {
  for (const auto* exe : {&o.agent, &o.ws_client, &o.http_server, &o.tcp_send}) {
    if (::access(exe->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "compare: %s is not an executable (build it first)\n", exe->c_str());
      return 1;
    }
  }
  // Under $TMPDIR: the agents' spools and the plain durable writes share one file system
  // (scripts/bench.sh points it into the build tree, so it is a disk and not a tmpfs).
  edge::testkit::TempDir work("tarvo-bench");
  if (o.keep) {
    const std::string kept = work.path() + "-kept";
    std::filesystem::create_directories(kept);
    note("keeping the agents' folders and logs in " + kept);
    return runIn(o, kept);
  }
  return runIn(o, work.path());
}

// The rows of the rounds and the large payloads.
std::vector<Row> agentRows(const std::vector<RoundFigures>& rounds, const LargeFigures& ws, const LargeFigures& http,
                           const SpoolFigures& spool) {
  auto us = [](double v) { return fmt::format("{:.0f} µs", v); };
  auto ms = [](double v) { return fmt::format("{:.2f} ms", v / 1000); };
  auto rps = [](double v) { return fmt::format("{:.1f}k req/s", v / 1000); };
  std::vector<Row> rows;
  rows.push_back(compareRow("idle connected RSS", rounds, "rss", mb, Better::kLower, 1.5));
  {
    // Shown, not judged: how much of the RSS is the process's own memory rather than code
    // pages of the program and its libraries (shared with other processes, reclaimable).
    Row a = compareRow("  of which private (RssAnon)", rounds, "anon", mb, Better::kLower, 0);
    a.goal.clear();
    a.verdict.clear();
    rows.push_back(a);
  }
  {
    Row t = compareRow("  threads (idle, connected)", rounds, "threads",
                       [](double v) { return fmt::format("{:.0f}", v); }, Better::kLower, 0);
    t.ratio.clear();
    t.goal.clear();
    t.verdict.clear();
    rows.push_back(t);
  }
  rows.push_back(compareRow("ping round trip p50", rounds, "ping50", us, Better::kLower, 2));
  rows.push_back(compareRow("ping round trip p99", rounds, "ping99", us, Better::kLower, 2));
  rows.push_back(compareRow("/health keep-alive, 1 client", rounds, "health1", rps, Better::kHigher, 0.8));
  rows.push_back(compareRow("/health keep-alive, 8 clients", rounds, "health8", rps, Better::kHigher, 0.8));
  // Beside each /print row, without a goal: the same post to the bare HTTP server that writes
  // the body durably on a worker thread, the floor of answering a post only once it is on disk
  // while the I/O thread stays free.
  auto floorRow = [&](const std::string& key) {
    Row r = compareRow("  vs bare HTTP server + worker + write", rounds, key, ms, Better::kLower, 0);
    r.goal.clear();
    r.verdict.clear();
    return r;
  };
  rows.push_back(compareRow("POST /print 1 KiB p50", rounds, "print1k", ms, Better::kLower, 1.5));
  rows.push_back(floorRow("print1k_floor"));
  rows.push_back(compareRow("POST /print 64 KiB p50", rounds, "print64k", ms, Better::kLower, 1.5));
  rows.push_back(floorRow("print64k_floor"));
  rows.push_back(largeRow("peak RSS growth, 24 MB ws print", ws,
                          kWsPrintRawBytes / 3 * 4, 3));
  rows.push_back(backRow(ws));
  rows.push_back(largeRow("peak RSS growth, 6 MB /print body", http, kHttpPrintRawBytes / 3 * 4, 3));
  rows.push_back(backRow(http));
  for (auto& r : spoolRows(spool, 2)) rows.push_back(std::move(r));
  rows.push_back(compareRow("start to first /health", rounds, "start", ms, Better::kLower, 1.5));
  return rows;
}

int runIn(const Options& o, const std::string& root) {
  const auto t_start = Clock::now();

  std::vector<RoundFigures> rounds(o.printing_only ? 0 : static_cast<size_t>(o.rounds));
  size_t health_bytes = 0;
  for (int i = 0; i < static_cast<int>(rounds.size()); ++i) {
    auto& f = rounds[static_cast<size_t>(i)];
    measureRound(o, runDir(root, "round", i), health_bytes, f);
    note(fmt::format("round {} of {} done", i + 1, o.rounds));
  }

  const LargeFigures ws =
      o.printing_only ? LargeFigures{} : largeRuns(o, root, "ws-print", kWsPrintRawBytes, deliverCommand);
  const LargeFigures http =
      o.printing_only ? LargeFigures{} : largeRuns(o, root, "http-print", kHttpPrintRawBytes, deliverPost);
  const SpoolFigures spool = o.printing_only ? SpoolFigures{} : measureSpool(o, root);
  const QueueFigures queue = measureQueue(o, root);
  const DirectFigures direct = measureDirect(o, root);
  const StatusFigures status = measureStatus(root);

  std::vector<Row> rows;
  if (!o.printing_only) rows = agentRows(rounds, ws, http, spool);
  // The printing rows' goals hold at the median; the tails are shown beside them.
  rows.push_back(queueRow("POST /print → last byte, CUPS queue p50", queue, 0.5, 1.2));
  rows.push_back(queueRow("POST /print → last byte, CUPS queue p99", queue, 0.99, 0));
  rows.push_back(directRow("POST /print → last byte, tcp:// printer p50", direct, 0.5, 1.5));
  rows.push_back(directRow("POST /print → last byte, tcp:// printer p99", direct, 0.99, 0));
  rows.push_back(directFloorRow("  vs connect + write in the driver p50", direct, 0.5));
  rows.push_back(statusRow("status query before a job (loopback) p50", status, 0.5));
  rows.push_back(statusRow("status query before a job (loopback) p99", status, 0.99));

  std::vector<double> after_threads, after_rss;
  for (auto& r : rounds) {
    if (auto it = r.agent.find("threads_after"); it != r.agent.end()) after_threads.push_back(it->second);
    if (auto it = r.agent.find("rss_after"); it != r.agent.end()) after_rss.push_back(it->second);
  }

  std::printf("\n");
  printTable(rows);
  if (!o.printing_only) {
    std::printf("\nMedians of %d rounds, each running the agent and the bare programs side by side with "
                "measurements alternating; large payloads: %d fresh agent(s) each. MB = 10^6 bytes.\n",
                o.rounds, o.large_rounds);
  }
  if (!after_threads.empty()) {
    std::printf("Agent after the /health and /print load: %.0f threads, %s RSS.\n", median(after_threads),
                mb(median(after_rss)).c_str());
  }
  if (queue.unavailable.empty()) {
    std::printf("Printer rows: %zu prints each way, alternating, of %zu bytes of text through a private CUPS "
                "raw queue into the printer simulator; the baseline is `lp -d %s -o raw` of the same bytes.\n",
                std::max(queue.agent.size(), queue.lp.size()), kQueueTextBytes, std::string(kQueueName).c_str());
  }
  if (!direct.agent.empty() || !direct.bare.empty()) {
    std::printf("Direct printer rows: %zu prints each way, alternating, of the same text to an in-process printer "
                "simulator as tcp://127.0.0.1:<port>; the baseline is bench-tcp-send, a bare program run per "
                "receipt that connects, writes and waits for the close (linked statically); the row under them, "
                "the same bytes sent by the driver itself: no process start, no spool.\n",
                std::max(direct.agent.size(), direct.bare.size()));
  }
  if (!status.query.empty()) {
    std::printf("Status rows: %zu queries (DLE EOT 1, 2, 4 on a connection of their own) to an in-process "
                "printer simulator, each followed by a job of %zu bytes over tcp-raw, the baseline shown.\n",
                status.query.size(), kQueueTextBytes);
  }
  std::printf("Took %.0f s.\n", std::chrono::duration<double>(Clock::now() - t_start).count());
  // The printing rows alone are CI's check that every print path still measures: a side that
  // failed (a job that never reached the printer, other bytes) fails the run. A CUPS that cannot
  // run here, or a goal missed, does not.
  if (o.printing_only) {
    const std::string failed[] = {queue.agent_error, queue.lp_error, direct.agent_error, direct.bare_error,
                                  direct.floor_error, status.error};
    for (const auto& e : failed) {
      if (!e.empty()) {
        std::fprintf(stderr, "compare: a printing row failed: %s\n", e.c_str());
        return 1;
      }
    }
  }
  return 0;
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--agent PATH] [--ws-client PATH] [--http-server PATH] [--rounds N] "
               "[--large-rounds N] [--printing] [--keep]\n",
               argv0);
  return 2;
}

}  // namespace
}  // namespace bench::compare

int main(int argc, char** argv) {
  using namespace bench::compare;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--keep") {
      o.keep = true;
      continue;
    }
    if (a == "--printing") {
      o.printing_only = true;
      continue;
    }
    if (!(v = value())) return usage(argv[0]);
    if (a == "--agent") o.agent = *v;
    else if (a == "--ws-client") o.ws_client = *v;
    else if (a == "--http-server") o.http_server = *v;
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(v->c_str()));
    else if (a == "--large-rounds") o.large_rounds = std::max(0, std::atoi(v->c_str()));
    else return usage(argv[0]);
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return run(o);
}
