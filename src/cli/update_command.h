// The `update` command with the build settings and machine it works with made explicit, so it
// can be run in-process against a test publisher.
#pragma once

#include <string>
#include <vector>

#include "cli/app.h"
#include "selfupdate/updater.h"

namespace edge::cli {

// `update [--check] [--config <ruta>]` for a build with `build`'s settings.
[[nodiscard]] Status updateCommand(const std::vector<std::string>& args, Env& env,
                                   const selfupdate::BuildSettings& build,
                                   const selfupdate::UpdaterDeps& deps = {});

}  // namespace edge::cli
