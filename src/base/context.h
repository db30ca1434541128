// Context: cancellation and deadlines for everything that blocks.
//
// A Context is a cheap, copyable handle to shared state. Children made with with_cancel,
// with_deadline or with_timeout end when their parent ends; ending a child never touches the
// parent. Deadlines are kept as points in time: done() and err() notice them when asked, and
// wait_for/wait_until never sleep past them. Code that blocks in a system call (a socket read,
// a child process) arms its own timer from deadline() and registers on_cancel for the explicit
// cancel; both together bound every wait. Any thread may use a Context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace edge {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context background();

  // A child that ends when cancel() is called on it (or on any copy), or when this one ends.
  [[nodiscard]] Context with_cancel() const;
  // A child that also ends at `deadline` (the earlier of it and this context's deadline).
  [[nodiscard]] Context with_deadline(Clock::time_point deadline) const;
  [[nodiscard]] Context with_timeout(Clock::duration timeout) const;

  // Ends this context and every child. Idempotent.
  void cancel() const;

  [[nodiscard]] bool done() const;
  // "context canceled" or "context deadline exceeded" once done; a plain error otherwise.
  // The first end wins: a context whose deadline passed stays "deadline exceeded" when it (or a
  // parent) is cancelled afterwards.
  [[nodiscard]] Error err() const;
  [[nodiscard]] bool deadline_exceeded() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends (cancel or deadline), whichever is first.
  // Returns true when the whole time passed, false when the context ended first.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;
  // Blocks until the context is cancelled or its deadline passes.
  void wait() const;

  // Registration of an on_cancel callback; dropping it unregisters the callback. When the
  // callback is running on another thread at that moment, dropping waits until it returns, so
  // whatever the callback touches may be destroyed right after the Registration. (A callback
  // must therefore never wait for the thread that drops its Registration.)
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    unsigned long id_ = 0;
  };

  // Runs `fn` once when the context is cancelled (explicitly or through a parent), on the
  // cancelling thread; runs it at once when already cancelled. A passing deadline does not
  // call it: blocking code arms a timer for deadline() itself. `fn` must not throw.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Shared so that errors compare by identity: err().is(Context::canceled_error()).
  static const Error& canceled_error();
  static const Error& deadline_error();

 private:
  explicit Context(std::shared_ptr<struct ContextState> s);
  std::shared_ptr<struct ContextState> state_;
};

}  // namespace edge
