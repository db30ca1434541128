// Browser lookup on Windows: the fixed Chrome and Edge install locations.
#include "peripherals/browser.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace edge::peripherals {

bool BrowserHost::browserFileUsable(const std::string& path) {
  // The agent's strings are UTF-8; a narrow path would be read in the ANSI code page.
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::vector<std::string> browserCandidates(const platform::Getenv& getenv) {
  return windowsBrowserCandidates(getenv);
}

}  // namespace edge::peripherals
