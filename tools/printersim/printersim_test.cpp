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

TEST(RenderJob, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string cut = "------------- cut -------------\n";
  const std::string partial = "--------- partial cut ---------\n";
  // clang-format off
  const Case cases[] = {
      {"text lines, CR ignored", "Hola\r\nMundo\n", "Hola\nMundo\n"},
      {"last line without LF", "abc", "abc\n"},
      {"styles skipped", "\x1b@\x1b!\x30\x1b" "E\x01\x1b" "a\x01\x1d!\x11\x1bM\x01Total\x1b" "E\x00\x1b-\x02!\n"s,
       "Total!\n"},
      {"ESC d feeds lines", "a\x1b" "d\x03" "b\n", "a\n\n\nb\n"},
      {"ESC J feeds lines", "\x1bJ\x02", "\n\n"},
      {"feed capped", "\x1b" "d\xff", std::string(10, '\n')},
      {"full cut", "Fin\n\x1dV\x00"s, "Fin\n" + cut},
      {"cut ends a pending line", "Fin\x1dV0", "Fin\n" + cut},
      {"feed and partial cut", "\x1dVB\x03", partial},
      {"partial cut", "\x1dV1", partial},
      {"drawer pulse", "a\n\x1bp\x00\x19\xfa" "b\n"s, "a\n[drawer pulse]\nb\n"},
      {"real-time drawer pulse", "\x10\x14\x01\x00\x01"s, "[drawer pulse]\n"},
      {"code page 858", "\x1bt\x13\xa0\x82\xa1\xa2\xa3\xa4\xa5\x81\xa8\xad\xd5\x9a\x87\n",
       "áéíóúñÑü¿¡€Üç\n"},
      {"858 is the power-on table", "\xa4\x61\xf8", "ña°\n"},
      {"ESC @ goes back to 858", "\x1bt\x00\xd5\x1b@\xd5"s, "╒€\n"},
      {"windows-1252", "\x1bt\x10\xf1\x80\xbf", "ñ€¿\n"},
      {"unknown table in hex", "\x1bt\x63\xa4", "<A4>\n"},
      {"unknown command in hex", "a\x1bz" "b\x07\n", "a<1B 7A>b<07>\n"},
      {"job ends inside a command", "ab\x1bp\x00"s, "ab<1B 70 00>\n"},
      {"job ends inside an image", "\x1dv0\x00\x10\x00\x10\x00"s + std::string(20, '\xff'),
       "<1D 76 30 00 10 00 10 00 FF FF FF FF FF FF FF FF>[12 more bytes]\n"},
      {"status requests skipped", "a\x10\x04\x01" "b\x10\x05\x02\n", "ab\n"},
      {"raster image skipped by its size", "\x1dv0\x00\x02\x00\x03\x00\n\n\x1b\x1b\x0a\x0a" "after\n"s,
       "[image 16x3]\nafter\n"},
      {"QR code shown at its print function",
       "\x1d(k\x04\x00\x31\x41\x32\x00"
       "\x1d(k\x03\x00\x31\x43\x06"
       "\x1d(k\x07\x00\x31\x50\x30http"
       "\x1d(k\x03\x00\x31\x51\x30"s,
       "[qr]\n"},
      {"counted barcode", "\x1dkI\x05{B123", "[barcode]\n"},
      {"NUL-ended barcode", "\x1dk\x04" "ABC\x00" "x"s, "[barcode]\nx\n"},
      {"bit image", "\x1b*\x21\x02\x00" "aaaaaa" "z"s, "[image 2x24]\nz\n"},
      {"tab stops and a tab", "\x1b" "D\x08\x10\x00" "a\tb"s, "a\tb\n"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(RenderJob(c.bytes), c.text) << c.name;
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

// ---------------------------------------------------------------------------------------------
// Through a private CUPS daemon (scripts/cups-sandbox.sh) into the simulator, as the agent
// prints on Linux.

// Runs a shell command; its exit status and its standard output and error together.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// 'text' quoted for the shell.
std::string shellQuote(std::string_view text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class CupsSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/cupsd")) GTEST_SKIP() << "cupsd is not installed (Debian package cups-daemon)";
    if (::geteuid() != 0) GTEST_SKIP() << "the CUPS sandbox starts cupsd as root (its backends run as lp)";
    // The backends run as lp and open the spooled files by name: the folders on the way must be
    // searchable by it (mkdtemp makes them private).
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto s = PrinterSim::Start({.jobs_dir = tmp_.sub("jobs"), .control_port = std::nullopt});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);

    auto [rc, out] = shell("bash " + shellQuote(CUPS_SANDBOX_SCRIPT) + " start " + shellQuote(dir()));
    ASSERT_EQ(rc, 0) << out;
    started_ = true;
    for (const auto& line : testkit::lines(out)) {
      if (line.starts_with("CUPS_SERVER=")) server_ = line.substr(12);
    }
    ASSERT_FALSE(server_.empty()) << out;
    EXPECT_EQ(readFile(dir() + "/env"), "CUPS_SERVER=" + server_ + "\n");
  }
  void TearDown() override {
    if (!started_) return;
    auto [rc, out] = shell("bash " + shellQuote(CUPS_SANDBOX_SCRIPT) + " stop " + shellQuote(dir()));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_FALSE(fs::exists(dir() + "/cupsd.pid"));
  }

  [[nodiscard]] std::string dir() const { return tmp_.sub("cups"); }
  [[nodiscard]] std::string uri() const {
    return "socket://127.0.0.1:" + std::to_string(sim_->port()) + "/?waiteof=false&snmp=false";
  }
  std::pair<int, std::string> queue(const std::string& name, const std::string& extra = "") {
    return shell("bash " + shellQuote(CUPS_SANDBOX_SCRIPT) + " queue " + shellQuote(dir()) + " " +
                 shellQuote(name) + " " + shellQuote(uri()) + extra);
  }
  // A CUPS client command against the sandbox.
  std::pair<int, std::string> cups(const std::string& command) {
    return shell("CUPS_SERVER=" + server_ + " " + command);
  }

  TempDir tmp_{"printersim-cups"};
  std::unique_ptr<PrinterSim> sim_;
  bool started_ = false;
  std::string server_;
};

TEST_F(CupsSandbox, RawQueuesDeliverEveryByteToTheSimulator) {
  for (const auto& [name, extra] : {std::pair{"Caja", " --default"}, std::pair{"Cocina_ñ", ""}}) {
    auto [rc, out] = queue(name, extra);
    ASSERT_EQ(rc, 0) << out;
  }
  // CUPS queue names take UTF-8 letters but no spaces.
  EXPECT_NE(queue("Cocina ñ").first, 0);
  EXPECT_EQ(cups("lpstat -d").second, "system default destination: Caja\n");

  const std::string all = allByteValues() + allByteValues();
  const std::string file = tmp_.file("all.bin", all);
  const std::string ticket =
      "\x1b@\x1bt\x13"
      "Ca\xa4"
      "a\n\x1dV\x00"s;
  const std::string ticketFile = tmp_.file("ticket.bin", ticket);
  struct Case {
    std::string command;
    std::string bytes;
  };
  const Case cases[] = {
      {"lp -d Caja -o raw " + shellQuote(file), all},
      {"lp -o raw " + shellQuote(ticketFile), ticket},  // the default destination
      {"lp -d " + shellQuote("Cocina_ñ") + " -o raw " + shellQuote(file), all},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [rc, out] = cups(c.command);
    ASSERT_EQ(rc, 0) << c.command << ": " << out;
    ASSERT_TRUE(sim_->wait_for_jobs(++n, 60s)) << c.command << "\n" << readFile(dir() + "/log/error_log");
    EXPECT_EQ(readFile(sim_->job_files().back()), c.bytes) << c.command;
  }
}

TEST_F(CupsSandbox, JobForAnUnreachablePrinterWaitsForIt) {
  {
    auto [rc, out] = queue("Caja");
    ASSERT_EQ(rc, 0) << out;
  }
  ASSERT_TRUE(sim_->set_state(PrinterState::kOff).has_value());
  // CUPS takes the job although the printer cannot be reached: lp succeeds.
  auto [rc, out] = cups("lp -d Caja -o raw " + shellQuote(tmp_.file("t.bin", "ticket\n")));
  ASSERT_EQ(rc, 0) << out;
  // The backend reports the failed connection on the queue and keeps trying.
  std::string status;
  for (int i = 0; i < 200 && status.find("unavailable") == std::string::npos; ++i) {
    status = cups("lpstat -p Caja").second;
    if (status.find("unavailable") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(status.find("The printer may not exist or is unavailable at this time."), std::string::npos)
      << status;
  EXPECT_EQ(sim_->job_count(), 0);

  ASSERT_TRUE(sim_->set_state(PrinterState::kReady).has_value());
  ASSERT_TRUE(sim_->wait_for_jobs(1, 60s)) << readFile(dir() + "/log/error_log");
  EXPECT_EQ(readFile(sim_->job_files().back()), "ticket\n");
}

}  // namespace
}  // namespace edge::printersim
