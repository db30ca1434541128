// The browsers' Local Network Access: Chrome and Edge ask the person at the screen before a page
// of a public origin may reach this PC's loopback address, and a dismissed prompt ends up
// blocking it. A till must not depend on a cashier clicking "Allow", so `install` (and the
// setup wizard) lists the pages the loopback API accepts in the browsers' managed allow-list
// policies, under both names the browsers have read: LoopbackNetworkAllowedForUrls (Chrome and
// Edge 146 and later) and LocalNetworkAccessAllowedForUrls (139 and later). The kiosk browser
// the agent starts is a Chrome or Edge of the same machine and follows the same policies.
//
// The page origins come from net::PageOriginsOf, the loopback API's own allow-list, so the two
// never disagree. Writing never fails the caller: the service matters more than the policies,
// and each browser that cannot be written is one warning line in the log.
//
// Runs on the caller's thread; the store is the platform's (registry on Windows, files on Linux).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "config/config.h"
#include "platform/browser_policy.h"

namespace edge::enrol {

inline constexpr std::string_view kLoopbackPolicy = "LoopbackNetworkAllowedForUrls";
inline constexpr std::string_view kLocalNetworkAccessPolicy = "LocalNetworkAccessAllowedForUrls";
inline constexpr std::array<std::string_view, 2> kPagePolicies = {kLoopbackPolicy, kLocalNetworkAccessPolicy};

// Lists the page origins of `cfg` in both policies of every browser of `store`, replacing what
// an earlier install listed. Logs one warning line per allowed_origins entry that is not an
// origin (left out) and per browser whose policies could not be written (with the reason).
void writeBrowserPolicies(platform::BrowserPolicies& store, const config::Config& cfg, const LoggerPtr& log);

// Removes what writeBrowserPolicies listed, and nothing an administrator listed. A browser whose
// entries cannot be removed is one warning line.
void removeBrowserPolicies(platform::BrowserPolicies& store, const LoggerPtr& log);

// The `status` report's view: which browsers let which page origins of `cfg` through without
// asking, as "Chrome, Edge allow https://pos.example.com" (groups of browsers with different
// origins joined by "; "), or "no local-network policy (pages will ask)". Counts an
// administrator's entries too: an entry that is one of the origins (as the allow-list
// normalises it), or "*".
[[nodiscard]] std::string browserPolicySummary(platform::BrowserPolicies& store, const config::Config& cfg);

}  // namespace edge::enrol
