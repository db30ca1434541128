// The POSIX process runner: posix_spawn into a new process group, output read through poll() so
// neither pipe can fill up and stall the child, and the whole group killed when the time limit or
// the caller's context ends.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/process.h"
#include "platform/program_places.h"

extern char** environ;

namespace edge::platform {
namespace {

using Clock = Context::Clock;

std::string errnoText(int err) { return errno_text(err); }

// An fd closed when the holder goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Status makePipe(Fd& r, Fd& w, int extra_flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) {
    return fail(fmt::format("pipe: {}", errnoText(errno)));
  }
  r.reset(fds[0]);
  w.reset(fds[1]);
  return {};
}

// Wakes the poll loop when the context is cancelled. The cancel callback can still be running on
// another thread after its registration is dropped, so the fd lives behind a lock and a flag.
struct Waker {
  std::mutex mu;
  Fd read_end;
  Fd write_end;
  bool open = true;

  void wake() {
    std::lock_guard lk(mu);
    if (!open) return;
    char b = 1;
    // A full pipe already holds a wake-up; nothing else to do.
    [[maybe_unused]] auto n = ::write(write_end.get(), &b, 1);
  }
  void close() {
    std::lock_guard lk(mu);
    open = false;
    write_end.reset();
  }
};

// Milliseconds until `deadline` for poll(), rounded up so we never wake just before it.
int pollTimeout(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

Error startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", quote(program)));
  }
  return Error(fmt::format("exec: {}: {}", quote(program), errnoText(err)));
}

// The program to start. A bare name is a system tool: it is taken only from the protected
// system folders, never through PATH or from the working directory, where a file planted by
// another user would run with the service's rights. A path must be absolute.
Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') == std::string::npos) {
    auto found = FindProtectedProgram(program);
    if (found) return *found;
    if (found.error().is(errProgramNotFound())) return fail(startError(program, ENOENT));
    return fail(fmt::format("exec: {}: {}", quote(program), found.error().message()));
  }
  if (!IsAbsoluteProgramPath(program)) {
    return fail(fmt::format("exec: {}: not an absolute path", quote(program)));
  }
  return program;
}

std::vector<char*> makeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void killGroup(pid_t pid) {
  // The child leads its own group; killing the group also takes whatever it started.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class PosixRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) override;
  Result<int64_t> StartDetached(const std::string& program,
                                const std::vector<std::string>& args) override;
};

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

Result<ProcessResult> PosixRunner::Run(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return fail(Error("not started: " + ctx.err().message(), ctx.err()));
  Context run_ctx = ctx.with_timeout(spec.time_limit);
  auto exe = resolveProgram(spec.program);
  if (!exe) return fail(exe.error());

  Fd out_r, out_w, err_r, err_w, in_parent, in_child;
  if (auto st = makePipe(out_r, out_w); !st) return fail(st.error());
  if (auto st = makePipe(err_r, err_w); !st) return fail(st.error());
  if (spec.stdin_data) {
    // A socket rather than a pipe: send(MSG_NOSIGNAL) reports a child that stopped reading as
    // EPIPE instead of raising SIGPIPE in the agent.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return fail(fmt::format("socketpair: {}", errnoText(errno)));
    }
    in_parent.reset(sv[0]);
    in_child.reset(sv[1]);
    ::shutdown(in_child.get(), SHUT_WR);
    ::fcntl(in_parent.get(), F_SETFL, ::fcntl(in_parent.get(), F_GETFL) | O_NONBLOCK);
  } else {
    in_child.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_child.valid()) return fail(fmt::format("open /dev/null: {}", errnoText(errno)));
  }

  auto waker = std::make_shared<Waker>();
  if (auto st = makePipe(waker->read_end, waker->write_end, O_NONBLOCK); !st) {
    return fail(st.error());
  }

  SpawnSetup setup;
  if (posix_spawnattr_init(&setup.attr) != 0) return fail("posix_spawnattr_init failed");
  setup.attr_ok = true;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) {
    return fail("posix_spawn_file_actions_init failed");
  }
  setup.actions_ok = true;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_adddup2(&setup.actions, in_child.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors another thread opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

  auto argv = makeArgv(spec.program, spec.args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  out_w.reset();
  err_w.reset();
  in_child.reset();
  if (rc != 0) return fail(startError(spec.program, rc));

  auto registration = run_ctx.on_cancel([waker] { waker->wake(); });
  const auto deadline = *run_ctx.deadline();

  ProcessResult result;
  const std::string& input = spec.stdin_data ? *spec.stdin_data : std::string();
  size_t written = 0;
  if (in_parent.valid() && input.empty()) in_parent.reset();

  bool killed = false;
  std::array<char, 65536> buf{};
  while (out_r.valid() || err_r.valid()) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {waker->read_end.get(), POLLIN, 0};
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.valid()) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (in_parent.valid()) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_parent.get(), POLLOUT, 0};
    }
    int timeout = pollTimeout(deadline);
    int pr = ::poll(fds.data(), n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      killed = true;  // cannot watch the child any more: do not leave it running unbounded
      break;
    }
    if (run_ctx.done()) {
      killed = true;
      break;
    }
    if (pr == 0) continue;  // rounding: the deadline check above decides
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r > 0) {
        sink.append(buf.data(), static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out_r, result.stdout_text);
    drain(err_i, err_r, result.stderr_text);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::send(in_parent.get(), input.data() + written, input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) in_parent.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        in_parent.reset();  // the child closed its input: what it did not read is dropped
      }
    }
  }
  in_parent.reset();
  out_r.reset();
  err_r.reset();

  if (!killed) {
    // Both pipes are closed, which almost always means the child has exited; a child that
    // closed them and keeps running is still bounded by the deadline.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        result.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : -1;
        break;
      }
      if (w < 0 && errno != EINTR) {
        result.exit_code = -1;
        break;
      }
      if (run_ctx.done()) {
        killed = true;
        break;
      }
      if (pidfd.valid()) {
        std::array<pollfd, 2> fds{{{pidfd.get(), POLLIN, 0}, {waker->read_end.get(), POLLIN, 0}}};
        ::poll(fds.data(), fds.size(), pollTimeout(deadline));
      } else {
        // Kernels without pidfd: a short sleep between checks, still ending with the context.
        run_ctx.wait_for(std::chrono::milliseconds(10));
      }
    }
  }
  registration = Context::Registration();
  waker->close();

  if (killed) {
    killGroup(pid);
    waitExit(pid);
    if (ctx.done()) {
      return fail(Error("killed: " + ctx.err().message(), ctx.err()));
    }
    return fail(Error(fmt::format("killed after time limit of {}", duration_text(spec.time_limit)),
                      Context::deadline_error()));
  }
  return result;
}

Result<int64_t> PosixRunner::StartDetached(const std::string& program,
                                           const std::vector<std::string>& args) {
  // Everything that may allocate happens before fork: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  auto resolved = resolveProgram(program);
  if (!resolved) return fail(resolved.error());
  const std::string path = std::move(*resolved);
  auto argv = makeArgv(program, args);
  char** envp = environ;

  // Two close-on-exec pipes: the intermediate child reports the grandchild's pid on one; the
  // grandchild reports an exec failure on the other, which otherwise just closes at exec.
  Fd pid_r, pid_w, exec_r, exec_w;
  if (auto st = makePipe(pid_r, pid_w); !st) return fail(st.error());
  if (auto st = makePipe(exec_r, exec_w); !st) return fail(st.error());

  pid_t mid = ::fork();
  if (mid < 0) return fail(fmt::format("fork: {}", errnoText(errno)));
  if (mid == 0) {
    int pid_fd = pid_w.get();
    int exec_fd = exec_w.get();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      // Intermediate: report and leave, so the grandchild is re-parented and reaped by init.
      int e = errno;
      [[maybe_unused]] auto a = ::write(pid_fd, &grandchild, sizeof grandchild);
      [[maybe_unused]] auto b = ::write(pid_fd, &e, sizeof e);
      ::_exit(0);
    }
    // Leader of its own session and group: no controlling terminal, untouched by signals sent
    // to the agent's group, and the returned pid names the group for whoever ends it later.
    if (::setsid() < 0) {
      int e = errno;
      [[maybe_unused]] auto a = ::write(exec_fd, &e, sizeof e);
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
#ifdef SYS_close_range
    // Keep nothing of the agent's open files (sockets, logs) beyond exec.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(path.c_str(), argv.data(), envp);
    int e = errno;
    [[maybe_unused]] auto a = ::write(exec_fd, &e, sizeof e);
    ::_exit(127);
  }
  pid_w.reset();
  exec_w.reset();
  waitExit(mid);

  auto readFull = [](const Fd& fd, void* p, size_t len) -> bool {
    auto* c = static_cast<char*>(p);
    size_t got = 0;
    while (got < len) {
      ssize_t r = ::read(fd.get(), c + got, len - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  pid_t child = -1;
  int err = 0;
  if (!readFull(pid_r, &child, sizeof child) || !readFull(pid_r, &err, sizeof err)) {
    return fail(fmt::format("start {}: no report from the starter process", quote(program)));
  }
  if (child < 0) return fail(fmt::format("start {}: {}", quote(program), errnoText(err)));
  // Data here means exec failed; a successful exec just closes the pipe.
  if (readFull(exec_r, &err, sizeof err)) return fail(startError(program, err));
  return static_cast<int64_t>(child);
}

}  // namespace

std::unique_ptr<ProcessRunner> MakeSystemProcessRunner() { return std::make_unique<PosixRunner>(); }

}  // namespace edge::platform
