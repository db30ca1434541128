// Print spool: what a local page waits for when it queues a job (Enqueue, which returns only
// once the job file is flushed to the disk), and the worker's periodic scan of a full spool.
// The directory is made under the temporary directory (TMPDIR): point TMPDIR at the disk whose
// flush cost you want to see.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/test_support.h"
#include "printing/spool.h"

namespace {

using edge::printing::OpenSpool;
using edge::printing::Spool;
using edge::printing::spoolMaxJobs;

using BenchDir = edge::testkit::TempDir;

edge::protocol::PrintPayload Job(size_t text_bytes) {
  edge::protocol::PrintPayload p;
  p.Title = "Pedido 1234";
  p.Printer = "EPSON TM-T20III";
  p.Text = std::string(text_bytes, 'x');
  return p;
}

// Enqueue latency, flush included. The spool holds at most 200 jobs: every 200 enqueues the
// jobs are removed (outside the timed part).
void BM_SpoolEnqueue(benchmark::State& state) {
  BenchDir dir;
  auto spool = OpenSpool(dir.path() + "/spool");
  if (!spool) {
    state.SkipWithError(spool.error().message().c_str());
    return;
  }
  const auto payload = Job(static_cast<size_t>(state.range(0)));
  std::vector<std::string> ids;
  for (auto _ : state) {
    auto job = (*spool)->Enqueue(payload);
    if (!job) {
      state.SkipWithError(job.error().message().c_str());
      break;
    }
    ids.push_back(job->ID);
    if (ids.size() == static_cast<size_t>(spoolMaxJobs)) {
      state.PauseTiming();
      for (const auto& id : ids) (*spool)->Done(id);
      ids.clear();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// A receipt's text, and a 64 KiB body (a small PDF or raw job in Base64).
BENCHMARK(BM_SpoolEnqueue)->Arg(512)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The scan the worker runs every tick over a full spool where nothing is due yet.
void BM_SpoolDueScanFull(benchmark::State& state) {
  BenchDir dir;
  auto start = std::chrono::system_clock::now();
  auto now = start;
  auto spool = OpenSpool(dir.path() + "/spool", [&now] { return now; });
  if (!spool) {
    state.SkipWithError(spool.error().message().c_str());
    return;
  }
  for (int i = 0; i < spoolMaxJobs; ++i) {
    auto job = (*spool)->Enqueue(Job(512));
    if (!job) {
      state.SkipWithError(job.error().message().c_str());
      return;
    }
    (*spool)->Fail(job->ID, edge::Error("printer offline"));  // waits 2 s: not due
  }
  for (auto _ : state) {
    auto due = (*spool)->Due();
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_SpoolDueScanFull)->Unit(benchmark::kMicrosecond);

}  // namespace
