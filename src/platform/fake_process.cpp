/*
 * Answers process calls from tables filled in beforehand, keyed by the exact program name, and
 * logs each call before looking up its answer. A run takes the program's script first, then its
 * own handler, then the catch-all handler, and otherwise fails as not found; detached starts have
 * a separate table. One mutex guards the log and the tables.
 */
#include "platform/fake_process.h"

#include <fmt/core.h>

#include "base/text.h"

namespace edge::platform {

namespace {
Error notFound(const std::string& program) {
  return Error(fmt::format("exec: {}: executable file not found in $PATH", quote(program)));
}
}  // namespace

// A nonzero code is still a successful Result, as the process ran; a failed start is scripted as
// an error Result instead.
Result<ProcessResult> FakeRunner::Exit(int code, std::string stdout_text, std::string stderr_text) {
  return ProcessResult{code, std::move(stdout_text), std::move(stderr_text)};
}

void FakeRunner::Script(const std::string& program, std::vector<Result<ProcessResult>> results) {
  std::lock_guard lk(mu_);
  // Script and OnRun each erase the other's entry, so the latest call for a program wins.
  handlers_.erase(program);
  scripts_[program] = std::deque<Result<ProcessResult>>(results.begin(), results.end());
}

void FakeRunner::Script(const std::string& program, Result<ProcessResult> result) {
  Script(program, std::vector<Result<ProcessResult>>{std::move(result)});
}

void FakeRunner::OnRun(const std::string& program, Handler handler) {
  std::lock_guard lk(mu_);
  scripts_.erase(program);
  handlers_[program] = std::move(handler);
}

void FakeRunner::OnAnyRun(Handler handler) {
  std::lock_guard lk(mu_);
  any_ = std::move(handler);
}

void FakeRunner::ScriptDetached(const std::string& program, Result<int64_t> result) {
  std::lock_guard lk(mu_);
  detached_.insert_or_assign(program, std::move(result));
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeRunner::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

Result<ProcessResult> FakeRunner::Run(const Context& ctx, const ProcessSpec& spec) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(
        Call{spec.program, spec.args, false, spec.hide_window, spec.time_limit, spec.stdin_data});
    // An empty script counts as none, and the run falls through to the handlers.
    if (auto it = scripts_.find(spec.program); it != scripts_.end() && !it->second.empty()) {
      auto r = it->second.front();
      // The last result stays queued: a script of A, B answers A, B, B and so on.
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    }
    if (auto it = handlers_.find(spec.program); it != handlers_.end()) {
      handler = it->second;
    } else {
      handler = any_;
    }
  }
  // Called after the lock is released, so a handler may use this runner itself, for example
  // Calls(), without deadlock.
  if (handler) return handler(ctx, spec);
  return fail(notFound(spec.program));
}

Result<int64_t> FakeRunner::StartDetached(const std::string& program,
                                          const std::vector<std::string>& args) {
  std::lock_guard lk(mu_);
  calls_.push_back(Call{program, args, true, false, std::chrono::milliseconds(0), std::nullopt});
  if (auto it = detached_.find(program); it != detached_.end()) return it->second;
  return fail(notFound(program));
}

}  // namespace edge::platform
