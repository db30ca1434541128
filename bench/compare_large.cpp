// bench-compare's large payloads: a fresh agent for each job of many megabytes (over the
// websocket link or as a POST /print body), its peak RSS growth and whether RSS comes back; and
// the resident memory of an agent whose spool is full of jobs of a megabyte.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "compare.h"

namespace bench::compare {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

// Resident memory now, once it has settled.
Result<double> settledRSS(Child& child) {
  std::this_thread::sleep_for(kIdleSettle);
  auto s = procStatus(child.pid());
  if (!s) return fail(s.error());
  return static_cast<double>(s->rss_kib);
}

Status queueJobs(AgentRun& run, const std::string& body) {
  HttpConn c(run.api_port);
  for (int i = 0; i < kSpoolBenchJobs; ++i) {
    auto r = c.roundTrip(postPrint(run.api_port, body));
    if (!r) return fail(r.error());
    if (r->status != 202) {
      return fail(fmt::format("job {}: status {}: {}", i + 1, r->status, edge::trim_space(r->body)));
    }
  }
  return {};
}

Status spoolRun(const Options& o, const std::string& work, SpoolFigures& f) {
  // Jobs for a direct network printer on a port nobody listens on: they stay queued, as behind
  // a printer that is off.
  const std::string printer = fmt::format("tcp://127.0.0.1:{}", freePort());
  // It is the configuration's printer: a page may name only printers the till knows.
  const std::string body = R"({"raw_base64":")" + randomBase64(kSpoolBenchJobBytes / 4 * 3) +
                           R"(","title":"bench spool"})";
  const PrintTarget target{printer, ""};
  {
    AgentRun run;
    EDGE_TRY(startAgent(o, work, run, target));
    auto idle = settledRSS(run.child);
    if (!idle) return fail(idle.error());
    f.idle_kib = *idle;
    EDGE_TRY(queueJobs(run, body));
    auto queued = settledRSS(run.child);
    if (!queued) return fail(queued.error());
    f.queued_kib = *queued;
  }
  // The same folder again: the agent finds the jobs at its start.
  AgentRun again;
  EDGE_TRY(startAgent(o, work, again, target));
  auto restarted = settledRSS(again.child);
  if (!restarted) return fail(restarted.error());
  f.restarted_kib = *restarted;
  return {};
}

}  // namespace

SpoolFigures measureSpool(const Options& o, const std::string& root) {
  SpoolFigures f;
  if (auto st = spoolRun(o, runDir(root, "spool", 0), f); !st) f.error = st.error().message();
  note("spool done");
  return f;
}

std::vector<Row> spoolRows(const SpoolFigures& f, double goal) {
  const std::string what = fmt::format("RSS, {} queued jobs of {} MiB", kSpoolBenchJobs, kSpoolBenchJobBytes >> 20);
  auto row = [&](const std::string& metric, double kib) {
    Row r{metric, "", "", "", fmt::format("≤ {:g}× idle", goal), ""};
    if (kib < 0 || f.idle_kib <= 0) {
      r.agent = "n/a (" + (f.error.empty() ? std::string("no figure") : f.error) + ")";
      return r;
    }
    r.agent = mb(kib);
    r.baseline = "idle " + mb(f.idle_kib);
    const double ratio = kib / f.idle_kib;
    r.ratio = fmt::format("{:.2f}×", ratio);
    r.verdict = ratio <= goal ? "ok" : "MISS";
    return r;
  };
  return {row(what, f.queued_kib), row("  after a restart over them", f.restarted_kib)};
}

}  // namespace bench::compare
