#include "base/error.h"

#include <gtest/gtest.h>

#include "base/build_info.h"

namespace edge {
namespace {

const Error& errRoot() {
  static const Error e = Error::sentinel("root cause");
  return e;
}

TEST(Error, SentinelIsRecognisedThroughSeveralWraps) {
  Error e1 = errRoot().wrap("read");
  Error e2 = wrapf(e1, "spool {}", "job-1");
  Error e3 = Error("print: " + e2.message(), e2);
  EXPECT_EQ(e3.message(), "print: spool job-1: read: root cause");
  EXPECT_TRUE(e1.is(errRoot()));
  EXPECT_TRUE(e2.is(errRoot()));
  EXPECT_TRUE(e3.is(errRoot()));
  EXPECT_TRUE(errRoot().is(errRoot()));

  // The chain is kept: each cause is the error below it.
  ASSERT_TRUE(e3.cause().has_value());
  EXPECT_EQ(e3.cause()->message(), e2.message());
  ASSERT_TRUE(e3.cause()->cause().has_value());
  EXPECT_EQ(e3.cause()->cause()->cause()->message(), "root cause");
  EXPECT_FALSE(errRoot().cause().has_value());
}

TEST(Error, IdentityIsNotTheMessage) {
  Error same_text = Error::sentinel("root cause");
  Error plain("root cause");
  EXPECT_FALSE(same_text.is(errRoot()));
  EXPECT_FALSE(plain.is(errRoot()));
  EXPECT_FALSE(errRoot().wrap("x").is(same_text));
  // A plain error made with the same text is not the same error either, while a copy is.
  Error copy = plain;
  EXPECT_TRUE(copy.is(plain));
  EXPECT_FALSE(Error("root cause").is(plain));
  // Errors that merely carry text do not wrap: no cause, no identity.
  EXPECT_FALSE(errorf("x: {}", errRoot()).is(errRoot()));
  EXPECT_EQ(errorf("x: {}", errRoot()).message(), "x: root cause");
}

TEST(Error, OccurrenceOfAKindKeepsItsOwnTextAndCause) {
  static const Error kind = Error::sentinel("body read failed");
  Error bare = Error::of_kind(kind, "unexpected EOF");
  EXPECT_EQ(bare.message(), "unexpected EOF");
  EXPECT_TRUE(bare.is(kind));
  EXPECT_FALSE(bare.cause().has_value());

  Error timed = Error::of_kind(kind, "timeout after 30s", errRoot());
  Error wrapped = timed.wrap("GET http://h/doc");
  EXPECT_EQ(wrapped.message(), "GET http://h/doc: timeout after 30s");
  for (const Error& e : {timed, wrapped}) {
    EXPECT_TRUE(e.is(kind));
    EXPECT_TRUE(e.is(errRoot()));
  }
  ASSERT_TRUE(timed.cause().has_value());
  EXPECT_EQ(timed.cause()->message(), "root cause");
  // The cause does not take the kind on: only the occurrence is of it.
  EXPECT_FALSE(timed.cause()->is(kind));
  EXPECT_FALSE(Error("unexpected EOF").is(kind));
}

TEST(Error, TryPropagatesTheError) {
  auto inner = [](bool ok) -> Result<int> {
    if (!ok) return fail(errRoot().wrap("inner"));
    return 7;
  };
  auto outer = [&](bool ok) -> Status {
    EDGE_TRY(inner(ok));
    EDGE_TRY(inner(true));
    return {};
  };
  EXPECT_TRUE(outer(true).has_value());
  Status st = outer(false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "inner: root cause");
  EXPECT_TRUE(st.error().is(errRoot()));
}

TEST(BuildInfo, PlatformIsOsSlashArch) {
  EXPECT_EQ(Platform(), std::string(kOS) + "/" + std::string(kArch));
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(kProgramName, "tarvo-edge-agent");
}

}  // namespace
}  // namespace edge
