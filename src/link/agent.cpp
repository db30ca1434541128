/*
 * Holds the agent's link state, renders it as status snapshots, and runs the loop that starts one
 * session after another. A welcome frame replaces the device and its remote settings under mu_,
 * and the values statusJSON() shows of them are worked out at that moment. status() with ToJSON()
 * and statusJSON() build the same document in two ways, so a field added to one must be added to
 * the other in the same place. Commands run on a bounded pool with its own mutex and count, and
 * Run() waits for that count to reach zero before it returns from a stop.
 */
#include "link/agent.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/build_info.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "printing/escpos.h"
#include "printing/printers.h"
#include "printing/spool.h"

namespace edge::link {

// Run() tests a session's error against this one shared instance to choose token_backoff instead
// of the growing pause.
const Error& errTokenRejected() {
  static const Error e = Error::sentinel("agent token rejected (401) — pair the device again");
  return e;
}

const std::vector<std::string>& defaultCapabilities() {
  static const std::vector<std::string> caps = {"ping",     "printers", "print",
                                                "cashdro", "terminal", "open_url"};
  return caps;
}

// Relies on the declaration order of the members: startedAt_ reads the clock from `deps` before
// deps_ moves it away, and heartbeat_ and runners_ then read deps_. The heartbeat starts at 15
// units until a welcome sets it.
Agent::Agent(config::Config cfg, LoggerPtr log, AgentDeps deps)
    : cfg_(std::move(cfg)),
      log_(log ? std::move(log) : std::make_shared<Logger>()),
      startedAt_(deps.monotonic ? deps.monotonic() : Clock::now()),
      deps_(std::move(deps)),
      heartbeat_(15 * deps_.timing.heartbeat_unit),
      runners_(WorkerPool::Options{static_cast<std::size_t>(kMaxInFlight), deps_.timing.runner_idle}) {
  // Needs no lock here, as no other thread can have the object yet.
  refreshDerivedLocked();
}

void Agent::refreshDerivedLocked() {
  config::Effective eff = cfg_.Effective(remote_);
  derived_.printer = eff.Printer;
  derived_.cashdro_configured = !eff.Cashdro.IP.empty();
  derived_.printer_profile = printing::ResolveProfile(eff.PrinterProfile).Key;
  protocol::DeviceInfo d = device_;
  // The remote settings stay out of the published device, as status() also ensures for its own
  // copy.
  d.Config.reset();
  derived_.device_json = json::dump(protocol::ToJSON(d));
}

std::shared_ptr<Agent> Agent::NewAgent(config::Config cfg, LoggerPtr log, AgentDeps deps) {
  if (!deps.runner) deps.runner = platform::MakeSystemProcessRunner();
  // Built on *deps.runner, so the runner's fallback has to be filled in first.
  if (!deps.printers) deps.printers = printing::MakeSystemPrintSystem(*deps.runner);
  if (!deps.http) deps.http = net::NewHttpClient();
  if (!deps.monotonic) deps.monotonic = [] { return Clock::now(); };
  if (!deps.wallClock) deps.wallClock = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<Agent> a(new Agent(std::move(cfg), std::move(log), std::move(deps)));
  // The callback keeps a plain pointer to the print system. That holds because monitor_ is
  // declared after deps_ and so is destroyed before it.
  a->monitor_ = std::make_unique<printing::PrinterMonitor>(
      [printers = a->deps_.printers.get()](const Context& ctx, const std::string& printer) {
        return printers->ReadState(ctx, printer);
      },
      a->log_);
  // The spool lives beside the configuration file, so a configuration without a path gets none.
  // spool_ then stays null, as it does when opening fails, and its users must check for that.
  if (!a->cfg_.Path().empty() && !a->deps_.no_spool) {
    auto dir = joinPath(a->cfg_.Dir(), "spool");
    auto sp = printing::OpenSpool(
        dir, {}, {}, {.max_bytes = printing::SpoolMaxBytes(a->cfg_.SpoolMaxMB), .log = a->log_});
    if (sp) {
      a->spool_ = std::move(*sp);
    } else {
      a->log_->logf("print spool unavailable: {} (local degraded printing disabled)",
                    sp.error().message());
    }
  }
  return a;
}

Agent::~Agent() { waitRunners(); }

std::string Agent::browserProfileDir() const {
  return joinPath(cfg_.Dir(), "browser-profile");
}

// A configured list replaces the default one whole; the two are not merged.
std::vector<std::string> Agent::capabilities() const {
  if (!cfg_.Capabilities.empty()) return cfg_.Capabilities;
  return defaultCapabilities();
}

config::Effective Agent::effective() const {
  std::shared_lock lk(mu_);
  return cfg_.Effective(remote_);
}

config::PrinterNames Agent::printerNames() const {
  std::shared_lock lk(mu_);
  return {cfg_.Printer, config::RemotePrinter(remote_), cfg_.LocalPrinters};
}

protocol::DeviceInfo Agent::deviceInfo() const {
  std::shared_lock lk(mu_);
  protocol::DeviceInfo d = device_;
  d.Config.reset();
  return d;
}

void Agent::setUpdate(const std::string& state, const std::string& detail) {
  std::unique_lock lk(mu_);
  updateState_ = state;
  updateDetail_ = detail;
}

// A welcome without a device keeps the previous device and settings but still puts the heartbeat
// back to 15 units. With a device, an interval of 30 gives 30 units, zero or a negative one gives
// 15, and 100000 is capped at 86400, the seconds in 24 hours.
Clock::duration Agent::applyWelcome(const protocol::Frame& welcome) {
  std::unique_lock lk(mu_);
  Clock::duration h = 15 * deps_.timing.heartbeat_unit;
  std::vector<std::string> ignored;
  if (welcome.Device) {
    device_ = *welcome.Device;
    remote_ = welcome.Device->Config;
    ignored = config::IgnoredRemoteSettings(remote_);
    // Must follow both assignments and stay under the same lock, or statusJSON() could pair a new
    // device with old settings.
    refreshDerivedLocked();
    if (welcome.Device->HeartbeatIntervalSeconds > 0) {
      const int64_t cap = kMaxWirePeriod / std::chrono::seconds(1);
      h = std::min(welcome.Device->HeartbeatIntervalSeconds, cap) * deps_.timing.heartbeat_unit;
    }
  }
  heartbeat_ = h;
  // Logging happens after the unlock, so a slow log write does not hold up readers of the state.
  lk.unlock();
  // A device setting passed over is said once per welcome, so a technician who set a wrong
  // printer name on the platform finds why the agent prints elsewhere.
  for (const auto& line : ignored) log_->logf("{}", line);
  return h;
}

void Agent::setConnected(bool connected, const std::string& message) {
  std::unique_lock lk(mu_);
  connected_ = connected;
  // Connecting with an empty message clears the last error, while a disconnect with an empty
  // message keeps the earlier one, so a session that ends without an error does not erase the last
  // known cause.
  if (connected || !message.empty()) lastError_ = message;
}

void Agent::touch() {
  std::unique_lock lk(mu_);
  lastSeen_ = deps_.wallClock();
}

// Takes no lock, since it reads just const members. It has to stay so: both snapshot methods call
// it while holding mu_, which must not be locked twice by one thread.
int64_t Agent::uptimeSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.monotonic() - startedAt_).count();
}

bool Agent::connected() const {
  std::shared_lock lk(mu_);
  return connected_;
}

std::string Agent::lastError() const {
  std::shared_lock lk(mu_);
  return lastError_;
}

Clock::duration Agent::heartbeat() const {
  std::shared_lock lk(mu_);
  return heartbeat_;
}

link::Status Agent::status() const {
  // effective() and hostName() lock mu_ themselves, the latter perhaps exclusively, so both are
  // called before this method takes its own lock.
  config::Effective eff = effective();

  link::Status s;
  s.Agent = std::string(kProgramName);
  s.Version = std::string(Version());
  s.Hostname = hostName();
  s.Platform = std::string(Platform());
  s.ServerURL = cfg_.ServerURL;
  s.Printer = eff.Printer;
  s.Cashdro = json::Json::object({{"configured", !eff.Cashdro.IP.empty()}});
  s.PrinterProfile = printing::ResolveProfile(eff.PrinterProfile).Key;
  s.CommandsServed = commandsServed_.load();

  std::shared_lock lk(mu_);
  s.Connected = connected_;
  s.Degraded = !connected_;
  s.Device = device_;
  s.Device.Config.reset();
  s.LastError = lastError_;
  if (lastSeen_) s.LastSeen = rfc3339_utc(*lastSeen_);
  s.UptimeSeconds = uptimeSeconds();
  s.HeartbeatSec = heartbeatSecondsLocked();
  s.Queue = json::Json::object({{"pending", 0}, {"failed", 0}});
  if (spool_) {
    auto counts = spool_->Counts();
    s.Queue = json::Json::object({{"pending", counts.Pending}, {"failed", counts.Failed}});
  }
  s.Update = json::Json::object(
      {{"state", updateState_}, {"detail", updateDetail_}, {"build_unix", std::string(BuildUnix())}});
  s.PrinterAlerts = monitor_->Alerts();
  return s;
}

int64_t Agent::heartbeatSecondsLocked() const {
  // The snapshot reports seconds of the server's heartbeat setting, also when tests shrink
  // the unit of that setting.
  if (deps_.timing.heartbeat_unit != std::chrono::seconds(1) && deps_.timing.heartbeat_unit.count() > 0) {
    // With a unit of 10 ms and a setting of 30, heartbeat_ is 300 ms: the division gives 30, where
    // a cast to seconds would give 0. The check for a positive unit rules out dividing by zero.
    return heartbeat_ / deps_.timing.heartbeat_unit;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(heartbeat_).count();
}

std::string Agent::statusJSON() const {
  const std::string host = hostName();
  printing::SpoolCounts counts;
  if (spool_) counts = spool_->Counts();
  std::string out;
  out.reserve(1024);
  auto str = [&out](std::string_view s) { json::append_quoted(out, s); };
  auto num = [&out](int64_t v) {
    // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
  // Members in the order of Status::ToJSON; nested objects made from maps list their keys in
  // alphabetical order there, and so here.
  out += R"({"ok":true,"agent":)";
  str(kProgramName);
  out += R"(,"version":)";
  str(Version());
  out += R"(,"hostname":)";
  str(host);
  out += R"(,"platform":)";
  str(Platform());
  out += R"(,"server_url":)";
  str(cfg_.ServerURL);
  const int64_t served = commandsServed_.load();
  std::shared_lock lk(mu_);
  out += R"(,"connected":)";
  boolean(connected_);
  out += R"(,"device":)";
  // Already compact JSON, so it is appended raw; str() would turn it into a quoted string.
  out += derived_.device_json;
  out += R"(,"printer":)";
  str(derived_.printer);
  out += R"(,"cashdro":{"configured":)";
  boolean(derived_.cashdro_configured);
  out += '}';
  // Left out when empty, under the same condition as in ToJSON(); last_seen and printer_alerts
  // follow the same rule.
  if (!lastError_.empty()) {
    out += R"(,"last_error":)";
    str(lastError_);
  }
  if (lastSeen_) {
    out += R"(,"last_seen":)";
    str(rfc3339_utc(*lastSeen_));
  }
  out += R"(,"uptime_s":)";
  num(uptimeSeconds());
  out += R"(,"commands_served":)";
  num(served);
  out += R"(,"heartbeat_s":)";
  num(heartbeatSecondsLocked());
  out += R"(,"degraded":)";
  boolean(!connected_);
  out += R"(,"printer_profile":)";
  str(derived_.printer_profile);
  out += R"(,"queue":{"failed":)";
  num(counts.Failed);
  out += R"(,"pending":)";
  num(counts.Pending);
  out += R"(},"update":{"build_unix":)";
  str(BuildUnix());
  out += R"(,"detail":)";
  str(updateDetail_);
  out += R"(,"state":)";
  str(updateState_);
  out += '}';
  if (auto alerts = monitor_->Alerts(); !alerts.empty()) {
    out += R"(,"printer_alerts":[)";
    for (size_t i = 0; i < alerts.size(); ++i) {
      out += i == 0 ? R"({"printer":)" : R"(,{"printer":)";
      str(alerts[i].Printer);
      out += R"(,"state":)";
      str(printing::StateName(alerts[i].State));
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

json::OJson Status::ToJSON() const {
  // An ordered object keeps its keys as inserted, so the sequence of these assignments is the
  // output order that statusJSON() has to reproduce.
  json::OJson j = json::OJson::object();
  j["ok"] = OK;
  j["agent"] = Agent;
  j["version"] = Version;
  j["hostname"] = Hostname;
  j["platform"] = Platform;
  j["server_url"] = ServerURL;
  j["connected"] = Connected;
  j["device"] = protocol::ToJSON(Device);
  j["printer"] = Printer;
  j["cashdro"] = json::to_ordered(Cashdro);
  if (!LastError.empty()) j["last_error"] = LastError;
  if (!LastSeen.empty()) j["last_seen"] = LastSeen;
  j["uptime_s"] = UptimeSeconds;
  j["commands_served"] = CommandsServed;
  j["heartbeat_s"] = HeartbeatSec;
  j["degraded"] = Degraded;
  j["printer_profile"] = PrinterProfile;
  j["queue"] = json::to_ordered(Queue);
  j["update"] = json::to_ordered(Update);
  if (!PrinterAlerts.empty()) {
    json::OJson alerts = json::OJson::array();
    for (const auto& a : PrinterAlerts) {
      json::OJson one = json::OJson::object();
      one["printer"] = a.Printer;
      one["state"] = printing::StateName(a.State);
      alerts.push_back(std::move(one));
    }
    j["printer_alerts"] = std::move(alerts);
  }
  return j;
}

void Agent::refreshHostName() const {
  // Read before locking, so a slow lookup does not block the readers of the link state.
  auto host = deps_.hostname ? deps_.hostname() : platform::Hostname();
  std::unique_lock lk(mu_);
  // A failed read keeps the last name; the next session start tries again.
  if (host) hostname_ = std::move(*host);
}

std::string Agent::hostName() const {
  {
    std::shared_lock lk(mu_);
    if (hostname_) return *hostname_;
  }
  // The shared lock is released by now, as refreshHostName() needs the exclusive one. Two first
  // callers may both read the name, and the later successful read stands. If no read has
  // succeeded, the result is an empty string.
  refreshHostName();
  std::shared_lock lk(mu_);
  return hostname_.value_or("");
}

bool Agent::startRunner(std::function<void()> fn) {
  {
    std::lock_guard lk(runnersMu_);
    if (runnersActive_ >= kMaxInFlight) return false;
    // The place is reserved in the same locked step as the check, so two callers cannot both take
    // the last one. With 7 running, one more starts and the next gets false.
    ++runnersActive_;
  }
  auto done = [this] {
    std::lock_guard lk(runnersMu_);
    // Notified while the mutex is held, so a thread in waitRunners() cannot return, and go on to
    // destroy the agent, before this call is over.
    if (--runnersActive_ == 0) runnersIdle_.notify_all();
  };
  // The command's captures (the agent, the writer) go before the runner counts as finished, so
  // nothing of a session outlives waitRunners().
  if (!runners_.Submit([fn = std::move(fn), done]() mutable {
        fn();
        fn = nullptr;
        done();
      })) {
    // A refused submission never runs the task, so its place is given back here; otherwise
    // waitRunners() would wait forever.
    done();
    return false;
  }
  return true;
}

// The answer holds just for the moment it is given: startRunner() checks again and may still
// refuse.
bool Agent::runnerFree() {
  std::lock_guard lk(runnersMu_);
  return runnersActive_ < kMaxInFlight;
}

void Agent::waitRunners() {
  std::unique_lock lk(runnersMu_);
  runnersIdle_.wait(lk, [&] { return runnersActive_ == 0; });
}

// With the default timing, repeated short sessions are followed by pauses of 1, 2, 4, 8, 16, 32
// and then 60 seconds.
edge::Status Agent::Run(const Context& ctx) {
  EDGE_TRY(cfg_.ValidateForRun());
  const Timing& t = deps_.timing;
  Clock::duration pause = t.initial_backoff;
  while (true) {
    auto started = Clock::now();
    edge::Status st = session(ctx);
    // Once the context has ended, whatever the session returned counts as a normal stop and no
    // error is passed on.
    if (ctx.done()) {
      setConnected(false, "stopped");
      waitRunners();
      return {};
    }
    std::string msg = st ? "" : st.error().message();
    setConnected(false, msg);
    // A session that lasted longer than stable_session resets the pause before this round's wait
    // is chosen, so a drop after hours online is retried after 1 second by default.
    if (Clock::now() - started > t.stable_session) pause = t.initial_backoff;
    // A rejected token waits token_backoff, 30 seconds by default, whatever the pause has grown
    // to. The pause still doubles below for the next round.
    Clock::duration wait = (!st && st.error().is(errTokenRejected())) ? t.token_backoff : pause;
    log_->logf("session ended: {} — reconnecting in {}", st ? "<nil>" : msg,
               duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)));
    // False means the context ended during the pause. Commands of the ended session may still be
    // running, so they are waited for here too.
    if (!ctx.wait_for(wait)) {
      waitRunners();
      return {};
    }
    pause = std::min(pause * 2, t.max_backoff);
  }
}

}  // namespace edge::link
