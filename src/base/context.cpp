#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace edge {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // The deadline had already passed when the context was cancelled: the context ended by its
  // deadline, and err() keeps saying so whatever cancels it later.
  bool expired = false;
  std::optional<Context::Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long next_id = 1;
  // The callback being run by cancel() right now (0: none) and the thread running it, so that a
  // Registration dropped on another thread waits for it instead of freeing what it uses.
  unsigned long running = 0;
  std::thread::id running_thread;
  std::condition_variable running_done;
  // Our registration with the parent, dropped (unregistered) when this state dies.
  std::shared_ptr<ContextState> parent;
  unsigned long parent_id = 0;

  ~ContextState() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parent_id);
    }
  }

  [[nodiscard]] bool deadline_passed() const {
    return deadline && Context::Clock::now() >= *deadline;
  }

  void cancel() {
    std::unique_lock lk(mu);
    if (cancelled) return;
    cancelled = true;
    expired = deadline_passed();
    cv.notify_all();
    // Nothing registers after `cancelled` is set (on_cancel and with_cancel run at once then),
    // so this drains the map. One callback at a time, outside the lock: a callback may cancel
    // children, drop registrations or make new contexts.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // whatever the callback holds is released before its registration returns
      lk.lock();
      running = 0;
      running_done.notify_all();
    }
  }

  // Unregisters callback `id`; when cancel() is running it on another thread, waits for it.
  void unregister(unsigned long id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) return;
    if (running == id && running_thread != std::this_thread::get_id()) {
      running_done.wait(lk, [&] { return running != id; });
    }
  }
};

Context::Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::with_cancel() const {
  auto child = std::make_shared<ContextState>();
  bool parent_cancelled = false;
  {
    std::lock_guard lk(state_->mu);
    child->deadline = state_->deadline;
    if (state_->cancelled) {
      parent_cancelled = true;
    } else {
      // The parent holds only a weak reference, so a finished child is freed and unregisters.
      std::weak_ptr<ContextState> weak = child;
      unsigned long id = state_->next_id++;
      state_->callbacks.emplace(id, [weak] {
        if (auto c = weak.lock()) c->cancel();
      });
      child->parent = state_;
      child->parent_id = id;
    }
  }
  if (parent_cancelled) child->cancel();
  return Context(child);
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context c = with_cancel();
  std::lock_guard lk(c.state_->mu);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::with_timeout(Clock::duration timeout) const {
  return with_deadline(Clock::now() + timeout);
}

void Context::cancel() const { state_->cancel(); }

bool Context::deadline_exceeded() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled ? state_->expired : state_->deadline_passed();
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled || state_->deadline_passed();
}

const Error& Context::canceled_error() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& Context::deadline_error() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

Error Context::err() const {
  std::lock_guard lk(state_->mu);
  if (state_->cancelled) return state_->expired ? deadline_error() : canceled_error();
  if (state_->deadline_passed()) return deadline_error();
  return Error("context still running");
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  auto until = t;
  bool capped = false;
  if (state_->deadline && *state_->deadline <= until) {
    until = *state_->deadline;
    capped = true;
  }
  bool cancelled = state_->cv.wait_until(lk, until, [&] { return state_->cancelled; });
  if (cancelled) return false;
  return !capped || t <= until;
}

bool Context::wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lk(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lk, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lk, [&] { return state_->cancelled; });
  }
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (auto s = state_.lock()) s->unregister(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
  }
  return *this;
}

Context::Registration::~Registration() {
  if (auto s = state_.lock()) s->unregister(id_);
}

}  // namespace edge
