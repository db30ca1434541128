#include <windows.h>

#include <mutex>

#include "cli/run.h"

namespace edge::cli {

namespace {
std::mutex g_mu;
Context* g_ctx = nullptr;  // the one console handler of the process targets this context

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lk(g_mu);
      if (g_ctx != nullptr) g_ctx->cancel();
      // Handled: later events are absorbed until the orderly stop is done.
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

struct StopSignals::Impl {
  Context ctx;
  bool active = false;
};

StopSignals::StopSignals(const Context& parent)
    : ctx_(parent.with_cancel()), impl_(std::make_unique<Impl>(Impl{ctx_, false})) {
  std::lock_guard lk(g_mu);
  g_ctx = &impl_->ctx;
  impl_->active = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void StopSignals::Stop() {
  if (!impl_ || !impl_->active) return;
  SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lk(g_mu);
  g_ctx = nullptr;
  impl_->active = false;
}

StopSignals::~StopSignals() { Stop(); }

}  // namespace edge::cli
