// bench-compare's child processes: started with PR_SET_PDEATHSIG, remembered for the stop
// signal, stopped on every way out; and their memory and threads from /proc.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "compare.h"

namespace bench::compare {

namespace {

// The children alive now, for the signal handler (async-signal-safe: a fixed array).
constexpr int kMaxChildren = 16;
// Zero marks a free slot, so static zero-initialisation leaves the whole table empty.
std::atomic<pid_t> gChildren[kMaxChildren];

// Claims the first free slot atomically. The handler finds each child only while no more than
// kMaxChildren are alive at once.
void remember(pid_t pid) {
  for (auto& slot : gChildren) {
    // Reset for each slot, because a failed exchange overwrites it with the pid found there.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}
// Called once waitpid has reaped the pid: from then on the kernel may reuse the number, and the
// handler must not kill a stranger.
void forget(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t p = pid;
    slot.compare_exchange_strong(p, 0);
  }
}

}  // namespace

std::atomic<pid_t> gCupsd{0};

// Kills every child before waiting for any, so no wait delays another kill. The exit status
// follows the shell's convention, e.g. SIGINT (2) gives 130.
extern "C" void onStopSignal(int sig) {
  if (pid_t d = gCupsd.load(); d > 0) ::kill(d, SIGTERM);
  for (auto& slot : gChildren) {
    pid_t p = slot.load();
    if (p > 0) ::kill(p, SIGKILL);
  }
  for (auto& slot : gChildren) {
    pid_t p = slot.load();
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  ::_exit(128 + sig);
}

// ---- Child ----

Status Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log) {
  // Built before the fork because allocating in the child could deadlock on a lock another thread
  // held. The pointers borrow from argv and env.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Close-on-exec covers this descriptor but not its dup2 copies, so the program inherits only 0,
  // 1 and 2 from here.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return fail(edge::path_error("open", log, errno));
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  started_ = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(out);
  if (in >= 0) ::close(in);
  if (pid < 0) return fail("fork: " + edge::errno_text(err));
  pid_ = pid;
  remember(pid);
  return {};
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    forget(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns the exit status, or -1 for a child ended by a signal. On timeout pid_ is kept, so stop()
// can still end it.
Result<int> Child::wait(Clock::duration limit) {
  if (pid_ <= 0) return fail("not running");
  const auto end = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      forget(pid_);
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return fail("still running after " +
              edge::duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
}

// Allows 3 s after SIGTERM, then SIGKILL makes the blocking wait short.
void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto end = Clock::now() + 3s;
  int st = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      forget(pid_);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  forget(pid_);
  pid_ = -1;
}

// ---- /proc ----

Result<ProcStatus> procStatus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return fail("no /proc entry for pid " + std::to_string(pid));
  ProcStatus s;
  std::string line;
  while (std::getline(f, line)) {
    // skip is the label's length, e.g. 6 for "VmRSS:"; stol passes over the blanks and stops
    // before "kB".
    auto num = [&](size_t skip) { return std::stol(line.substr(skip)); };
    if (line.starts_with("VmRSS:")) s.rss_kib = num(6);
    if (line.starts_with("RssAnon:")) s.anon_kib = num(8);
    if (line.starts_with("VmHWM:")) s.hwm_kib = num(6);
    if (line.starts_with("Threads:")) s.threads = num(8);
  }
  // An exited but unreaped child still has a status file, without VmRSS, and fails here.
  if (s.rss_kib < 0 || s.threads < 0) return fail("no VmRSS/Threads in /proc status");
  return s;
}

}  // namespace bench::compare
