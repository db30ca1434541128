// tarvo-printersim: an ESC/POS network receipt printer on 127.0.0.1 (raw TCP as on port 9100),
// for tests, benchmarks and the demo.
//
//   tarvo-printersim [--port N] [--port-file F] [--dir D] [--state S] [--mute-status]
//                    [--idle-timeout SECONDS] [--control-port N] [--control-port-file F]
//                    [--log] [--render]
//   tarvo-printersim ctl --control-port N COMMAND...   state [NAME] | jobs | mute [on|off]
//   tarvo-printersim render FILE...
//
// It runs until SIGINT or SIGTERM. The control port takes one command per line and answers one
// line: "state paper_out" -> "ok", "state" -> "paper_out", "jobs" -> "3", "mute on" -> "ok",
// anything wrong -> "error: ...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "printersim/printersim.h"

using namespace edge;
using namespace edge::printersim;

namespace {

// Goes to standard output when asked for with --help, and to standard error after a mistake in the
// flags.
constexpr const char* kUsage = R"(usage:
  tarvo-printersim [flags]                  run the printer until SIGINT/SIGTERM
  tarvo-printersim ctl --control-port N COMMAND...
                                            send a control command: state [NAME] | jobs | mute [on|off]
  tarvo-printersim render FILE...           print the readable text of stored jobs

flags:
  --port N                 printer port on 127.0.0.1 (0: any free port; default 0)
  --port-file F            write the printer port to F
  --dir D                  jobs folder (default printersim-jobs)
  --state S                initial state: ready, paper_near_end, paper_out, cover_open, offline,
                           cutter_error, off (default ready)
  --mute-status            never answer DLE EOT status requests
  --idle-timeout SECONDS   a connection silent this long counts as closed (default 10)
  --control-port N         control port on 127.0.0.1 (0: any free port; default 0)
  --control-port-file F    write the control port to F
  --log                    print a line per stored job on standard output
  --render                 with --log, print each job's readable text too
)";

// Flags as the project's tools take them: one or two dashes, "--name value" or "--name=value",
// parsing stops at the first argument that is not a flag.
struct Flags {
  // Flag name without dashes to its text. A boolean given bare is stored as "true", and a repeated
  // flag keeps its last value.
  std::map<std::string, std::string> values;
  // What follows the flags: the command words for ctl; runPrinter() accepts none.
  std::vector<std::string> rest;
};

// Both "--port=9100" and "-port 9100" end as values["port"] = "9100": the dashes are cut, then the
// text is split at the first '='. nullopt means the mistake has already been printed, so callers
// just return 2.
std::optional<Flags> parseFlags(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                                const std::set<std::string>& booleans) {
  Flags f;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    // The separator itself is skipped and everything after it goes to `rest`, even words that
    // begin with a dash.
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" counts as an argument, not a flag.
    if (a.size() < 2 || a[0] != '-') break;
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    }
    // Tested before the two name sets, so callers need not list it. It ends the process here with
    // status 0.
    if (a == "h" || a == "help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (booleans.contains(a)) {
      // A boolean never consumes the next argument: "--log false" turns the log on and leaves
      // "false" in `rest`. Switching it off takes "--log=false".
      f.values[a] = value.value_or("true");
    } else if (withValue.contains(a)) {
      if (!value) {
        if (i + 1 >= args.size()) {
          std::cerr << "printersim: flag needs a value: -" << a << "\n" << kUsage;
          return std::nullopt;
        }
        // The next argument is taken as it stands, even if it starts with a dash; advancing i
        // keeps it from being parsed again as a flag.
        value = args[++i];
      }
      f.values[a] = *value;
    } else {
      std::cerr << "printersim: unknown flag: -" << a << "\n" << kUsage;
      return std::nullopt;
    }
  }
  f.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return f;
}

// Returns nullopt for anything but a whole number from 0 to 65535. stoi throws on text without a
// number and on one too large for int; "9100x" is caught because only 4 of its 5 characters are
// used, and "65536" by the range.
std::optional<int> parsePort(const std::string& text) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size() && v >= 0 && v <= 65535) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Writes the port to `path` through a temporary file, so a script polling for the file never
// reads it half-written.
bool writePortFile(const std::string& path, int port) {
  std::string temp = path + ".tmp";
  {
    // The inner scope closes the file before the rename. The temporary sits beside the target, so
    // the rename stays within one file system and replaces the old file in one step.
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

// Sends one command line to a running simulator and prints its answer. Returns 2 for wrong usage,
// 1 when the connection fails or the answer is an error, and 0 otherwise.
int runCtl(const std::vector<std::string>& args) {
  auto f = parseFlags(args, {"control-port", "control-port-file"}, {});
  if (!f) return 2;
  std::optional<int> port;
  // The number wins when both flags are given. A port file that cannot be read leaves `text`
  // empty, which parsePort() refuses, so it ends in the usage message below.
  if (f->values.contains("control-port")) {
    port = parsePort(f->values["control-port"]);
  } else if (f->values.contains("control-port-file")) {
    std::ifstream in(f->values["control-port-file"]);
    std::string text;
    in >> text;
    port = parsePort(text);
  }
  // 0 means "any free port" to the printer, but there is nothing to connect to at 0.
  if (!port || *port == 0 || f->rest.empty()) {
    std::cerr << "printersim ctl: needs --control-port N (or --control-port-file F) and a command\n";
    return 2;
  }
  std::string line;
  // The words are joined with single spaces: {"state", "paper_out"} becomes "state paper_out" and
  // a newline.
  for (const auto& w : f->rest) line += (line.empty() ? "" : " ") + w;
  line += "\n";

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  // The simulator answers at once; a hung one must not hang the script that asked.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "printersim ctl: connect 127.0.0.1:" << *port << ": " << std::strerror(errno) << "\n";
    ::close(fd);
    return 1;
  }
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
  // SIGPIPE that would kill the process. A partial send counts as failure too.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::cerr << "printersim ctl: send: " << std::strerror(errno) << "\n";
    ::close(fd);
    return 1;
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[512];
  // The answer may arrive in pieces, so it is gathered until the simulator closes its end. If
  // nothing comes for 5 s, the receive limit makes recv() fail and the command returns 1.
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      std::cerr << "printersim ctl: read: " << std::strerror(errno) << "\n";
      ::close(fd);
      return 1;
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::cout << answer << std::flush;
  // The condition covers both tests: an answer starting with "error" or no answer at all gives 1,
  // so scripts can rely on the exit status.
  return answer.starts_with("error") || answer.empty() ? 1 : 0;
}

// A file that cannot be opened is reported and the rest are still rendered; the status is then 1
// even if the last file went well.
int runRender(const std::vector<std::string>& files) {
  if (files.empty()) {
    std::cerr << "printersim render: needs a job file\n";
    return 2;
  }
  int status = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "printersim render: open " << file << ": " << std::strerror(errno) << "\n";
      status = 1;
      continue;
    }
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::cout << RenderJob(bytes);
  }
  return status;
}

// The caller must have blocked `stopSignals` already: PrinterSim's threads inherit the mask, and
// sigwait() below needs the signals blocked to collect them.
int runPrinter(const std::vector<std::string>& args, const sigset_t& stopSignals) {
  auto f = parseFlags(
      args, {"port", "port-file", "dir", "state", "idle-timeout", "control-port", "control-port-file"},
      {"mute-status", "log", "render"});
  if (!f) return 2;
  if (!f->rest.empty()) {
    std::cerr << "printersim: unexpected argument: " << f->rest.front() << "\n" << kUsage;
    return 2;
  }
  auto& v = f->values;
  // Only the exact text "false" switches a flag off, so "--log=0" leaves it on. Testing contains()
  // first keeps v[name] from inserting an entry.
  auto flagOn = [&](const std::string& name) { return v.contains(name) && v[name] != "false"; };

  Options o;
  o.jobs_dir = v.contains("dir") ? v["dir"] : "printersim-jobs";
  auto port = parsePort(v.contains("port") ? v["port"] : "0");
  auto controlPort = parsePort(v.contains("control-port") ? v["control-port"] : "0");
  if (!port || !controlPort) {
    std::cerr << "printersim: a port is a number from 0 to 65535\n";
    return 2;
  }
  o.port = *port;
  o.control_port = *controlPort;
  if (v.contains("state")) {
    auto s = ParseState(v["state"]);
    if (!s) {
      std::cerr << "printersim: unknown state \"" << v["state"] << "\"\n";
      return 2;
    }
    o.state = *s;
  }
  o.mute_status = flagOn("mute-status");
  if (v.contains("idle-timeout")) {
    // Starting from 0 lets text that is not a number fail the range check below.
    double seconds = 0;
    try {
      seconds = std::stod(v["idle-timeout"]);
    } catch (const std::exception&) {
    }
    // Written as a negation so that "nan", which stod accepts, is refused too: every comparison
    // with it is false.
    if (!(seconds > 0 && seconds < 86400)) {
      std::cerr << "printersim: --idle-timeout takes a number of seconds\n";
      return 2;
    }
    // Fractions are kept down to the millisecond: "2.5" becomes 2500 ms.
    o.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  if (flagOn("log")) {
    const bool render = flagOn("render");
    // `render` is captured by value because the callback outlives this block. Without --log no
    // callback is set, so --render alone prints nothing.
    o.on_job = [render](const Job& job) {
      std::cout << "job " << job.number << ": " << job.bytes.size() << " bytes\n";
      if (render) std::cout << RenderJob(job.bytes);
      std::cout << std::flush;
    };
  }

  auto sim = PrinterSim::Start(std::move(o));
  if (!sim) {
    std::cerr << "printersim: " << sim.error().message() << "\n";
    return 1;
  }
  auto& s = **sim;
  // Written only after Start(), when port 0 has been replaced by the real one and the printer is
  // up, so a script that sees the file can connect.
  if (v.contains("port-file") && !writePortFile(v["port-file"], s.port())) {
    std::cerr << "printersim: cannot write " << v["port-file"] << "\n";
    return 1;
  }
  if (v.contains("control-port-file") && !writePortFile(v["control-port-file"], s.control_port())) {
    std::cerr << "printersim: cannot write " << v["control-port-file"] << "\n";
    return 1;
  }
  std::cerr << "printersim: printer on 127.0.0.1:" << s.port() << " (" << StateName(s.state())
            << "), control on 127.0.0.1:" << s.control_port() << ", jobs in " << s.jobs_dir() << std::endl;

  int sig = 0;
  // sigwait() returns an error number instead of 0 on failure; the loop then waits again, so `sig`
  // holds a real signal afterwards.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  std::cerr << "printersim: stopping (" << strsignal(sig) << "), " << s.job_count() << " jobs stored"
            << std::endl;
  s.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals are blocked in every thread and taken by sigwait
  // below, with their dispositions reset (a program started in the background of a script
  // inherits SIGINT ignored, and an ignored signal is discarded instead of waiting to be taken).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  // SIGHUP is included so that closing the terminal also ends in the orderly stop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stopSignals, sig);
    std::signal(sig, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  // A subcommand counts only as the first argument: in "--log ctl" the word reaches runPrinter(),
  // which refuses it as unexpected.
  if (!args.empty() && args.front() == "ctl") return runCtl({args.begin() + 1, args.end()});
  if (!args.empty() && args.front() == "render") return runRender({args.begin() + 1, args.end()});
  return runPrinter(args, stopSignals);
}
