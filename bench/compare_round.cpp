// bench-compare's rounds: one agent and the bare programs (bench-ws-client, bench-http-server)
// side by side, every measurement alternating between them: idle memory and threads, ping round
// trips, /health under keep-alive load, POST /print against the plain durable write.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "baseline/durable_write.h"
#include "compare.h"

namespace bench::compare {

namespace {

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

void record(RoundFigures& f, bool agent, const std::string& key, const Result<double>& v) {
  if (v) {
    (agent ? f.agent : f.bare)[key] = *v;
  } else {
    (agent ? f.agent_errors : f.bare_errors).try_emplace(key, v.error().message());
  }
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
}  // namespace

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

}  // namespace bench::compare
