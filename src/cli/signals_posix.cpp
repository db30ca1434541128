#include <cerrno>
#include <csignal>
#include <iterator>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/run.h"

namespace edge::cli {

namespace {
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
}  // namespace

struct StopSignals::Impl {
  sigset_t set{};
  sigset_t old{};
  struct sigaction oldActions[std::size(kStopSignals)] = {};
  int sigfd = -1;
  int stopfd = -1;
  std::thread watcher;
};

StopSignals::StopSignals(const Context& parent)
    : ctx_(parent.with_cancel()), impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  for (int sig : kStopSignals) sigaddset(&impl_->set, sig);
  // Blocked here, before the agent starts its threads, so every thread inherits the mask and
  // the signals reach only the signal descriptor.
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  // Whatever was inherited goes back to the default: a program started in the background of a
  // script finds SIGINT ignored, and an ignored signal could be dropped before it is read.
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(kStopSignals[i], &dfl, &impl_->oldActions[i]);
  }
  impl_->sigfd = signalfd(-1, &impl_->set, SFD_CLOEXEC);
  impl_->stopfd = eventfd(0, EFD_CLOEXEC);
  Context ctx = ctx_;
  Impl* impl = impl_.get();
  impl_->watcher = std::thread([impl, ctx, repeats = repeats_] {
    pollfd fds[2] = {{impl->sigfd, POLLIN, 0}, {impl->stopfd, POLLIN, 0}};
    int seen = 0;
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (read(impl->sigfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        // The first signal starts the orderly stop; later ones are reported, not swallowed.
        if (seen++ == 0) {
          ctx.cancel();
        } else {
          repeats->report(seen - 1);
        }
      }
    }
  });
}

void StopSignals::Stop() {
  if (!impl_ || impl_->stopfd < 0) return;
  uint64_t one = 1;
  (void)!write(impl_->stopfd, &one, sizeof one);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  close(impl_->sigfd);
  close(impl_->stopfd);
  impl_->sigfd = impl_->stopfd = -1;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &impl_->oldActions[i], nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

StopSignals::~StopSignals() { Stop(); }

}  // namespace edge::cli
