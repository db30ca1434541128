// The browsers' managed policies, as far as the agent sets them: list policies (a policy name
// and a list of text entries, such as the origins allowed to reach this PC's loopback address)
// that an administrator may also set. The agent adds its own entries, removes exactly those
// again, and reads what is in effect; it never changes or removes an administrator's entries.
//
// Windows: the registry, `<root>\Policies\Google\Chrome\<policy>` and
// `<root>\Policies\Microsoft\Edge\<policy>` with REG_SZ values named "1", "2", … (the browsers
// read every value with a numeric name). Ours are added after the highest number, an entry
// already listed is not added again, and which values are ours is kept under
// `<root>\tarvo-edge-agent\BrowserPolicies` so that removal takes those and only those.
// Linux: one JSON file of our own, tarvo-edge-agent.json, in `<root>/etc/opt/chrome/policies/
// managed` and `<root>/etc/chromium/policies/managed` (folders 0755, file 0644); an
// administrator's files there are only read.
//
// The root is the system's (HKLM\SOFTWARE, "/") unless a test gives another. Calls may come
// from any thread but are not meant to run at once on one store (install and uninstall are
// one process each).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::platform {

// What makes two entries the same for "already listed" (for origins: their normalised form).
// An empty result means the entry only equals itself, letter for letter.
using PolicyEntryKey = std::function<std::string(std::string_view entry)>;

// Policy name -> the entries the agent wants listed.
using PolicyLists = std::map<std::string, std::vector<std::string>>;

class BrowserPolicies {
 public:
  virtual ~BrowserPolicies() = default;

  // The browsers of this store, in the order reports name them ("Chrome", "Edge" on Windows;
  // "Chrome", "Chromium" on Linux).
  [[nodiscard]] virtual std::vector<std::string> Browsers() const = 0;

  // The entries of list policy `policy` that `browser` applies: an administrator's and ours.
  // Nothing set is an empty list, not an error.
  [[nodiscard]] virtual Result<std::vector<std::string>> List(const std::string& browser,
                                                              const std::string& policy) = 0;

  // Makes `lists` the agent's own entries for `browser`, replacing whatever it set before
  // (policies missing from `lists` lose our entries too). Where the store merges everyone's
  // entries into one list (the registry), an entry whose key equals that of an entry someone
  // else already lists is not added again. Errors name the place that failed.
  [[nodiscard]] virtual Status SetOwn(const std::string& browser, const PolicyLists& lists,
                                      const PolicyEntryKey& key) = 0;

  // Removes every entry the agent set for `browser`, and nothing else. Nothing of ours is no
  // error.
  [[nodiscard]] virtual Status RemoveOwn(const std::string& browser) = 0;
};

// The store of the system the agent was built for, at `root`: on Windows a registry path
// beginning with a hive ("HKLM\SOFTWARE", "HKCU\Software\test"), on Linux a folder that stands
// for "/".
std::shared_ptr<BrowserPolicies> NewBrowserPolicies(std::string root);
// NewBrowserPolicies at the system's own root.
std::shared_ptr<BrowserPolicies> NewSystemBrowserPolicies();

// Our file's name in a browser's managed-policy folder (Linux).
inline constexpr std::string_view kPolicyFileName = "tarvo-edge-agent.json";

// ---- the numbered lists of the registry (shared so every build tests them) ----

// A registry list policy: value name -> text. Names that are not decimal numbers are kept
// but never counted as entries (the browsers skip them too).
using NumberedList = std::map<std::string, std::string>;

// Where `entries` go in `list` (which holds no entries of ours any more): after the highest
// number, in order, skipping those whose key equals that of an entry already listed or of an
// earlier one of `entries`. Returns (value name, entry) pairs.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> PlanAdditions(
    const NumberedList& list, const std::vector<std::string>& entries, const PolicyEntryKey& key);

// Of the (value name, entry) pairs we once added, those still in `list` as we wrote them: an
// entry an administrator has since changed is theirs now and stays.
[[nodiscard]] std::vector<std::string> PlanRemovals(
    const NumberedList& list, const std::vector<std::pair<std::string, std::string>>& ours);

// The entries of a numbered list in the browsers' sense, in numeric order.
[[nodiscard]] std::vector<std::string> ListEntries(const NumberedList& list);

}  // namespace edge::platform
