/*
 * Table test of FixArgs over a set with integer, boolean and string flags plus two aliases; each
 * row pairs an input command line with the order FixArgs must return, covering flags before and
 * after the command word, the "run" and "--" boundaries, aliases and unknown flags.
 */
#include "agent/app/fix_args.h"

#include <gtest/gtest.h>

namespace moonquill::agent::app {
namespace {

using Args = std::vector<std::string>;

TEST(FixArgsTest, Examples) {
  FlagSet set;
  int64_t samples = 0, v = 0;
  bool quiet = false, json = false, interactive = false, ignore = false;
  std::string env;
  auto& fs = set.Fs();
  fs.IntVar(&samples, "samples", 0, "");
  fs.IntVar(&v, "v", 3, "");
  fs.BoolVar(&quiet, "quiet", false, "");
  fs.BoolVar(&json, "json", false, "");
  fs.BoolVar(&interactive, "interactive", false, "");
  fs.BoolVar(&ignore, "ignore-exit-status", false, "");
  fs.StringVar(&env, "env", "", "");
  set.AddShortcut("quiet", "q");
  set.AddShortcut("interactive", "i");
  // Only membership matters here; the first argument found in this list is taken as the command
  // word.
  const Args commands = {"agent", "upload", "version", "status", "run", "config", "help", "curl", "build-trigger"};

  struct Case {
    Args in, want;
  };
  // Rows to note: "---json" comes back with two dashes and "--i=false" with its alias expanded; in
  // "-json x" the x stays in place because a boolean takes no value; in "--env -x prod" prod stays
  // as the value and "-x" moves to the end; an unknown "--nosuch" goes after the command word.
  const Case cases[] = {
      {{"curl", "URL", "--samples", "5", "-H", "X:1"}, {"--samples", "5", "curl", "URL", "-H", "X:1"}},
      {{"run", "--samples", "3", "php", "-v", "x.php"}, {"--samples", "3", "run", "php", "-v", "x.php"}},
      {{"-q", "status"}, {"-quiet", "status"}},
      {{"--env=prod", "upload", "f.txt"}, {"--env=prod", "upload", "f.txt"}},
      {{"upload", "f.txt", "--env=prod"}, {"--env=prod", "upload", "f.txt"}},
      {{"run", "--ignore-exit-status", "php", "-v"}, {"--ignore-exit-status", "run", "php", "-v"}},
      {{"--", "run", "-v"}, {"run", "-v"}},
      {{"status", "--", "a", "--", "-q"}, {"status", "a", "--", "-q"}},
      {{"status", "-", "-=x"}, {"status", "-", "-=x"}},
      {{"upload", "--env=my-env-"}, {"--env=my-env-", "upload"}},
      {{"-v", "4", "x", "-json"}, {"-v", "4", "-json", "x"}},
      {{"---json", "--i=false", "status"}, {"--json", "--interactive=false", "status"}},
      {{"--env", "status", "x"}, {"--env", "status", "x"}},  // the command test comes first
      {{"status", "curl"}, {"status", "curl"}},              // only the first command word
      {{"--nosuch", "curl", "u"}, {"curl", "--nosuch", "u"}},
      {{"curl", "--help"}, {"curl", "--help"}},
      {{"-json", "status"}, {"-json", "status"}},
      {{"-json", "x", "status"}, {"-json", "status", "x"}},  // a boolean takes no value
      {{"--env", "-x", "prod", "status"}, {"--env", "prod", "status", "-x"}},
      {{"run", "php", "--samples", "2"}, {"run", "php", "--samples", "2"}},
      {{}, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FixArgs(tc.in, commands, set), tc.want) << ::testing::PrintToString(tc.in);
  }
}

}  // namespace
}  // namespace moonquill::agent::app
