// What the files of bench-compare share (compare_posix.cpp drives; see its header for what the
// comparison is): sizes and counts, child processes, the agent run helpers, the figures of the
// rounds, the large payloads and the printer rows, and the table's rows.
//
//   compare_process.cpp  child processes, the stop signal, /proc
//   compare_agent.cpp    HTTP over raw sockets, the platform side, starting an agent
//   compare_round.cpp    one round: the agent beside the bare programs
//   compare_large.cpp    the large payloads, a fresh agent each
//   compare_queue.cpp    the recording printer; printing through a private CUPS queue into it
//   compare_direct.cpp   printing to a direct network printer (tcp://)
//   compare_status.cpp   a direct network printer's status query before a job
//   compare_table.cpp    statistics, the rows and the table
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devserver/devserver.h"
#include "printersim/printersim.h"

namespace bench::compare {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using edge::Error;
using edge::fail;
using edge::Result;
using edge::Status;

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
// Prints through the private CUPS queue, per side, after one unmeasured print each.
constexpr int kQueueSamples = 16;
// Prints to the direct network printer, per side: cheap, so enough for a p99 worth the name.
constexpr int kDirectSamples = 100;
constexpr std::string_view kQueueName = "bench";
// Text of the queue's jobs: a receipt of about this size.
constexpr size_t kQueueTextBytes = 1024;
// A job is at the printer within about 100 ms either way; the limit only matters when it never
// comes.
constexpr auto kQueueJobWait = 15s;

struct Options {
  std::string agent = EDGE_BENCH_AGENT;
  std::string ws_client = EDGE_BENCH_WS_CLIENT;
  std::string http_server = EDGE_BENCH_HTTP_SERVER;
  std::string tcp_send = EDGE_BENCH_TCP_SEND;
  int rounds = 5;
  int large_rounds = 2;
  bool printing_only = false;  // --printing: the printing rows alone
  bool keep = false;  // leave the work folder (configurations, spools, logs) for a look
};

// Progress on standard error, so a run of a few minutes shows where it is.
void note(const std::string& text);

// The work folder of one round or run.
std::string runDir(const std::string& root, const std::string& name, int i);

// ---- children (compare_process.cpp) ----

// The private cupsd, which runs in a session of its own (not a child): asked to stop on an
// interrupt, so it ends its backends too.
extern std::atomic<pid_t> gCupsd;

// SIGINT/SIGTERM/SIGHUP: stops the private cupsd, kills every child and exits.
extern "C" void onStopSignal(int sig);

// One child process, stopped (SIGTERM, then SIGKILL after a grace) when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with exactly `env`, standard output and error appended to `log`.
  [[nodiscard]] Status start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& log);

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] Clock::time_point started() const { return started_; }
  [[nodiscard]] bool running();

  // Waits up to `limit` for the child to end; its exit status (-1 when a signal ended it).
  Result<int> wait(Clock::duration limit);

  void stop();

 private:
  pid_t pid_ = -1;
  Clock::time_point started_{};
};

struct ProcStatus {
  long rss_kib = -1;
  long anon_kib = -1;  // RssAnon: the private part; the rest is program and library pages
  long hwm_kib = -1;
  long threads = -1;
};

Result<ProcStatus> procStatus(pid_t pid);

// ---- HTTP over raw sockets, the platform side, the agent (compare_agent.cpp) ----

struct Reply {
  int status = 0;
  std::string body;
};

class HttpConn {
 public:
  explicit HttpConn(int port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // Sends one request and reads its answer (Content-Length bodies only: both servers send it).
  Result<Reply> roundTrip(std::string_view request);

 private:
  Status fill();
  int fd_;
  std::string buf_;
};

std::string getRequest(int port, std::string_view path);
std::string postPrint(int port, std::string_view body);

// Waits for the first 200 from /health; the time from the child's start.
Result<std::chrono::microseconds> firstHealth(Child& child, int port, std::chrono::milliseconds limit);

std::unique_ptr<edge::devserver::DevServer> startPlatform();
const std::string& platformToken();

// A port nothing listens on now (bound and released), for a program that needs its port up
// front (the agent's loopback API is configured in config.json).
int freePort();

std::vector<std::string> childEnv(const std::string& work, const std::string& config);

// ": " and the last line of a child's log, when it has one (why an agent did not come up).
std::string lastLogLine(const std::string& path);

// One agent process with its own configuration folder (and so its own spool), connected to a
// development server of its own.
struct AgentRun {
  // The printer that takes the agent's jobs when the run names none (a simulator on loopback);
  // first, so it outlives the agent.
  std::unique_ptr<edge::printersim::PrinterSim> sink;
  std::unique_ptr<edge::devserver::DevServer> server;
  Child child;
  int api_port = 0;
  std::optional<std::chrono::microseconds> start_time;
};

// Where an agent's jobs go: a printer simulator of the run's own on loopback, named as the
// configuration's direct printer (the agent starts print programs only from the system's
// folders, so none can be stood in for), or the named printer (a direct one, or a queue of the
// real CUPS server `cups_server`).
struct PrintTarget {
  std::string printer;      // empty: the run's own simulator
  std::string cups_server;  // the CUPS server of a queue
};

Status startAgent(const Options& o, const std::string& work, AgentRun& run, const PrintTarget& target = {});

// `text_bytes` of receipt-like text (no characters that need escaping in JSON).
std::string receiptText(size_t text_bytes);
// A /print body with `text_bytes` of receipt-like text.
std::string printBody(size_t text_bytes);

// ---- one round (compare_round.cpp) ----

struct RoundFigures {
  std::map<std::string, double> agent, bare;
  // Per metric key, the first failure of each side.
  std::map<std::string, std::string> agent_errors, bare_errors;
};

// One round: the agent and the bare programs run side by side and each measurement alternates
// between them (blocks of pings, seconds of load, single posts), so a burst of load from other
// work on the machine falls on both.
void measureRound(const Options& o, const std::string& work, size_t& health_bytes, RoundFigures& f);

// ---- the large payloads (compare_large.cpp) ----

struct LargeFigures {
  std::vector<double> growth_kib;
  std::vector<std::string> back;  // per run: how RSS came back
  bool all_back = true;
  std::string error;
};

// Ways of handing a print job to an agent; each returns once the job has printed.
using Deliver = Status (*)(AgentRun& run, const std::string& payload);
Status deliverCommand(AgentRun& run, const std::string& payload);
Status deliverPost(AgentRun& run, const std::string& payload);

// `o.large_rounds` fresh agents, each given a print job of `raw_bytes` random bytes.
LargeFigures largeRuns(const Options& o, const std::string& root, const std::string& name,
                       size_t raw_bytes, Deliver deliver);

// A spool full of jobs its printer cannot take: one fresh agent, idle, then with
// kSpoolBenchJobs jobs of kSpoolBenchJobBytes queued for a direct network printer nobody
// listens on, then started again over those jobs. Resident memory (KiB) at each point.
constexpr int kSpoolBenchJobs = 200;
constexpr size_t kSpoolBenchJobBytes = 1048576;  // of Base64 in each job
struct SpoolFigures {
  double idle_kib = -1, queued_kib = -1, restarted_kib = -1;
  std::string error;
};
SpoolFigures measureSpool(const Options& o, const std::string& root);

// ---- printing through a real queue (compare_queue.cpp) ----

struct QueueFigures {
  std::vector<double> agent, lp;  // µs from the hand-over to the printer's last byte
  std::string agent_error, lp_error;
  std::string unavailable;  // why nothing was measured
};

// An agent printing through a private CUPS queue into the simulator, beside lp printing the same
// bytes into the same queue, one print of each in turn.
QueueFigures measureQueue(const Options& o, const std::string& root);

// A printer simulator in this process that records when each job was stored, that is when
// its last byte had arrived and the sender closed. Stopped with the object.
class RecordingPrinter {
 public:
  RecordingPrinter() = default;
  RecordingPrinter(const RecordingPrinter&) = delete;
  RecordingPrinter& operator=(const RecordingPrinter&) = delete;
  ~RecordingPrinter();

  [[nodiscard]] Status start(const std::string& jobs_dir);
  void stop();
  [[nodiscard]] int port() const;

  // When job `n` (from 1) was stored; an error when it does not come within kQueueJobWait or
  // holds other bytes than `sent` (`where` names the log to look at).
  Result<Clock::time_point> waitJob(size_t n, const std::string& sent, const std::string& where);

 private:
  std::unique_ptr<edge::printersim::PrinterSim> sim_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> jobs_;  // guarded by mu_
};

// When the job being measured was stored at the printer.
using Arrival = std::function<Result<Clock::time_point>()>;

// One POST /print of `body` to the agent (on a connection opened before the clock starts); µs
// from the post to `arrived()`.
Result<double> postToPrinter(AgentRun& agent, const std::string& body, const Arrival& arrived);

// One run of a program that prints (`argv` with exactly `env`, its output in `log`); µs from its
// start to `arrived()`. An error also when it exits other than 0.
Result<double> programToPrinter(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::string& log, const Arrival& arrived);

// ---- a direct network printer (compare_direct.cpp) ----

struct DirectFigures {
  std::vector<double> agent, bare;  // µs from the hand-over to the printer's last byte
  std::vector<double> floor;        // the same bytes sent by the driver itself (tcp_send.h)
  std::string agent_error, bare_error, floor_error;
};

// An agent printing to a tcp:// printer (the simulator), beside bench-tcp-send writing the same
// bytes to it, one print of each in turn.
DirectFigures measureDirect(const Options& o, const std::string& root);

// ---- a direct network printer's status query (compare_status.cpp) ----

struct StatusFigures {
  std::vector<double> query;  // µs of one status query (three answers) on loopback
  std::vector<double> job;    // µs of the receipt sent after it, to the printer's end
  std::string error;
};

StatusFigures measureStatus(const std::string& root);

// ---- statistics and the table (compare_table.cpp) ----

double percentile(std::vector<double> v, double q);
double median(const std::vector<double>& v);
double micros(Clock::duration d);

struct Row {
  std::string metric, agent, baseline, ratio, goal, verdict;
};

std::string mb(double kib);

void printTable(const std::vector<Row>& rows);

enum class Better { kLower, kHigher };

// One comparison row from the rounds' figures under `key`.
Row compareRow(const std::string& metric, const std::vector<RoundFigures>& rounds,
               const std::string& key, const std::function<std::string(double)>& show,
               Better better, double goal);
Row largeRow(const std::string& metric, const LargeFigures& f, size_t payload_bytes, double goal);
// Whether RSS came back within 2 MB of idle within the watch, per run.
Row backRow(const LargeFigures& f);
// A row of the queue's figures at percentile `q`: the agent's POST /print beside lp, each to the
// printer's last byte; judged against `goal` (× lp) when it is not 0.
Row queueRow(const std::string& metric, const QueueFigures& f, double q, double goal);
// The same for a direct network printer, beside bench-tcp-send.
Row directRow(const std::string& metric, const DirectFigures& f, double q, double goal);
// The agent's direct printing beside the driver's own connect and write, without a goal.
Row directFloorRow(const std::string& metric, const DirectFigures& f, double q);
// A row of the status query's cost at percentile `q` (goal: under 1 ms), beside the job it
// comes before.
Row statusRow(const std::string& metric, const StatusFigures& f, double q);
// The spool's rows: its resident memory beside the idle figure, judged against `goal` × idle.
std::vector<Row> spoolRows(const SpoolFigures& f, double goal);

}  // namespace bench::compare
