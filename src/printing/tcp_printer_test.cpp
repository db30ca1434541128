// Direct network printers against raw loopback peers that answer as a script says (Winsock under
// Wine, POSIX sockets on Linux): status queries that get garbage, half an answer or none, raw
// jobs byte for byte, and "tcp://" names in the print systems. The printer simulator's states
// are in tcp_printer_posix_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "net/test_util.h"
#include "printing/print_command.h"
#include "printing/printer_status.h"
#include "printing/printers.h"
#include "printing/printers_test_util.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using namespace printtest;
namespace nt = net::nettest;

// A printer port on 127.0.0.1 whose connections, one after another, go to `serve`; what each
// connection carried is kept.
class ScriptedPort {
 public:
  using Serve = std::function<void(int fd, std::string& received)>;

  explicit ScriptedPort(Serve serve) : serve_(std::move(serve)) {
    listen_ = nt::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (true) {
        int fd = static_cast<int>(::accept(listen_, nullptr, nullptr));
        if (fd < 0) return;
        std::string received;
        serve_(fd, received);
        nt::closeSock(fd);
        std::lock_guard lk(mu_);
        received_.push_back(std::move(received));
      }
    });
  }
  ~ScriptedPort() {
    nt::wakeAccept(listen_);
    thread_.join();
    if (listen_ >= 0) nt::closeSock(listen_);
  }
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  [[nodiscard]] PrinterEndpoint endpoint() const {
    return {"127.0.0.1", static_cast<uint16_t>(port_)};
  }
  [[nodiscard]] std::string name() const { return fmt::format("tcp://127.0.0.1:{}", port_); }
  // What each finished connection carried, in order.
  [[nodiscard]] std::vector<std::string> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  // received() once `n` connections have finished (the port's thread keeps one when the client
  // has ended it), or as it is after a few seconds.
  [[nodiscard]] std::vector<std::string> received(size_t n) const {
    for (int i = 0; i < 500 && received().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return received();
  }

 private:
  Serve serve_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

// Reads `n` bytes (fewer when the client ends first) into `into`.
bool readN(int fd, size_t n, std::string& into) {
  while (n > 0) {
    char buf[64];
    auto got = ::recv(fd, buf, static_cast<int>(std::min(n, sizeof buf)), 0);
    if (got <= 0) return false;
    into.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Answers each of the three queries with the next of `answers` (an empty one: silence), then
// waits for the client's end.
ScriptedPort::Serve answering(std::vector<std::string> answers) {
  return [answers](int fd, std::string& received) {
    for (const auto& a : answers) {
      if (!readN(fd, 3, received)) return;
      if (a.empty()) break;
      nt::SendAll(fd, a);
    }
    bool closed = false;
    received += nt::ReadUntilClosed(fd, 5s, &closed);
  };
}

const std::string kQ1("\x10\x04\x01", 3), kQ2("\x10\x04\x02", 3), kQ4("\x10\x04\x04", 3);

TEST(QueryPrinterStatus, AnswersGarbageAndSilence) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    PrinterState want;
    std::string asked;  // the queries the printer got
  };
  const Case cases[] = {
      {"three answers: cover open", {"\x1a", "\x16", "\x12"}, PrinterState::CoverOpen, kQ1 + kQ2 + kQ4},
      {"three answers: ready", {"\x12", "\x12", "\x12"}, PrinterState::Ready, kQ1 + kQ2 + kQ4},
      {"silent: asked once", {""}, PrinterState::Unknown, kQ1},
      {"half: the second unanswered", {"\x12", ""}, PrinterState::Unknown, kQ1 + kQ2},
      {"half, but offline said", {"\x1a", ""}, PrinterState::Offline, kQ1 + kQ2},
      {"an HTTP answer", {"HTTP/1.1 400 Bad Request\r\n\r\n"}, PrinterState::Unknown, kQ1},
      {"one byte that is no status", {"H"}, PrinterState::Unknown, kQ1},
      {"the query echoed", {kQ1}, PrinterState::Unknown, kQ1},
      {"garbage after two answers", {"\x12", "\x12", "\xff"}, PrinterState::Unknown, kQ1 + kQ2 + kQ4},
  };
  for (const auto& c : cases) {
    ScriptedPort port(answering(c.answers));
    EXPECT_EQ(QueryPrinterStatus(Context::background(), port.endpoint(), 300ms), c.want) << c.what;
    EXPECT_EQ(port.received(1), std::vector<std::string>{c.asked}) << c.what;
  }
}

TEST(QueryPrinterStatus, NoConnectionIsUnreachableAndACancelledQueryUnknown) {
  EXPECT_EQ(QueryPrinterStatus(Context::background(), {"127.0.0.1", static_cast<uint16_t>(nt::ClosedPort())}),
            PrinterState::Unreachable);
  EXPECT_EQ(QueryPrinterStatus(Context::background(), {"tarvo-no-such-host.invalid", 9100}),
            PrinterState::Unreachable);
  ScriptedPort port(answering({"\x12", "\x12", "\x12"}));
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  EXPECT_EQ(QueryPrinterStatus(cancelled, port.endpoint()), PrinterState::Unknown);
}

TEST(TcpRawPrint, EveryByteThenTheEnd) {
  ScriptedPort port([](int fd, std::string& received) {
    bool closed = false;
    received = nt::ReadUntilClosed(fd, 10s, &closed);
    if (!closed) received = "the client never ended its side";
  });
  std::string job;
  for (int i = 0; i < 300000; ++i) job += static_cast<char>(i % 256);
  ASSERT_TRUE(TcpRawPrint(Context::background(), port.endpoint(), job));
  auto received = port.received(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == job) << received[0].size() << " bytes: " << received[0].substr(0, 40);
}

TEST(TcpRawPrint, ErrorsNameThePrinter) {
  const int closed = nt::ClosedPort();
  auto refused = TcpRawPrint(Context::background(), {"127.0.0.1", static_cast<uint16_t>(closed)}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("tcp://127.0.0.1:{}: connect: connection refused", closed));
  auto v6 = TcpRawPrint(Context::background(), {"::1", static_cast<uint16_t>(closed)}, "x");
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().message().starts_with(fmt::format("tcp://[::1]:{}: connect: ", closed)))
      << v6.error().message();

  // A printer that takes nothing more (its buffer full): the job ends with its context.
  nt::SilentListener stalled;
  const std::string big(64 << 20, 'x');
  Context ctx = Context::background().with_cancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto st = TcpRawPrint(ctx, {"127.0.0.1", static_cast<uint16_t>(stalled.port())}, big);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("tcp://127.0.0.1:{}: write: context canceled", stalled.port()));
  EXPECT_TRUE(st.error().is(Context::canceled_error()));
}

// ---- "tcp://" names in the print systems ----

// Both print systems send a direct network printer's jobs themselves: no program, no spooler.
class DirectPrinters : public PrintFixture {
 protected:
  void check(PrintSystem& sys) {
    ScriptedPort port([](int fd, std::string& received) {
      bool closed = false;
      received = nt::ReadUntilClosed(fd, 10s, &closed);
    });
    const std::string job("\x1b@Mesa 4\n\x1dV\x00", 12);
    auto text = sys.PrintText(ctx, port.name(), job);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, (PrintResult{port.name(), "text", "tcp-raw", 1, 12, "", 0}));

    const std::string path = tmp.file("job.bin", "from a file");
    ASSERT_TRUE(sys.RawPrint(ctx, port.name(), path));
    EXPECT_EQ(port.received(2), (std::vector<std::string>{job, "from a file"}));

    auto pdf = sys.PrintPDF(ctx, port.name(), "%PDF-1.7", 1);
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message(),
              fmt::format("printer \"{}\" is a direct network printer: its port takes printer bytes, "
                          "not a PDF",
                          port.name()));

    auto bad = sys.PrintText(ctx, "tcp://10.0.0.5/cocina", job);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              R"(printer "tcp://10.0.0.5/cocina": a path is not allowed (expected tcp://HOST[:PORT]))");
    EXPECT_FALSE(sys.RawPrint(ctx, "tcp://user@10.0.0.5", path));

    EXPECT_TRUE(runner.Calls().empty());
    EXPECT_TRUE(spooler->raw.empty());
    EXPECT_TRUE(spooler->shell.empty());
    EXPECT_TRUE(files->written.empty()) << "no temporary file for a direct job";
  }
};

TEST_F(DirectPrinters, WindowsPrintSystem) {
  auto sys = windows();
  check(sys);
}

#ifndef _WIN32
TEST_F(DirectPrinters, CupsPrintSystem) {
  auto sys = cups();
  check(sys);
}
#endif

// A "tcp://" printer that a job names itself (a page's or the server's) is a device of the
// network: however its address is written, no job reaches a service of this computer or a
// link-local, multicast or broadcast address, and retrying cannot change that. The printers
// the settings name, directly or by role, go wherever the administrator put them.
TEST_F(DirectPrinters, AJobNamesNetworkDevicesOnly) {
  ScriptedPort port([](int fd, std::string& received) {
    bool closed = false;
    received = nt::ReadUntilClosed(fd, 10s, &closed);
  });
  auto sys = windows();
  const std::string p = port.name().substr(port.name().rfind(':') + 1);
  PrintEnv env;
  env.printers = &sys;
  env.effective = [&] { return config::Effective{.Printer = port.name()}; };
  env.printer_names = [&] { return config::PrinterNames{port.name(), "", {{"Cocina", port.name()}}}; };
  struct Case {
    std::string printer;
    std::string refusal;  // the end of the error's text
  } cases[] = {
      // The settings name tcp://127.0.0.1:<port>; other spellings of it are a job's own.
      {"tcp://127.1:" + p, "127.0.0.1 is loopback, not a network device's"},
      {"tcp://2130706433:" + p, "127.0.0.1 is loopback, not a network device's"},
      {"tcp://localhost:" + p, " is loopback, not a network device's"},
      {"TCP://[::1]:" + p, "::1 is loopback, not a network device's"},
      {"tcp://[::ffff:127.0.0.1]:" + p, "::ffff:127.0.0.1 is loopback, not a network device's"},
      {"tcp://0.0.0.0:" + p, "0.0.0.0 is unspecified, not a network device's"},
      {"tcp://169.254.7.7:" + p, "169.254.7.7 is link-local, not a network device's"},
      {"tcp://[fe80::1]:" + p, "fe80::1 is link-local, not a network device's"},
      {"tcp://224.0.0.251:" + p, "224.0.0.251 is multicast, not a network device's"},
      {"tcp://255.255.255.255:" + p, "255.255.255.255 is broadcast, not a network device's"},
  };
  for (const auto& c : cases) {
    protocol::PrintPayload job;
    job.Text = "HELO tarvo\r\n";
    job.Printer = c.printer;
    auto r = printPayload(env, ctx, job);
    ASSERT_FALSE(r) << c.printer;
    EXPECT_TRUE(isPermanentPrintError(r.error())) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("bad print payload: print: ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.refusal)) << r.error().message();
  }
  EXPECT_TRUE(port.received().empty()) << "a job reached the listener";

  // The same address through the settings: the configured printer, named or left out, and a role.
  for (const std::string& printer : {std::string(), port.name(), std::string("Cocina")}) {
    protocol::PrintPayload job;
    job.Text = "Mesa 4\n";
    job.Printer = printer;
    auto r = printPayload(env, ctx, job);
    ASSERT_TRUE(r) << printer << ": " << r.error().message();
    EXPECT_EQ(r->Printer, port.name());
  }
  EXPECT_EQ(port.received(3), std::vector<std::string>(3, "Mesa 4\n"));
}

TEST_F(DirectPrinters, WindowsStateFromTheDriverOrThePrinter) {
  auto sys = windows();
  struct Case {
    Result<uint32_t> status;
    std::optional<PrinterState> want;
  };
  const Case cases[] = {
      {uint32_t{0}, std::nullopt},
      {uint32_t{0x10}, PrinterState::PaperOut},
      {uint32_t{0x400000}, PrinterState::CoverOpen},
      {uint32_t{0x80}, PrinterState::Offline},
      {uint32_t{0x400}, std::nullopt},
      {fail("OpenPrinter: 1801 (The printer name is invalid.)"), std::nullopt},
  };
  for (const auto& c : cases) {
    spooler->status_result = c.status;
    EXPECT_EQ(sys.ReadState(ctx, "EPSON TM-T20"), c.want);
  }
  EXPECT_EQ(spooler->status_asked.size(), std::size(cases));
  EXPECT_EQ(spooler->status_asked.back(), "EPSON TM-T20");

  spooler->status_asked.clear();
  EXPECT_EQ(sys.ReadState(ctx, ""), std::nullopt);
  ScriptedPort port(answering({"\x1a", "\x32", "\x7e"}));
  EXPECT_EQ(sys.ReadState(ctx, port.name()), PrinterState::PaperOut);
  EXPECT_EQ(sys.ReadState(ctx, "tcp://10.0.0.5/x"), std::nullopt);
  EXPECT_TRUE(spooler->status_asked.empty()) << "a direct printer never goes to the spooler";
}

#ifndef _WIN32
// A raw queue whose device is a socket:// printer is asked itself; what lpoptions says of a queue
// is kept for a minute, so a state read before every job starts no program each time.
TEST_F(DirectPrinters, CupsStateOfARawSocketQueue) {
  ScriptedPort port([](int fd, std::string& received) {
    for (char answer : {'\x1a', '\x16', '\x12'}) {
      if (!readN(fd, 3, received)) return;
      nt::SendAll(fd, std::string(1, answer));
    }
  });
  auto now = CupsPrintSystem::Clock::now();
  CupsPrintSystem sys(runner, files, [&now] { return now; });
  const std::string raw = fmt::format(
      "copies=1 device-uri=socket://127.0.0.1:{}/?waiteof=false&snmp=false finishings=3 "
      "printer-make-and-model='Local Raw Printer' printer-state=3",
      port.endpoint().port);
  runner.Script("lpoptions", FakeRunner::Exit(0, raw));
  EXPECT_EQ(sys.ReadState(ctx, "Caja"), PrinterState::CoverOpen);
  EXPECT_EQ(sys.ReadState(ctx, "Caja"), PrinterState::CoverOpen);
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_EQ(runner.Calls()[0].args, (std::vector<std::string>{"-p", "Caja"}));

  // A queue with a driver is never sent the query; a queue that cannot be read, neither.
  runner.Script("lpoptions", FakeRunner::Exit(0, fmt::format("device-uri=socket://127.0.0.1:{} "
                                                             "printer-make-and-model='HP LaserJet'",
                                                             port.endpoint().port)));
  EXPECT_EQ(sys.ReadState(ctx, "Oficina"), std::nullopt);
  runner.Script("lpoptions", FakeRunner::Exit(1, "", "lpoptions: The printer or class does not exist."));
  EXPECT_EQ(sys.ReadState(ctx, "Nada"), std::nullopt);
  EXPECT_EQ(sys.ReadState(ctx, "Nada"), std::nullopt);
  runner.Script("lpoptions", FakeRunner::Exit(0, "device-uri=usb://EPSON/TM-T20 "
                                                 "printer-make-and-model='Local Raw Printer'"));
  EXPECT_EQ(sys.ReadState(ctx, "Usb"), std::nullopt);
  EXPECT_EQ(runner.Calls().size(), 4u);
  EXPECT_EQ(port.received(2).size(), 2u) << "only the raw socket queue was asked";

  // A minute later the queue is read again.
  now += CupsPrintSystem::kQueueFactsTime;
  runner.Script("lpoptions", FakeRunner::Exit(0, raw));
  EXPECT_EQ(sys.ReadState(ctx, "Oficina"), PrinterState::CoverOpen);
  EXPECT_EQ(runner.Calls().size(), 5u);
}
#endif

}  // namespace
}  // namespace edge::printing
