// The status snapshot: its exact key order and values before and after a welcome, with and
// without a spool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "base/build_info.h"
#include "link/agent.h"
#include "printing/printers.h"
#include "printing/spool.h"

namespace edge::link {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Printers that tell the states of a table (no entry: the printer cannot tell).
class StatePrinters : public printing::PrintSystem {
 public:
  std::map<std::string, printing::PrinterState> states;
  // Listing and printing fail outright, so the one useful answer this fake gives is a printer's
  // state.
  Result<std::vector<protocol::Printer>> Printers(const Context&) override { return fail("no list"); }
  edge::Status RawPrint(const Context&, const std::string&, const std::string&) override {
    return fail("no print");
  }
  Result<printing::PrintResult> PrintText(const Context&, const std::string&, std::string_view) override {
    return fail("no print");
  }
  Result<printing::PrintResult> PrintPDF(const Context&, const std::string&, std::string_view, int) override {
    return fail("no print");
  }
  // nullopt means the name is not in the table, which differs from an entry whose value is
  // PrinterState::Unknown. Tests can produce either case.
  std::optional<printing::PrinterState> ReadState(const Context&, const std::string& p) override {
    auto it = states.find(p);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
};

// The fixed host name keeps the expected JSON independent of the machine, and log lines are
// discarded. Callers that pass spool = true build cfg with Config::Default on a path in their own
// temporary directory, because the spool lives beside that config file. The clocks stay the real
// ones here; tests that need to move time build their own AgentDeps.
std::shared_ptr<Agent> makeAgent(config::Config cfg, bool spool = false) {
  AgentDeps deps;
  deps.no_spool = !spool;
  deps.hostname = [] { return Result<std::string>("caja-test"); };
  return Agent::NewAgent(std::move(cfg), std::make_shared<Logger>([](std::string_view) {}), deps);
}

TEST(Status, BeforeAnyConnection) {
  config::Config cfg;
  cfg.ServerURL = "https://tarvo.example.com";
  auto a = makeAgent(cfg);
  // Uptime is counted from the agent's construction in whole seconds, so the 0 expected below
  // holds while less than a second passes between makeAgent and this call.
  std::string text = json::dump(a->status().ToJSON());
  // Everything but uptime is fixed before the first connection.
  std::string want = R"({"ok":true,"agent":"tarvo-edge-agent","version":")" + std::string(Version()) +
                     R"(","hostname":"caja-test","platform":")" + std::string(Platform()) +
                     R"(","server_url":"https://tarvo.example.com","connected":false,)"
                     R"("device":{"id":"","name":"","kind":"","addon_key":"","device_key":"","heartbeat_interval_seconds":0},)"
                     R"("printer":"","cashdro":{"configured":false},"uptime_s":0,"commands_served":0,)"
                     R"("heartbeat_s":15,"degraded":true,"printer_profile":"escpos-80",)"
                     R"("queue":{"failed":0,"pending":0},"update":{"build_unix":")" +
                     std::string(BuildUnix()) + R"(","detail":"","state":""}})";
  // The dumped text is compared, not parsed JSON, so a member that moves, appears or disappears
  // fails the test even when the values are right.
  EXPECT_EQ(text, want);
}

TEST(Status, AfterAWelcomeWithRemoteSettings) {
  config::Config cfg;
  cfg.ServerURL = "https://x";
  cfg.PrinterProfile = "no-such-profile";
  auto a = makeAgent(cfg);
  protocol::Frame w;
  w.Type = "welcome";
  // The local config sets neither a printer nor a cash machine address, so both can only come from
  // this remote config. The spaces around " Tickets " check that the name is trimmed.
  w.Device = protocol::DeviceInfo{"d1", "Caja <1>", "workstation", "pos", "k", "b",
                                  json::Json{{"cashdro_ip", "10.0.0.9"}, {"printer_name", " Tickets "}}, 20};
  (void)a->applyWelcome(w);
  a->setConnected(true, "");
  // touch() records the wall-clock time that the snapshot shows as LastSeen.
  a->touch();
  a->setUpdate("ok", "al día");
  auto s = a->status();
  EXPECT_TRUE(s.Connected);
  EXPECT_FALSE(s.Degraded);
  EXPECT_EQ(s.HeartbeatSec, 20);
  EXPECT_EQ(s.Printer, "Tickets");
  // The whole object is compared: it says that a cash machine is configured, without repeating its
  // address.
  EXPECT_EQ(s.Cashdro, json::Json({{"configured", true}}));
  EXPECT_EQ(s.PrinterProfile, "escpos-80");  // an unknown profile falls back to the default
  // The welcome carried a device config, but the snapshot must not pass it on.
  EXPECT_FALSE(s.Device.Config.has_value());
  // std::regex: GoogleTest's own regular expressions on Windows know no classes or counts.
  EXPECT_TRUE(std::regex_match(s.LastSeen, std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)")))
      << s.LastSeen;
  std::string text = json::dump(s.ToJSON());
  EXPECT_THAT(text, HasSubstr(R"("name":"Caja \u003c1\u003e")"));
  EXPECT_THAT(text, HasSubstr(R"("last_seen":")"));
  EXPECT_THAT(text, HasSubstr(R"("update":{"build_unix":")"));
  EXPECT_THAT(text, HasSubstr(R"("detail":"al día","state":"ok"})"));
  // An empty error leaves the member out altogether instead of writing an empty string.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("last_error")));

  a->setConnected(false, "read: i/o timeout");
  EXPECT_THAT(json::dump(a->status().ToJSON()), HasSubstr(R"("last_error":"read: i/o timeout")"));
  a->setConnected(false, "");  // a disconnect without a message keeps the last one
  EXPECT_EQ(a->lastError(), "read: i/o timeout");
}

TEST(Status, QueueCountsComeFromTheSpool) {
  // The process id keeps test runs going on at the same time out of each other's spool.
  fs::path dir = fs::temp_directory_path() / ("status-test-" + std::to_string(::getpid()));
  config::Config cfg = config::Config::Default((dir / "config.json").string());
  cfg.ServerURL = "https://x";
  auto a = makeAgent(cfg, true);
  ASSERT_TRUE(a->spool());
  protocol::PrintPayload p;
  p.Text = "hola";
  ASSERT_TRUE(a->spool()->Enqueue(p));
  // The same payload queued again is a second job, not a duplicate to merge, hence pending 2
  // below.
  ASSERT_TRUE(a->spool()->Enqueue(p));
  EXPECT_EQ(a->status().Queue, json::Json({{"failed", 0}, {"pending", 2}}));
  // Drops the test's agent, and the spool with it, before the directory goes: Windows by default
  // refuses to delete files that are still open.
  a.reset();
  fs::remove_all(dir);
}

TEST(Status, SpoolThatCannotOpenIsLoggedAndLeftOut) {
  fs::path dir = fs::temp_directory_path() / ("status-nospool-" + std::to_string(::getpid()));
  // An ofstream does not create missing parent directories. Without this line the blocking file
  // would silently not be written and the spool could open.
  fs::create_directories(dir);
  // A file where the spool directory should be.
  { std::ofstream(dir / "spool") << "x"; }
  // Declared before the agent so that it is destroyed after it: the logger keeps a reference to
  // this vector.
  std::vector<std::string> lines;
  config::Config cfg = config::Config::Default((dir / "config.json").string());
  AgentDeps deps;
  auto a = Agent::NewAgent(cfg, std::make_shared<Logger>([&](std::string_view l) { lines.emplace_back(l); }), deps);
  EXPECT_FALSE(a->spool());
  // Fatal on a mismatch, because lines[0] is read next. It also pins that construction logs
  // nothing besides the spool failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("print spool unavailable: "));
  EXPECT_THAT(lines[0], HasSubstr(" (local degraded printing disabled)"));
  // A missing spool reads the same as an empty one: the member stays, with both counts at zero.
  EXPECT_EQ(a->status().Queue, json::Json({{"failed", 0}, {"pending", 0}}));
  fs::remove_all(dir);
}

// /health writes the snapshot straight to text: in every state it must read byte for byte as
// the snapshot's own JSON (key order, escapes, omitted members, nested objects).
TEST(Status, TextReadsExactlyAsTheSnapshot) {
  using namespace std::chrono_literals;
  // setup edits the config and dependencies before the agent is built; act then drives the built
  // agent into the state to compare.
  struct Case {
    std::string name;
    std::function<void(config::Config&, AgentDeps&)> setup;
    std::function<void(Agent&)> act;
  };
  auto welcome = [](protocol::DeviceInfo d) {
    protocol::Frame w;
    w.Type = "welcome";
    w.Device = std::move(d);
    return w;
  };
  const std::vector<Case> cases = {
      {"fresh", [](config::Config&, AgentDeps&) {}, [](Agent&) {}},
      {"text that needs escapes",
       [](config::Config& c, AgentDeps& d) {
         c.ServerURL = "https://x.example/<a>&\"q\"\\";
         c.Printer = "Caja \"1\"\t\u00f1";
         c.PrinterProfile = "escpos-58";
         c.Cashdro.IP = "10.0.0.2";
         // A hex escape takes in every hex digit that follows it. It ends after 01 here because
         // '<' is not one; a letter from a to f in that place would change the character.
         d.hostname = [] { return Result<std::string>("caja\x01<ñ>"); };
       },
       [](Agent& a) {
         a.setConnected(false, "dial: \"refused\"\n<&>");
         a.setUpdate("error", "línea 1\nlínea 2 \x7f");
       }},
      {"after a welcome with remote settings, connected",
       [](config::Config& c, AgentDeps&) { c.ServerURL = "https://x"; },
       [&](Agent& a) {
         (void)a.applyWelcome(welcome(protocol::DeviceInfo{
             "d1", "Caja <1>", "workstation", "pos", "k", "b-7",
             json::Json{{"cashdro_ip", "10.0.0.9"}, {"printer_name", " Tickets "}, {"printer_profile", "escpos-58"}},
             20}));
         a.setConnected(true, "");
         a.touch();
         (void)a.dispatch(Context::background(), "ping", {});
         a.setUpdate("ok", "al día");
       }},
      {"disconnected after a welcome, heartbeat in a shrunk unit",
       [](config::Config& c, AgentDeps& d) {
         c.ServerURL = "https://x";
         // With this unit, 45 units last 450 ms, less than a second, so both renderings must agree
         // on a heartbeat that is not a whole number of seconds.
         d.timing.heartbeat_unit = 10ms;
       },
       [&](Agent& a) {
         (void)a.applyWelcome(welcome(protocol::DeviceInfo{"d2", "B", "kiosk", "pos", "k2", "", std::nullopt, 45}));
         a.setConnected(true, "");
         a.touch();
         // Coming after the connect and the touch, this gives the snapshot an error as well as an
         // earlier contact.
         a.setConnected(false, "read: i/o timeout");
       }},
      {"printers that need someone (the quiet and the ready ones are no alert)",
       [](config::Config&, AgentDeps& d) {
         auto p = std::make_shared<StatePrinters>();
         p->states = {{"Caja", printing::PrinterState::PaperOut},
                      {"Barra \"2\" <ñ>", printing::PrinterState::CoverOpen},
                      {"Cocina", printing::PrinterState::Ready},
                      {"Mudo", printing::PrinterState::Unknown}};
         d.printers = p;
       },
       [](Agent& a) {
         // ReadAll asks the fake for each state and stores the readings that the snapshot's alerts
         // are made from. Caja is asked first, yet Barra is expected first, so the alerts come out
         // sorted by name.
         a.printerMonitor().ReadAll(Context::background(), {"Caja", "Barra \"2\" <ñ>", "Cocina", "Mudo"});
         // Checked here because the comparison at the end of the loop only proves that both
         // renderings agree; it would also pass if both left the alerts out.
         EXPECT_THAT(a.statusJSON(),
                     HasSubstr(R"(,"printer_alerts":[{"printer":"Barra \"2\" \u003cñ\u003e","state":"cover_open"},)"
                               R"({"printer":"Caja","state":"paper_out"}]})"));
       }},
      {"a failed host name read", [](config::Config&, AgentDeps& d) {
         d.hostname = [] { return Result<std::string>(fail("no name")); };
       },
       [](Agent&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto mono = std::make_shared<Clock::time_point>(Clock::time_point{} + 5h);
    AgentDeps deps;
    deps.no_spool = true;
    // These defaults are set before tc.setup runs, so a case can replace them, as the failed host
    // name read does.
    deps.hostname = [] { return Result<std::string>("caja-test"); };
    // The two renderings are separate reads of the clock. With a real one a second could tick over
    // between them and make the texts differ; this one moves only when the test writes through
    // mono.
    deps.monotonic = [mono] { return *mono; };
    deps.wallClock = [] { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + 10h + 5min; };
    config::Config cfg;
    tc.setup(cfg, deps);
    auto a = Agent::NewAgent(cfg, std::make_shared<Logger>([](std::string_view) {}), deps);
    tc.act(*a);
    *mono += 3723s;
    // The clock has moved 3723 s since construction, so the uptime compared is 3723 and not a
    // trivial zero.
    EXPECT_EQ(a->statusJSON(), json::dump(a->status().ToJSON()));
  }
}

TEST(Status, TextCountsTheSpoolsJobs) {
  fs::path dir = fs::temp_directory_path() / ("status-text-test-" + std::to_string(::getpid()));
  config::Config cfg = config::Config::Default((dir / "config.json").string());
  auto a = makeAgent(cfg, true);
  ASSERT_TRUE(a->spool());
  protocol::PrintPayload p;
  p.Text = "hola";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->spool()->Enqueue(p));
  // The literal count is checked as well, since the comparison below would hold even if both
  // renderings were wrong in the same way.
  EXPECT_THAT(a->statusJSON(), HasSubstr(R"("queue":{"failed":0,"pending":3})"));
  EXPECT_EQ(a->statusJSON(), json::dump(a->status().ToJSON()));
  a.reset();
  fs::remove_all(dir);
}

// Durations come from the monotonic clock: a step of the wall clock (a time sync at boot) moves
// last_seen but never the uptime, which used to jump or go negative with it.
TEST(Status, UptimeFollowsTheMonotonicClockNotTheWallClock) {
  using namespace std::chrono_literals;
  // Starting far from zero shows that uptime is measured from the agent's construction and not
  // from the clock's own origin. The test and the agent's clock function share the value through
  // the pointer.
  auto mono = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
  auto wall = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::sys_days{std::chrono::year{2026} / 11 / 14} + 9h);
  AgentDeps deps;
  deps.no_spool = true;
  deps.hostname = [] { return Result<std::string>("caja-test"); };
  deps.monotonic = [mono] { return *mono; };
  deps.wallClock = [wall] { return *wall; };
  config::Config cfg;
  cfg.ServerURL = "https://x";
  auto a = Agent::NewAgent(cfg, std::make_shared<Logger>([](std::string_view) {}), deps);

  *mono += 7900ms;
  *wall -= 2h;  // the clock is set back
  // Must follow the wall clock's step back, as it takes the time at the moment of the call: 09:00
  // less two hours gives the 07:00:00Z below.
  a->touch();
  auto s = a->status();
  // 7.9 s reads as 7: fractions are cut off, not rounded.
  EXPECT_EQ(s.UptimeSeconds, 7);
  EXPECT_EQ(s.LastSeen, "2026-11-14T07:00:00Z");
  auto ping = a->dispatch(Context::background(), "ping", {});
  ASSERT_TRUE(ping);
  // The ping reply has to report the same uptime as the snapshot.
  EXPECT_EQ((*ping)["uptime_s"], 7);

  *mono += 3s;
  *wall += 48h;  // and far forward
  // 7.9 s + 3 s = 10.9 s, cut to 10. Measured on the wall clock, which is now 46 hours ahead of
  // its start, it would read 165600.
  EXPECT_EQ(a->status().UptimeSeconds, 10);
}

}  // namespace
}  // namespace edge::link
