// The Windows file helpers of the print system: copying a document to a printer share.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/test_support.h"
#include "printing/printers.h"

namespace edge::printing {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Opening \\localhost\PRINTER already hands the spooler a job, so a copy whose context has
// ended must fail before the destination is opened: nothing is created, nothing printed late.
TEST(WindowsLocalFiles, CopyToAShareChecksTheContextBeforeOpening) {
  TempDir tmp;
  LocalFiles files(tmp.path());
  auto doc = files.WriteTemp("tarvo-doc-*.pdf", std::string(200000, 'x'));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();

  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto expired = Context::background().with_deadline(Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    const Context& ctx;
    const Error& want;
  };
  const Case cases[] = {
      {"cancelled", cancelled, Context::canceled_error()},
      {"deadline passed", expired, Context::deadline_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = tmp.path() + "\\share-" + c.name;
    auto st = files.CopyBinary(c.ctx, *doc, to);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(c.want)) << st.error().message();
    EXPECT_EQ(st.error().message().rfind("copy " + to + ": ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(fs::u8path(to)));
  }

  // A live context copies every byte.
  const std::string to = tmp.path() + "\\share-live";
  auto ok = files.CopyBinary(Context::background(), *doc, to);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(testkit::readFile(to), std::string(200000, 'x'));
}

}  // namespace
}  // namespace edge::printing
