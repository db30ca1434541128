/*
 * Lookups scan one vector front to back, ignoring ASCII case, so insertion order decides which
 * duplicate Get returns.
 */
#include "net/headers.h"

#include <algorithm>

#include "base/text.h"

namespace edge::net {

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del needs the name before Add moves it away; the new field goes last, not in the old position.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equal_fold_ascii(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equal_fold_ascii(n, name)) return v;
  }
  // A field present with an empty value looks the same here; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equal_fold_ascii(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equal_fold_ascii(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace edge::net
