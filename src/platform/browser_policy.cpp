/*
 * Works out changes to a browser's numbered policy lists as plain data, without touching any
 * store. Only names that read as numbers count as entries, and entryNumber decides that for both
 * adding and listing. PlanAdditions yields names and texts to add, and pairs of that shape are
 * what PlanRemovals later checks against the current list.
 */
#include "platform/browser_policy.h"

#include <algorithm>
#include <optional>
#include <set>

namespace edge::platform {
namespace {

// The browsers take a value as a list entry when its whole name reads as an int.
std::optional<long> entryNumber(std::string_view name) {
  // Nine digits at most, so the value fits even a 32-bit long; a sign or a space rules a name out.
  if (name.empty() || name.size() > 9) return std::nullopt;
  long n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string keyOf(const PolicyEntryKey& key, std::string_view entry) {
  std::string k = key ? key(entry) : std::string();
  // An entry without a key still equals itself; the marker keeps it from equalling a key.
  return k.empty() ? "\n" + std::string(entry) : k;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PlanAdditions(const NumberedList& list,
                                                               const std::vector<std::string>& entries,
                                                               const PolicyEntryKey& key) {
  long highest = 0;
  std::set<std::string> listed;
  for (const auto& [name, text] : list) {
    auto n = entryNumber(name);
    if (!n) continue;
    highest = std::max(highest, *n);
    listed.insert(keyOf(key, text));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries) {
    // insert both tests and records the key, so repeats within entries are dropped too. With "1"
    // and "7" listed, the first new entry gets "8"; gaps are not filled.
    if (!listed.insert(keyOf(key, entry)).second) continue;
    std::string name = std::to_string(++highest);
    out.emplace_back(std::move(name), entry);
  }
  return out;
}

std::vector<std::string> PlanRemovals(const NumberedList& list,
                                      const std::vector<std::pair<std::string, std::string>>& ours) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : ours) {
    auto it = list.find(name);
    if (it != list.end() && it->second == entry) out.push_back(name);
  }
  return out;
}

std::vector<std::string> ListEntries(const NumberedList& list) {
  std::vector<std::pair<long, std::string>> numbered;
  for (const auto& [name, text] : list) {
    if (auto n = entryNumber(name)) numbered.emplace_back(*n, text);
  }
  // The map orders names as text, "10" before "2", hence the sort by number.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(numbered.size());
  for (auto& [n, text] : numbered) out.push_back(std::move(text));
  return out;
}

}  // namespace edge::platform
