// The `printers` and `test-print` commands: flags here, the work in the printing module.
#include <ostream>

#include "cli/commands.h"
#include "platform/process.h"
#include "printing/printer_commands.h"
#include "printing/printers.h"

namespace edge::cli {

Status cmdPrinters(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("printers", env);
  EDGE_TRY(flags.set->Parse(args));  // --config is accepted and not read
  auto runner = platform::MakeSystemProcessRunner();
  // The print system is built on the dereferenced runner, so the runner is declared first and
  // destroyed last.
  auto system = printing::MakeSystemPrintSystem(*runner);
  return printing::cmdPrinters(*system, env.out);
}

Status cmdTestPrint(const std::vector<std::string>& args, Env& env) {
  auto flags = newFlags("test-print", env);
  printing::TestPrintFlags f;
  auto& printer = flags.set->String("printer", "", "impresora (default: config / sistema)");
  auto& pdf = flags.set->String("pdf", "", "archivo PDF a imprimir (default: ticket de texto)");
  auto& text = flags.set->String("text", "", "texto a imprimir en crudo");
  EDGE_TRY(flags.set->Parse(args));
  auto cfg = loadFor(*flags.config, env);
  if (!cfg) return fail(cfg.error());
  // A printer role of the configuration stands for its printer, on the flag as in the file.
  const config::PrinterNames names{cfg->Printer, "", cfg->LocalPrinters};
  f.printer = names.Resolve(printer);
  f.pdf = pdf;
  f.text = text;
  auto runner = platform::MakeSystemProcessRunner();
  auto system = printing::MakeSystemPrintSystem(*runner);
  return printing::cmdTestPrint(f, names.Resolve(cfg->Printer), *system, env.out);
}

}  // namespace edge::cli
