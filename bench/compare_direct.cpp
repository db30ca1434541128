// bench-compare's direct network printer rows: an agent whose printer is tcp://127.0.0.1:<port>
// of a recording printer simulator in this process, given receipts by POST /print, beside
// bench-tcp-send (a bare program that connects, writes the same bytes and waits for the close)
// run once per receipt: the time from the hand-over to the printer's last byte. The agent's side
// includes what it does for every spooled job: the durable spool entry, the status query before
// the job, and the job's own connection. The driver's own connect and write (no process, no
// spool) is the floor shown beside them.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "baseline/tcp_send.h"
#include "compare.h"

namespace bench::compare {

DirectFigures measureDirect(const Options& o, const std::string& root) {
  DirectFigures f;
  const std::string dir = root + "/direct";
  std::filesystem::create_directories(dir);
  RecordingPrinter printer;
  if (auto st = printer.start(dir + "/jobs"); !st) {
    f.agent_error = f.bare_error = st.error().message();
    return f;
  }
  AgentRun agent;
  const PrintTarget target{fmt::format("tcp://127.0.0.1:{}", printer.port()), ""};
  if (auto st = startAgent(o, dir + "/agent", agent, target); !st) f.agent_error = st.error().message();
  const std::string text = receiptText(kQueueTextBytes);
  const std::string body = printBody(kQueueTextBytes);
  const std::string file = dir + "/ticket.txt";
  std::ofstream(file, std::ios::binary) << text;
  const std::vector<std::string> argv = {o.tcp_send, "127.0.0.1", std::to_string(printer.port()), file};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const std::string where = dir + "/agent/agent.log";

  // As with the queue: the first failure of either side ends the measurement, and the first
  // print of each side is not counted.
  const bool agentUp = f.agent_error.empty();
  size_t jobs = 0;
  for (int i = 0; i <= kDirectSamples; ++i) {
    if (agentUp) {
      const size_t n = ++jobs;
      auto a = postToPrinter(agent, body, [&] { return printer.waitJob(n, text, where); });
      if (!a) {
        f.agent_error = a.error().message();
        break;
      }
      if (i > 0) f.agent.push_back(*a);
    }
    const size_t n = ++jobs;
    auto b = programToPrinter(argv, env, dir + "/tcp-send.log", [&] { return printer.waitJob(n, text, where); });
    if (!b) {
      f.bare_error = b.error().message();
      break;
    }
    if (i > 0) f.bare.push_back(*b);
    // A send that failed leaves the printer's job count off for every later wait: stop all.
    const size_t m = ++jobs;
    const auto t0 = Clock::now();
    if (auto why = baseline::tcpSend("127.0.0.1", printer.port(), text); !why.empty()) {
      f.floor_error = why;
      break;
    }
    auto at = printer.waitJob(m, text, where);
    if (!at) {
      f.floor_error = at.error().message();
      break;
    }
    if (i > 0) f.floor.push_back(micros(*at - t0));
  }
  note("direct printer done");
  return f;
}

}  // namespace bench::compare
