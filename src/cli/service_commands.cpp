#include "cli/service_commands.h"

#include <chrono>
#include <filesystem>
#include <ostream>

#include <fmt/core.h>

#include "base/files.h"
#include "base/build_info.h"
#include "base/text.h"
#include "cli/program_home.h"
#include "cli/run.h"
#include "cli/stdin_secret.h"
#include "config/config.h"
#include "diagnostics/status.h"
#include "enrol/browser_policy.h"
#include "enrol/enrol.h"
#include "platform/console_desktop.h"
#include "platform/browser_policy.h"
#include "platform/service.h"

namespace edge::cli {

namespace {

// Enrolment talks to the server; the whole of it gets this long.
constexpr auto kEnrolLimit = std::chrono::seconds(30);

constexpr std::string_view kKioskNotice =
    "Aviso: un servicio de Windows no tiene escritorio; para el kiosko con navegador usa "
    "`tarvo-edge-agent run` desde un acceso directo en Inicio (o el Programador de tareas al "
    "iniciar sesión).\n";

}  // namespace

enrol::ServiceDeps serviceDeps(const Env& env) {
  enrol::ServiceDeps d;
  d.manager = env.services ? env.services : platform::NewSystemServiceManager(env.getenv);
  return d;
}

std::shared_ptr<platform::BrowserPolicies> browserPolicies(const Env& env) {
  return env.browserPolicies ? env.browserPolicies : platform::NewSystemBrowserPolicies();
}

Status cmdInstall(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("install", env);
  auto& server = flags.set->String("server", "", "URL base de tarvo");
  auto& email = flags.set->String("email", "", "email Tarvo (preferido; inicia sesión si no hay token)");
  auto& password = flags.set->String("password", "", "password Tarvo");
  auto& passwordStdin = flags.set->Bool("password-stdin", false,
                                        "leer el password Tarvo de la entrada estándar (no queda en la línea de comandos)");
  auto& name = flags.set->String("name", "", "nombre visible de esta workstation (opcional)");
  auto& code = flags.set->String("code", "", "código de emparejamiento legacy (solo hardware)");
  auto& codeStdin = flags.set->Bool("code-stdin", false,
                                    "leer el código de emparejamiento de la entrada estándar (instaladores)");
  auto& printer = flags.set->String("printer", "", "impresora local por defecto (opcional)");
  auto& kiosk = flags.set->String("kiosk-url", "",
                                  "URL del kiosko a abrir al arrancar (solo en modo interactivo)");
  auto& launch = flags.set->Bool("launch-browser", false, "abrir el kiosko en Chrome/Edge al arrancar `run`");
  auto& insecure =
      flags.set->Bool("insecure", false, "no verificar el TLS del servidor tarvo (solo laboratorio)");
  auto& noBrowserPolicy = flags.set->Bool(
      "no-browser-policy", false,
      "no escribir las políticas de Chrome/Edge que dejan a las páginas de la plataforma usar el agente sin preguntar");
  EDGE_TRY(flags.set->Parse(args));
  if (codeStdin && passwordStdin) return fail("--code-stdin and --password-stdin cannot be used together");
  EDGE_TRY(codeFromStdin(codeStdin, code, env));
  EDGE_TRY(passwordFromStdin(passwordStdin, password, env));
  std::string path = config::ResolveConfigPath(*flags.config, env.getenv);
  auto cfg = config::LoadConfig(path);
  if (!cfg) return fail(cfg.error());

  // Flags that are not given leave the stored values alone.
  if (insecure) cfg->InsecureServerTLS = true;
  if (!printer.empty()) {
    // Before any login: a direct network printer's name that does not parse is refused first.
    EDGE_TRY(config::CheckPrinterName(trim_space(printer)));
    cfg->Printer = printer;
  }
  if (!kiosk.empty()) cfg->KioskURL = kiosk;
  if (launch) cfg->LaunchBrowser = true;

  if (cfg->Token.empty() || !email.empty() || !password.empty() || !code.empty()) {
    Context ctx = Context::background().with_timeout(kEnrolLimit);
    if (!email.empty() || (!password.empty() && code.empty())) {
      EDGE_TRY(enrol::doLogin(ctx, *cfg, server, email, password, name));
      env.out << fmt::format("Sesión: {} caps={}\n", cfg->Email, list_text(cfg->Capabilities));
    } else {
      EDGE_TRY(enrol::doPair(ctx, *cfg, server, code));
      env.out << fmt::format("Emparejado: {} ({})\n", quote(cfg->Device.Name), cfg->Device.Kind);
    }
    env.out.flush();
  } else if (auto s = config::normalizeServerURL(server); !s.empty()) {
    cfg->ServerURL = s;
  }

  if (cfg->LogFile.empty()) cfg->LogFile = joinPath(cfg->Dir(), "agent.log");
  EDGE_TRY(cfg->ValidateForRun());
  EDGE_TRY(cfg->Save());
  // From here on the steps also log to the configured file.
  LoggerPtr log = newLogger(&*cfg);

  // The service runs the copy in the protected home, never the file that ran `install`.
  auto program = installProgram(env);
  if (!program) return fail(program.error());
  env.out << fmt::format("Programa: {}\n", *program);
  env.out.flush();
  enrol::ServiceDeps deps = serviceDeps(env);
  deps.executable = [exe = *program]() -> Result<std::string> { return exe; };
  EDGE_TRY(enrol::installOrUpdateService(path, log, deps));
  if (auto st = enrol::serviceControl(path, log, "restart", deps); !st) {
    env.out << fmt::format("Servicio instalado pero no arrancó: {}\nPrueba: {} start\n", st.error().message(),
                           kProgramName);
  } else {
    env.out << fmt::format("Servicio {} instalado y en ejecución.\n", quote(enrol::kServiceName));
  }
  // Only warnings can come of it: the service is what matters.
  if (!noBrowserPolicy) enrol::writeBrowserPolicies(*browserPolicies(env), *cfg, log);
  env.out << fmt::format("Config: {}\nLog:    {}\n", path, cfg->LogFile);
  if (cfg->LaunchBrowser) env.out << kKioskNotice;
  env.out.flush();
  return {};
}

Status cmdServiceControl(const std::string& action, const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags(action, env);
  EDGE_TRY(flags.set->Parse(args));
  std::string path = config::ResolveConfigPath(*flags.config, env.getenv);
  // The configuration only names the log file: without it the log goes to standard error alone.
  auto cfg = config::LoadConfig(path);
  LoggerPtr log = newLogger(cfg ? &*cfg : nullptr);
  // What install listed in the browsers' policies goes with the service, also when the service
  // itself is already gone.
  if (action == "uninstall") enrol::removeBrowserPolicies(*browserPolicies(env), log);
  Status st = enrol::serviceControl(path, log, action, serviceDeps(env));
  if (st) {
    env.out << fmt::format("service {}: ok\n", action);
    env.out.flush();
  }
  // The program's copy goes with the service, also when no service was registered any more (a
  // second `uninstall`); a service that could not be removed may still be running it.
  if (action == "uninstall" && (st || st.error().is(platform::errServiceNotInstalled()))) {
    EDGE_TRY(removeProgram(env));
    env.out.flush();
  }
  return st;
}

Status cmdStatus(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("status", env);
  EDGE_TRY(flags.set->Parse(args));
  std::string path = config::ResolveConfigPath(*flags.config, env.getenv);
  auto cfg = config::LoadConfig(path);
  if (!cfg) return fail(cfg.error());
  // `status` only looks: the configured log file is neither opened nor created (nor its folder),
  // so nothing here writes to it.
  LoggerPtr log = newLogger(nullptr);
  diagnostics::StatusDeps deps;
  deps.serviceState = [&] { return enrol::serviceStatus(path, log, serviceDeps(env)); };
  deps.browsers = [&] { return enrol::browserPolicySummary(*browserPolicies(env), *cfg); };
  diagnostics::writeStatus(env.out, *cfg, deps);
  return {};
}

std::optional<Status> runUnderServiceManager(const std::string& cfgPath, const LoggerPtr& log,
                                             const Env& env) {
  enrol::ServiceDeps deps = serviceDeps(env);
  if (!deps.manager->StartedByServiceManager()) return std::nullopt;
  // The same start-up as the foreground run, without the desktop extras (tray, kiosk).
  deps.runAgent = [](const Context& ctx, const std::string& path, const LoggerPtr& l) {
    RunOptions opts = defaultRunOptions();
    // The service's own session has no user at it: a browser goes to the console user's.
    opts.deps.desktop = platform::MakeConsoleDesktop();
    return runAgent(ctx, path, l, false, std::move(opts));
  };
  deps.restartAfterUpdate = errRestartAfterUpdate();
  auto parts = enrol::newService(cfgPath, log, std::move(deps));
  if (!parts) return Status(fail(parts.error()));
  Status st = parts->service->Run(*parts->prg);
  // After a stop that gave up on the agent, the process must not go back through main.
  parts->prg->endIfAbandoned(st ? 0 : 1);
  return st;
}

}  // namespace edge::cli
