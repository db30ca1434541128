// Web origins as the agent compares them: the pages allowed to use the loopback API are named
// in the configuration by URLs (the server URL, the allowed_origins entries), and a browser
// names a page by its Origin header. Both are reduced to "scheme://host[:port]" in lower case,
// so letter case, paths, queries and trailing slashes never decide.
//
// The same list feeds the loopback API's allow-list and the browsers' managed policies that let
// those pages reach the agent without asking the person at the screen, so the two can never
// disagree. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace edge::net {

// "scheme://host[:port]" in lower case, or "" when `text` is not a URL with a host (a bare host
// name without a scheme, "*", an empty text). A port is kept exactly when it is written.
[[nodiscard]] std::string NormalizeOrigin(std::string_view text);

struct PageOrigins {
  // Normalised, without repeats, in configuration order (the server URL's origin first).
  std::vector<std::string> origins;
  // allowed_origins entries that are not origins, as written: they allow nothing.
  std::vector<std::string> ignored;
  // allowed_origins entries on plain http from another machine, as written: they allow nothing
  // unless allow_insecure_http is set (such a page, and what it sends, can be altered on the way).
  std::vector<std::string> cleartext;
};

// The origins of the pages that may use the loopback API: the server URL's origin and every
// allowed_origins entry that CheckCleartext accepts with `allow_insecure_http`. An empty server
// URL adds nothing; it is never listed as ignored, nor is a refused one.
[[nodiscard]] PageOrigins PageOriginsOf(std::string_view serverURL, const std::vector<std::string>& allowedOrigins,
                                        bool allow_insecure_http);

}  // namespace edge::net
