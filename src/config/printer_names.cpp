#include "config/printer_names.h"

#include <fmt/core.h>

#include "base/text.h"
#include "config/config.h"

namespace edge::config {

Status CheckPrinterRoles(const PrinterRoles& roles) {
  for (const auto& [role, printer] : roles) {
    // A job names its role trimmed: a role with spaces around it could never be chosen.
    if (role.empty() || trim_space(role) != role) {
      return fail(fmt::format("local_printers {}: a role needs a name without spaces around it",
                              quote(role)));
    }
    const std::string name = trim_space(printer);
    if (name.empty()) return fail(fmt::format("local_printers {}: no printer given", quote(role)));
    if (auto st = CheckPrinterName(name); !st) {
      return fail(fmt::format("local_printers {}: {}", quote(role), st.error().message()));
    }
  }
  return {};
}

std::string PrinterNames::Resolve(std::string_view name) const {
  std::string n = trim_space(name);
  if (auto it = roles.find(n); it != roles.end()) return trim_space(it->second);
  return n;
}

bool PrinterNames::Names(std::string_view name) const {
  const std::string n = trim_space(name);
  if (n.empty()) return false;
  if (n == trim_space(configured) || n == trim_space(device) || roles.contains(n)) return true;
  for (const auto& [role, printer] : roles) {
    if (n == trim_space(printer)) return true;
  }
  return false;
}

}  // namespace edge::config
