// The `update` command: checks the publisher's manifest and installs a newer signed build now,
// or with --check only reports the published version. It never restarts anything itself.
#include "cli/update_command.h"

#include <ostream>

#include "cli/commands.h"

namespace edge::cli {

Status updateCommand(const std::vector<std::string>& args, Env& env,
                     const selfupdate::BuildSettings& build, const selfupdate::UpdaterDeps& deps) {
  auto flags = newFlags("update", env);
  auto& checkOnly = flags.set->Bool("check", false, "solo consulta; no instala");
  EDGE_TRY(flags.set->Parse(args));
  auto cfg = loadFor(*flags.config, env);
  if (!cfg) return fail(cfg.error());
  auto u = selfupdate::newUpdater(
      *cfg, [&env](const std::string& line) { env.out << line << "\n" << std::flush; }, build, deps);
  if (!u) return fail(Error("auto-update no disponible: " + u.error().message(), u.error()));

  const Context parent = env.run_context ? *env.run_context : Context::background();
  const Context ctx = parent.with_timeout(selfupdate::kRequestLimit);
  if (checkOnly) {
    // Only what was published: no signature check, nothing downloaded.
    auto body = u->get(ctx, u->ManifestURL, selfupdate::kMaxManifestBytes);
    if (!body) return fail(body.error());
    auto m = update::ParseManifest(*body);
    if (!m) return fail(m.error());
    env.out << fmt::format("actual {} (build {}) · publicada {} (build {})\n", u->CurrentVer,
                           u->CurrentBuild, selfupdate::shownText(m->Version), m->BuildUnix);
    env.out.flush();
    return {};
  }
  auto r = u->Check(ctx);
  if (!r) return fail(r.error());
  if (r->updated) {
    env.out << fmt::format("actualizado a {} — reinicia el servicio (`tarvo-edge-agent restart`)\n",
                           selfupdate::shownText(r->published));
  } else {
    env.out << r->note << "\n";
  }
  env.out.flush();
  return {};
}

Status cmdUpdate(const std::vector<std::string>& args, Env& env) {
  return updateCommand(args, env, selfupdate::BuildSettings::FromBuild());
}

}  // namespace edge::cli
