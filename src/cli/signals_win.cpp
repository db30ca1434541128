#include <windows.h>

#include <functional>
#include <mutex>

#include "cli/console_events_win.h"
#include "cli/run.h"

namespace edge::cli {

namespace {
std::mutex g_mu;
Context* g_ctx = nullptr;  // the one console handler of the process targets this context
// Ctrl+C and Ctrl+Break events seen by the live StopSignals, and where the ones after the first
// are reported (as on POSIX: the second is logged, the third quits).
int g_seen = 0;
std::function<void(int)> g_repeat;

// Set by Stop() once the orderly stop is done. One event for the process, never closed: a
// handler thread may still be returning from its wait when the StopSignals goes away.
HANDLE stoppedEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// For a console close, log-off or shutdown, Windows ends the process as soon as the handler
// returns (and at the latest when its own grace runs out: 5 s for a closed console window,
// longer at shutdown). The handler therefore holds on until the agent has written its close
// frame and logged "stopped"; this bound only keeps a wedged stop from outliving the grace.
constexpr DWORD kSessionEndWaitMs = 20000;
}  // namespace

bool onConsoleEvent(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::function<void(int)> repeat;
      int seen = 0;
      {
        std::lock_guard lk(g_mu);
        if (g_ctx == nullptr) return true;
        seen = g_seen++;
        if (seen == 0) {
          g_ctx->cancel();
        } else {
          repeat = g_repeat;
        }
      }
      // Handled: later events do not cut the orderly stop short, but they are reported (outside
      // the lock: the third one ends the process).
      if (repeat) repeat(seen);
      return true;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      {
        std::lock_guard lk(g_mu);
        if (g_ctx == nullptr) return false;
        g_ctx->cancel();
      }
      WaitForSingleObject(stoppedEvent(), kSessionEndWaitMs);
      return true;
    }
    default:
      return false;
  }
}

namespace {
BOOL WINAPI on_console_event(DWORD type) { return onConsoleEvent(type) ? TRUE : FALSE; }
}  // namespace

struct StopSignals::Impl {
  Context ctx;
  bool active = false;
};

StopSignals::StopSignals(const Context& parent)
    : ctx_(parent.with_cancel()), impl_(std::make_unique<Impl>(Impl{ctx_, false})) {
  ResetEvent(stoppedEvent());
  std::lock_guard lk(g_mu);
  g_ctx = &impl_->ctx;
  g_seen = 0;
  g_repeat = [repeats = repeats_](int repeat) { repeats->report(repeat); };
  impl_->active = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void StopSignals::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lk(g_mu);
    if (g_ctx == &impl_->ctx) {
      g_ctx = nullptr;
      g_repeat = nullptr;
    }
  }
  // Releases a handler that holds a closing console open until now.
  SetEvent(stoppedEvent());
  if (impl_->active) SetConsoleCtrlHandler(on_console_event, FALSE);
  impl_->active = false;
}

StopSignals::~StopSignals() { Stop(); }

}  // namespace edge::cli
