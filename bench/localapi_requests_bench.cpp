// Loopback API: how fast a page on this PC gets its answers. Requests per second and latency of
// GET /health and POST /print over a kept-alive loopback connection (what a browser's fetch()
// does) and of /health on a fresh connection per request (what the status command does), and
// the process's resident memory once the spool holds its 200 jobs.
//
// The spool lives under the temporary directory (TMPDIR): each POST /print waits for its job
// file to be flushed, so the disk behind TMPDIR dominates that figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/test_support.h"
#include "localapi/localapi.h"
#include "printing/printers.h"
#include "printing/spool.h"

namespace {

using namespace std::chrono_literals;

using BenchDir = edge::testkit::TempDir;

// No printers: the benchmarks never print, and the machine's print system stays untouched.
class NoPrinters : public edge::printing::PrintSystem {
 public:
  edge::Result<std::vector<edge::protocol::Printer>> Printers(const edge::Context&) override {
    return std::vector<edge::protocol::Printer>{};
  }
  edge::Status RawPrint(const edge::Context&, const std::string&, const std::string&) override {
    return edge::fail("not used");
  }
  edge::Result<edge::printing::PrintResult> PrintText(const edge::Context&, const std::string&,
                                                      std::string_view) override {
    return edge::fail("not used");
  }
  edge::Result<edge::printing::PrintResult> PrintPDF(const edge::Context&, const std::string&,
                                                     std::string_view, int) override {
    return edge::fail("not used");
  }
};

// An agent with a spool and its API on a free loopback port, for one benchmark.
class Server {
 public:
  Server() {
    edge::config::Config cfg = edge::config::Config::Default(dir_.path() + "/config.json");
    cfg.ServerURL = "https://app.tarvo.example";
    cfg.Token = std::string(40, 't');
    edge::link::AgentDeps deps;
    deps.printers = std::make_shared<NoPrinters>();
    agent_ = edge::link::Agent::NewAgent(cfg, std::make_shared<edge::Logger>([](std::string_view) {}),
                                         deps);
    std::promise<int> bound;
    auto fut = bound.get_future();
    thread_ = std::jthread([this, b = std::move(bound)]() mutable {
      bool told = false;
      edge::localapi::serveLocalOn(ctx_, agent_, 0, [&](int p) {
        told = true;
        b.set_value(p);
      });
      if (!told) b.set_value(-1);
    });
    port_ = fut.get();
  }
  ~Server() {
    ctx_.cancel();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::shared_ptr<edge::link::Agent>& agent() const { return agent_; }
  // Empties the spool (outside the timed part: it holds at most 200 jobs).
  void drain() const {
    while (auto job = agent_->spool()->Due()) agent_->spool()->Done(job->ID);
  }

 private:
  BenchDir dir_;
  std::shared_ptr<edge::link::Agent> agent_;
  edge::Context ctx_ = edge::Context::background().with_cancel();
  std::jthread thread_;
  int port_ = -1;
};

// One HTTP/1.1 connection to the API; requests go one after another on it.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // Sends the request and reads the whole reply; returns its status (0 on a broken connection).
  int roundTrip(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\n";
    if (method == "POST") {
      req += "X-Tarvo-Edge: 1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    std::string_view out = req;
    while (!out.empty()) {
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return 0;
      out.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
    size_t headEnd = std::string::npos;
    size_t want = 0;
    char chunk[16384];
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = buf_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          auto cl = buf_.find("Content-Length: ");
          size_t len = cl < headEnd ? std::stoul(buf_.substr(cl + 16)) : 0;
          want = headEnd + 4 + len;
        }
      }
      if (headEnd != std::string::npos && buf_.size() >= want) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return buf_.size() > 12 ? std::stoi(buf_.substr(9, 3)) : 0;
  }

 private:
  int port_;
  int fd_ = -1;
  std::string buf_;
};

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

const std::string kJob =
    R"({"title":"Pedido 1234","printer":"EPSON TM-T20III","text":")" + std::string(1024, 'x') +
    R"("})";

void BM_HealthKeepAlive(benchmark::State& state) {
  Server server;
  Conn conn(server.port());
  if (!conn.ok()) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    if (conn.roundTrip("GET", "/health", "") != 200) return state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HealthNewConnection(benchmark::State& state) {
  Server server;
  for (auto _ : state) {
    Conn conn(server.port());
    if (conn.roundTrip("GET", "/health", "") != 200) return state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthNewConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Queue latency of a 1 KiB text job, the job file's flush included.
void BM_PrintKeepAlive(benchmark::State& state) {
  Server server;
  Conn conn(server.port());
  if (!conn.ok()) return state.SkipWithError("connect failed");
  int queued = 0;
  for (auto _ : state) {
    if (conn.roundTrip("POST", "/print", kJob) != 202) return state.SkipWithError("not 202");
    if (++queued == edge::printing::spoolMaxJobs) {
      state.PauseTiming();
      server.drain();
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reading a /print body into a job, by the size of its receipt text (no disk, no server): the
// part of a POST /print that grows with the body.
void BM_PrintJobFromBody(benchmark::State& state) {
  constexpr std::string_view kLine = "2 x Cafe con leche        3,00 ";
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += kLine;
  text.resize(static_cast<size_t>(state.range(0)));
  const std::string body = R"({"title":"bench","text":")" + text + "\"}";
  for (auto _ : state) {
    auto job = edge::localapi::printJobFromBody(body);
    if (!job) return state.SkipWithError("refused");
    benchmark::DoNotOptimize(job->Text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PrintJobFromBody)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

// Fills the spool to its 200 jobs through the API and reports the process's resident memory
// then (rss_kib) and its growth over the idle server (rss_growth_kib).
void BM_FullSpoolMemory(benchmark::State& state) {
  Server server;
  Conn conn(server.port());
  if (!conn.ok()) return state.SkipWithError("connect failed");
  (void)conn.roundTrip("GET", "/health", "");
  const long idle = rssKiB();
  long full = 0;
  for (auto _ : state) {
    for (int i = 0; i < edge::printing::spoolMaxJobs; ++i) {
      if (conn.roundTrip("POST", "/print", kJob) != 202) return state.SkipWithError("not 202");
    }
    state.PauseTiming();
    full = rssKiB();
    if (conn.roundTrip("POST", "/print", kJob) != 429) return state.SkipWithError("not 429");
    server.drain();
    state.ResumeTiming();
  }
  state.counters["rss_kib"] = static_cast<double>(full);
  state.counters["rss_growth_kib"] = static_cast<double>(full - idle);
  state.SetItemsProcessed(state.iterations() * edge::printing::spoolMaxJobs);
}
BENCHMARK(BM_FullSpoolMemory)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
