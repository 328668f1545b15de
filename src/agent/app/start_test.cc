#include "agent/app/start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace moonquill::agent::app {
namespace {

TEST(ValidatePrunerRatioTest, Range) {
  struct Case {
    double in;
    double want;
    std::string error;
  };
  const std::string tail = " is not a correct pruner ratio configuration value. The value should be in the range ]0, 50]";
  const Case cases[] = {
      {50, 50, ""},
      {0.0001, 0.0001, ""},
      {1, 1, ""},
      {0, -1, "0" + tail},
      {-1, -1, "-1" + tail},
      {50.5, -1, "50.5" + tail},
      {std::nan(""), -1, "NaN" + tail},
      {std::numeric_limits<double>::infinity(), -1, "+Inf" + tail},
  };
  for (const auto& tc : cases) {
    auto [got, err] = ValidatePrunerRatio(tc.in);
    EXPECT_EQ(got, tc.want) << tc.in;
    EXPECT_EQ(err.message(), tc.error) << tc.in;
  }
}

TEST(QueuesTest, HandOver) {
  EXPECT_EQ(ShutdownChan().capacity(), 0u);
  EXPECT_EQ(ExitChan().capacity(), 0u);
  EXPECT_EQ(PublicKeysChan().capacity(), 0u);
  EXPECT_FALSE(ShutdownChan().TrySend(true)) << "nobody waits";
  std::thread loop([] {
    auto stop = ShutdownChan().Recv();
    EXPECT_TRUE(stop.value_or(false));
    ExitChan().Send(Exit(0));
  });
  ShutdownChan().Send(true);
  auto exit = ExitChan().Recv();
  loop.join();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Code(), 0);
}

TEST(VersionTest, Fields) {
  EXPECT_EQ(Version(), "1.11.0");
  std::string fields = VersionFields();
  EXPECT_TRUE(fields.starts_with("1.11.0 linux "));
  EXPECT_EQ(std::count(fields.begin(), fields.end(), ' '), 4) << fields;
  EXPECT_EQ(BuildDate().size(), std::string_view("2017-03-28T09:34:20+0000").size());
  EXPECT_TRUE(BuildDate().ends_with("+0000"));
}

}  // namespace
}  // namespace moonquill::agent::app
