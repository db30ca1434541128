// A command round trip (ping) from the development server through the agent and back, over a
// real loopback websocket, and the agent's resident memory when idle and connected.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include "devserver/devserver.h"
#include "link/agent.h"

namespace {

using namespace std::chrono_literals;
using namespace edge;

// Resident set size of this process in KiB (VmRSS).
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Link {
  std::unique_ptr<devserver::DevServer> server;
  std::shared_ptr<link::Agent> agent;
  Context ctx = Context::background().with_cancel();
  std::jthread runner;

  Link() {
    devserver::Options o;
    o.log = std::make_shared<Logger>([](std::string_view) {});
    server = std::move(*devserver::DevServer::Start(o));
    config::Config cfg;
    cfg.ServerURL = server->HttpBase();
    cfg.Token = o.token;
    link::AgentDeps deps;
    deps.no_spool = true;
    agent = link::Agent::NewAgent(cfg, std::make_shared<Logger>([](std::string_view) {}), deps);
    runner = std::jthread([this] { (void)agent->Run(ctx); });
    server->WaitConnected(10s);
  }
  ~Link() {
    ctx.cancel();
    runner.join();
    server->Stop();
  }
};

void BM_PingRoundTrip(benchmark::State& state) {
  Link l;
  for (auto _ : state) {
    auto r = l.server->SendCommand("ping", "", 0, 10s);
    if (!r || !r->Succeeded()) state.SkipWithError("ping failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdleConnectedMemory(benchmark::State& state) {
  long before = rssKiB();
  Link l;
  std::this_thread::sleep_for(500ms);
  long connected = rssKiB();
  for (auto _ : state) {
    std::this_thread::sleep_for(10ms);  // idle: heartbeats only
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_connected_kib"] = static_cast<double>(connected);
  state.counters["rss_agent_and_server_kib"] = static_cast<double>(connected - before);
}
BENCHMARK(BM_IdleConnectedMemory)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
