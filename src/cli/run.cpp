#include "cli/run.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/build_info.h"
#include "base/text.h"
#include "cli/service_commands.h"
#include "config/config.h"
#include "diagnostics/tray.h"
#include "localapi/localapi.h"
#include "peripherals/browser.h"
#include "platform/os.h"
#include "platform/process.h"
#include "selfupdate/updater.h"

namespace edge::cli {

const Error& errRestartAfterUpdate() {
  static const Error e = Error::sentinel("restart after update");
  return e;
}

edge::Status runAgent(const Context& ctx, const std::string& configPath, const LoggerPtr& log,
                      bool interactive, RunOptions opts) {
  auto cfg = config::LoadConfig(configPath);
  if (!cfg) return fail(cfg.error());
  EDGE_TRY(cfg->ValidateForRun());
  // Everything the agent keeps (token, spool, browser profile) is in the data folder: a folder
  // that ordinary users can change, or one reached through a link, is refused before anything
  // starts.
  EDGE_TRY(config::PrepareDataDir(cfg->Dir()));

  log->logf("{} {} starting (config {}, server {}, device {})", kProgramName, Version(), configPath,
            cfg->ServerURL, quote(cfg->Device.Name));
  if (cfg->AllowInsecureHTTP) {
    log->logf(
        "allow_insecure_http is set: plain http:// and ws:// are accepted for any host, so the token, passwords "
        "and documents may cross the network unencrypted (lab use only)");
  }
  const bool launch = cfg->LaunchBrowser;
  const std::string kiosk = cfg->KioskURL;
  auto agent = link::Agent::NewAgent(std::move(*cfg), log, opts.deps);
  if (opts.on_agent) opts.on_agent(agent);

  // The outer tasks live until the given context ends; they are also stopped when runAgent
  // returns, since the process ends right after (a restart or a tray quit).
  Context outer = ctx.with_cancel();
  std::vector<std::jthread> tasks;
  for (auto& task : opts.outer_tasks) {
    tasks.emplace_back([run = task.run, outer, agent] { run(outer, agent); });
  }

  // In the foreground the tray's quit ends the agent's run (the run context derives from the
  // tray context) but not the outer tasks.
  const bool withTray = interactive && opts.tray;
  Context base = withTray ? ctx.with_cancel() : ctx;
  std::jthread tray;
  if (withTray) {
    tray = std::jthread([run = opts.tray, base, agent] { run(base, agent, [base] { base.cancel(); }); });
  }
  if (interactive && launch && !kiosk.empty() && opts.open_kiosk) {
    auto browser = opts.open_kiosk(kiosk, agent->browserProfileDir());
    if (browser) {
      log->logf("kiosk opened in {}: {}", *browser, kiosk);
    } else {
      log->logf("kiosk browser: {}", browser.error().message());
    }
  }

  Context runCtx = base.with_cancel();
  std::atomic<bool> restart{false};
  auto onApplied = [&restart, runCtx] {
    restart.store(true);  // set before the cancel, so the caller sees it once Run returns
    runCtx.cancel();
  };
  std::jthread updater;
  if (opts.update_loop) {
    updater = std::jthread([&opts, runCtx, agent, onApplied] { opts.update_loop(runCtx, agent, onApplied); });
  }

  edge::Status result = agent->Run(runCtx);
  log->logf("{} stopped", kProgramName);
  runCtx.cancel();
  if (updater.joinable()) updater.join();
  if (withTray) {
    // After a restart the tray context is still open: end it, so the icon goes with the agent.
    base.cancel();
    tray.join();
  }
  outer.cancel();
  tasks.clear();  // joins
  if (restart.load()) return fail(errRestartAfterUpdate());
  return result;
}

edge::Status runForeground(const Context& ctx, const std::string& configPath, const LoggerPtr& log,
                           RunOptions opts, const std::function<edge::Status()>& relaunch) {
  edge::Status st = runAgent(ctx, configPath, log, true, std::move(opts));
  if (!st && st.error().is(errRestartAfterUpdate())) return relaunch();
  return st;
}

void onRepeatedStopSignal(const LoggerPtr& log, int repeat) {
  if (repeat <= 1) {
    log->log("stop already in progress, waiting for the agent's tasks to end (Ctrl+C again quits at once)");
    return;
  }
  log->log("quitting at once, before the stop has finished");
  std::_Exit(1);
}

void StopSignals::OnRepeat(RepeatHandler fn) {
  std::lock_guard lk(repeats_->mu);
  repeats_->fn = std::move(fn);
}

void StopSignals::Repeats::report(int repeat) {
  RepeatHandler handler;
  {
    std::lock_guard lk(mu);
    handler = fn;
  }
  if (handler) handler(repeat);
}

edge::Status cmdRun(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("run", env);
  EDGE_TRY(flags.set->Parse(args));
  std::string path = config::ResolveConfigPath(*flags.config, env.getenv);
  auto cfg = config::LoadConfig(path);
  if (!cfg) return fail(cfg.error());
  LoggerPtr log = newLogger(&*cfg);
  // Before an update can rename the running file (see relaunchSelf).
  const auto exe = platform::ExecutablePath();
  if (auto svc = runUnderServiceManager(path, log, env)) return *svc;

  // Without a service manager to ask, the process runs interactively.
  Context parent = env.run_context ? *env.run_context : Context::background();
  StopSignals signals(parent);
  signals.OnRepeat([log](int repeat) { onRepeatedStopSignal(log, repeat); });
  edge::Status st = runForeground(signals.context(), path, log, defaultRunOptions(),
                                  [&] { return relaunchSelf(log, exe, env.argv); });
  signals.Stop();
  return st;
}

}  // namespace edge::cli

namespace edge::cli {

RunOptions defaultRunOptions() {
  RunOptions o;
  // The kiosk page is opened through the agent's own process runner, detached.
  auto runner = std::shared_ptr<platform::ProcessRunner>(platform::MakeSystemProcessRunner());
  o.deps.runner = runner;
  o.open_kiosk = [runner](const std::string& url, const std::string& profile) {
    return peripherals::OpenURL(*runner, url, profile, true);
  };
  o.tray = [](const Context& ctx, const std::shared_ptr<link::Agent>& agent, std::function<void()> cancel) {
    diagnostics::runTray(ctx, agent, std::move(cancel));
  };
  o.outer_tasks.push_back(
      {"loopback API", [](const Context& ctx, const std::shared_ptr<link::Agent>& agent) {
         localapi::serveLocal(ctx, agent, agent->cfg().PortLocal);
       }});
  o.outer_tasks.push_back(
      {"spool worker", [](const Context& ctx, const std::shared_ptr<link::Agent>& agent) {
         agent->spoolWorker(ctx);
       }});
  o.outer_tasks.push_back(
      {"printer watch", [](const Context& ctx, const std::shared_ptr<link::Agent>& agent) {
         agent->printerWatch(ctx);
       }});
  o.update_loop = [](const Context& ctx, const std::shared_ptr<link::Agent>& agent,
                     std::function<void()> onApplied) {
    selfupdate::LoopDeps deps;
    deps.timing = selfupdate::Timing::FromEnvironment(agent->deps().getenv);
    selfupdate::updateLoop(ctx, *agent, onApplied, deps);
  };
  return o;
}

}  // namespace edge::cli
