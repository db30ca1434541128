// What `status` says of the browsers' policies, read from managed-policy files in a scratch
// folder standing for "/": ours, an administrator's, both, or none.
#include "enrol/browser_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/test_support.h"

namespace edge::enrol {
namespace {

using ::testing::ElementsAre;

TEST(BrowserPolicySummary, OursAnAdministratorsOrNone) {
  testkit::TempDir root;
  testkit::LogLines log;
  auto store = platform::NewBrowserPolicies(root.path());
  config::Config cfg = config::Config::Default(root.sub("config.json"));
  cfg.ServerURL = "https://pos.example.com/caja";
  cfg.AllowedOrigins = {"HTTP://127.0.0.1:8080/", "*"};

  EXPECT_EQ(browserPolicySummary(*store, cfg), "no local-network policy (pages will ask)");

  writeBrowserPolicies(*store, cfg, log.logger());
  EXPECT_EQ(browserPolicySummary(*store, cfg), "Chrome, Chromium allow https://pos.example.com, http://127.0.0.1:8080");
  // "*" is no origin: the allow-list ignores it, and so do the policies.
  EXPECT_EQ(log.matching("allowed_origins entry \"*\" is not an origin").size(), 1u);
  EXPECT_THAT(*store->List("Chrome", std::string(kLocalNetworkAccessPolicy)),
              ElementsAre("https://pos.example.com", "http://127.0.0.1:8080"));

  removeBrowserPolicies(*store, log.logger());
  EXPECT_EQ(browserPolicySummary(*store, cfg), "no local-network policy (pages will ask)");

  // An administrator's lists count the same way: an entry written their way, or "*".
  std::filesystem::create_directories(root.sub("etc/opt/chrome/policies/managed"));
  std::filesystem::create_directories(root.sub("etc/chromium/policies/managed"));
  root.file("etc/opt/chrome/policies/managed/site.json",
            R"({"LoopbackNetworkAllowedForUrls": ["HTTPS://POS.example.com/", "https://intranet"]})");
  root.file("etc/chromium/policies/managed/site.json", R"({"LocalNetworkAccessAllowedForUrls": ["*"]})");
  EXPECT_EQ(browserPolicySummary(*store, cfg),
            "Chrome allow https://pos.example.com; Chromium allow https://pos.example.com, http://127.0.0.1:8080");
  EXPECT_TRUE(log.matching("browser policy:").empty());
}

}  // namespace
}  // namespace edge::enrol
