// The managed-policy files of Linux browsers, in a scratch folder standing for "/": our file in
// each browser's folder, an administrator's files only read, and what the browser applies when
// several files set one policy.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "base/test_support.h"
#include "platform/browser_policy.h"

namespace edge::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Both paths are relative, since the tests join them to the scratch root. They repeat the store's
// own folders, so changing a folder there fails these tests.
const std::string kChrome = "etc/opt/chrome/policies/managed";
const std::string kChromium = "etc/chromium/policies/managed";

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
// the result compares directly with 0644 or 0755. When stat fails, the test is marked failed and
// the zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A failed List marks the test as failed and then reads as an empty list, so a caller expecting
// IsEmpty cannot hide an error. The message is only evaluated on failure, when there is an error
// to ask for.
std::vector<std::string> listOf(BrowserPolicies& store, const std::string& browser, const std::string& policy) {
  auto l = store.List(browser, policy);
  EXPECT_TRUE(l) << l.error().message();
  return l ? *l : std::vector<std::string>{};
}

TEST(PolicyFiles, OurFileInEachFolderReadableByEveryone) {
  testkit::TempDir root;
  auto store = NewBrowserPolicies(root.path());
  EXPECT_THAT(store->Browsers(), ElementsAre("Chrome", "Chromium"));
  // With this mask, mkdir alone would leave 0755 as 0700 and open would leave 0644 as 0600; the
  // expected modes come from the explicit chmod and fchmod. The mask belongs to the whole process,
  // so the checks before it is restored are EXPECTs: an ASSERT would return early and leave it
  // set.
  const ::mode_t old = ::umask(077);  // an installer's strict umask must not hide the policies
  PolicyLists lists = {{"LoopbackNetworkAllowedForUrls", {"https://pos.example.com", "http://127.0.0.1:8080"}},
                       {"LocalNetworkAccessAllowedForUrls", {"https://pos.example.com", "http://127.0.0.1:8080"}}};
  for (const auto& b : store->Browsers()) {
    auto st = store->SetOwn(b, lists, {});
    EXPECT_TRUE(st) << st.error().message();
  }
  ::umask(old);
  for (const auto& folder : {kChrome, kChromium}) {
    const std::string file = root.sub(folder + "/tarvo-edge-agent.json");
    // The whole text is compared, including the two-space indent and the final newline. The keys
    // stand in name order, so LocalNetworkAccess comes before Loopback although the lists above
    // are written the other way round.
    EXPECT_EQ(testkit::readFile(file),
              "{\n"
              "  \"LocalNetworkAccessAllowedForUrls\": [\n    \"https://pos.example.com\",\n    \"http://127.0.0.1:8080\"\n  ],\n"
              "  \"LoopbackNetworkAllowedForUrls\": [\n    \"https://pos.example.com\",\n    \"http://127.0.0.1:8080\"\n  ]\n"
              "}\n");
    EXPECT_EQ(modeOf(file), 0644u);
    // Climbs from the managed folder up to the scratch root, which is left out because the store
    // did not create it. For Chrome that checks managed, policies, chrome, opt and etc.
    for (fs::path p = root.sub(folder); p != root.dir(); p = p.parent_path()) EXPECT_EQ(modeOf(p), 0755u) << p;
  }
  EXPECT_THAT(listOf(*store, "Chromium", "LoopbackNetworkAllowedForUrls"),
              ElementsAre("https://pos.example.com", "http://127.0.0.1:8080"));
}

// A policy file's temporary name that someone prepared as a second name of a file of theirs:
// the policies are written anew beside it, and their file keeps what it held.
TEST(PolicyFiles, NeverWrittenThroughALeftoverTemporaryFile) {
  testkit::TempDir root;
  testkit::TempDir other;
  auto store = NewBrowserPolicies(root.path());
  fs::create_directories(root.sub(kChromium));
  const std::string file = root.sub(kChromium + "/tarvo-edge-agent.json");
  const std::string theirs = other.file("theirs", "their data");
  fs::create_hard_link(theirs, file + ".tmp");
  auto st = store->SetOwn("Chromium", {{"LoopbackNetworkAllowedForUrls", {"https://pos.example.com"}}}, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(testkit::readFile(file), HasSubstr("https://pos.example.com"));
  EXPECT_EQ(testkit::readFile(theirs), "their data");
  EXPECT_EQ(fs::hard_link_count(file), 1u);
}

TEST(PolicyFiles, AnAdministratorsFilesAreOnlyRead) {
  testkit::TempDir root;
  fs::create_directories(root.sub(kChrome));
  // The names decide the outcome: "00-site.json" and "homepage.json" sort before our
  // "tarvo-edge-agent.json", and "zz-site.json" below sorts after it.
  const std::string early = root.file(kChrome + "/00-site.json", R"({"LoopbackNetworkAllowedForUrls": ["https://intranet"]})");
  const std::string other = root.file(kChrome + "/homepage.json", R"({"HomepageLocation": "https://intranet"})");
  auto store = NewBrowserPolicies(root.path());

  // List searches from the last name backwards, so it passes homepage.json, which lacks this
  // policy, before it finds the list in 00-site.json.
  EXPECT_THAT(listOf(*store, "Chrome", "LoopbackNetworkAllowedForUrls"), ElementsAre("https://intranet"));
  ASSERT_TRUE(store->SetOwn("Chrome", {{"LoopbackNetworkAllowedForUrls", {"https://pos"}}}, {}));
  // The browser takes one file's list: the last by name that sets it (ours, here).
  EXPECT_THAT(listOf(*store, "Chrome", "LoopbackNetworkAllowedForUrls"), ElementsAre("https://pos"));
  const std::string late = root.file(kChrome + "/zz-site.json", R"({"LoopbackNetworkAllowedForUrls": ["*"]})");
  EXPECT_THAT(listOf(*store, "Chrome", "LoopbackNetworkAllowedForUrls"), ElementsAre("*"));
  EXPECT_THAT(listOf(*store, "Chrome", "LocalNetworkAccessAllowedForUrls"), IsEmpty());

  // A reinstall with other origins replaces ours; uninstall takes our file and nothing else.
  ASSERT_TRUE(store->SetOwn("Chrome", {{"LoopbackNetworkAllowedForUrls", {"https://other"}}}, {}));
  // Read straight from the file, because List would still answer "*" from zz-site.json.
  EXPECT_THAT(testkit::readFile(root.sub(kChrome + "/tarvo-edge-agent.json")), HasSubstr("https://other"));
  ASSERT_TRUE(store->RemoveOwn("Chrome"));
  ASSERT_TRUE(store->RemoveOwn("Chrome")) << "nothing of ours is no error";
  std::vector<std::string> left;
  // Directory iteration has no defined order, hence the sort. A leftover ".tmp" file would show up
  // in this list too.
  for (const auto& e : fs::directory_iterator(root.sub(kChrome))) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("00-site.json", "homepage.json", "zz-site.json"));
  EXPECT_EQ(testkit::readFile(early), R"({"LoopbackNetworkAllowedForUrls": ["https://intranet"]})");
  EXPECT_EQ(testkit::readFile(other), R"({"HomepageLocation": "https://intranet"})");
  EXPECT_EQ(testkit::readFile(late), R"({"LoopbackNetworkAllowedForUrls": ["*"]})");
}

TEST(PolicyFiles, AFolderThatCannotBeMadeIsAnErrorNamingIt) {
  testkit::TempDir root;
  fs::create_directories(root.sub("etc"));
  // mkdir on etc/opt reports that the name exists, and only the stat after it reveals a plain
  // file. The error therefore names etc/opt and not a folder further down.
  root.file("etc/opt", "a file where a folder belongs");
  auto store = NewBrowserPolicies(root.path());
  auto st = store->SetOwn("Chrome", {{"LoopbackNetworkAllowedForUrls", {"https://pos"}}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + root.sub("etc/opt") + ": not a directory");
  // Chromium's folder lies under etc/chromium and does not pass through etc/opt, so it can still
  // be made.
  EXPECT_TRUE(store->SetOwn("Chromium", {{"LoopbackNetworkAllowedForUrls", {"https://pos"}}}, {}));
  // The browser's name is checked before the empty lists are treated as a removal, so an unknown
  // browser is an error even with nothing to write.
  EXPECT_FALSE(store->SetOwn("Firefox", {}, {}));
}

}  // namespace
}  // namespace edge::platform
