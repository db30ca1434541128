/*
 * Parses each configured URL, rebuilds it from its scheme, host and port, and only then compares
 * it or checks it for cleartext.
 */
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

PageOrigins PageOriginsOf(std::string_view serverURL, const std::vector<std::string>& allowedOrigins,
                          bool allow_insecure_http) {
  PageOrigins out;
  // Keeps the first occurrence, so a later duplicate never changes the order.
  auto add = [&out](std::string o) {
    if (std::find(out.origins.begin(), out.origins.end(), o) == out.origins.end()) {
      out.origins.push_back(std::move(o));
    }
  };
  auto clear = [allow_insecure_http](const std::string& origin) {
    return static_cast<bool>(CheckCleartext(origin, allow_insecure_http));
  };
  if (auto o = NormalizeOrigin(serverURL); !o.empty() && clear(o)) add(std::move(o));
  for (const auto& entry : allowedOrigins) {
    // Emptiness is tested first, so CheckCleartext only receives normalised origins.
    if (auto o = NormalizeOrigin(entry); o.empty()) {
      out.ignored.push_back(entry);
    } else if (!clear(o)) {
      out.cleartext.push_back(entry);
    } else {
      add(std::move(o));
    }
  }
  return out;
}

}  // namespace edge::net
