// bench-compare's agent run helpers: HTTP over raw sockets (the load generator for both
// servers), the platform side (an in-process development server), and one agent process with
// its configuration, its stand-in CUPS programs and its first /health.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/logger.h"
#include "base/text.h"
#include "compare.h"
#include "net/test_util.h"

namespace bench::compare {

namespace nettest = edge::net::nettest;

// ---- HTTP over raw sockets (the load generator for both servers) ----

HttpConn::HttpConn(int port) : fd_(nettest::ConnectLoopback(port)) {}

// A failed connect leaves a negative descriptor, which must not be closed.
HttpConn::~HttpConn() {
  if (fd_ >= 0) nettest::closeSock(fd_);
}

// Sends the request, then reads until the header block and the announced body are both in buf_.
// Bytes past this answer stay in buf_ for the next call, so requests on one connection must go one
// at a time, each after the previous answer.
Result<Reply> HttpConn::roundTrip(std::string_view request) {
  if (fd_ < 0) return fail("not connected");
  nettest::SendAll(fd_, request);
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    EDGE_TRY(fill());
  }
  Reply r;
  std::string_view head(buf_.data(), head_end);
  // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code is at offsets 9
  // to 11.
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return fail("not an HTTP answer");
  r.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  // Header names are case-insensitive, so the search runs on a lower-cased copy. The match is 17
  // characters long, counting the leading CR LF, and stoul skips the space after the colon.
  std::string lower = edge::to_lower_ascii(head);
  auto cl = lower.find("\r\ncontent-length:");
  if (cl == std::string::npos) return fail("answer without Content-Length");
  size_t length = std::stoul(lower.substr(cl + 17));
  // With head_end 100 and a length of 20, the answer ends at 100 + 4 + 20 = 124. The fills that
  // follow may reallocate buf_, so `head` must not be used after this point.
  size_t total = head_end + 4 + length;
  while (buf_.size() < total) EDGE_TRY(fill());
  r.body = buf_.substr(head_end + 4, length);
  buf_.erase(0, total);
  return r;
}

// Appends whatever one recv delivers, which may be part of an answer or more than one. An orderly
// close and a socket error are reported alike.
Status HttpConn::fill() {
  char tmp[65536];
  auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return fail("connection closed");
  buf_.append(tmp, static_cast<size_t>(n));
  return {};
}

std::string getRequest(int port, std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
}

std::string postPrint(int port, std::string_view body) {
  return fmt::format(
      "POST /print HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tarvo-Edge: 1\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, body.size(), body);
}

// Polls with a new connection per try, since the port refuses connections until the child listens.
// Both the limit and the result count from the child's start, not from this call, so time spent
// before it is included.
Result<std::chrono::microseconds> firstHealth(Child& child, int port, std::chrono::milliseconds limit) {
  const auto req = getRequest(port, "/health");
  const auto end = child.started() + limit;
  while (Clock::now() < end) {
    HttpConn c(port);
    if (c.ok()) {
      if (auto r = c.roundTrip(req); r && r->status == 200) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - child.started());
      }
    }
    if (!child.running()) return fail("process ended before answering /health");
    std::this_thread::sleep_for(500us);
  }
  return fail("no /health answer within " + edge::duration_text(limit));
}

// ---- the platform side ----

std::unique_ptr<edge::devserver::DevServer> startPlatform() {
  // The server's log lines are discarded. The token stays at its default, which is what
  // platformToken() returns; changing one means changing the other.
  edge::devserver::Options o;
  o.log = std::make_shared<edge::Logger>([](std::string_view) {});
  auto s = edge::devserver::DevServer::Start(o);
  if (!s) return nullptr;
  return std::move(*s);
}

const std::string& platformToken() {
  static const std::string token = edge::devserver::Options{}.token;
  return token;
}

// ---- the machine around the agent ----

int freePort() { return nettest::ClosedPort(); }


// The child gets these variables and nothing inherited, so PATH is copied over explicitly, while
// its home and temporary files stay inside the work folder.
std::vector<std::string> childEnv(const std::string& work, const std::string& config) {
  std::string path = "PATH=";
  path += std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  return {path, "HOME=" + work, "TMPDIR=" + work + "/tmp", "LANG=C.UTF-8",
          "TARVO_EDGE_AGENT_CONFIG=" + config};
}

// Blank lines are skipped, and a missing or empty log gives "", so the result can be appended to
// any message.
std::string lastLogLine(const std::string& path) {
  std::ifstream f(path);
  std::string line, last;
  while (std::getline(f, line)) {
    if (!edge::trim_space(line).empty()) last = line;
  }
  return last.empty() ? std::string() : ": " + edge::trim_space(last);
}

// The order matters: the printer and the server come up first because the configuration needs
// their addresses, and the file must exist before the agent starts. What has started stays in
// `run` on failure, and ends with it.
Status startAgent(const Options& o, const std::string& work, AgentRun& run, const PrintTarget& target) {
  std::filesystem::create_directories(work + "/tmp");
  std::string printer = target.printer;
  if (printer.empty()) {
    auto sim = edge::printersim::PrinterSim::Start({.jobs_dir = work + "/printer-jobs"});
    if (!sim) return fail(sim.error().wrap("printer simulator"));
    run.sink = std::move(*sim);
    printer = fmt::format("tcp://127.0.0.1:{}", run.sink->port());
  }
  run.server = startPlatform();
  if (!run.server) return fail("development server did not start");
  run.api_port = freePort();
  const std::string config = work + "/config/config.json";
  std::filesystem::create_directories(work + "/config");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // agent reads it.
  std::ofstream(config) << fmt::format(
      R"({{"server_url": "{}", "token": "{}", "printer": "{}", "port_local": {}, "auto_update": false}})",
      run.server->HttpBase(), platformToken(), printer, run.api_port);
  auto env = childEnv(work, config);
  if (!target.cups_server.empty()) env.push_back("CUPS_SERVER=" + target.cups_server);
  EDGE_TRY(run.child.start({o.agent, "run"}, env, work + "/agent.log"));
  auto t = firstHealth(run.child, run.api_port, 10s);
  if (!t) return fail(t.error().message() + lastLogLine(work + "/agent.log"));
  run.start_time = *t;
  // Answering /health does not prove the link to the platform is up, so that is awaited
  // separately.
  if (!run.server->WaitConnected(10s)) return fail("agent did not connect (see " + work + "/agent.log)");
  return {};
}

// ---- what the agents are given to print ----

std::string receiptText(size_t text_bytes) {
  // Whole lines are added until the size is reached or passed, then the excess is cut, so the last
  // line may be partial.
  constexpr std::string_view kLine = "2 x Cafe con leche        3,00 ";
  std::string text;
  while (text.size() < text_bytes) text += kLine;
  text.resize(text_bytes);
  return text;
}

// The text goes in unescaped, which holds only while receiptText's line has no quotes, backslashes
// or control characters. The body is longer than `text_bytes` by the JSON around it.
std::string printBody(size_t text_bytes) {
  return R"({"title":"bench","text":")" + receiptText(text_bytes) + "\"}";
}

std::string runDir(const std::string& root, const std::string& name, int i) {
  return fmt::format("{}/{}-{}", root, name, i);
}

}  // namespace bench::compare
