// The browsers' managed policies on Linux: each browser reads every file of its
// policies/managed folder as one JSON object of policies, in the order of the files' names,
// a later file's value of a policy replacing an earlier one's (lists are not merged). The
// agent's entries therefore live in a file of their own, written whole and deleted whole; the
// files of an administrator or of a package are only ever read.
#include "platform/browser_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"

namespace edge::platform {
namespace {

struct Browser {
  std::string_view name;
  std::string_view folder;  // below the root
};

constexpr Browser kBrowsers[] = {
    {"Chrome", "etc/opt/chrome/policies/managed"},
    {"Chromium", "etc/chromium/policies/managed"},
};

// The browsers run as the person at the screen and must be able to read the policies: the
// folders and the file are world-readable whatever the installer's umask.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Creates the missing folders of `dir` one by one, each with kFolderMode.
Status makeFolders(const std::string& dir) {
  std::string path;
  size_t start = 0;
  while (start <= dir.size()) {
    size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    start = slash + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), kFolderMode) == 0) {
      if (::chmod(path.c_str(), kFolderMode) != 0) return fail(path_error("chmod", path, errno));
    } else if (errno != EEXIST) {
      return fail(path_error("mkdir", path, errno));
    } else {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return fail(path_error("stat", path, errno));
      if (!S_ISDIR(st.st_mode)) return fail(path_error("mkdir", path, ENOTDIR));
    }
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path_error("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces `path` with `data` through a temporary file beside it: a browser that reloads its
// policies while we write never reads half a file.
Status replaceFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  // Made anew: a leftover under that name (with its owner and any other names it has) is
  // removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return fail(path_error("open", tmp, errno));
  Status st = writeAll(fd, data, tmp);
  if (st && ::fchmod(fd, kFileMode) != 0) st = fail(path_error("chmod", tmp, errno));
  if (st && ::fsync(fd) != 0) st = fail(path_error("fsync", tmp, errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(path_error("rename", path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class FilePolicies final : public BrowserPolicies {
 public:
  explicit FilePolicies(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  std::vector<std::string> Browsers() const override {
    std::vector<std::string> out;
    for (const auto& b : kBrowsers) out.emplace_back(b.name);
    return out;
  }

  Result<std::vector<std::string>> List(const std::string& browser, const std::string& policy) override {
    auto dir = folder(browser);
    if (!dir) return fail(dir.error());
    DIR* d = ::opendir(dir->c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return std::vector<std::string>{};
      return fail(path_error("open", *dir, errno));
    }
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    // The last file by name that sets the policy is the one the browser applies.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      const std::string path = *dir + "/" + *it;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto text = readFile(path);
      if (!text) continue;
      auto doc = json::parse(*text);
      if (!doc || !doc->is_object()) continue;  // the browser skips such a file too
      auto found = doc->find(policy);
      if (found == doc->end()) continue;
      std::vector<std::string> entries;
      if (found->is_array()) {
        for (const auto& v : *found) {
          if (v.is_string()) entries.push_back(v.get<std::string>());
        }
      }
      return entries;
    }
    return std::vector<std::string>{};
  }

  Status SetOwn(const std::string& browser, const PolicyLists& lists, const PolicyEntryKey&) override {
    // Each file is a whole list for the browser, so ours lists every entry we want, also those an
    // administrator's file happens to list.
    auto dir = folder(browser);
    if (!dir) return fail(dir.error());
    if (lists.empty()) return RemoveOwn(browser);
    EDGE_TRY(makeFolders(*dir));
    json::Json doc = json::Json::object();
    for (const auto& [policy, entries] : lists) doc[policy] = entries;
    return replaceFile(*dir + "/" + std::string(kPolicyFileName), json::dump(doc, 2) + "\n");
  }

  Status RemoveOwn(const std::string& browser) override {
    auto dir = folder(browser);
    if (!dir) return fail(dir.error());
    const std::string path = *dir + "/" + std::string(kPolicyFileName);
    // A temporary file left by a write that never reached its rename is ours as well (and the
    // browser would read it like any other file of the folder).
    ::unlink((path + ".tmp").c_str());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
    return {};
  }

 private:
  Result<std::string> folder(const std::string& browser) const {
    for (const auto& b : kBrowsers) {
      if (b.name == browser) return (root_ == "/" ? std::string() : root_) + "/" + std::string(b.folder);
    }
    return fail(fmt::format("no managed policies for browser {}", quote(browser)));
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<BrowserPolicies> NewBrowserPolicies(std::string root) {
  return std::make_shared<FilePolicies>(std::move(root));
}

std::shared_ptr<BrowserPolicies> NewSystemBrowserPolicies() { return NewBrowserPolicies("/"); }

}  // namespace edge::platform
