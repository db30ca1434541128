// The printers this workstation's settings name, and the printer roles of `local_printers`: a
// name for a role ("Cocina") standing for a printer ("tcp://10.0.0.5"), so pages and the
// server route by role while the address lives in the configuration alone. Every place that
// takes a printer name (a job's, the configuration's, the device settings', test-print's)
// turns a role into its printer through Resolve. Plain values; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge::config {

// local_printers: role name -> printer name.
using PrinterRoles = std::map<std::string, std::string>;

// Each role named (not blank, no spaces around it) and each printer one that CheckPrinterName
// accepts: local_printers "Cocina": printer "tcp://10.0.0.5/x": a path is not allowed ...
[[nodiscard]] Status CheckPrinterRoles(const PrinterRoles& roles);

struct PrinterNames {
  std::string configured;  // the configuration's "printer"
  std::string device;      // the printer of the server's device settings
  PrinterRoles roles;      // local_printers

  // The printer `name` stands for: a role's printer, else the name itself; trimmed either way.
  [[nodiscard]] std::string Resolve(std::string_view name) const;
  // True when `name` (trimmed, not empty) is one these settings give: a role, a role's
  // printer, the configured or the device settings' printer.
  [[nodiscard]] bool Names(std::string_view name) const;
};

}  // namespace edge::config
