// The numbered lists of the registry's list policies: where the agent's entries go beside an
// administrator's, and which of them removal takes. The registry itself is tested under Wine
// through the install command (cli/install_policy_test.cpp).
#include "platform/browser_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace edge::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Letter case and a trailing slash do not make another origin (a stand-in for the caller's
// origin normalisation; "" for text that is no origin).
std::string lowerNoSlash(std::string_view e) {
  std::string s = to_lower_ascii(e);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.find("://") == std::string::npos ? std::string() : s;
}

TEST(NumberedList, OursGoAfterTheHighestNumberAndSkipWhatIsListed) {
  const struct {
    const char* what;
    NumberedList list;
    std::vector<std::string> entries;
    Pairs want;
  } cases[] = {
      {"empty key", {}, {"https://a", "https://b"}, {{"1", "https://a"}, {"2", "https://b"}}},
      {"after an administrator's, gaps kept",
       {{"1", "https://x"}, {"7", "[*.]example.edu"}},
       {"https://a"},
       {{"8", "https://a"}}},
      {"leading zeros count as their number", {{"007", "https://x"}}, {"https://a"}, {{"8", "https://a"}}},
      {"names that are no numbers take no number",
       {{"Comment", "https://a"}, {"2x", "y"}, {"3", ""}},
       {"https://a"},
       {{"4", "https://a"}}},
      {"already listed, however written",
       {{"1", "HTTPS://A/"}, {"2", "*"}},
       {"https://a", "https://b", "https://B/"},
       {{"3", "https://b"}}},
      {"text that is no origin equals only itself",
       {{"1", "*"}},
       {"*", "[*.]x"},
       {{"2", "[*.]x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanAdditions(c.list, c.entries, lowerNoSlash), c.want) << c.what;
  }
}

TEST(NumberedList, RemovalTakesOnlyOurValuesAsWeWroteThem) {
  NumberedList list = {{"1", "https://admin"}, {"3", "https://a"}, {"4", "https://changed-by-admin"}};
  Pairs ours = {{"3", "https://a"}, {"4", "https://b"}, {"5", "https://gone"}};
  EXPECT_THAT(PlanRemovals(list, ours), ElementsAre("3"));
  EXPECT_THAT(PlanRemovals(list, {}), IsEmpty());
}

TEST(NumberedList, EntriesInNumericOrder) {
  NumberedList list = {{"10", "j"}, {"9", "i"}, {"1", "a"}, {"x", "not an entry"}};
  EXPECT_THAT(ListEntries(list), ElementsAre("a", "i", "j"));
}

}  // namespace
}  // namespace edge::platform
