// The `setup` command with the desktop it opens the browser through and the wizard's periods
// made explicit, so it can run in-process: the service step goes to the service manager of
// `env` (Env::services), as for `install`.
#pragma once

#include <string>
#include <vector>

#include "cli/app.h"
#include "enrol/setup.h"
#include "platform/process.h"

namespace edge::cli {

// `setup [--config <ruta>]`: the web setup wizard for that configuration. `runner` starts the
// default browser; the wizard ends early when `env.run_context` ends.
[[nodiscard]] Status setupCommand(const std::vector<std::string>& args, Env& env, platform::ProcessRunner& runner,
                                  const enrol::SetupTiming& timing = {});

}  // namespace edge::cli
