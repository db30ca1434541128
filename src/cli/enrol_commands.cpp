// The `login` and `pair` commands: flags, the enrolment under a 30-second limit, and the
// summary printed for the technician.
#include <ostream>

#include "base/build_info.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/stdin_secret.h"
#include "enrol/enrol.h"

namespace edge::cli {

namespace {
// Each command starts its own limit once its flags are parsed and the configuration is loaded, so
// that work does not use up the time.
constexpr auto kEnrolLimit = std::chrono::seconds(30);

std::string serverHelp() { return fmt::format("URL base de tarvo ({})", enrol::kExampleServer); }
const char* kInsecureHelp = "no verificar el TLS del servidor tarvo (solo laboratorio)";
}  // namespace

Status cmdLogin(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("login", env);
  auto& server = flags.set->String("server", "", serverHelp());
  auto& email = flags.set->String("email", "", "email del usuario Tarvo");
  auto& password = flags.set->String("password", "", "password del usuario Tarvo");
  auto& passwordStdin = flags.set->Bool("password-stdin", false,
                                        "leer el password de la entrada estándar (no queda en la línea de comandos)");
  auto& name = flags.set->String("name", "", "nombre visible de esta workstation (opcional)");
  auto& insecure = flags.set->Bool("insecure", false, kInsecureHelp);
  EDGE_TRY(flags.set->Parse(args));
  EDGE_TRY(passwordFromStdin(passwordStdin, password, env));
  auto cfg = loadFor(*flags.config, env);
  if (!cfg) return fail(cfg.error());
  if (insecure) cfg->InsecureServerTLS = true;
  Context ctx = Context::background().with_timeout(kEnrolLimit);
  EDGE_TRY(enrol::doLogin(ctx, *cfg, server, email, password, name));
  env.out << fmt::format(
      "Sesión iniciada: {} ({}) id={}\ncaps={}\nConfig: {}\nSiguiente: `{} run`\n", cfg->Email,
      cfg->Device.Kind, cfg->Device.ID, list_text(cfg->Capabilities), cfg->Path(), kProgramName);
  env.out.flush();
  return {};
}

Status cmdPair(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("pair", env);
  auto& server = flags.set->String("server", "", serverHelp());
  auto& code = flags.set->String("code", "", "código de emparejamiento XXXX-XXXX");
  auto& insecure = flags.set->Bool("insecure", false, kInsecureHelp);
  EDGE_TRY(flags.set->Parse(args));
  auto cfg = loadFor(*flags.config, env);
  if (!cfg) return fail(cfg.error());
  // As in cmdLogin, leaving the flag out keeps the file's value.
  if (insecure) cfg->InsecureServerTLS = true;
  Context ctx = Context::background().with_timeout(kEnrolLimit);
  EDGE_TRY(enrol::doPair(ctx, *cfg, server, code));
  // The device name is quoted, which makes its limits and any control characters visible. The
  // program name is passed twice because the last line suggests two commands.
  env.out << fmt::format(
      "Emparejado: {} ({}) id={}\nConfig guardado en {}\nSiguiente: `{} run` o `{} install`\n",
      quote(cfg->Device.Name), cfg->Device.Kind, cfg->Device.ID, cfg->Path(), kProgramName,
      kProgramName);
  env.out.flush();
  return {};
}

}  // namespace edge::cli
