// Reference resolution (RFC 3986 section 5.2) for redirects and files named beside a manifest.
#include <cctype>

#include "net/url.h"

namespace edge::net {
namespace {

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  auto popSegment = [&] {
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t end = in.find('/', 1);
      if (end == std::string::npos) end = in.size();
      out += in.substr(0, end);
      in.erase(0, end);
    }
  }
  return out;
}

std::string withoutFragment(Url u) {
  u.fragment.clear();
  return u.String();
}

}  // namespace

Result<std::string> ResolveReference(const Url& base, std::string_view ref) {
  const std::string_view r = ref.substr(0, ref.find('#'));

  // An absolute reference, or one that names its own host.
  const size_t firstSep = r.find_first_of("/?");
  const size_t colon = r.find(':');
  const bool hasScheme = colon != std::string_view::npos && colon < firstSep && validScheme(r.substr(0, colon));
  if (hasScheme && !r.substr(colon + 1).starts_with("//")) return std::string(r);
  if (hasScheme || r.starts_with("//")) {
    std::string absolute = r.starts_with("//") ? base.scheme + ":" + std::string(r) : std::string(r);
    auto u = ParseUrl(absolute);
    if (!u) return fail(u.error());
    u->path = removeDotSegments(u->path);
    return withoutFragment(*u);
  }

  Url out = base;
  const size_t q = r.find('?');
  const std::string path(r.substr(0, q));
  if (path.empty()) {
    // Only a query (or nothing): the base's path, and its query unless a new one is given.
    if (q != std::string_view::npos) {
      out.raw_query = std::string(r.substr(q + 1));
      out.has_query = true;
    }
    return withoutFragment(out);
  }
  out.has_query = q != std::string_view::npos;
  out.raw_query = out.has_query ? std::string(r.substr(q + 1)) : "";
  if (path.front() == '/') {
    out.path = removeDotSegments(path);
  } else {
    const auto slash = base.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    out.path = removeDotSegments(dir + path);
  }
  return withoutFragment(out);
}

}  // namespace edge::net
