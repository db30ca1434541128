// bench-compare's figures into rows: medians and percentiles, one row per comparison with its
// ratio and goal, and the table printed with its columns aligned.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "compare.h"

namespace bench::compare {

// ---- statistics ----

double percentile(std::vector<double> v, double q) {
  // With no samples the result is 0, which reads the same as a measured zero, so the row builders
  // below test for empty first. Without this return, v.size() - 1 would wrap around.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, with no averaging of neighbours: adding 0.5 before the cast rounds to the
  // closest index. Four samples at q = 0.5 give 1.5 + 0.5 = 2, the upper of the two middle values;
  // 200 samples at q = 0.99 give 197.51, so index 197.
  auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double>& v) { return percentile(v, 0.5); }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- the table ----

std::string mb(double kib) { return fmt::format("{:.1f} MB", kib * 1024 / 1e6); }

void printTable(const std::vector<Row>& rows) {
  std::vector<size_t> w(6, 0);
  // The header goes in as row 0, so its titles count towards the column widths too.
  std::vector<Row> all = {{"metric", "agent", "baseline", "ratio", "goal", ""}};
  all.insert(all.end(), rows.begin(), rows.end());
  // The pointers refer into the row passed in, so they hold only while that row stays in place.
  // Their order must match the header's, and their number the six widths in w.
  auto cols = [](const Row& r) {
    return std::vector<const std::string*>{&r.metric, &r.agent, &r.baseline, &r.ratio, &r.goal, &r.verdict};
  };
  // Widths in characters (the table holds a few multi-byte signs: ×, ≤, ≥, µ).
  auto width = [](const std::string& s) {
    size_t n = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so "≤", three bytes long, counts as one
    // character. Byte lengths would leave the columns after such signs too far left.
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
      // w[i] is the largest width in its column, so the unsigned subtraction can't wrap; the 2 is
      // the gap between columns.
      if (i + 1 < c.size()) line += std::string(w[i] - width(*c[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
    if (k == 0) {
      size_t total = 0;
      for (size_t i = 0; i < w.size(); ++i) total += w[i] + 2;
      // The sum gave each column a gap of 2, but none follows the last one, hence the 2 taken off.
      std::printf("%s\n", std::string(total - 2, '-').c_str());
    }
  }
}

// One comparison row from the rounds' figures under `key`.
Row compareRow(const std::string& metric, const std::vector<RoundFigures>& rounds,
               const std::string& key, const std::function<std::string(double)>& show,
               Better better, double goal) {
  Row row{metric, "", "", "", better == Better::kLower ? fmt::format("≤ {:g}×", goal)
                                                         : fmt::format("≥ {:g}", goal), ""};
  std::vector<double> a, b;
  std::string why_a, why_b;
  for (auto& r : rounds) {
    // A round without this key adds nothing, so the two medians may rest on different numbers of
    // rounds. Of the errors, the first one per side is kept.
    if (auto it = r.agent.find(key); it != r.agent.end()) a.push_back(it->second);
    if (auto it = r.bare.find(key); it != r.bare.end()) b.push_back(it->second);
    if (auto it = r.agent_errors.find(key); it != r.agent_errors.end() && why_a.empty()) why_a = it->second;
    if (auto it = r.bare_errors.find(key); it != r.bare_errors.end() && why_b.empty()) why_b = it->second;
  }
  auto na = [](const std::string& why) { return "n/a (" + (why.empty() ? std::string("no figure") : why) + ")"; };
  row.agent = a.empty() ? na(why_a) : show(median(a));
  row.baseline = b.empty() ? na(why_b) : show(median(b));
  // With one side missing, the other's figure still shows, but there is no ratio or verdict.
  if (a.empty() || b.empty()) return row;
  double ma = median(a), mb_ = median(b);
  const std::string why = !why_a.empty() ? "agent: " + why_a : !why_b.empty() ? "baseline: " + why_b : "";
  if (mb_ <= 0) {
    row.ratio = "n/a";
    return row;
  }
  // This is the ratio of the medians, not the median of each round's ratio: agent 10, 12, 30
  // against baseline 10, 10, 20 gives 12 / 10 = 1.20. The goal is tested on the unrounded value,
  // so 1.004 against a goal of 1 prints as 1.00× and is still a MISS.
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
  // Growth is in KiB and the payload in bytes: 20480 KiB over a payload of 10,000,000 bytes is
  // 20,971,520 / 10,000,000, shown as 2.10×.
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
  // One run that did not come back is enough for a MISS, whatever the others did.
  row.verdict = f.all_back ? "ok" : "MISS";
  return row;
}

namespace {

// A row of a printing comparison at percentile `q`: the agent's figures beside the baseline's
// (named `base`), each to the printer's last byte; judged against `goal` when it is not 0.
Row printRow(const std::string& metric, const std::vector<double>& agent, const std::string& agent_error,
             const std::vector<double>& bare, const std::string& bare_error, const std::string& base,
             double q, double goal) {
  Row row{metric, "", "", "", goal > 0 ? fmt::format("≤ {:g}× {}", goal, base) : "", ""};
  auto na = [](const std::string& why) { return "n/a (" + (why.empty() ? std::string("no figure") : why) + ")"; };
  // Samples arrive in microseconds.
  auto ms = [](double v) { return fmt::format("{:.2f} ms", v / 1000); };
  row.agent = agent.empty() ? na(agent_error) : ms(percentile(agent, q));
  row.baseline = bare.empty() ? na(bare_error) : base + " " + ms(percentile(bare, q));
  if (agent.empty() || bare.empty()) return row;
  const double ratio = percentile(agent, q) / percentile(bare, q);
  row.ratio = fmt::format("{:.2f}×", ratio);
  if (goal > 0) row.verdict = ratio <= goal ? "ok" : "MISS";
  const std::string why = !agent_error.empty() ? "agent: " + agent_error
                          : !bare_error.empty() ? base + ": " + bare_error
                                                : "";
  // A side that failed partway is still judged on the samples it took before that; the note tells
  // the reader the set is incomplete.
  if (!why.empty()) row.verdict += " (stopped early: " + why + ")";
  return row;
}

}  // namespace

Row queueRow(const std::string& metric, const QueueFigures& f, double q, double goal) {
  // This reason takes precedence over any samples, and the goal is still shown.
  if (!f.unavailable.empty()) {
    return Row{metric, "n/a (" + f.unavailable + ")", "", "", goal > 0 ? fmt::format("≤ {:g}× lp", goal) : "", ""};
  }
  return printRow(metric, f.agent, f.agent_error, f.lp, f.lp_error, "lp", q, goal);
}

Row directRow(const std::string& metric, const DirectFigures& f, double q, double goal) {
  return printRow(metric, f.agent, f.agent_error, f.bare, f.bare_error, "bench-tcp-send", q, goal);
}

Row directFloorRow(const std::string& metric, const DirectFigures& f, double q) {
  // A goal of 0 makes the row informative only: the ratio is printed without being judged.
  return printRow(metric, f.agent, f.agent_error, f.floor, f.floor_error, "in-process", q, 0);
}

Row statusRow(const std::string& metric, const StatusFigures& f, double q) {
  // In microseconds, like the samples. The verdict rests on this absolute limit, not on the ratio
  // to the job.
  constexpr double kGoalMicros = 1000;
  Row row{metric, "", "", "", "< 1 ms", ""};
  auto us = [](double v) { return fmt::format("{:.0f} µs", v); };
  if (f.query.empty()) {
    row.agent = "n/a (" + (f.error.empty() ? std::string("no figure") : f.error) + ")";
    return row;
  }
  const double query = percentile(f.query, q);
  // measureStatus appends to both lists together, so a non-empty query list means job has samples
  // too. Each percentile is taken on its own, so the two may come from different rounds.
  const double job = percentile(f.job, q);
  row.agent = us(query);
  row.baseline = "the job itself " + us(job);
  row.ratio = fmt::format("{:.2f}×", query / job);
  row.verdict = query < kGoalMicros ? "ok" : "MISS";
  if (!f.error.empty()) row.verdict += " (stopped early: " + f.error + ")";
  return row;
}

}  // namespace bench::compare
