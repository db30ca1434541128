// The browsers' managed policies on Windows: list policies are registry keys whose REG_SZ values
// named "1", "2", … are the entries, everyone's in one key. The agent adds its entries after the
// highest number and writes down which values it added (name and text) under its own key, so
// that removal takes exactly those: an administrator's values, and a value of ours that an
// administrator has since changed, stay.
#include "platform/browser_policy.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fmt/core.h>

#include <utility>

#include "base/text.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

struct Browser {
  std::string_view name;
  std::string_view key;  // below the root
};

constexpr Browser kBrowsers[] = {
    {"Chrome", "Policies\\Google\\Chrome"},
    {"Edge", "Policies\\Microsoft\\Edge"},
};

// Which values are ours: one REG_MULTI_SZ value per list ("Chrome\<policy>"), each string
// "<value name>=<entry>".
constexpr std::string_view kRecordKey = "tarvo-edge-agent\\BrowserPolicies";
constexpr std::string_view kOwnKey = "tarvo-edge-agent";

// The policies are machine-wide and the same for 32- and 64-bit browsers.
constexpr REGSAM kView = KEY_WOW64_64KEY;

class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  Key(Key&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { close(); }
  [[nodiscard]] HKEY get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void close() {
    if (h_ != nullptr) RegCloseKey(h_);
    h_ = nullptr;
  }
  HKEY h_ = nullptr;
};

// The values of `key`: REG_SZ and REG_EXPAND_SZ as their text, every other type as "" (it still
// takes its name, so no entry of ours is ever written over it).
Result<NumberedList> readValues(HKEY key, const std::string& where) {
  DWORD count = 0, maxName = 0, maxData = 0;
  LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                             &maxData, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return fail(fmt::format("read {}: {}", where, systemMessage(rc)));
  NumberedList out;
  std::wstring name(maxName + 1, L'\0');
  std::vector<BYTE> data(maxData + sizeof(wchar_t));
  for (DWORD i = 0; i < count; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD dataLen = static_cast<DWORD>(data.size() - sizeof(wchar_t));
    DWORD type = 0;
    rc = RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return fail(fmt::format("read {}: {}", where, systemMessage(rc)));
    std::string text;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), dataLen / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      text = narrow(w);
    }
    out[narrow(std::wstring_view(name.data(), nameLen))] = std::move(text);
  }
  return out;
}

std::vector<std::string> readMultiString(HKEY key, const std::wstring& name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ) {
    return {};
  }
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> out;
  for (const wchar_t* p = buf.data(); *p != L'\0'; p += wcslen(p) + 1) out.push_back(narrow(p));
  return out;
}

class RegistryPolicies final : public BrowserPolicies {
 public:
  RegistryPolicies(HKEY hive, std::string hiveName, std::string root)
      : hive_(hive), hiveName_(std::move(hiveName)), root_(std::move(root)) {}

  std::vector<std::string> Browsers() const override {
    std::vector<std::string> out;
    for (const auto& b : kBrowsers) out.emplace_back(b.name);
    return out;
  }

  Result<std::vector<std::string>> List(const std::string& browser, const std::string& policy) override {
    auto path = listPath(browser, policy);
    if (!path) return fail(path.error());
    auto key = open(*path, KEY_READ);
    if (!key) return fail(key.error());
    if (!*key) return std::vector<std::string>{};
    auto values = readValues(key->get(), where(*path));
    if (!values) return fail(values.error());
    return ListEntries(*values);
  }

  Status SetOwn(const std::string& browser, const PolicyLists& lists, const PolicyEntryKey& entryKey) override {
    // A record that cannot be read must stop the change: taken for empty, our values would be
    // kept as an administrator's and the record of them deleted.
    auto record = readRecord();
    if (!record) return fail(record.error());
    // Every list we hold entries in, and every list we are given.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> work;
    for (auto& [name, ours] : *record) {
      if (name.starts_with(browser + "\\")) work[name.substr(browser.size() + 1)] = std::move(ours);
    }
    for (const auto& [policy, entries] : lists) work.try_emplace(policy);
    for (const auto& [policy, ours] : work) {
      auto path = listPath(browser, policy);
      if (!path) return fail(path.error());
      auto found = lists.find(policy);
      const bool wanted = found != lists.end() && !found->second.empty();
      auto key = wanted ? create(*path) : open(*path, KEY_READ | KEY_SET_VALUE);
      if (!key) return fail(key.error());
      std::vector<std::pair<std::string, std::string>> added;
      if (*key) {
        auto values = readValues(key->get(), where(*path));
        if (!values) return fail(values.error());
        for (const auto& name : PlanRemovals(*values, ours)) {
          EDGE_TRY(deleteValue(key->get(), *path, name));
          values->erase(name);
        }
        if (wanted) added = PlanAdditions(*values, found->second, entryKey);
        // The record first: a value written without it could never be told from an
        // administrator's again.
        EDGE_TRY(writeRecord(browser + "\\" + policy, added));
        for (const auto& [name, entry] : added) EDGE_TRY(setValue(key->get(), *path, name, entry));
      } else {
        EDGE_TRY(writeRecord(browser + "\\" + policy, added));
      }
    }
    return {};
  }

  Status RemoveOwn(const std::string& browser) override { return SetOwn(browser, {}, {}); }

 private:
  // ---- paths and keys ----

  Result<std::string> listPath(const std::string& browser, const std::string& policy) const {
    for (const auto& b : kBrowsers) {
      if (b.name == browser) return root_ + "\\" + std::string(b.key) + "\\" + policy;
    }
    return fail(fmt::format("no managed policies for browser {}", quote(browser)));
  }
  std::string where(const std::string& path) const { return hiveName_ + "\\" + path; }

  // An empty Key when the key does not exist.
  Result<Key> open(const std::string& path, REGSAM access) const {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExW(hive_, widen(path).c_str(), 0, access | kView, &h);
    if (rc == ERROR_FILE_NOT_FOUND) return Key();
    if (rc != ERROR_SUCCESS) return fail(fmt::format("open {}: {}", where(path), systemMessage(rc)));
    return Key(h);
  }
  Result<Key> create(const std::string& path) const {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(hive_, widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_SET_VALUE | kView, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return fail(fmt::format("create {}: {}", where(path), systemMessage(rc)));
    return Key(h);
  }

  Status setValue(HKEY key, const std::string& path, const std::string& name, const std::string& text) const {
    std::wstring w = widen(text);
    LONG rc = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                             static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(fmt::format("set {}\\{}: {}", where(path), name, systemMessage(rc)));
    return {};
  }
  Status deleteValue(HKEY key, const std::string& path, const std::string& name) const {
    LONG rc = RegDeleteValueW(key, widen(name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return fail(fmt::format("delete {}\\{}: {}", where(path), name, systemMessage(rc)));
    }
    return {};
  }

  // ---- the record of our values ----

  std::string recordPath() const { return root_ + "\\" + std::string(kRecordKey); }

  // Our values per list; none when the record's key does not exist.
  Result<std::map<std::string, std::vector<std::pair<std::string, std::string>>>> readRecord() const {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
    auto key = open(recordPath(), KEY_READ);
    if (!key) return fail(key.error());
    if (!*key) return out;
    auto names = readValues(key->get(), where(recordPath()));
    if (!names) return fail(names.error());
    for (const auto& [name, ignored] : *names) {
      auto& list = out[name];
      for (const auto& item : readMultiString(key->get(), widen(name))) {
        auto eq = item.find('=');
        if (eq != std::string::npos) list.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      }
    }
    return out;
  }

  // Records `added` as our values of one list; nothing added removes the list's record, and the
  // record's keys go once they hold nothing.
  Status writeRecord(const std::string& list, const std::vector<std::pair<std::string, std::string>>& added) const {
    const std::string path = recordPath();
    if (added.empty()) {
      auto key = open(path, KEY_READ | KEY_SET_VALUE);
      if (!key) return fail(key.error());
      if (!*key) return {};
      EDGE_TRY(deleteValue(key->get(), path, list));
      auto left = readValues(key->get(), where(path));
      key = Key();
      if (left && left->empty()) {
        RegDeleteKeyExW(hive_, widen(path).c_str(), kView, 0);
        RegDeleteKeyExW(hive_, widen(root_ + "\\" + std::string(kOwnKey)).c_str(), kView, 0);  // only when empty
      }
      return {};
    }
    auto key = create(path);
    if (!key) return fail(key.error());
    std::wstring data;
    for (const auto& [name, entry] : added) data += widen(name + "=" + entry) + L'\0';
    data += L'\0';
    LONG rc = RegSetValueExW(key->get(), widen(list).c_str(), 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(fmt::format("set {}\\{}: {}", where(path), list, systemMessage(rc)));
    return {};
  }

  HKEY hive_;
  std::string hiveName_;
  std::string root_;
};

}  // namespace

std::shared_ptr<BrowserPolicies> NewBrowserPolicies(std::string root) {
  struct Hive {
    std::string_view name;
    HKEY key;
  };
  const Hive hives[] = {{"HKLM", HKEY_LOCAL_MACHINE},
                        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                        {"HKCU", HKEY_CURRENT_USER},
                        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}};
  for (const auto& h : hives) {
    if (root.size() > h.name.size() && root[h.name.size()] == '\\' &&
        to_lower_ascii(root.substr(0, h.name.size())) == to_lower_ascii(h.name)) {
      return std::make_shared<RegistryPolicies>(h.key, std::string(h.name), root.substr(h.name.size() + 1));
    }
  }
  // Anything else is a path below the machine's hive.
  return std::make_shared<RegistryPolicies>(HKEY_LOCAL_MACHINE, "HKLM", std::move(root));
}

std::shared_ptr<BrowserPolicies> NewSystemBrowserPolicies() { return NewBrowserPolicies("HKLM\\SOFTWARE"); }

}  // namespace edge::platform
