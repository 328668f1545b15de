/*
 * Tests the Exit record's round trip through Error, the exit code found through wrapped errors,
 * and SetLogLevel's mapping of each verbosity to handler severity and logger flags. Out-of-range
 * verbosities are checked for a single logged line and an unchanged level. The tests restore the
 * process-wide handler and logger at the end, because both are shared.
 */
#include "agent/app/exit.h"

#include <gtest/gtest.h>

#include "agent/app/test_util.h"

namespace moonquill::agent::app {
namespace {

TEST(ExitTest, Values) {
  Exit plain(0);
  EXPECT_EQ(plain.Code(), 0);
  EXPECT_TRUE(plain.Err().ok());
  EXPECT_EQ(plain.message(), "");

  Error cause("boom");
  Exit e(kExitIOError, cause);
  EXPECT_EQ(e.Code(), 74);
  EXPECT_EQ(e.message(), "boom");
  Error as = e;
  EXPECT_FALSE(as.ok());
  EXPECT_EQ(as.message(), "boom");
  EXPECT_EQ(as.ExitCode(), 74);
  EXPECT_TRUE(Is(as, cause));

  // The code and the original cause are still found under an added context.
  auto back = Exit::From(Wrap("ctx", as));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Code(), 74);
  EXPECT_TRUE(back->Err().SameAs(cause));
  EXPECT_FALSE(Exit::From(cause).has_value());
  // An Exit without an error round-trips with an ok error.
  auto code_only = Exit::From(Exit(1));
  ASSERT_TRUE(code_only.has_value());
  EXPECT_EQ(code_only->Code(), 1);
  EXPECT_TRUE(code_only->Err().ok());
}

TEST(SetLogLevelTest, Levels) {
  auto handler = log::CurrentHandler();
  auto& logger = log::GlobalLogger();
  struct Case {
    int verbosity;
    bool debug, trace;
    log::lib::Severity sev;
  };
  const Case cases[] = {
      {5, true, true, log::kTrace},
      {4, true, false, log::lib::kDebug},
      {3, false, false, log::lib::kInfo},
      {2, false, false, log::lib::kWarning},
      {1, false, false, log::lib::kError},
  };
  for (const auto& tc : cases) {
    EXPECT_TRUE(SetLogLevel(tc.verbosity).ok());
    EXPECT_EQ(logger.IsDebug(), tc.debug) << tc.verbosity;
    EXPECT_EQ(logger.IsTrace(), tc.trace) << tc.verbosity;
    EXPECT_TRUE(handler->S(tc.sev));
    // Checks that the handler admits exactly tc.sev and not the neighbouring severity.
    EXPECT_FALSE(handler->S(tc.sev + 1)) << tc.verbosity;
  }
  // The handler and the logger are process-wide, so they are put back for the other tests.
  handler->SetSeverity(log::lib::kDebug);
  logger.SetFlags(false, false);
}

TEST(SetLogLevelTest, OutOfRangeIsLoggedOnceAndKeepsTheLevel) {
  auto& logger = log::GlobalLogger();
  ASSERT_TRUE(SetLogLevel(4).ok());
  // These values fall outside 1 to 5; the message still says [1,4], although 5 is accepted.
  for (int bad : {0, 6, -1}) {
    testing::LogCapture capture(log::lib::kError);
    Error err = SetLogLevel(bad);
    auto exit = Exit::From(err);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->Code(), 78);
    EXPECT_EQ(err.message(),
              "Error: The provided verbosity level '" + std::to_string(bad) + "' is not in the range [1,4]\n");
    EXPECT_TRUE(AlreadyLogged(err));
    EXPECT_EQ(capture.str(),
              "ERROR: Error: The provided verbosity level '" + std::to_string(bad) + "' is not in the range [1,4]\n");
    // The level set to 4 before the loop survives each failure, so debug callbacks still run.
    EXPECT_TRUE(logger.IsDebug());
    bool called = false;
    logger.DebugFn([&] {
      called = true;
      return "";
    });
    EXPECT_TRUE(called);
  }
  EXPECT_FALSE(AlreadyLogged(Error("other")));
  log::CurrentHandler()->SetSeverity(log::lib::kDebug);
  logger.SetFlags(false, false);
}

}  // namespace
}  // namespace moonquill::agent::app
