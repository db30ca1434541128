// The printer simulator's network side and states, in-process, and the tarvo-printersim
// program; the renderer is in render_test.cpp, printing through CUPS in cups_sandbox_test.cpp.
#include "printersim/printersim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

extern char** environ;

namespace edge::printersim {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using testkit::readFile;
using testkit::TempDir;

// Waits of the tests: long enough for a loaded machine, reached only when something is broken.
constexpr auto kWait = 10s;

// A blocking client connection to 127.0.0.1 with bounded reads.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // errno of a failed connect.
  [[nodiscard]] int error() const { return error_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Up to `count` bytes, waiting at most `limit` for them; fewer when the peer closes or the
  // time is up.
  std::string read(size_t count, std::chrono::milliseconds limit = kWait) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer closed the connection (EOF or reset) within `limit`.
  bool closedByPeer(std::chrono::milliseconds limit = kWait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// One command line on the control port and its answer line (without the line end).
std::string control(int port, const std::string& line) {
  Client c(port);
  if (!c.connected()) return "connect failed: "s + std::strerror(c.error());
  c.send(line + "\n");
  std::string answer;
  while (!answer.ends_with("\n")) {
    std::string part = c.read(1);
    if (part.empty()) break;
    answer += part;
  }
  if (answer.ends_with("\n")) answer.pop_back();
  return answer;
}

std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// The names in the jobs folder, sorted.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PrinterSimTest : public ::testing::Test {
 protected:
  PrinterSim& start(Options o = {}) {
    o.jobs_dir = tmp_.sub("jobs");
    if (!o.control_port) o.control_port = 0;
    auto s = PrinterSim::Start(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (!s) throw std::runtime_error("start failed");
    sim_ = std::move(*s);
    return *sim_;
  }
  // Sends `bytes` as one job on a connection of its own and waits until it is stored.
  std::string printJob(std::string_view bytes) {
    int before = sim_->job_count();
    {
      Client c(sim_->port());
      EXPECT_TRUE(c.connected());
      c.send(bytes);
    }
    EXPECT_TRUE(sim_->wait_for_jobs(before + 1, kWait));
    auto files = sim_->job_files();
    return files.empty() ? "" : readFile(files.back());
  }

  TempDir tmp_{"printersim"};
  std::unique_ptr<PrinterSim> sim_;
};

TEST_F(PrinterSimTest, StoresEachJobByteForByteUnderItsNumber) {
  auto& sim = start();
  std::mt19937 rng(7);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : big) c = static_cast<char>(rng() & 0xFF);
  const std::string jobs[] = {allByteValues(), big, "\x1b@Hola\n\x1dV\x00"s};
  for (const auto& bytes : jobs) EXPECT_EQ(printJob(bytes), bytes);

  ASSERT_EQ(sim.job_count(), 3);
  EXPECT_EQ(sim.job_files(),
            (std::vector<std::string>{sim.jobs_dir() + "/job-000001.bin", sim.jobs_dir() + "/job-000002.bin",
                                      sim.jobs_dir() + "/job-000003.bin"}));
  // Nothing else in the folder: no temporary files left behind.
  EXPECT_EQ(folderNames(sim.jobs_dir()),
            (std::vector<std::string>{"job-000001.bin", "job-000002.bin", "job-000003.bin"}));
}

TEST_F(PrinterSimTest, NumbersContinueAfterJobsAlreadyInTheFolder) {
  fs::create_directories(tmp_.sub("jobs"));
  tmp_.file("jobs/job-000041.bin", "old");
  tmp_.file("jobs/.job-000042.bin.tmp", "half a job of a killed run");
  auto& sim = start();
  printJob("new");
  EXPECT_EQ(folderNames(sim.jobs_dir()), (std::vector<std::string>{"job-000041.bin", "job-000042.bin"}));
  EXPECT_EQ(readFile(sim.jobs_dir() + "/job-000041.bin"), "old");
}

TEST_F(PrinterSimTest, ConcurrentConnectionsAreSeparateJobsNumberedByClose) {
  auto& sim = start();
  constexpr int kConns = 4;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(std::make_unique<Client>(sim.port()));
  // Interleaved writes: every connection has a part on the wire before any closes.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kConns; ++i)
      clients[i]->send("conn" + std::to_string(i) + "-part" + std::to_string(round) + "\n");
  }
  const int closeOrder[kConns] = {2, 0, 3, 1};
  for (int k = 0; k < kConns; ++k) {
    clients[closeOrder[k]]->close();
    ASSERT_TRUE(sim.wait_for_jobs(k + 1, kWait));
  }
  auto files = sim.job_files();
  ASSERT_EQ(files.size(), static_cast<size_t>(kConns));
  for (int k = 0; k < kConns; ++k) {
    std::string i = std::to_string(closeOrder[k]);
    EXPECT_EQ(readFile(files[k]), "conn" + i + "-part0\nconn" + i + "-part1\nconn" + i + "-part2\n")
        << files[k];
  }
}

TEST_F(PrinterSimTest, AnswersStatusRequestsPerState) {
  struct Case {
    PrinterState state;
    uint8_t n1, n2, n3, n4;  // answers to DLE EOT 1..4
  };
  const Case cases[] = {
      {PrinterState::kReady, 0x12, 0x12, 0x12, 0x12},
      {PrinterState::kPaperNearEnd, 0x12, 0x12, 0x12, 0x1E},
      {PrinterState::kPaperOut, 0x1A, 0x32, 0x12, 0x7E},
      {PrinterState::kCoverOpen, 0x1A, 0x16, 0x12, 0x12},
      {PrinterState::kOffline, 0x1A, 0x12, 0x12, 0x12},
      {PrinterState::kCutterError, 0x1A, 0x52, 0x1A, 0x12},
  };
  auto& sim = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.state)));
    ASSERT_TRUE(sim.set_state(c.state).has_value());
    EXPECT_EQ(sim.state(), c.state);
    Client client(sim.port());
    // In the order the agent asks, and n = 3 on its own: each request gets its own byte.
    client.send("\x10\x04\x01\x10\x04\x02\x10\x04\x04");
    EXPECT_EQ(client.read(3), std::string({char(c.n1), char(c.n2), char(c.n4)}));
    client.send("\x10\x04\x03");
    EXPECT_EQ(client.read(1), std::string(1, char(c.n3)));
  }
  // Every connection above asked for status only: none of them is a job.
  EXPECT_EQ(printJob("after"), "after");
  EXPECT_EQ(sim.job_count(), 1);
  EXPECT_EQ(folderNames(sim.jobs_dir()), std::vector<std::string>{"job-000001.bin"});
}

TEST_F(PrinterSimTest, StatusRequestSplitAcrossWritesIsAnswered) {
  auto& sim = start({.state = PrinterState::kCoverOpen});
  Client c(sim.port());
  // Each piece in its own segment, with time for the printer to read it alone.
  for (const char* piece : {"\x10", "\x04", "\x02"}) {
    c.send(piece);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(c.read(1), "\x16");
  // Inside a job, split the same way: answered, and the job keeps every byte.
  const std::string parts[] = {"Ticket\n\x10", "\x04\x04", "Fin\n\x10\x04"};
  std::string sent;
  for (const auto& p : parts) {
    c.send(p);
    sent += p;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(c.read(1), "\x12");  // n = 4 with the cover open: the paper is fine
  c.close();
  ASSERT_TRUE(sim.wait_for_jobs(1, kWait));
  // The DLE EOT left unfinished at the end is data, stored like the rest.
  EXPECT_EQ(readFile(sim.job_files().at(0)), "\x10\x04\x02" + sent);
}

TEST_F(PrinterSimTest, ConnectionsWithoutPrintDataAreNotJobs) {
  auto& sim = start();
  {
    Client empty(sim.port());
    ASSERT_TRUE(empty.connected());
  }
  {
    Client status(sim.port());
    status.send("\x10\x04\x01\x10\x04\x04");
    EXPECT_EQ(status.read(2), "\x12\x12");
  }
  EXPECT_EQ(printJob("\x10\x04\x01"s + "x"), "\x10\x04\x01x");
  // A DLE EOT with a parameter out of range is data, not a status request.
  EXPECT_EQ(printJob("\x10\x04\x05"), "\x10\x04\x05");
  EXPECT_EQ(sim.job_count(), 2);
  EXPECT_EQ(folderNames(sim.jobs_dir()), (std::vector<std::string>{"job-000001.bin", "job-000002.bin"}));
}

TEST_F(PrinterSimTest, MutedPrinterNeverAnswers) {
  auto& sim = start({.mute_status = true});
  EXPECT_TRUE(sim.muted());
  Client c(sim.port());
  c.send("\x10\x04\x01");
  EXPECT_EQ(c.read(1, 300ms), "");
  sim.set_mute(false);
  c.send("\x10\x04\x01");
  EXPECT_EQ(c.read(1), "\x12");
}

TEST_F(PrinterSimTest, IdleConnectionCountsAsClosed) {
  auto& sim = start({.idle_timeout = 200ms});
  Client c(sim.port());
  c.send("half a ticket");
  ASSERT_TRUE(sim.wait_for_jobs(1, kWait));
  EXPECT_EQ(readFile(sim.job_files().at(0)), "half a ticket");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(PrinterSimTest, OffRefusesConnectionsAndComesBackOnTheSamePort) {
  auto& sim = start();
  const int port = sim.port();
  Client midJob(port);
  midJob.send("lost when the power goes");
  // The printer has the connection once it answers on it.
  midJob.send("\x10\x04\x01");
  ASSERT_EQ(midJob.read(1), "\x12");

  ASSERT_TRUE(sim.set_state(PrinterState::kOff).has_value());
  EXPECT_EQ(sim.state(), PrinterState::kOff);
  EXPECT_TRUE(midJob.closedByPeer());
  {
    Client refused(port);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.error(), ECONNREFUSED);
  }
  EXPECT_EQ(sim.port(), port);

  ASSERT_TRUE(sim.set_state(PrinterState::kReady).has_value());
  EXPECT_EQ(printJob("back on"), "back on");
  EXPECT_EQ(sim.job_count(), 1);  // the job cut by the power-off was not stored
}

TEST_F(PrinterSimTest, StartsSwitchedOff) {
  auto& sim = start({.state = PrinterState::kOff});
  ASSERT_NE(sim.port(), 0);
  EXPECT_FALSE(Client(sim.port()).connected());
  ASSERT_TRUE(sim.set_state(PrinterState::kPaperNearEnd).has_value());
  Client c(sim.port());
  c.send("\x10\x04\x04");
  EXPECT_EQ(c.read(1), "\x1E");
}

TEST_F(PrinterSimTest, ControlPortCommands) {
  auto& sim = start();
  const int cp = sim.control_port();
  ASSERT_NE(cp, 0);
  struct Step {
    std::string line;
    std::string answer;
  };
  const Step steps[] = {
      {"state", "ready"},
      {"state paper_out", "ok"},
      {"state", "paper_out"},
      {"  state   cover_open \r", "ok"},  // blanks and a CR line end are tolerated
      {"state", "cover_open"},
      {"state toner_low", "error: unknown state \"toner_low\""},
      {"jobs", "0"},
      {"mute", "off"},
      {"mute on", "ok"},
      {"mute", "on"},
      {"mute maybe", "error: mute takes on or off"},
      {"mute off", "ok"},
      {"print", "error: unknown command \"print\""},
  };
  for (const auto& s : steps) EXPECT_EQ(control(cp, s.line), s.answer) << s.line;
  EXPECT_EQ(sim.state(), PrinterState::kCoverOpen);
  EXPECT_FALSE(sim.muted());

  printJob("one");
  EXPECT_EQ(control(cp, "jobs"), "1");

  // Several commands on one connection, one answer line each, in order.
  Client c(cp);
  c.send("state off\nstate\njobs\n");
  EXPECT_EQ(c.read(9), "ok\noff\n1\n");
  EXPECT_FALSE(Client(sim.port()).connected());
  c.send("state ready\n");
  EXPECT_EQ(c.read(3), "ok\n");
  EXPECT_EQ(printJob("two"), "two");
}

TEST(States, NamesRoundTrip) {
  for (auto s : AllStates()) EXPECT_EQ(ParseState(StateName(s)), s);
  EXPECT_EQ(ParseState("Ready"), std::nullopt);
  EXPECT_EQ(ParseState(""), std::nullopt);
  EXPECT_EQ(StatusByte(PrinterState::kReady, 5), 0);
}

// ---------------------------------------------------------------------------------------------
// The program

// Runs `argv` with standard output and error into files; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The exit status of `pid`, waiting at most `limit` (-1 when it did not end; it is killed).
int waitExit(pid_t pid, std::chrono::milliseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The first line of a file written by the program, waiting for it to appear.
std::string waitForFile(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = readFile(path);
    if (!text.empty()) return text.substr(0, text.find('\n'));
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// Runs the program to its end; returns exit status and standard output.
std::pair<int, std::string> runProgram(const TempDir& tmp, std::vector<std::string> args) {
  args.insert(args.begin(), PRINTERSIM_BINARY);
  pid_t pid = spawn(args, tmp.sub("cmd.out"), tmp.sub("cmd.err"));
  int rc = waitExit(pid);
  return {rc, readFile(tmp.sub("cmd.out"))};
}

TEST(Program, ServesControlsRendersAndStopsOnSigterm) {
  TempDir tmp("printersim-prog");
  const std::string jobs = tmp.sub("jobs");
  pid_t pid =
      spawn({PRINTERSIM_BINARY, "--port", "0", "--port-file", tmp.sub("port"), "--dir", jobs,
             "--control-port-file", tmp.sub("control"), "--state", "paper_near_end", "--log", "--render"},
            tmp.sub("sim.out"), tmp.sub("sim.err"));
  ASSERT_GT(pid, 0);
  const int port = std::stoi(waitForFile(tmp.sub("port")));
  const std::string controlPort = waitForFile(tmp.sub("control"));
  ASSERT_FALSE(controlPort.empty()) << readFile(tmp.sub("sim.err"));

  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.send("\x10\x04\x04");
    EXPECT_EQ(c.read(1), "\x1E");
    c.send(
        "\x1bt\x13"
        "Ca\xa4"
        "a\n\x1dV\x00"s);
  }
  auto [rc, out] = runProgram(tmp, {"ctl", "--control-port", controlPort, "state", "paper_out"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "ok\n");
  std::tie(rc, out) = runProgram(tmp, {"ctl", "--control-port-file", tmp.sub("control"), "state"});
  EXPECT_EQ(out, "paper_out\n");
  std::tie(rc, out) = runProgram(tmp, {"ctl", "--control-port", controlPort, "state", "wet"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "error: unknown state \"wet\"\n");
  // The job is counted once its connection is seen closed; ask until it is.
  for (int i = 0; i < 100 && out != "1\n"; ++i) {
    std::tie(rc, out) = runProgram(tmp, {"ctl", "--control-port", controlPort, "jobs"});
    if (out != "1\n") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(out, "1\n");

  std::tie(rc, out) = runProgram(tmp, {"render", jobs + "/job-000001.bin"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "Caña\n------------- cut -------------\n");

  // A connection still open at the stop is dropped, not stored half.
  Client open(port);
  open.send("unfinished");
  open.send("\x10\x04\x01");
  EXPECT_EQ(open.read(1), "\x1A");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0) << readFile(tmp.sub("sim.err"));
  EXPECT_EQ(readFile(tmp.sub("sim.out")), "job 1: 14 bytes\nCaña\n------------- cut -------------\n");
  EXPECT_EQ(folderNames(jobs), std::vector<std::string>{"job-000001.bin"});
  EXPECT_FALSE(Client(port).connected());
}

TEST(Program, RejectsBadArguments) {
  TempDir tmp("printersim-args");
  const std::vector<std::vector<std::string>> cases = {
      {"--state", "wet"},         {"--port", "70000"}, {"--bogus"},
      {"--idle-timeout", "soon"}, {"ctl", "state"},    {"render"},
  };
  for (const auto& args : cases) EXPECT_EQ(runProgram(tmp, args).first, 2) << args.front();
}

}  // namespace
}  // namespace edge::printersim
