// Internal to src/net. Ties an action to a Context's cancellation for a bounded stretch of code.
//
// Context::on_cancel may run its callback on the cancelling thread after the registration has
// been dropped (the callback list is taken before the callbacks run). Network code whose action
// touches an io_context that is about to go away needs a firmer promise: once
// the guard is destroyed the action never runs again, and a run in progress has finished.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace edge::net::detail {

class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> action)
      : hook_(std::make_shared<Hook>()) {
    hook_->action = std::move(action);
    reg_ = ctx.on_cancel([hook = hook_] { hook->Fire(); });
  }
  ~CancelGuard() { hook_->Disarm(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  struct Hook {
    std::mutex mu;
    std::function<void()> action;
    void Fire() {
      std::lock_guard lk(mu);
      if (action) action();
    }
    void Disarm() {
      std::lock_guard lk(mu);
      action = nullptr;
    }
  };
  std::shared_ptr<Hook> hook_;
  Context::Registration reg_;
};

}  // namespace edge::net::detail
