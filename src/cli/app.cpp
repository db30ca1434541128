#include "cli/app.h"

#include <ostream>

#include <fmt/core.h>

#include "base/build_info.h"
#include "base/text.h"
#include "cli/commands.h"

namespace edge::cli {

std::string VersionLine() {
  return fmt::format("{} {} ({}/{}, protocol v{})\n", kProgramName, Version(), kOS, kArch,
                     kProtocolVersion);
}

std::string HelpText(const platform::Getenv& getenv) {
  std::string def = config::DefaultConfigPath(getenv);
  return fmt::format(
      "{0} {1} — agente local de workstation / dispositivos para tarvo\n"
      "\n"
      "Uso (preferido — sesión de usuario):\n"
      "  {0} login --server <url> --email <correo> --password <clave> [--config <ruta>]\n"
      "        Inicia sesión con las mismas credenciales de Tarvo. Cuantos más addons\n"
      "        tenga la org, más capacidades recibe el agente (print, cashdro, …).\n"
      "        Con --password-stdin en vez de --password, la clave se lee de la entrada\n"
      "        estándar y no queda en la línea de comandos (también en install).\n"
      "  {0} run [--config <ruta>]\n"
      "        Corre en primer plano (Ctrl+C para salir).\n"
      "\n"
      "Uso legacy (código de emparejamiento, solo hardware dedicado):\n"
      "  {0} pair --server <url> --code <XXXX-XXXX> [--config <ruta>]\n"
      "\n"
      "  {0} install [--server <url> --email <e> --password <p> | --password-stdin]\n"
      "                [--printer <nombre>] [--kiosk-url <url> --launch-browser] [--config <ruta>]\n"
      "  {0} setup [--config <ruta>]\n"
      "  {0} uninstall | start | stop | restart | status [--config <ruta>]\n"
      "  {0} update [--check] [--config <ruta>]\n"
      "        Busca e instala una versión firmada más nueva (también se hace solo cada 6 h).\n"
      "  {0} printers | test-print | config | version\n"
      "\n"
      "Config: --config > ${2} > {3}\n",
      kProgramName, Version(), config::kConfigEnv, def);
}

CommandFlags newFlags(const std::string& name, Env& env) {
  CommandFlags f;
  f.set = std::make_unique<FlagSet>(name, env.err);
  // Holds the default until Parse runs, so read it after Parse. Returning the struct moves the
  // unique_ptr and leaves the FlagSet itself in place.
  f.config = &f.set->String("config", "", "ruta del config.json");
  return f;
}

Result<config::Config> loadFor(const std::string& flag, const Env& env) {
  return config::LoadConfig(config::ResolveConfigPath(flag, env.getenv));
}

LoggerPtr newLogger(const config::Config* cfg) {
  if (cfg == nullptr || cfg->LogFile.empty()) return std::make_shared<Logger>();
  std::string warning;
  auto log = std::make_shared<Logger>(config::LogFileToUse(*cfg, warning));
  if (!warning.empty()) log->log(warning);
  return log;
}

Status cmdConfig(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("config", env);
  EDGE_TRY(flags.set->Parse(args));
  auto cfg = loadFor(*flags.config, env);
  if (!cfg) return fail(cfg.error());
  // The masked config is the one serialized; the loaded one supplies just the path line.
  config::Config shown = config::Masked(*cfg);
  env.out << cfg->Path() << "\n" << shown.Serialize() << "\n";
  env.out.flush();
  return {};
}

int RunCLI(const std::vector<std::string>& args, Env& env) {
  if (args.empty()) {
    env.err << HelpText(env.getenv);
    return 2;
  }
  const std::string& word = args[0];
  // These words are tested before the table and ignore what follows them, so `--version extra`
  // still prints the version. Help that was asked for goes to env.err too, but with code 0.
  if (word == "-h" || word == "--help" || word == "help") {
    env.err << HelpText(env.getenv);
    return 0;
  }
  if (word == "-v" || word == "--version" || word == "version") {
    env.out << VersionLine();
    env.out.flush();
    return 0;
  }
  for (const auto& [name, cmd] : Commands()) {
    if (name != word) continue;
    // A command does not see its own word: {"config", "--config", "x"} becomes {"--config", "x"}.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Status st = cmd(rest, env);
    if (!st) {
      // Puts what the command already wrote ahead of the error line when both streams end up in
      // one place.
      env.out.flush();
      env.err << "error: " << st.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  // The comparison above is exact, so `Run` lands here. Quoting keeps a newline in the word from
  // breaking the message.
  env.err << "unknown command " << quote(word) << "\n\n" << HelpText(env.getenv);
  return 2;
}

}  // namespace edge::cli
