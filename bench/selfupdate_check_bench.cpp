// Self-update: time and peak memory of one whole check that installs a new executable
// (manifest, download, digest, swap). The publisher's server runs in a child process, so the
// memory counted is the updater's alone: the peak resident size during the check over the size
// just before it (the peak is reset first through /proc/self/clear_refs), and that figure as a
// multiple of the asset's size.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/test_support.h"
#include "selfupdate/selfupdate_test_util.h"
#include "selfupdate/updater.h"

namespace {

using namespace edge;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the peak resident size to the current one; false where the kernel does not allow it.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The publisher, in a child process: serves a signed release with an asset of `bytes` bytes,
// writes "<manifest url> <public key>\n" to `report` and serves until `hold` is closed.
[[noreturn]] void publisher(size_t bytes, int report, int hold) {
  selfupdate::testutil::Release release("2.0", 2000);
  std::string asset(bytes, '\0');
  uint32_t x = 2463534242u;
  for (char& c : asset) {  // incompressible-looking bytes
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  release.add(update::PlatformKey(), "tarvo-edge-agent-new", std::move(asset));
  {
    selfupdate::testutil::UpdateServer server;
    server.publish("/dl/", release);
    const std::string line = server.url("/dl/manifest.json") + " " + release.publicKey() + "\n";
    (void)!::write(report, line.data(), line.size());
    char c;
    while (::read(hold, &c, 1) > 0) {
    }
  }
  ::_exit(0);
}

void BM_CheckInstallingAnUpdate(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  // Forked before this process starts any thread of its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    publisher(bytes, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(report[0]);
  const std::string url = line.substr(0, line.find(' '));
  const std::string key = line.substr(line.find(' ') + 1);

  testkit::TempDir dir("update-bench");
  const std::string exe = dir.sub("tarvo-edge-agent");
  config::Config cfg = config::Config::Default(dir.sub("config.json"));
  cfg.UpdateURL = url;
  selfupdate::UpdaterDeps deps;
  deps.executablePath = [exe]() -> Result<std::string> { return exe; };
  auto u = selfupdate::newUpdater(cfg, {}, {"1.0", "1000", key}, deps);
  if (!u) {
    state.SkipWithError(u.error().message().c_str());
  }
  int64_t worstOver = 0, worstPeak = 0;
  bool peakReset = true;
  for (auto _ : state) {
    if (!u) break;
    state.PauseTiming();
    dir.file("tarvo-edge-agent", "old build");
    std::filesystem::remove(exe + ".old");
    peakReset = resetPeak() && peakReset;
    const int64_t before = procStatus("VmRSS");
    state.ResumeTiming();

    auto r = u->Check(Context::background());

    state.PauseTiming();
    const int64_t peak = procStatus("VmHWM");
    worstOver = std::max(worstOver, peak - before);
    worstPeak = std::max(worstPeak, peak);
    if (!r || !r->updated) {
      state.SkipWithError(r ? "nothing installed" : r.error().message().c_str());
      state.ResumeTiming();
      break;
    }
    state.ResumeTiming();
  }
  ::close(hold[1]);
  ::waitpid(pid, nullptr, 0);
  constexpr double kMiB = 1 << 20;
  state.counters["asset_MiB"] = static_cast<double>(bytes) / kMiB;
  state.counters["peak_rss_MiB"] = static_cast<double>(worstPeak) / kMiB;
  state.counters["peak_over_start_MiB"] = static_cast<double>(worstOver) / kMiB;
  state.counters["peak_over_start_per_asset"] = static_cast<double>(worstOver) / static_cast<double>(bytes);
  if (!peakReset) state.SetLabel("peak not reset: figures include earlier peaks");
}
BENCHMARK(BM_CheckInstallingAnUpdate)
    ->Arg(10 << 20)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
