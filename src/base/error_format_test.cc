/*
 * Checks that "{}" formats an Error as its message text, for wrapped chains, for success (empty)
 * and with a width spec.
 */
#include "base/error_format.h"

#include <gtest/gtest.h>

namespace moonquill {
namespace {

TEST(ErrorFormatTest, FormatsTheMessage) {
  EXPECT_EQ(fmt::format("open x: {}", Wrap("read", Error("denied"))), "open x: read: denied");
  EXPECT_EQ(fmt::format("[{}]", Error()), "[]");
  EXPECT_EQ(fmt::format("[{:>4}]", Error("ab")), "[  ab]");
}

}  // namespace
}  // namespace moonquill
