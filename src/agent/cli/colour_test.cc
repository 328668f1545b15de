/*
 * Tests that the environment can refuse colour and that a stream which is not a terminal gets
 * plain text.
 */
#include "agent/cli/colour.h"

#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

TEST(Colour, TheEnvironmentMayRefuseColours) {
  struct Case {
    std::optional<std::string> no_color, term;
    bool allowed;
  };
  // NO_COLOR counts when it is set and not empty (no-color.org).
  for (const Case& tc : {
           // Each row gives NO_COLOR, TERM and the expected answer; std::nullopt means the
           // variable is unset.
           Case{std::nullopt, std::nullopt, true},
           Case{std::nullopt, "xterm-256color", true},
           Case{"1", std::nullopt, false},
           Case{"0", "xterm", false},
           Case{"", "xterm", true},
           Case{std::nullopt, "dumb", false},
           Case{"", "dumb", false},
           Case{std::nullopt, "dumber", true},
       }) {
    // Declared inside the loop, so each row gets a guard of its own.
    moonquill::testing::EnvGuard env;
    if (tc.no_color) {
      env.Set("NO_COLOR", *tc.no_color);
    } else {
      env.Unset("NO_COLOR");
    }
    if (tc.term) {
      env.Set("TERM", *tc.term);
    } else {
      env.Unset("TERM");
    }
    EXPECT_EQ(EnvironmentAllowsColour(), tc.allowed)
        << tc.no_color.value_or("(unset)") << " " << tc.term.value_or("(unset)");
  }
}

TEST(Colour, AStreamThatIsNoTerminalIsPlain) {
  // An ostringstream is neither std::cout nor a standard error stream, so in automatic mode it is
  // never colourful and Paint returns the text unchanged.
  std::ostringstream out;
  EXPECT_FALSE(Colourful(out));
  EXPECT_EQ(Paint(out, Colour::kGreen, "link"), "link");
}

}  // namespace
}  // namespace moonquill::agent::cli
