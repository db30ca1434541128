// A page's printer under the Windows spooler (Wine in CI): the printers the spooler lists are
// the till's, and another machine's share, which the spooler would log on to with this
// computer's account, is refused before anything is queued.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "localapi/localapi_test_util.h"
#include "platform/process.h"
#include "printing/printers.h"
#include "printing/spool.h"

namespace edge::localapi {
namespace {

TEST(PageSpoolerPrinters, ListedPrintersOnly) {
  auto runner = std::shared_ptr<platform::ProcessRunner>(platform::MakeSystemProcessRunner());
  // The runner outlives the print system that uses it.
  std::shared_ptr<printing::PrintSystem> system(printing::MakeSystemPrintSystem(*runner).release(),
                                                [runner](printing::PrintSystem* s) { delete s; });
  auto listed = system->Printers(Context::background());
  ASSERT_TRUE(listed) << listed.error().message();
  testutil::Api api({}, true, system);
  auto post = [&](const std::string& printer) {
    return api.send(testutil::printPost(json::dump(json::Json{{"text", "Mesa 4\n"}, {"printer", printer}})));
  };
  for (const std::string share : {"\\\\10.0.0.9\\cola", "\\\\localhost\\Tarvo no such printer"}) {
    auto r = post(share);
    EXPECT_EQ(r.status, 400) << share;
    EXPECT_EQ(r.body, json::dump(json::Json{{"error", "printer " + quote(share) + " is not one of this workstation's printers"},
                                            {"ok", false}}) + "\n");
  }
  EXPECT_EQ(api.agent->spool()->Counts().Pending, 0);
  for (const auto& p : *listed) EXPECT_EQ(post(p.Name).status, 202) << p.Name;
  EXPECT_EQ(api.agent->spool()->Counts().Pending, static_cast<int>(listed->size()));
}

}  // namespace
}  // namespace edge::localapi
