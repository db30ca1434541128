#include "net/origin.h"

#include <algorithm>

#include "base/text.h"
#include "net/url.h"

namespace edge::net {

std::string NormalizeOrigin(std::string_view text) {
  auto u = ParseUrl(trim_space(text));
  if (!u || u->host.empty()) return {};
  return to_lower_ascii(u->scheme + "://" + u->HostPort());
}

PageOrigins PageOriginsOf(std::string_view serverURL, const std::vector<std::string>& allowedOrigins) {
  PageOrigins out;
  auto add = [&out](std::string o) {
    if (std::find(out.origins.begin(), out.origins.end(), o) == out.origins.end()) {
      out.origins.push_back(std::move(o));
    }
  };
  if (auto o = NormalizeOrigin(serverURL); !o.empty()) add(std::move(o));
  for (const auto& entry : allowedOrigins) {
    if (auto o = NormalizeOrigin(entry); !o.empty()) {
      add(std::move(o));
    } else {
      out.ignored.push_back(entry);
    }
  }
  return out;
}

}  // namespace edge::net
