#include "platform/program_places.h"

#include <cctype>
#include <optional>

namespace edge::platform {

namespace detail {
// `name` as a file inside `dir`, by the platform's rules (separator, default extension).
std::string programFileIn(const std::string& dir, const std::string& name);
}  // namespace detail

const Error& errProgramNotFound() {
  static const Error e = Error::sentinel("executable file not found");
  return e;
}

bool IsAbsoluteWindowsPath(std::string_view path) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
      path[1] == ':' && slash(path[2])) {
    return true;
  }
  return !path.empty() && slash(path[0]);
}

Result<std::string> FindProtectedProgram(const std::string& name,
                                         const std::vector<std::string>& dirs) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) {
    return fail(Error("program name " + name + " holds a path", errProgramNotFound()));
  }
  // A copy some account could have changed is passed over (a later folder may hold a sound
  // one), but it is what gets reported when no sound copy exists.
  std::optional<Error> refused;
  for (const auto& dir : dirs) {
    std::string path = detail::programFileIn(dir, name);
    Status st = CheckProtectedProgram(path);
    if (st) return path;
    if (!refused && !st.error().is(errProgramNotFound())) refused = st.error();
  }
  if (refused) return fail(*refused);
  return fail(errProgramNotFound());
}

Result<std::string> FindProtectedProgram(const std::string& name) {
  return FindProtectedProgram(name, SystemProgramDirs());
}

}  // namespace edge::platform
