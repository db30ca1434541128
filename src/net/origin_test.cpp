#include "net/origin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace edge::net {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a configuration entry allows, as both the loopback API and the browser policies see it.
TEST(Origin, NormalisesTheWaysAnOriginIsWritten) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"https://pos.example.com", "https://pos.example.com"},
      {"https://pos.example.com/", "https://pos.example.com"},            // trailing slash
      {"https://pos.example.com/caja/1?x=1#y", "https://pos.example.com"},  // path, query, fragment
      {"HTTPS://POS.Example.COM", "https://pos.example.com"},             // letter case
      {"  https://pos.example.com  ", "https://pos.example.com"},
      {"https://pos.example.com:8443/", "https://pos.example.com:8443"},   // explicit port
      {"https://pos.example.com:443", "https://pos.example.com:443"},     // written ports stay
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},                 // plain http
      {"http://[::1]:3000/app", "http://[::1]:3000"},
      {"https://user:pw@pos.example.com", "https://pos.example.com"},     // user info is not origin
      // Not origins: nothing a browser could send as one.
      {"pos.example.com", ""},
      {"localhost:3000", ""},
      {"*", ""},
      {"https://", ""},
      {"not a url", ""},
      {"", ""},
      {"https://evil.example\\@pos.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeOrigin(c.text), c.want) << c.text;
}

TEST(Origin, PageOriginsAreTheServerThenTheAllowListWithoutRepeats) {
  auto p = PageOriginsOf("https://app.tarvo.example/pos",
                         {"HTTPS://app.tarvo.example/", "http://127.0.0.1:8080/", "kiosk.local", "",
                          "https://Kiosk.Local:8443/x", "http://127.0.0.1:8080"},
                         false);
  EXPECT_THAT(p.origins,
              ElementsAre("https://app.tarvo.example", "http://127.0.0.1:8080", "https://kiosk.local:8443"));
  EXPECT_THAT(p.ignored, ElementsAre("kiosk.local", ""));

  auto none = PageOriginsOf("", {}, false);
  EXPECT_THAT(none.origins, IsEmpty());
  EXPECT_THAT(none.ignored, IsEmpty());
}

// A page over plain http from another machine can be altered on the way: it reaches the agent only
// when the local configuration allows insecure http; pages of this machine always may.
TEST(Origin, PlainHttpPagesOnlyFromThisMachineUnlessAllowed) {
  const std::vector<std::string> list = {"http://shop.example:8080", "http://localhost:5173", "http://[::1]:3000",
                                         "http://127.0.0.9", "https://shop.example"};
  auto strict = PageOriginsOf("http://10.0.0.2:8000", list, false);
  EXPECT_THAT(strict.origins,
              ElementsAre("http://localhost:5173", "http://[::1]:3000", "http://127.0.0.9", "https://shop.example"));
  EXPECT_THAT(strict.cleartext, ElementsAre("http://shop.example:8080"));
  EXPECT_THAT(strict.ignored, IsEmpty());

  auto lab = PageOriginsOf("http://10.0.0.2:8000", list, true);
  EXPECT_THAT(lab.origins, ElementsAre("http://10.0.0.2:8000", "http://shop.example:8080", "http://localhost:5173",
                                       "http://[::1]:3000", "http://127.0.0.9", "https://shop.example"));
  EXPECT_THAT(lab.cleartext, IsEmpty());
}

}  // namespace
}  // namespace edge::net
