// The `run` command and the agent's lifetime: load and validate the configuration, start every
// long-lived task of the agent, and keep them alive until a stop signal (or a restart after an
// update). runAgent is shared with the service host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "cli/app.h"
#include "link/agent.h"

namespace edge::cli {

const Error& errRestartAfterUpdate();

// A task that runAgent starts beside the agent. It must return once its context ends.
struct AgentTask {
  std::string name;
  std::function<void(const Context& ctx, const std::shared_ptr<link::Agent>& agent)> run;
};

// What runAgent starts, in one place so tests can run it with fakes.
struct RunOptions {
  link::AgentDeps deps;
  // Tasks under the given (outer) context: the loopback API, the spool worker.
  std::vector<AgentTask> outer_tasks;
  // Foreground only: the tray icon, under the tray context; `cancel` ends that context (and
  // with it the agent's run). Must return once its context ends.
  std::function<void(const Context& ctx, const std::shared_ptr<link::Agent>& agent, std::function<void()> cancel)>
      tray;
  // Foreground only: opens the kiosk page; returns the browser's path.
  std::function<Result<std::string>(const std::string& url, const std::string& profile_dir)> open_kiosk;
  // The update loop: receives the run context and the restart callback.
  std::function<void(const Context& ctx, const std::shared_ptr<link::Agent>& agent,
                     std::function<void()> onApplied)>
      update_loop;
  // Observes the agent once it is made (tests, the tray).
  std::function<void(const std::shared_ptr<link::Agent>&)> on_agent;
};

// The standard set of tasks for this build.
RunOptions defaultRunOptions();

// Starts the agent and its tasks; blocks until `ctx` ends (no error), an update asks for a
// restart (errRestartAfterUpdate), or the start fails.
[[nodiscard]] edge::Status runAgent(const Context& ctx, const std::string& configPath,
                                    const LoggerPtr& log, bool interactive, RunOptions opts);

// Starts a new copy of this program with the same arguments; does not wait for it.
[[nodiscard]] edge::Status relaunchSelf(const LoggerPtr& log, const std::vector<std::string>& args);

[[nodiscard]] edge::Status cmdRun(const std::vector<std::string>& args, Env& env);

// A context that ends on the first SIGINT/SIGTERM (Ctrl+C, console close, log-off, shutdown on
// Windows); further signals are absorbed until Stop(), so a second Ctrl+C cannot cut the orderly
// stop short.
class StopSignals {
 public:
  explicit StopSignals(const Context& parent);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  [[nodiscard]] const Context& context() const { return ctx_; }
  void Stop();

 private:
  struct Impl;
  Context ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace edge::cli
