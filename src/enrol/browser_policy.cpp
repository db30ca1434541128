/*
 * Turns the page origins computed from the configuration into browser allow-list entries, takes
 * them out again, and reports what the browsers currently let through. Writing and reporting both
 * start from the same `net::PageOriginsOf` call and go through the store browser by browser. The
 * report reads the store afresh, so it reflects the lists as they stand, not what was last
 * written.
 */
#include "enrol/browser_policy.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "net/origin.h"

namespace edge::enrol {
namespace {

// The separator goes in front of an item once `out` holds text, so {"a", "b"} gives "a, b" and an
// empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

void writeBrowserPolicies(platform::BrowserPolicies& store, const config::Config& cfg, const LoggerPtr& log) {
  const auto pages = net::PageOriginsOf(cfg.ServerURL, cfg.AllowedOrigins, cfg.AllowInsecureHTTP);
  for (const auto& entry : pages.ignored) {
    log->logf("allowed_origins entry {} is not an origin (scheme://host[:port]): it allows no page and is "
                "left out of the browser policies",
                quote(entry));
  }
  for (const auto& entry : pages.cleartext) {
    log->logf("allowed_origins entry {} is plain http from another machine: it allows no page and is left out "
              "of the browser policies (allow_insecure_http: true in config.json for a lab)",
              quote(entry));
  }
  // With no accepted origin the map stays empty instead of naming both policies with empty lists,
  // and `SetOwn` still runs for each browser.
  platform::PolicyLists lists;
  if (!pages.origins.empty()) {
    for (auto name : kPagePolicies) lists[std::string(name)] = pages.origins;
  }
  // An administrator's entry for one of our origins, however written, already lets the page in.
  const platform::PolicyEntryKey key = [](std::string_view entry) { return net::NormalizeOrigin(entry); };
  for (const auto& browser : store.Browsers()) {
    // A failure is logged and the loop goes on, so one browser cannot keep the others from being
    // written.
    if (auto st = store.SetOwn(browser, lists, key); !st) {
      log->logf("browser policy: {}: {} (its pages will ask before reaching the agent)", browser,
                  st.error().message());
    }
  }
}

void removeBrowserPolicies(platform::BrowserPolicies& store, const LoggerPtr& log) {
  for (const auto& browser : store.Browsers()) {
    if (auto st = store.RemoveOwn(browser); !st) {
      log->logf("browser policy: {}: {}", browser, st.error().message());
    }
  }
}

std::string browserPolicySummary(platform::BrowserPolicies& store, const config::Config& cfg) {
  const auto origins = net::PageOriginsOf(cfg.ServerURL, cfg.AllowedOrigins, cfg.AllowInsecureHTTP).origins;
  // Allowed origins -> the browsers that allow exactly those, in the store's order.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
  for (const auto& browser : store.Browsers()) {
    bool any = false;
    std::vector<std::string> normalised;
    // Entries of both policies go into one list: an origin found under either name counts as
    // allowed.
    for (auto name : kPagePolicies) {
      auto entries = store.List(browser, std::string(name));
      if (!entries) continue;  // unreadable: nothing this report can vouch for
      for (const auto& e : *entries) {
        if (trim_space(e) == "*") any = true;
        normalised.push_back(net::NormalizeOrigin(e));
      }
    }
    // Filled in the order of `origins`, not of the policy entries, so browsers that allow the same
    // origins get equal vectors and land in one group below.
    std::vector<std::string> allowed;
    for (const auto& o : origins) {
      if (any || std::find(normalised.begin(), normalised.end(), o) != normalised.end()) allowed.push_back(o);
    }
    if (allowed.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == allowed; });
    if (g == groups.end()) {
      groups.push_back({allowed, {browser}});
    } else {
      g->second.push_back(browser);
    }
  }
  if (groups.empty()) return "no local-network policy (pages will ask)";
  std::string out;
  for (const auto& [allowed, browsers] : groups) {
    out += (out.empty() ? "" : "; ") + fmt::format("{} allow {}", joined(browsers), joined(allowed));
  }
  return out;
}

}  // namespace edge::enrol
