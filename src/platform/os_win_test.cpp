// The machine facts of the Windows build, checked against what the system really holds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/os.h"

namespace edge::platform {
namespace {

// The host name is reported as it was written: lower case kept, not cut at 15 characters (the
// NetBIOS name would be "CAJA-PRINCIPAL-" for "caja-principal-tienda1"). Under Wine the host is
// the Linux machine, whose name the test reads from its side through the Z: drive.
TEST(Hostname, IsTheDnsNameAsWritten) {
  std::ifstream in("Z:\\proc\\sys\\kernel\\hostname");
  std::string want;
  if (!std::getline(in, want) || want.empty()) {
    GTEST_SKIP() << "the host's own name is only readable under Wine";
  }
  auto got = Hostname();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace edge::platform
