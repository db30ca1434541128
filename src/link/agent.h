// Agent: the one runtime object of a running agent process.
//
// It holds the configuration (read-only while it runs), the logger, the print spool, the link
// state shown by the status snapshot, and the command counter. Run() keeps one websocket session
// to the platform server alive until its context ends, reconnecting with a growing pause.
//
// Threads: Run() on the caller's thread, whose session loop also writes the heartbeats and the
// close on stop; command runners from a pool of at most 8 threads that end when idle; the
// loopback API, spool worker and tray read the agent concurrently.
// `mu_` (reader-writer) guards the link state and is held only while copying fields.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/worker_pool.h"
#include "config/config.h"
#include "platform/console_desktop.h"
#include "platform/os.h"
#include "printing/printer_monitor.h"
#include "protocol/protocol.h"

namespace edge::net {
class WsConn;
class HttpClient;
}
namespace edge::printing {
class PrintSystem;
class Spool;
struct PrintResult;
struct PrintEnv;
struct Document;
}
namespace edge::platform {
class ProcessRunner;
}

namespace edge::link {

using Clock = std::chrono::steady_clock;

// Every period of the link, in one place. The defaults are the production values; tests shrink
// them instead of sleeping for real minutes.
struct Timing {
  Clock::duration initial_backoff = std::chrono::seconds(1);
  Clock::duration max_backoff = std::chrono::seconds(60);
  Clock::duration token_backoff = std::chrono::seconds(30);
  Clock::duration stable_session = std::chrono::seconds(60);
  Clock::duration handshake_timeout = std::chrono::seconds(15);
  Clock::duration welcome_timeout = std::chrono::seconds(15);
  Clock::duration read_grace = std::chrono::seconds(20);
  Clock::duration write_timeout = std::chrono::seconds(10);
  // How long a stopping agent waits for the server to answer its close message once written.
  Clock::duration close_reply_wait = std::chrono::milliseconds(250);
  // How long a stop waits for the writer's lock and for its close message to go out. Longer
  // means a write is stuck on a server that does not read: the stop then closes the connection
  // without the goodbye instead of waiting out that write's limit.
  Clock::duration stop_write_grace = std::chrono::seconds(1);
  // One "second" of the server's heartbeat_interval_seconds.
  Clock::duration heartbeat_unit = std::chrono::seconds(1);
  Clock::duration default_command_timeout = std::chrono::seconds(30);
  // A command runner thread with nothing to do for this long ends; the next command starts one.
  Clock::duration runner_idle = std::chrono::seconds(10);
  Clock::duration spool_tick = std::chrono::seconds(2);
  Clock::duration spool_attempt = std::chrono::seconds(90);
  Clock::duration spool_hold_recheck = std::chrono::seconds(5);
  Clock::duration printer_watch = std::chrono::seconds(30);
  // Pause between attempts of the server's print command; fake in tests.
  std::function<bool(const Context&, Clock::duration)> sleep;
};

// The longest period the agent takes from the wire (a heartbeat, a command's time limit): no
// real one comes near a day, and capping it keeps every deadline computed from it (3 x the
// heartbeat, now + the limit) far from overflowing.
inline constexpr std::chrono::hours kMaxWirePeriod{24};

// What the agent uses from the machine. Null members fall back to the real system.
struct AgentDeps {
  // Declared before the print system, which uses it: destroyed after it.
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<printing::PrintSystem> printers;
  std::shared_ptr<net::HttpClient> http;
  // Set under the service: the open_url command opens its browser on the console user's
  // desktop through this. Empty in the foreground, where the agent's own session is the user's.
  std::shared_ptr<platform::ConsoleDesktop> desktop;
  platform::Getenv getenv = platform::SystemGetenv;
  std::function<Result<std::string>()> hostname = platform::Hostname;
  // The monotonic clock measures durations (the uptime), so a step of the wall clock (a time
  // sync at boot) never makes one jump or go negative; the wall clock stamps times (last_seen).
  std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallClock = [] {
    return std::chrono::system_clock::now();
  };
  Timing timing;
  // Skips opening the spool (tests of the link alone).
  bool no_spool = false;
};

// Up to this many commands run at once (also across a reconnect, as a command of the previous
// session may still be running); the next is refused at once.
inline constexpr int kMaxInFlight = 8;
inline constexpr size_t kMaxMessageBytes = 32 * 1024 * 1024;
// Frames up to this size may be answered on the network thread as they arrive (a ping is about
// a hundred bytes); larger ones (print jobs) go straight to the session's loop.
inline constexpr size_t kQuickFrameBytes = 16 * 1024;

const Error& errTokenRejected();

// The snapshot served at /health.
struct Status {
  bool OK = true;
  std::string Agent;
  std::string Version;
  std::string Hostname;
  std::string Platform;
  std::string ServerURL;
  bool Connected = false;
  protocol::DeviceInfo Device;
  std::string Printer;
  json::Json Cashdro = json::Json::object();
  std::string LastError;
  std::string LastSeen;
  int64_t UptimeSeconds = 0;
  int64_t CommandsServed = 0;
  int64_t HeartbeatSec = 0;
  bool Degraded = true;
  std::string PrinterProfile;
  json::Json Queue = json::Json::object();
  json::Json Update = json::Json::object();
  // {"printer","state"} of each printer that needs someone at the till; left out when empty.
  std::vector<printing::PrinterReading> PrinterAlerts;

  [[nodiscard]] json::OJson ToJSON() const;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Never fails: a spool that cannot be opened is logged and left out.
  static std::shared_ptr<Agent> NewAgent(config::Config cfg, LoggerPtr log, AgentDeps deps = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Blocks until ctx ends (then no error), reconnecting after each failed session. Fails at
  // once when the configuration cannot be used to connect.
  [[nodiscard]] edge::Status Run(const Context& ctx);

  // ---- state ----
  [[nodiscard]] config::Effective effective() const;
  // The printers the configuration and the device settings name, with the printer roles.
  [[nodiscard]] config::PrinterNames printerNames() const;
  // True when a page's job may name `printer`: none (the configured or the default printer), a
  // printer or role of the settings, or one the print system lists. Any other name could be a
  // service of this computer or of the network (a "tcp://" address), or another machine's
  // share, which the spooler would log on to with this computer's account.
  [[nodiscard]] bool knowsPrinter(const Context& ctx, std::string_view printer) const;
  [[nodiscard]] protocol::DeviceInfo deviceInfo() const;
  [[nodiscard]] link::Status status() const;
  // The same snapshot as compact JSON, byte for byte json::dump(status().ToJSON()), written
  // straight from the fields: pages poll /health many times a second.
  [[nodiscard]] std::string statusJSON() const;
  void setUpdate(const std::string& state, const std::string& detail);
  [[nodiscard]] std::vector<std::string> capabilities() const;

  // ---- printing ----
  // The server's print command: decode, then up to four attempts. The payload is taken over
  // (a print job may be tens of megabytes: it is decoded in its own buffer).
  [[nodiscard]] Result<printing::PrintResult> cmdPrint(const Context& ctx, json::Raw payload);
  // One print attempt (server commands and spooled jobs alike).
  [[nodiscard]] Result<printing::PrintResult> print(const Context& ctx,
                                                    const protocol::PrintPayload& payload);
  [[nodiscard]] Result<printing::PrintResult> print(const Context& ctx,
                                                    protocol::PrintPayload&& payload);
  [[nodiscard]] Result<printing::Document> fetch(const Context& ctx, const std::string& url);
  // The spool worker task: prints spooled jobs until ctx ends; returns at once without a spool.
  void spoolWorker(const Context& ctx);
  // The printers' states in the background (the configured printer and those spooled tickets
  // went to) until ctx ends.
  void printerWatch(const Context& ctx);
  [[nodiscard]] printing::PrinterMonitor& printerMonitor() const { return *monitor_; }

  // ---- commands ----
  // Both take the command over: its payload moves on to the handler.
  [[nodiscard]] protocol::Frame execute(const Context& ctx, protocol::Frame cmd);
  [[nodiscard]] Result<json::OJson> dispatch(const Context& ctx, const std::string& kind,
                                            json::Raw payload);

  [[nodiscard]] const config::Config& cfg() const { return cfg_; }
  [[nodiscard]] const LoggerPtr& log() const { return log_; }
  [[nodiscard]] const std::shared_ptr<printing::Spool>& spool() const { return spool_; }
  [[nodiscard]] const AgentDeps& deps() const { return deps_; }
  [[nodiscard]] int64_t commandsServed() const { return commandsServed_.load(); }
  // Whole seconds since the agent was made, on the monotonic clock.
  [[nodiscard]] int64_t uptimeSeconds() const;
  void addServed() { commandsServed_.fetch_add(1); }
  // Where the kiosk browser keeps its profile: beside config.json.
  [[nodiscard]] std::string browserProfileDir() const;

  // ---- link state (exposed for the session and for tests) ----
  Clock::duration applyWelcome(const protocol::Frame& welcome);
  void setConnected(bool connected, const std::string& message);
  void touch();
  [[nodiscard]] bool connected() const;
  [[nodiscard]] std::string lastError() const;
  [[nodiscard]] Clock::duration heartbeat() const;

 private:
  Agent(config::Config cfg, LoggerPtr log, AgentDeps deps);
  class Session;

  [[nodiscard]] edge::Status session(const Context& ctx);
  [[nodiscard]] printing::PrintEnv printEnv() const;
  // Runs `fn` on a runner thread unless kMaxInFlight commands are running already (false).
  [[nodiscard]] bool startRunner(std::function<void()> fn);
  // True while fewer than kMaxInFlight commands are running.
  [[nodiscard]] bool runnerFree();
  // Waits until every runner has finished.
  void waitRunners();
  // The machine's name as last read: at each session start, or on first use.
  [[nodiscard]] std::string hostName() const;
  void refreshHostName() const;
  // heartbeat_ in seconds of the server's setting; the caller holds mu_.
  [[nodiscard]] int64_t heartbeatSecondsLocked() const;
  // Works out derived_ again from cfg_, remote_ and device_; the caller holds mu_ exclusively.
  void refreshDerivedLocked();

  const config::Config cfg_;
  const LoggerPtr log_;
  const Clock::time_point startedAt_;  // monotonic: the base of the uptime
  const AgentDeps deps_;

  mutable std::shared_mutex mu_;
  std::optional<json::Json> remote_;
  protocol::DeviceInfo device_;
  bool connected_ = false;
  std::string lastError_;
  std::optional<std::chrono::system_clock::time_point> lastSeen_;
  Clock::duration heartbeat_;
  std::string updateState_;
  std::string updateDetail_;
  mutable std::optional<std::string> hostname_;  // read once per session, not per command
  // What the status shows of the effective settings and of the device. Both change only with
  // a welcome, so they are worked out then instead of on every status read.
  struct Derived {
    std::string printer;
    bool cashdro_configured = false;
    std::string printer_profile;
    std::string device_json;  // the "device" member's compact JSON
  };
  Derived derived_;

  std::shared_ptr<printing::Spool> spool_;
  std::unique_ptr<printing::PrinterMonitor> monitor_;
  std::atomic<int64_t> commandsServed_{0};

  std::mutex runnersMu_;
  std::condition_variable runnersIdle_;
  int runnersActive_ = 0;
  // Last: its threads are joined before anything they use goes.
  WorkerPool runners_;
};

// Decodes a command payload: empty -> target untouched; else "invalid payload: %w".
template <class T>
[[nodiscard]] edge::Status unmarshalPayload(const json::Raw& payload, T& target) {
  auto st = protocol::PayloadInto(payload, target);
  if (!st) return fail(Error("invalid payload: " + st.error().message(), st.error()));
  return {};
}

// Kinds answered at once from memory, which the read loop runs itself instead of handing them
// to a runner thread.
[[nodiscard]] bool isQuickCommand(std::string_view kind);

// The fixed list announced when the configuration grants none.
const std::vector<std::string>& defaultCapabilities();

}  // namespace edge::link
