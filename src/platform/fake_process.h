// A ProcessRunner for tests: runs nothing, records every call (program, arguments, options) and
// answers with results scripted per program. Lives in the library so every module's tests can
// check the exact command lines they would start (SumatraPDF, lp, browsers).
// Thread-safe: calls may come from several threads; handlers run outside the lock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/process.h"

namespace edge::platform {

class FakeRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool detached = false;
    bool hide_window = false;
    std::chrono::milliseconds time_limit{0};
    std::optional<std::string> stdin_data;
  };
  // Sees the context and spec of the call; may look at files the caller prepared.
  using Handler = std::function<Result<ProcessResult>(const Context&, const ProcessSpec&)>;

  // A finished run with this exit code and output.
  static Result<ProcessResult> Exit(int code, std::string stdout_text = {},
                                    std::string stderr_text = {});

  // Answers for Run() of `program` (matched exactly), handed out in order; the last one keeps
  // answering. Replaces earlier scripts and handlers of that program.
  void Script(const std::string& program, std::vector<Result<ProcessResult>> results);
  void Script(const std::string& program, Result<ProcessResult> result);
  // A handler for Run() of `program`.
  void OnRun(const std::string& program, Handler handler);
  // A handler for every program without a script or handler of its own.
  void OnAnyRun(Handler handler);
  // The answer of StartDetached() for `program`.
  void ScriptDetached(const std::string& program, Result<int64_t> result);

  // Every call so far, in order (Run and StartDetached alike).
  [[nodiscard]] std::vector<Call> Calls() const;
  void ClearCalls();

  // Unscripted programs fail to start, as a missing program would:
  // exec: "prog": executable file not found in $PATH.
  Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) override;
  Result<int64_t> StartDetached(const std::string& program,
                                const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Result<ProcessResult>>> scripts_;
  std::map<std::string, Handler> handlers_;
  Handler any_;
  std::map<std::string, Result<int64_t>> detached_;
};

}  // namespace edge::platform
