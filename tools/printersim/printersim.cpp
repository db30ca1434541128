// The simulated printer's network side: the printer and control ports, job storage, state
// changes. The renderer is in render.cpp, the status bytes in status.cpp.
#include "printersim/printersim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace edge::printersim {

using namespace std::literals;
namespace fs = std::filesystem;

std::string JobFileName(int number) { return fmt::format("job-{:06}.bin", number); }

namespace {

// A socket or eventfd, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::strerror(err); }

// A listening socket on 127.0.0.1:port (0: any free port) and the port it got.
Result<std::pair<Fd, int>> listenLoopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errorf("socket: {}", errnoText(errno)));
  // Connections of the previous opening may still be in TIME_WAIT when the printer is turned
  // back on; they must not keep it from listening on its own port again.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errorf("listen 127.0.0.1:{}: {}", port, errnoText(errno)));
  }
  if (::listen(fd.get(), 64) != 0) return fail(errorf("listen 127.0.0.1:{}: {}", port, errnoText(errno)));
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::pair{std::move(fd), static_cast<int>(ntohs(addr.sin_port))};
}

void sendAll(int fd, std::string_view bytes) {
  // Answers are a few bytes on a socket whose buffer is empty or nearly so: they fit at once.
  // A peer that stopped reading gets what fits and loses the rest, as with a real printer.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

using Clock = std::chrono::steady_clock;

// A connection to the printer port: the job so far and where the status scanner stands.
struct PrintConn {
  Fd fd;
  std::string data;
  int scan = 0;          // bytes of a DLE EOT sequence seen so far (0, 1 or 2)
  bool printed = false;  // carried a byte that is not part of a status request
  Clock::time_point last;
};

// A connection to the control port: the text of a line not yet ended.
struct ControlConn {
  Fd fd;
  std::string line;
  Clock::time_point last;
};

// A control line longer than this is not a command; the connection is dropped.
constexpr size_t kMaxControlLine = 1024;

}  // namespace

struct PrinterSim::Loop {
  PrinterSim* sim = nullptr;
  Fd wake;  // eventfd: requests and the stop
  Fd printer;
  Fd control;
  int port = 0;
  int controlPort = 0;
  std::atomic<PrinterState> state{PrinterState::kReady};
  std::atomic<bool> mute{false};
  std::atomic<bool> stopping{false};
  int nextJob = 1;
  std::vector<PrintConn> conns;
  std::vector<ControlConn> controls;
  std::thread thread;

  // State changes asked from other threads, applied on the network thread (which owns the
  // printer port's socket).
  struct Request {
    PrinterState state;
    std::promise<Status> done;
  };
  std::mutex reqMu;
  std::deque<Request> requests;

  void notify() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  Status applyState(PrinterState s) {
    if (s == PrinterState::kOff) {
      // Power off: the port closes (new connections are refused) and whatever was being
      // received is lost.
      printer.reset();
      conns.clear();
    } else if (!printer.valid()) {
      auto l = listenLoopback(port);
      if (!l) return fail(l.error());
      printer = std::move(l->first);
    }
    state = s;
    return {};
  }

  void takeRequests() {
    std::deque<Request> todo;
    {
      std::lock_guard lk(reqMu);
      todo.swap(requests);
    }
    for (auto& r : todo) r.done.set_value(applyState(r.state));
  }

  void run() {
    while (!stopping) {
      takeRequests();
      std::vector<pollfd> fds;
      fds.push_back({wake.get(), POLLIN, 0});
      const size_t printerAt = fds.size();
      fds.push_back({printer.get(), POLLIN, 0});  // a negative fd is left out by poll
      const size_t controlAt = fds.size();
      fds.push_back({control.get(), POLLIN, 0});
      const size_t connsAt = fds.size();
      for (auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      const size_t controlsAt = fds.size();
      for (auto& c : controls) fds.push_back({c.fd.get(), POLLIN, 0});

      int n = ::poll(fds.data(), fds.size(), timeoutMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "printersim: poll: %s\n", std::strerror(errno));
        break;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      const size_t connCount = conns.size(), controlCount = controls.size();
      for (size_t k = 0; k < connCount; ++k) {
        if (fds[connsAt + k].revents != 0) readPrint(conns[k]);
      }
      // Control commands may turn the printer off, which drops the print connections: they
      // are looked at after those were read.
      for (size_t k = 0; k < controlCount; ++k) {
        if (fds[controlsAt + k].revents != 0) readControl(controls[k]);
      }
      expireIdle();
      std::erase_if(conns, [](const PrintConn& c) { return !c.fd.valid(); });
      std::erase_if(controls, [](const ControlConn& c) { return !c.fd.valid(); });
      if ((fds[printerAt].revents & POLLIN) != 0 && printer.valid()) acceptPrint();
      if ((fds[controlAt].revents & POLLIN) != 0) acceptControl();
    }
    // Stopped: open connections are dropped without storing (see Stop).
    std::lock_guard lk(reqMu);
    stopping = true;  // also after a failed poll, so no state change waits for this loop again
    conns.clear();
    controls.clear();
    printer.reset();
    control.reset();
    for (auto& r : requests) r.done.set_value(fail("printer simulator stopped"));
    requests.clear();
  }

  int timeoutMs() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& c : conns) earliest = std::min(earliest.value_or(c.last), c.last);
    for (const auto& c : controls) earliest = std::min(earliest.value_or(c.last), c.last);
    if (!earliest) return -1;
    auto left = *earliest + sim->opts_.idle_timeout - Clock::now();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
  }

  void acceptPrint() {
    while (true) {
      int fd = ::accept4(printer.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      conns.push_back(PrintConn{Fd(fd), {}, 0, false, Clock::now()});
    }
  }

  void acceptControl() {
    while (true) {
      int fd = ::accept4(control.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      controls.push_back(ControlConn{Fd(fd), {}, Clock::now()});
    }
  }

  void readPrint(PrintConn& c) {
    char buf[64 * 1024];
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      // The peer closed (or reset) the connection: what arrived is the job.
      finish(c);
      return;
    }
    c.last = Clock::now();
    std::string_view chunk(buf, static_cast<size_t>(n));
    c.data.append(chunk);
    std::string answers;
    for (char ch : chunk) {
      auto b = static_cast<uint8_t>(ch);
      switch (c.scan) {
        case 0:
          if (b == 0x10) {
            c.scan = 1;
          } else {
            c.printed = true;
          }
          break;
        case 1:
          if (b == 0x04) {
            c.scan = 2;
          } else {
            c.printed = true;
            c.scan = b == 0x10 ? 1 : 0;
          }
          break;
        default:
          if (b >= 1 && b <= 4) {
            if (!mute) answers += static_cast<char>(StatusByte(state, b));
            c.scan = 0;
          } else {
            c.printed = true;
            c.scan = b == 0x10 ? 1 : 0;
          }
          break;
      }
    }
    if (!answers.empty()) sendAll(c.fd.get(), answers);
  }

  void expireIdle() {
    auto now = Clock::now();
    for (auto& c : conns) {
      if (c.fd.valid() && now - c.last >= sim->opts_.idle_timeout) finish(c);
    }
    for (auto& c : controls) {
      if (c.fd.valid() && now - c.last >= sim->opts_.idle_timeout) c.fd.reset();
    }
  }

  // Ends a print connection and stores its job, unless it only asked for status.
  void finish(PrintConn& c) {
    c.fd.reset();
    if (c.scan != 0) c.printed = true;  // a status request cut short is printed data
    if (!c.printed) return;
    store(std::move(c.data));
  }

  void store(std::string bytes) {
    const int number = nextJob++;
    const fs::path dir = sim->opts_.jobs_dir;
    const fs::path path = dir / JobFileName(number);
    const fs::path temp = dir / ("." + JobFileName(number) + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) {
        std::fprintf(stderr, "printersim: write %s failed\n", temp.c_str());
        std::error_code ec;
        fs::remove(temp, ec);
        return;
      }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
      std::fprintf(stderr, "printersim: rename %s: %s\n", temp.c_str(), ec.message().c_str());
      fs::remove(temp, ec);
      return;
    }
    {
      std::lock_guard lk(sim->mu_);
      sim->jobFiles_.push_back(path.string());
    }
    sim->jobsCv_.notify_all();
    if (sim->opts_.on_job) sim->opts_.on_job(Job{number, path.string(), std::move(bytes)});
  }

  void readControl(ControlConn& c) {
    char buf[4096];
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      // A last command without its line end still counts.
      if (!c.line.empty()) sendAll(c.fd.get(), command(c.line) + "\n");
      c.fd.reset();
      return;
    }
    c.last = Clock::now();
    for (char ch : std::string_view(buf, static_cast<size_t>(n))) {
      if (ch != '\n') {
        c.line += ch;
        if (c.line.size() > kMaxControlLine) {
          sendAll(c.fd.get(), "error: line too long\n");
          c.fd.reset();
          return;
        }
        continue;
      }
      sendAll(c.fd.get(), command(c.line) + "\n");
      c.line.clear();
    }
  }

  // The answer to one control line.
  std::string command(std::string_view line) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    line = trim(line);
    size_t space = line.find(' ');
    std::string_view verb = line.substr(0, space);
    std::string_view arg = space == std::string_view::npos ? "" : trim(line.substr(space));
    if (verb == "state") {
      if (arg.empty()) return std::string(StateName(state));
      auto s = ParseState(arg);
      if (!s) return fmt::format("error: unknown state \"{}\"", arg);
      auto st = applyState(*s);
      return st ? "ok" : "error: " + st.error().message();
    }
    if (verb == "mute") {
      if (arg.empty()) return mute ? "on" : "off";
      if (arg != "on" && arg != "off") return "error: mute takes on or off";
      mute = arg == "on";
      return "ok";
    }
    if (verb == "jobs" && arg.empty()) return std::to_string(sim->job_count());
    return fmt::format("error: unknown command \"{}\"", line);
  }
};

PrinterSim::PrinterSim(Options opts) : opts_(std::move(opts)), loop_(std::make_unique<Loop>()) {}

PrinterSim::~PrinterSim() { Stop(); }

Result<std::unique_ptr<PrinterSim>> PrinterSim::Start(Options opts) {
  if (opts.jobs_dir.empty()) return fail("printer simulator: no jobs folder");
  std::error_code ec;
  fs::create_directories(opts.jobs_dir, ec);
  if (ec) return fail(errorf("mkdir {}: {}", opts.jobs_dir, ec.message()));
  if (opts.idle_timeout <= std::chrono::milliseconds(0)) opts.idle_timeout = std::chrono::seconds(10);

  std::unique_ptr<PrinterSim> sim(new PrinterSim(std::move(opts)));
  Loop& loop = *sim->loop_;
  loop.sim = sim.get();
  loop.mute = sim->opts_.mute_status;

  // Numbers continue after the jobs already in the folder; temporary files of a run that was
  // killed are removed (they were never complete jobs).
  for (const auto& entry : fs::directory_iterator(sim->opts_.jobs_dir, ec)) {
    std::string name = entry.path().filename().string();
    int number = 0;
    char tail = 0;
    if (std::sscanf(name.c_str(), "job-%6d.bi%c", &number, &tail) == 2 && tail == 'n' &&
        name == JobFileName(number)) {
      loop.nextJob = std::max(loop.nextJob, number + 1);
    } else if (name.starts_with(".job-") && name.ends_with(".tmp")) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }

  loop.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop.wake.valid()) return fail(errorf("eventfd: {}", errnoText(errno)));
  auto printer = listenLoopback(sim->opts_.port);
  if (!printer) return fail(printer.error());
  loop.port = printer->second;
  // A printer that starts switched off still owns its port number, so it can come on there.
  if (sim->opts_.state != PrinterState::kOff) loop.printer = std::move(printer->first);
  loop.state = sim->opts_.state;
  if (sim->opts_.control_port) {
    auto control = listenLoopback(*sim->opts_.control_port);
    if (!control) return fail(control.error().wrap("control port"));
    loop.control = std::move(control->first);
    loop.controlPort = control->second;
  }
  loop.thread = std::thread([&loop] { loop.run(); });
  return sim;
}

int PrinterSim::port() const { return loop_->port; }
int PrinterSim::control_port() const { return loop_->controlPort; }
const std::string& PrinterSim::jobs_dir() const { return opts_.jobs_dir; }

Status PrinterSim::set_state(PrinterState s) {
  if (std::this_thread::get_id() == loop_->thread.get_id()) return loop_->applyState(s);
  std::future<Status> done;
  {
    std::lock_guard lk(loop_->reqMu);
    if (loop_->stopping || !loop_->thread.joinable()) return fail("printer simulator stopped");
    loop_->requests.push_back({s, {}});
    done = loop_->requests.back().done.get_future();
  }
  loop_->notify();
  return done.get();
}

PrinterState PrinterSim::state() const { return loop_->state; }
void PrinterSim::set_mute(bool mute) { loop_->mute = mute; }
bool PrinterSim::muted() const { return loop_->mute; }

int PrinterSim::job_count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(jobFiles_.size());
}

std::vector<std::string> PrinterSim::job_files() const {
  std::lock_guard lk(mu_);
  return jobFiles_;
}

bool PrinterSim::wait_for_jobs(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return jobsCv_.wait_for(lk, timeout, [&] { return static_cast<int>(jobFiles_.size()) >= n; });
}

void PrinterSim::Stop() {
  {
    std::lock_guard lk(loop_->reqMu);
    loop_->stopping = true;
  }
  if (!loop_->thread.joinable()) return;
  loop_->notify();
  loop_->thread.join();
}

}  // namespace edge::printersim
