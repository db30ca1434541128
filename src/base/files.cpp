#include "base/files.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "base/text.h"

namespace edge {

std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return u8text(u8path(dir) / u8path(name));
}

std::string u8text(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

#if defined(_WIN32)

Status make_dirs(std::string_view dir, unsigned /*mode*/) {
  // Windows has no mode bits; the ACL of the parent applies. Walk the components as the POSIX
  // version does, so a file in the way is named in the same words on both platforms.
  if (dir.empty()) return {};
  namespace fs = std::filesystem;
  std::string path(dir);
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !isSep(path[i])) continue;
    // Each prefix that ends a component, as written ("C:" and the roots are not made here).
    if (isSep(path[i - 1]) || (i == 2 && path[1] == ':')) continue;
    std::string prefix = path.substr(0, i);
    std::error_code ec;
    auto st = fs::status(u8path(prefix), ec);
    if (fs::exists(st)) {
      if (fs::is_directory(st)) continue;
      return fail(fmt::format("mkdir {}: not a directory", prefix));
    }
    if (!fs::create_directory(u8path(prefix), ec) && ec && !fs::is_directory(u8path(prefix))) {
      return fail(fmt::format("mkdir {}: {}", prefix, ec.message()));
    }
  }
  return {};
}

#else

Status make_dirs(std::string_view dir, unsigned mode) {
  if (dir.empty()) return {};
  std::string path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, ENOTDIR));
  }
  // The parent first: strip trailing slashes, then the last element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    EDGE_TRY(make_dirs(std::string_view(path).substr(0, parent_end), mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else made it meanwhile (or "a/." style names): a directory is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, err));
  }
  return {};
}

#endif

}  // namespace edge
