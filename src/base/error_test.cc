/*
 * Exercises success as the empty Error, identity-based Is() through wrapped cause chains, exit
 * codes found through wrappers, and Result holding either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace moonquill {
namespace {

// A named constant: Is() matches its identity, so another Error with the same text never counts as
// it.
const Error kSentinel("sentinel");

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Is(e, Error()));
}

TEST(ErrorTest, IdentityFollowsCauseChainNotText) {
  Error same_text("sentinel");
  EXPECT_FALSE(Is(same_text, kSentinel));
  Error wrapped = Wrap("outer", Wrap("inner", kSentinel));
  EXPECT_EQ(wrapped.message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Is() only walks down from its first argument's chain, so an inner error never matches the
  // wrapper around it.
  EXPECT_FALSE(Is(kSentinel, wrapped));
}

TEST(ErrorTest, ExitCodeFoundThroughChain) {
  Error exit = Error::WithCode(78, kSentinel);
  // Without a text argument, WithCode keeps the cause's text unchanged.
  EXPECT_EQ(exit.message(), "sentinel");
  EXPECT_EQ(exit.ExitCode(), 78);
  EXPECT_EQ(Wrap("x", exit).ExitCode(), 78);
  EXPECT_TRUE(Is(exit, kSentinel));
  EXPECT_EQ(kSentinel.ExitCode(), std::nullopt);
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = kSentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kSentinel));
  EXPECT_EQ(bad.value_or(7), 7);
}

}  // namespace
}  // namespace moonquill
