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
// the same queue: the time from POST /print to the printer's last byte.
//
// Every child is started with PR_SET_PDEATHSIG and stopped on every way out of a row; a row that
// fails prints "n/a (why)" and the table goes on.
//
// Linux only: memory and threads are read from /proc/<pid>/status.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/test_support.h"
#include "base/text.h"
#include "baseline/durable_write.h"
#include "devserver/devserver.h"
#include "net/test_util.h"
#include "printersim/printersim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using edge::Error;
using edge::fail;
using edge::Result;
using edge::Status;
namespace nettest = edge::net::nettest;

// ---- sizes and counts ----

// 24 MB of printer bytes become 32,000,000 characters of Base64: the frame stays under the
// agent's 32 MiB message limit (24 MiB would be 32 MiB of Base64 before the frame's envelope).
constexpr size_t kWsPrintRawBytes = 24'000'000;
// 6 MB of bytes, 8,000,000 characters of Base64: under the /print body limit of 8 MiB.
constexpr size_t kHttpPrintRawBytes = 6'000'000;
// RSS counts as back to idle within this much.
constexpr long kBackToIdleKiB = 2 * 1024;
// How long RSS is watched after a big job.
constexpr auto kBackToIdleWatch = 5s;
constexpr auto kIdleSettle = 1500ms;
constexpr int kPingWarmup = 100;
constexpr int kPings = 1500;
constexpr auto kLoadWarmup = 200ms;
constexpr auto kLoadTime = 1000ms;  // per side and client count, in kLoadWindows windows
constexpr int kLoadWindows = 4;
constexpr int kPrintPosts = 25;  // per size and round (the spool holds 200 jobs)
constexpr std::string_view kPrinterName = "bench-null";
// Prints through the private CUPS queue, per side, after one unmeasured print each.
constexpr int kQueueSamples = 16;
constexpr std::string_view kQueueName = "bench";
// Text of the queue's jobs: a receipt of about this size.
constexpr size_t kQueueTextBytes = 1024;
// A job is at the printer about 100 ms after lp, and within the spool worker's tick (2 s) more
// through the agent; the limit only matters when it never comes.
constexpr auto kQueueJobWait = 15s;

struct Options {
  std::string agent = EDGE_BENCH_AGENT;
  std::string ws_client = EDGE_BENCH_WS_CLIENT;
  std::string http_server = EDGE_BENCH_HTTP_SERVER;
  int rounds = 5;
  int large_rounds = 2;
  bool keep = false;  // leave the work folder (configurations, spools, logs) for a look
};

// Progress on standard error, so a run of a few minutes shows where it is.
void note(const std::string& text) { std::fprintf(stderr, "compare: %s\n", text.c_str()); }

// ---- children ----

// The children alive now, for the signal handler (async-signal-safe: a fixed array).
constexpr int kMaxChildren = 16;
std::atomic<pid_t> gChildren[kMaxChildren];

void remember(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}
void forget(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t p = pid;
    slot.compare_exchange_strong(p, 0);
  }
}

// The private cupsd, which runs in a session of its own (not a child): asked to stop on an
// interrupt, so it ends its backends too.
std::atomic<pid_t> gCupsd{0};

extern "C" void onStopSignal(int sig) {
  if (pid_t d = gCupsd.load(); d > 0) ::kill(d, SIGTERM);
  for (auto& slot : gChildren) {
    pid_t p = slot.load();
    if (p > 0) ::kill(p, SIGKILL);
  }
  for (auto& slot : gChildren) {
    pid_t p = slot.load();
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  ::_exit(128 + sig);
}

// One child process, stopped (SIGTERM, then SIGKILL after a grace) when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with exactly `env`, standard output and error appended to `log`.
  [[nodiscard]] Status start(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return fail(edge::path_error("open", log, errno));
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    started_ = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec: the parent has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    int err = errno;
    ::close(out);
    if (in >= 0) ::close(in);
    if (pid < 0) return fail("fork: " + edge::errno_text(err));
    pid_ = pid;
    remember(pid);
    return {};
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] Clock::time_point started() const { return started_; }
  [[nodiscard]] bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      forget(pid_);
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits up to `limit` for the child to end; its exit status (-1 when a signal ended it).
  Result<int> wait(Clock::duration limit) {
    if (pid_ <= 0) return fail("not running");
    const auto end = Clock::now() + limit;
    int st = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        forget(pid_);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    return fail("still running after " +
                edge::duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto end = Clock::now() + 3s;
    int st = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        forget(pid_);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    forget(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_{};
};

// ---- /proc ----

struct ProcStatus {
  long rss_kib = -1;
  long anon_kib = -1;  // RssAnon: the private part; the rest is program and library pages
  long hwm_kib = -1;
  long threads = -1;
};

Result<ProcStatus> procStatus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return fail("no /proc entry for pid " + std::to_string(pid));
  ProcStatus s;
  std::string line;
  while (std::getline(f, line)) {
    auto num = [&](size_t skip) { return std::stol(line.substr(skip)); };
    if (line.starts_with("VmRSS:")) s.rss_kib = num(6);
    if (line.starts_with("RssAnon:")) s.anon_kib = num(8);
    if (line.starts_with("VmHWM:")) s.hwm_kib = num(6);
    if (line.starts_with("Threads:")) s.threads = num(8);
  }
  if (s.rss_kib < 0 || s.threads < 0) return fail("no VmRSS/Threads in /proc status");
  return s;
}

// ---- HTTP over raw sockets (the load generator for both servers) ----

struct Reply {
  int status = 0;
  std::string body;
};

class HttpConn {
 public:
  explicit HttpConn(int port) : fd_(nettest::ConnectLoopback(port)) {}
  ~HttpConn() {
    if (fd_ >= 0) nettest::closeSock(fd_);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // Sends one request and reads its answer (Content-Length bodies only: both servers send it).
  Result<Reply> roundTrip(std::string_view request) {
    if (fd_ < 0) return fail("not connected");
    nettest::SendAll(fd_, request);
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      EDGE_TRY(fill());
    }
    Reply r;
    std::string_view head(buf_.data(), head_end);
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return fail("not an HTTP answer");
    r.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::string lower = edge::to_lower_ascii(head);
    auto cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) return fail("answer without Content-Length");
    size_t length = std::stoul(lower.substr(cl + 17));
    size_t total = head_end + 4 + length;
    while (buf_.size() < total) EDGE_TRY(fill());
    r.body = buf_.substr(head_end + 4, length);
    buf_.erase(0, total);
    return r;
  }

 private:
  Status fill() {
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return fail("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
    return {};
  }
  int fd_;
  std::string buf_;
};

std::string getRequest(int port, std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
}

std::string postPrint(int port, std::string_view body) {
  return fmt::format(
      "POST /print HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tarvo-Edge: 1\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, body.size(), body);
}

// Waits for the first 200 from /health; the time from the child's start.
Result<std::chrono::microseconds> firstHealth(Child& child, int port, std::chrono::milliseconds limit) {
  const auto req = getRequest(port, "/health");
  const auto end = child.started() + limit;
  while (Clock::now() < end) {
    HttpConn c(port);
    if (c.ok()) {
      if (auto r = c.roundTrip(req); r && r->status == 200) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - child.started());
      }
    }
    if (!child.running()) return fail("process ended before answering /health");
    std::this_thread::sleep_for(500us);
  }
  return fail("no /health answer within " + edge::duration_text(limit));
}

// Keep-alive /health load from `clients` connections, each one request at a time, run in
// windows; between windows the clients wait, so the other side's window has the machine.
class HealthLoad {
 public:
  HealthLoad(int port, int clients) : request_(getRequest(port, "/health")), clients_(clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { client(port); });
  }
  ~HealthLoad() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }
  HealthLoad(const HealthLoad&) = delete;
  HealthLoad& operator=(const HealthLoad&) = delete;

  // Runs every client for `d`: the requests answered and the time they took.
  Result<std::pair<long, double>> window(Clock::duration d) {
    std::unique_lock lk(mu_);
    until_ = Clock::now() + d;
    active_ = clients_;
    answered_ = 0;
    ++epoch_;
    const auto t0 = Clock::now();
    cv_.notify_all();
    cv_.wait(lk, [&] { return active_ == 0; });
    if (!error_.empty()) return fail(error_);
    return std::pair{answered_, std::chrono::duration<double>(Clock::now() - t0).count()};
  }

 private:
  void client(int port) {
    HttpConn c(port);
    uint64_t seen = 0;
    bool broken = false;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || epoch_ != seen; });
      if (quit_) return;
      seen = epoch_;
      const auto until = until_;
      lk.unlock();
      long n = 0;
      std::string why;
      while (!broken && Clock::now() < until) {
        auto r = c.roundTrip(request_);
        if (!r || r->status != 200) {
          why = r ? fmt::format("status {}", r->status) : r.error().message();
          broken = true;
        } else {
          ++n;
        }
      }
      lk.lock();
      answered_ += n;
      if (!why.empty() && error_.empty()) error_ = "a client failed: " + why;
      if (--active_ == 0) cv_.notify_all();
    }
  }

  const std::string request_;
  const int clients_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;
  bool quit_ = false;
  Clock::time_point until_{};
  int active_ = 0;
  long answered_ = 0;
  std::string error_;
  std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

// /health requests per second of two servers under the same load, in alternating windows.
std::pair<Result<double>, Result<double>> healthLoadPair(std::optional<int> agent_port,
                                                         std::optional<int> bare_port, int clients) {
  std::optional<HealthLoad> a, b;
  if (agent_port) a.emplace(*agent_port, clients);
  if (bare_port) b.emplace(*bare_port, clients);
  long na = 0, nb = 0;
  double ta = 0, tb = 0;
  std::string ea, eb;
  auto step = [](std::optional<HealthLoad>& load, Clock::duration d, bool count, long& n, double& t,
                 std::string& err) {
    if (!load || !err.empty()) return;
    auto w = load->window(d);
    if (!w) {
      err = w.error().message();
    } else if (count) {
      n += w->first;
      t += w->second;
    }
  };
  step(a, kLoadWarmup, false, na, ta, ea);
  step(b, kLoadWarmup, false, nb, tb, eb);
  for (int i = 0; i < kLoadWindows; ++i) {
    step(a, kLoadTime / kLoadWindows, true, na, ta, ea);
    step(b, kLoadTime / kLoadWindows, true, nb, tb, eb);
  }
  auto rate = [](long n, double t, const std::string& err) -> Result<double> {
    if (!err.empty()) return fail(err);
    if (t <= 0) return fail("no load window ran");
    return static_cast<double>(n) / t;
  };
  return {rate(na, ta, ea), rate(nb, tb, eb)};
}

// ---- statistics ----

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double>& v) { return percentile(v, 0.5); }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- the platform side ----

std::unique_ptr<edge::devserver::DevServer> startPlatform() {
  edge::devserver::Options o;
  o.log = std::make_shared<edge::Logger>([](std::string_view) {});
  auto s = edge::devserver::DevServer::Start(o);
  if (!s) return nullptr;
  return std::move(*s);
}

const std::string& platformToken() {
  static const std::string token = edge::devserver::Options{}.token;
  return token;
}

// Appends `n` ping round trips (µs) to `samples`.
Status pings(edge::devserver::DevServer& server, int n, std::vector<double>* samples) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = server.SendCommand("ping", "", 0, 10s);
    auto t = Clock::now() - t0;
    if (!r) return fail(r.error());
    if (!r->Succeeded()) return fail("ping answered with an error: " + r->Error);
    if (samples) samples->push_back(micros(t));
  }
  return {};
}

// ---- the machine around the agent ----

// A port nothing listens on now (bound and released), for a program that needs its port up
// front (the agent's loopback API is configured in config.json).
int freePort() { return nettest::ClosedPort(); }

// Stand-ins for CUPS on the agent's PATH: one printer that takes any job and keeps nothing.
Status writeStandIns(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string lpstat =
      "#!/bin/sh\n"
      "case \"$1\" in\n"
      "  -d) echo \"system default destination: " + std::string(kPrinterName) + "\" ;;\n"
      "  -p) echo \"printer " + std::string(kPrinterName) + " is idle.\" ;;\n"
      "  *) echo \"" + std::string(kPrinterName) + "\" ;;\n"
      "esac\n";
  const std::string lp = "#!/bin/sh\nexec cat >/dev/null\n";
  for (auto& [name, text] : std::map<std::string, std::string>{{"lp", lp}, {"lpstat", lpstat}}) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    if (::chmod(path.c_str(), 0755) != 0) return fail(edge::path_error("chmod", path, errno));
  }
  return {};
}

std::vector<std::string> childEnv(const std::string& work, const std::string& config) {
  std::string path = "PATH=" + work + "/bin";
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  return {path, "HOME=" + work, "TMPDIR=" + work + "/tmp", "LANG=C.UTF-8",
          "TARVO_EDGE_AGENT_CONFIG=" + config};
}

// One agent process with its own configuration folder (and so its own spool), connected to a
// development server of its own.
struct AgentRun {
  std::unique_ptr<edge::devserver::DevServer> server;
  Child child;
  int api_port = 0;
  std::optional<std::chrono::microseconds> start_time;
};

// ": " and the last line of a child's log, when it has one (why an agent did not come up).
std::string lastLogLine(const std::string& path) {
  std::ifstream f(path);
  std::string line, last;
  while (std::getline(f, line)) {
    if (!edge::trim_space(line).empty()) last = line;
  }
  return last.empty() ? std::string() : ": " + edge::trim_space(last);
}

// Where an agent's jobs go: the stand-in CUPS programs (which swallow them), or a queue of a
// real CUPS server.
struct PrintTarget {
  std::string printer = std::string(kPrinterName);
  std::string cups_server;  // empty: the stand-ins
};

Status startAgent(const Options& o, const std::string& work, AgentRun& run, const PrintTarget& target = {}) {
  std::filesystem::create_directories(work + "/tmp");
  if (target.cups_server.empty()) EDGE_TRY(writeStandIns(work + "/bin"));
  run.server = startPlatform();
  if (!run.server) return fail("development server did not start");
  run.api_port = freePort();
  const std::string config = work + "/config/config.json";
  std::filesystem::create_directories(work + "/config");
  std::ofstream(config) << fmt::format(
      R"({{"server_url": "{}", "token": "{}", "printer": "{}", "port_local": {}, "auto_update": false}})",
      run.server->HttpBase(), platformToken(), target.printer, run.api_port);
  auto env = childEnv(work, config);
  if (!target.cups_server.empty()) env.push_back("CUPS_SERVER=" + target.cups_server);
  EDGE_TRY(run.child.start({o.agent, "run"}, env, work + "/agent.log"));
  auto t = firstHealth(run.child, run.api_port, 10s);
  if (!t) return fail(t.error().message() + lastLogLine(work + "/agent.log"));
  run.start_time = *t;
  if (!run.server->WaitConnected(10s)) return fail("agent did not connect (see " + work + "/agent.log)");
  return {};
}

// ---- one round ----

struct RoundFigures {
  std::map<std::string, double> agent, bare;
  // Per metric key, the first failure of each side.
  std::map<std::string, std::string> agent_errors, bare_errors;
};

void record(RoundFigures& f, bool agent, const std::string& key, const Result<double>& v) {
  if (v) {
    (agent ? f.agent : f.bare)[key] = *v;
  } else {
    (agent ? f.agent_errors : f.bare_errors).try_emplace(key, v.error().message());
  }
}

// `text_bytes` of receipt-like text (no characters that need escaping in JSON).
std::string receiptText(size_t text_bytes) {
  constexpr std::string_view kLine = "2 x Cafe con leche        3,00 ";
  std::string text;
  while (text.size() < text_bytes) text += kLine;
  text.resize(text_bytes);
  return text;
}

// A /print body with `text_bytes` of receipt-like text.
std::string printBody(size_t text_bytes) {
  return R"({"title":"bench","text":")" + receiptText(text_bytes) + "\"}";
}

// One POST /print answer, in µs.
Result<double> postOnce(HttpConn& c, const std::string& request) {
  auto t0 = Clock::now();
  auto r = c.roundTrip(request);
  auto t = Clock::now() - t0;
  if (!r) return fail(r.error());
  if (r->status != 202) return fail(fmt::format("status {}: {}", r->status, edge::trim_space(r->body)));
  return micros(t);
}

// The same bytes made durable the plain way (bench::DurableWrite); in µs.
Result<double> durableWriteOnce(const std::string& dir, const std::string& name, const std::string& data) {
  auto t0 = Clock::now();
  const int err = bench::DurableWrite(dir, name, data);
  auto t = Clock::now() - t0;
  if (err != 0) return fail("write+fsync+rename: " + edge::errno_text(err));
  return micros(t);
}

// The bare websocket client, connected to a development server of its own.
struct BareLink {
  std::unique_ptr<edge::devserver::DevServer> server;
  Child child;
};

Status startBareLink(const Options& o, const std::string& work, const std::vector<std::string>& env,
                     BareLink& link) {
  link.server = startPlatform();
  if (!link.server) return fail("development server did not start");
  EDGE_TRY(link.child.start({o.ws_client, "127.0.0.1", std::to_string(link.server->port()), platformToken()},
                            env, work + "/ws.log"));
  if (!link.server->WaitConnected(10s)) return fail("bare client did not connect (see " + work + "/ws.log)");
  return {};
}

// Collects samples of one metric for both sides; the first failure of a side ends its samples.
struct Paired {
  std::vector<double> agent, bare;
  std::string agent_error, bare_error;
  void add(bool agent_side, const Result<double>& v) {
    auto& err = agent_side ? agent_error : bare_error;
    if (!err.empty()) return;
    if (v) {
      (agent_side ? agent : bare).push_back(*v);
    } else {
      err = v.error().message();
    }
  }
  [[nodiscard]] bool open(bool agent_side) const { return (agent_side ? agent_error : bare_error).empty(); }
};

// One round: the agent and the bare programs run side by side and each measurement alternates
// between them (blocks of pings, seconds of load, single posts), so a burst of load from other
// work on the machine falls on both.
void measureRound(const Options& o, const std::string& work, size_t& health_bytes, RoundFigures& f) {
  const std::vector<std::string> keys = {"rss", "anon", "threads", "ping50", "ping99", "health1",
                                         "health8", "print1k", "print64k", "print1k_floor",
                                         "print64k_floor", "start"};
  std::filesystem::create_directories(work + "/bare/jobs");
  const auto env = childEnv(work + "/bare", work + "/bare/unused.json");
  std::filesystem::create_directories(work + "/bare/bin");
  std::filesystem::create_directories(work + "/bare/tmp");

  AgentRun agent;
  Status ast = startAgent(o, work + "/agent", agent);
  if (ast) {
    f.agent["start"] = static_cast<double>(agent.start_time->count());
    HttpConn c(agent.api_port);
    if (auto r = c.roundTrip(getRequest(agent.api_port, "/health")); r && r->status == 200) {
      health_bytes = r->body.size();
    }
  } else {
    for (auto& k : keys) record(f, true, k, fail(ast.error()));
  }

  Child http;
  const int http_port = freePort();
  std::filesystem::create_directories(work + "/bare/http-jobs");
  Status hst = http.start({o.http_server, std::to_string(http_port),
                           std::to_string(health_bytes > 0 ? health_bytes : 420), work + "/bare/http-jobs"},
                          env, work + "/bare/http.log");
  if (hst) {
    auto t = firstHealth(http, http_port, 10s);
    if (t) {
      f.bare["start"] = static_cast<double>(t->count());
    } else {
      hst = fail(t.error());
    }
  }
  if (!hst) {
    for (auto k : {"start", "health1", "health8", "print1k_floor", "print64k_floor"}) {
      record(f, false, k, fail(hst.error()));
    }
  }

  BareLink bare;
  Status wst = startBareLink(o, work + "/bare", env, bare);
  if (!wst) {
    for (auto k : {"rss", "anon", "threads", "ping50", "ping99"}) record(f, false, k, fail(wst.error()));
  }

  // Idle, connected: memory and threads.
  std::this_thread::sleep_for(kIdleSettle);
  auto idleOf = [&](bool agent_side, Child& child) {
    auto s = procStatus(child.pid());
    record(f, agent_side, "rss", s ? Result<double>(static_cast<double>(s->rss_kib)) : fail(s.error()));
    record(f, agent_side, "anon", s ? Result<double>(static_cast<double>(s->anon_kib)) : fail(s.error()));
    record(f, agent_side, "threads", s ? Result<double>(static_cast<double>(s->threads)) : fail(s.error()));
  };
  if (ast) idleOf(true, agent.child);
  if (wst) idleOf(false, bare.child);

  // Ping round trips in alternating blocks.
  {
    Paired p;
    if (ast) {
      if (auto st = pings(*agent.server, kPingWarmup, nullptr); !st) p.add(true, fail(st.error()));
    }
    if (wst) {
      if (auto st = pings(*bare.server, kPingWarmup, nullptr); !st) p.add(false, fail(st.error()));
    }
    constexpr int kBlock = 100;
    for (int done = 0; done < kPings; done += kBlock) {
      if (ast && p.open(true)) {
        if (auto st = pings(*agent.server, kBlock, &p.agent); !st) p.add(true, fail(st.error()));
      }
      if (wst && p.open(false)) {
        if (auto st = pings(*bare.server, kBlock, &p.bare); !st) p.add(false, fail(st.error()));
      }
    }
    for (bool side : {true, false}) {
      if (!(side ? ast : wst)) continue;
      auto& v = side ? p.agent : p.bare;
      const auto& err = side ? p.agent_error : p.bare_error;
      record(f, side, "ping50", err.empty() ? Result<double>(percentile(v, 0.5)) : fail(err));
      record(f, side, "ping99", err.empty() ? Result<double>(percentile(v, 0.99)) : fail(err));
    }
  }

  // /health under keep-alive load, the two sides in alternating windows for each client count.
  for (int clients : {1, 8}) {
    const std::string key = "health" + std::to_string(clients);
    auto [a, b] = healthLoadPair(ast ? std::optional(agent.api_port) : std::nullopt,
                                 hst ? std::optional(http_port) : std::nullopt, clients);
    if (ast) record(f, true, key, a);
    if (hst) record(f, false, key, b);
  }

  // POST /print against the plain durable write, and against the bare HTTP server that makes
  // the body durable on a worker thread (the same design without the agent's work); one of
  // each in turn.
  for (size_t text_bytes : {size_t{1024}, size_t{64 * 1024}}) {
    const std::string key = text_bytes == 1024 ? "print1k" : "print64k";
    const std::string floor_key = key + "_floor";
    const std::string body = printBody(text_bytes);
    const std::string request = ast ? postPrint(agent.api_port, body) : std::string();
    const std::string bare_request = hst ? postPrint(http_port, body) : std::string();
    std::optional<HttpConn> conn, bare_conn;
    if (ast) conn.emplace(agent.api_port);
    if (hst) bare_conn.emplace(http_port);
    Paired p, floor;
    for (int i = 0; i < kPrintPosts; ++i) {
      if (ast && p.open(true)) p.add(true, postOnce(*conn, request));
      if (p.open(false)) p.add(false, durableWriteOnce(work + "/bare/jobs", fmt::format("{}-{}", key, i), body));
      if (hst && floor.open(false)) floor.add(false, postOnce(*bare_conn, bare_request));
    }
    auto figure = [](const std::vector<double>& v, const std::string& err) {
      return err.empty() ? Result<double>(median(v)) : fail(err);
    };
    if (ast) {
      record(f, true, key, figure(p.agent, p.agent_error));
      record(f, true, floor_key, figure(p.agent, p.agent_error));
    }
    record(f, false, key, figure(p.bare, p.bare_error));
    if (hst) record(f, false, floor_key, figure(floor.bare, floor.bare_error));
  }

  if (ast) {
    if (auto after = procStatus(agent.child.pid())) {
      f.agent["threads_after"] = static_cast<double>(after->threads);
      f.agent["rss_after"] = static_cast<double>(after->rss_kib);
    }
  }
}

// ---- the large payloads ----

struct LargeFigures {
  std::vector<double> growth_kib;
  std::vector<std::string> back;  // per run: how RSS came back
  bool all_back = true;
  std::string error;
};

std::string randomBase64(size_t bytes) {
  std::string raw(bytes, '\0');
  std::mt19937_64 rng(20261215);
  for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(raw.data() + i, &v, 8);
  }
  return edge::base64::EncodeStd(raw);
}

// After the job: VmHWM − idle RSS, then whether RSS comes back within kBackToIdleKiB. When it
// does not, the text also says how much of what stays is private memory (RssAnon) rather than
// program and library code the job ran for the first time (file pages, shared and reclaimable).
Result<double> peakAndReturn(Child& child, const ProcStatus& idle, std::string& back, bool& came_back) {
  const long idle_kib = idle.rss_kib;
  auto s = procStatus(child.pid());
  if (!s) return fail(s.error());
  if (s->hwm_kib < 0) return fail("no VmHWM");
  double growth = static_cast<double>(s->hwm_kib - idle_kib);
  const auto t0 = Clock::now();
  long last = s->rss_kib;
  long last_anon = s->anon_kib;
  while (true) {
    if (last - idle_kib <= kBackToIdleKiB) {
      back = fmt::format("yes, {:.1f} s", std::chrono::duration<double>(Clock::now() - t0).count());
      came_back = true;
      break;
    }
    if (Clock::now() - t0 >= kBackToIdleWatch) {
      back = fmt::format("no, +{:.1f} MB", static_cast<double>(last - idle_kib) * 1024 / 1e6);
      if (last_anon >= 0 && idle.anon_kib >= 0) {
        back += fmt::format(" (private +{:.1f})", static_cast<double>(last_anon - idle.anon_kib) * 1024 / 1e6);
      }
      came_back = false;
      break;
    }
    std::this_thread::sleep_for(250ms);
    auto now = procStatus(child.pid());
    if (!now) return fail(now.error());
    last = now->rss_kib;
    last_anon = now->anon_kib;
  }
  return growth;
}

// Ways of handing a print job to an agent; each returns once the job has printed.
using Deliver = Status (*)(AgentRun& run, const std::string& payload);

Status deliverCommand(AgentRun& run, const std::string& payload) {
  auto r = run.server->SendCommand("print", payload, 60000, 90s);
  if (!r) return fail(r.error());
  if (!r->Succeeded()) return fail("print failed: " + r->Error);
  return {};
}

Status deliverPost(AgentRun& run, const std::string& payload) {
  {
    HttpConn c(run.api_port);
    auto r = c.roundTrip(postPrint(run.api_port, payload));
    if (!r) return fail(r.error());
    if (r->status != 202) return fail(fmt::format("status {}: {}", r->status, edge::trim_space(r->body)));
  }
  // The peak includes the spool worker's printing of the job: wait until the queue is empty.
  const auto end = Clock::now() + 15s;
  for (;;) {
    HttpConn c(run.api_port);
    auto q = c.roundTrip(getRequest(run.api_port, "/queue"));
    if (q && q->status == 200) {
      auto doc = edge::json::parse(q->body);
      if (doc && doc->is_object() && doc->contains("jobs") && (*doc)["jobs"].empty()) return {};
    }
    if (Clock::now() > end) return fail("the spooled job did not print within 15 s");
    std::this_thread::sleep_for(100ms);
  }
}

// A fresh agent, idle and connected, given one job: its peak growth (KiB) and how it came back.
Result<double> largePeak(const Options& o, const std::string& work, const std::string& payload,
                         Deliver deliver, std::string& back, bool& came_back) {
  AgentRun run;
  EDGE_TRY(startAgent(o, work, run));
  std::this_thread::sleep_for(kIdleSettle);
  auto idle = procStatus(run.child.pid());
  if (!idle) return fail(idle.error());
  EDGE_TRY(deliver(run, payload));
  return peakAndReturn(run.child, *idle, back, came_back);
}

// The work folder of one round or run.
std::string runDir(const std::string& root, const std::string& name, int i) {
  return fmt::format("{}/{}-{}", root, name, i);
}

// `o.large_rounds` fresh agents, each given a print job of `raw_bytes` random bytes.
LargeFigures largeRuns(const Options& o, const std::string& root, const std::string& name,
                       size_t raw_bytes, Deliver deliver) {
  LargeFigures f;
  const std::string payload =
      R"({"raw_base64":")" + randomBase64(raw_bytes) + R"(","title":"bench large"})";
  for (int i = 0; i < o.large_rounds; ++i) {
    std::string back;
    bool came_back = false;
    auto g = largePeak(o, runDir(root, name, i), payload, deliver, back, came_back);
    if (g) {
      f.growth_kib.push_back(*g);
      f.back.push_back(back);
      f.all_back = f.all_back && came_back;
    } else if (f.error.empty()) {
      f.error = g.error().message();
    }
  }
  note(name + " done");
  return f;
}

// ---- printing through a real queue ----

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

struct QueueFigures {
  std::vector<double> agent, lp;  // µs from the hand-over to the printer's last byte
  std::string agent_error, lp_error;
  std::string unavailable;  // why nothing was measured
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

// ---- the table ----

struct Row {
  std::string metric, agent, baseline, ratio, goal, verdict;
};

std::string mb(double kib) { return fmt::format("{:.1f} MB", kib * 1024 / 1e6); }

void printTable(const std::vector<Row>& rows) {
  std::vector<size_t> w(6, 0);
  std::vector<Row> all = {{"metric", "agent", "baseline", "ratio", "goal", ""}};
  all.insert(all.end(), rows.begin(), rows.end());
  auto cols = [](const Row& r) {
    return std::vector<const std::string*>{&r.metric, &r.agent, &r.baseline, &r.ratio, &r.goal, &r.verdict};
  };
  // Widths in characters (the table holds a few multi-byte signs: ×, ≤, ≥, µ).
  auto width = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (auto& r : all) {
    auto c = cols(r);
    for (size_t i = 0; i < c.size(); ++i) w[i] = std::max(w[i], width(*c[i]));
  }
  for (size_t k = 0; k < all.size(); ++k) {
    auto c = cols(all[k]);
    std::string line;
    for (size_t i = 0; i < c.size(); ++i) {
      line += *c[i];
      if (i + 1 < c.size()) line += std::string(w[i] - width(*c[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
    if (k == 0) {
      size_t total = 0;
      for (size_t i = 0; i < w.size(); ++i) total += w[i] + 2;
      std::printf("%s\n", std::string(total - 2, '-').c_str());
    }
  }
}

enum class Better { kLower, kHigher };

// One comparison row from the rounds' figures under `key`.
Row compareRow(const std::string& metric, const std::vector<RoundFigures>& rounds,
               const std::string& key, const std::function<std::string(double)>& show,
               Better better, double goal) {
  Row row{metric, "", "", "", better == Better::kLower ? fmt::format("≤ {:g}×", goal)
                                                         : fmt::format("≥ {:g}", goal), ""};
  std::vector<double> a, b;
  std::string why_a, why_b;
  for (auto& r : rounds) {
    if (auto it = r.agent.find(key); it != r.agent.end()) a.push_back(it->second);
    if (auto it = r.bare.find(key); it != r.bare.end()) b.push_back(it->second);
    if (auto it = r.agent_errors.find(key); it != r.agent_errors.end() && why_a.empty()) why_a = it->second;
    if (auto it = r.bare_errors.find(key); it != r.bare_errors.end() && why_b.empty()) why_b = it->second;
  }
  auto na = [](const std::string& why) { return "n/a (" + (why.empty() ? std::string("no figure") : why) + ")"; };
  row.agent = a.empty() ? na(why_a) : show(median(a));
  row.baseline = b.empty() ? na(why_b) : show(median(b));
  if (a.empty() || b.empty()) return row;
  double ma = median(a), mb_ = median(b);
  const std::string why = !why_a.empty() ? "agent: " + why_a : !why_b.empty() ? "baseline: " + why_b : "";
  if (mb_ <= 0) {
    row.ratio = "n/a";
    return row;
  }
  double ratio = ma / mb_;
  row.ratio = better == Better::kLower ? fmt::format("{:.2f}×", ratio) : fmt::format("{:.2f}", ratio);
  bool ok = better == Better::kLower ? ratio <= goal : ratio >= goal;
  row.verdict = ok ? "ok" : "MISS";
  if (!why.empty()) row.verdict += " (some rounds failed: " + why + ")";
  return row;
}

Row largeRow(const std::string& metric, const LargeFigures& f, size_t payload_bytes, double goal) {
  Row row{metric, "", fmt::format("payload {:.0f} MB", static_cast<double>(payload_bytes) / 1e6), "",
          fmt::format("≤ {:g}×", goal), ""};
  if (f.growth_kib.empty()) {
    row.agent = "n/a (" + (f.error.empty() ? std::string("no figure") : f.error) + ")";
    return row;
  }
  double g = median(f.growth_kib);
  row.agent = "+" + mb(g);
  double ratio = g * 1024 / static_cast<double>(payload_bytes);
  row.ratio = fmt::format("{:.2f}×", ratio);
  row.verdict = ratio <= goal ? "ok" : "MISS";
  return row;
}

// Whether RSS came back within 2 MB of idle within the watch, per run.
Row backRow(const LargeFigures& f) {
  Row row{"  RSS back within 2 MB of idle", "", "", "",
          fmt::format("≤ {} s", std::chrono::duration_cast<std::chrono::seconds>(kBackToIdleWatch).count()), ""};
  if (f.back.empty()) {
    row.agent = "n/a";
    return row;
  }
  row.agent = edge::join(f.back, "; ");
  row.verdict = f.all_back ? "ok" : "MISS";
  return row;
}

// A row of the queue's figures at percentile `q`: the agent's POST /print beside lp, each to the
// printer's last byte.
Row queueRow(const std::string& metric, const QueueFigures& f, double q) {
  constexpr double kGoal = 3;
  Row row{metric, "", "", "", fmt::format("≤ {:g}× lp (after the spool wakes on enqueue)", kGoal), ""};
  auto na = [](const std::string& why) { return "n/a (" + (why.empty() ? std::string("no figure") : why) + ")"; };
  auto ms = [](double v) { return fmt::format("{:.2f} ms", v / 1000); };
  if (!f.unavailable.empty()) {
    row.agent = na(f.unavailable);
    return row;
  }
  row.agent = f.agent.empty() ? na(f.agent_error) : ms(percentile(f.agent, q));
  row.baseline = f.lp.empty() ? na(f.lp_error) : "lp " + ms(percentile(f.lp, q));
  if (f.agent.empty() || f.lp.empty()) return row;
  const double ratio = percentile(f.agent, q) / percentile(f.lp, q);
  row.ratio = fmt::format("{:.2f}×", ratio);
  row.verdict = ratio <= kGoal ? "ok" : "MISS";
  const std::string why = !f.agent_error.empty() ? "agent: " + f.agent_error
                          : !f.lp_error.empty()    ? "lp: " + f.lp_error
                                                   : "";
  if (!why.empty()) row.verdict += " (stopped early: " + why + ")";
  return row;
}

int runIn(const Options& o, const std::string& root);

int run(const Options& o) {
  for (const auto* exe : {&o.agent, &o.ws_client, &o.http_server}) {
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

int runIn(const Options& o, const std::string& root) {
  const auto t_start = Clock::now();

  std::vector<RoundFigures> rounds(static_cast<size_t>(o.rounds));
  size_t health_bytes = 0;
  for (int i = 0; i < o.rounds; ++i) {
    auto& f = rounds[static_cast<size_t>(i)];
    measureRound(o, runDir(root, "round", i), health_bytes, f);
    note(fmt::format("round {} of {} done", i + 1, o.rounds));
  }

  const LargeFigures ws = largeRuns(o, root, "ws-print", kWsPrintRawBytes, deliverCommand);
  const LargeFigures http = largeRuns(o, root, "http-print", kHttpPrintRawBytes, deliverPost);
  const QueueFigures queue = measureQueue(o, root);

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
  rows.push_back(compareRow("start to first /health", rounds, "start", ms, Better::kLower, 1.5));
  rows.push_back(queueRow("POST /print → last byte at the printer p50", queue, 0.5));
  rows.push_back(queueRow("POST /print → last byte at the printer p99", queue, 0.99));

  std::vector<double> after_threads, after_rss;
  for (auto& r : rounds) {
    if (auto it = r.agent.find("threads_after"); it != r.agent.end()) after_threads.push_back(it->second);
    if (auto it = r.agent.find("rss_after"); it != r.agent.end()) after_rss.push_back(it->second);
  }

  std::printf("\n");
  printTable(rows);
  std::printf("\nMedians of %d rounds, each running the agent and the bare programs side by side with "
              "measurements alternating; large payloads: %d fresh agent(s) each. MB = 10^6 bytes.\n",
              o.rounds, o.large_rounds);
  if (!after_threads.empty()) {
    std::printf("Agent after the /health and /print load: %.0f threads, %s RSS.\n", median(after_threads),
                mb(median(after_rss)).c_str());
  }
  if (queue.unavailable.empty()) {
    std::printf("Printer rows: %zu prints each way, alternating, of %zu bytes of text through a private CUPS "
                "raw queue into the printer simulator; the baseline is `lp -d %s -o raw` of the same bytes.\n",
                std::max(queue.agent.size(), queue.lp.size()), kQueueTextBytes, std::string(kQueueName).c_str());
  }
  std::printf("Took %.0f s.\n", std::chrono::duration<double>(Clock::now() - t_start).count());
  return 0;
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--agent PATH] [--ws-client PATH] [--http-server PATH] [--rounds N] "
               "[--large-rounds N] [--keep]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
