// The `run` command and the agent's lifetime: load and validate the configuration, start every
// long-lived task of the agent, and keep them alive until a stop signal (or a restart after an
// update). runAgent is shared with the service host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

// Starts a new copy of this program with the same arguments; does not wait for it. `exe` is
// the executable's path as found when the run started: on Linux the running file's name
// follows the update's rename to ".old", so it must not be looked up afterwards.
[[nodiscard]] edge::Status relaunchSelf(const LoggerPtr& log, const Result<std::string>& exe,
                                        const std::vector<std::string>& args);

// The foreground run once the configuration is loaded: runs the agent until `ctx` ends and,
// when an update asks for a restart, calls `relaunch` (which starts the fresh copy).
[[nodiscard]] edge::Status runForeground(const Context& ctx, const std::string& configPath,
                                         const LoggerPtr& log, RunOptions opts,
                                         const std::function<edge::Status()>& relaunch);

[[nodiscard]] edge::Status cmdRun(const std::vector<std::string>& args, Env& env);

// What `run` does with a stop signal that arrives while the orderly stop is under way (`repeat`
// is 1 for the second signal, 2 for the third...). The second is logged, so it is not lost
// silently, and the stop goes on: a second Ctrl+C does not cut it short. The third ends the
// process at once with exit status 1, for a stop that hangs.
void onRepeatedStopSignal(const LoggerPtr& log, int repeat);

// A context that ends on the first SIGINT/SIGTERM/SIGHUP (Ctrl+C, console close, log-off,
// shutdown on Windows). Later signals, until Stop(), go to the repeat handler (OnRepeat) instead
// of ending anything. The signals are taken whatever the dispositions the process inherited (a
// program started in the background of a script inherits SIGINT ignored): construct it before
// any other thread starts, so that every thread leaves the signals to it.
class StopSignals {
 public:
  using RepeatHandler = std::function<void(int repeat)>;

  explicit StopSignals(const Context& parent);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  [[nodiscard]] const Context& context() const { return ctx_; }
  // Receives each signal after the first on the signal thread; without one they are absorbed.
  void OnRepeat(RepeatHandler fn);
  void Stop();

 private:
  struct Impl;
  // Shared with the thread that takes the signals.
  struct Repeats {
    std::mutex mu;
    RepeatHandler fn;
    void report(int repeat);
  };
  std::shared_ptr<Repeats> repeats_ = std::make_shared<Repeats>();
  Context ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace edge::cli
