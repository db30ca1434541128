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

#if defined(_WIN32)

Status make_dirs(std::string_view dir, unsigned /*mode*/) {
  // Windows has no mode bits; the ACL of the parent applies.
  std::error_code ec;
  std::filesystem::create_directories(u8path(dir), ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir, ec.message()));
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
