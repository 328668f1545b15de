// The command table, realMain, help and version, in process.
#include <gtest/gtest.h>

#include "agent/app/start.h"
#include "agent/cli/cli_test_util.h"
#include "agent/cli/commands.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using testutil::Harness;

// Every help output starts with these two lines; the executable name in them is the one
// config.ExecName holds under the Harness.
const char kUsage[] =
    "Usage: moonquill command [options]\n"
    "See 'moonquill help <command>' to read about command options\n";

// The full list as cmdHelp writes it through TabWriter: sorted by name, with convert absent
// because the switch is unset.
const char kCommandList[] =
    "\nAvailable commands:\n"
    "  agent\t\tRun the agent\n"
    "  build-trigger\tTrigger a build\n"
    "  config\tConfigure this utility\n"
    "  curl\t\tProfile a URL via curl\n"
    "  help\t\tProvide help\n"
    "  run\t\tRun a program to profile\n"
    "  status\tPrint reference profiles status\n"
    "  upload\tUpload profile\n"
    "  version\tPrint the version number\n";

// The global flags as GlobalFlags().PrintDefaults writes them, one per line with the default in
// quotes, and each shortcut joined to its long name.
const char kGlobalOptions[] =
    "\nGlobally available options:\n"
    "  --client-id=\"\": Sets the Client ID used for API authentication\n"
    "  --client-token=\"\": Sets the Client Token used for API authentication\n"
    "  --config=\"\": Sets the path to the configuration file. Fallbacks to ~/.moonquill.ini\n"
    "  --endpoint=\"https://moonquill.invalid\": Sets the API endpoint\n"
    "  --env=\"\": Sets the profiled environment, either by name or UUID\n"
    "  --http-proxy=\"\": Sets the http proxy to use\n"
    "  --https-proxy=\"\": Sets the https proxy to use\n"
    "  --interactive|-i: Use interactive mode for reference profile selection\n"
    "  --json: Returns profiling result as JSON on stdout and regular output on stderr\n"
    "  --metadata=\"\": Adds metadata to the resulting profile using the key=value syntax\n"
    "  --new-reference: Sets the resulting profile as reference, either replacing the one specified with "
    "--reference or adding a new one\n"
    "  --quiet|-q: Suppress output\n"
    "  --reference=\"0\": Sets the reference profile to use\n"
    "  --timeout=\"15s\": Sets the Moonquill API connection timeout\n"
    "  -v=\"3\": log verbosity level (4: debug, 3: info, 2: warning, 1: error)\n";

// With the switch unset, GetCommandNames keeps registration order rather than sorted order, and
// convert is missing.
TEST(CommandTableTest, RegistrationOrder) {
  testing::EnvGuard env;
  env.Unset("MOONQUILL_EXP_CONVERT");
  Harness h;
  EXPECT_EQ(h.config().GetCommandNames(),
            (std::vector<std::string>{"agent", "upload", "version", "status", "run", "config", "help", "curl",
                                      "build-trigger"}));
  EXPECT_EQ(h.config().GetCommand("convert"), nullptr);
}

// When registered, convert is second because RegisterCommands adds it right after agent. The
// values true, 01 and an empty string each leave it out.
TEST(CommandTableTest, ConvertOnlyWithTheExactSwitch) {
  for (const auto& [value, shown] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false},
                                                                               {"01", false}, {"", false}}) {
    testing::EnvGuard env;
    env.Set("MOONQUILL_EXP_CONVERT", value);
    Harness h;
    auto names = h.config().GetCommandNames();
    EXPECT_EQ(names.size() > 1 && names[1] == "convert", shown) << value;
  }
}

// run registers before curl, so the shared samples flag keeps run's usage text, with the full stop
// that curl's own text lacks.
TEST(CommandTableTest, SharedFlagsKeepTheFirstDefinition) {
  Harness h;
  const app::Flag* samples = h.config().Flags.Fs().Lookup("samples");
  ASSERT_NE(samples, nullptr);
  EXPECT_EQ(samples->usage, "Sets the number of samples to collect. (0 to use Moonquill default)");
  // Both commands write the same field.
  ASSERT_FALSE(h.Parse({"curl", "-samples", "4", "http://x"}));
  EXPECT_EQ(h.config().Samples, 4);
  // Every command flag and global flag must reach the client's set; the short names are looked up
  // through ExpandShortcut.
  for (const char* name : {"socket", "pruner-ratio", "dump", "ignore-exit-status", "no-auto-enable", "title",
                           "external-id", "external-parent-id", "external-url", "http-username", "http-password",
                           "ip", "ssl-no-verify", "config", "v", "i", "q"}) {
    EXPECT_TRUE(h.config().Flags.Fs().Lookup(h.config().Flags.ExpandShortcut(name)) != nullptr) << name;
  }
}

TEST(HelpTest, NoCommandListsCommandsAndFails) {
  testing::EnvGuard env;
  env.Unset("MOONQUILL_EXP_CONVERT");
  Harness h;
  // With no arguments, help goes to standard error, nothing goes to standard output, and the exit
  // code is 1.
  EXPECT_EQ(h.Main({}), 1);
  EXPECT_EQ(h.err(), std::string(kUsage) + kCommandList + kGlobalOptions);
  EXPECT_EQ(h.out(), "");
  // Asking for help exits 0 with the same full output, even when the named command does not exist.
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"help", "nosuch"}, {"-h"}, {"--help"}}) {
    Harness again;
    EXPECT_EQ(again.Main(args), 0) << args[0];
    EXPECT_EQ(again.err(), std::string(kUsage) + kCommandList + kGlobalOptions) << args[0];
  }
  Harness unknown;
  // A first argument that names no command is a failure, unlike help with an unknown name.
  EXPECT_EQ(unknown.Main({"nosuch"}), 1);
  EXPECT_EQ(unknown.err(), std::string(kUsage) + kCommandList + kGlobalOptions);
}

TEST(HelpTest, UnknownFlagShowsTheParserLine) {
  Harness h;
  EXPECT_EQ(h.Main({"--nosuch"}), 1);
  // The parser's own error line comes before the help text.
  EXPECT_EQ(h.err(), std::string("flag provided but not defined: -nosuch\n") + kUsage + kCommandList + kGlobalOptions);
}

TEST(HelpTest, CommandHelpShowsItsOwnFlags) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Each case shows the command's help text and then only the flags that command defines. In its
  // own set, curl's samples flag keeps curl's text, without the full stop. version and upload
  // define no flags, so they print no options header.
  const Case cases[] = {
      {"curl",
       "\nHelp for the \"curl\" command:\n"
       "Profile a URL via curl (see `man curl` for additional options)\n\nmoonquill curl <url-and-options>\n"
       "\nCommand specific options:\n"
       "  --no-auto-enable: Disables auto-enabling of the probe\n"
       "  --samples=\"0\": Sets the number of samples to collect (0 to use Moonquill default)\n"},
      {"run",
       "\nHelp for the \"run\" command:\n"
       "Run a program, setting the environment variables for profiling\n\nmoonquill run <command>\n"
       "\nCommand specific options:\n"
       "  --ignore-exit-status: Ignores command exit status\n"
       "  --no-auto-enable: Disables auto-enabling of the probe\n"
       "  --samples=\"0\": Sets the number of samples to collect. (0 to use Moonquill default)\n"},
      {"agent",
       "\nHelp for the \"agent\" command:\nRun the agent\n"
       "\nCommand specific options:\n"
       "  --socket=\"\": Sets the agent network address to listen. (format: unix:///my/path/to/agent.sock or "
       "tcp://127.0.0.1:8307)\n"},
      {"version", "\nHelp for the \"version\" command:\nPrint the version number\n"},
      {"upload", "\nHelp for the \"upload\" command:\nUpload profile\n\nmoonquill upload <filename>\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.Main({"help", c.name}), 0) << c.name;
    EXPECT_EQ(h.err(), kUsage + c.want + kGlobalOptions) << c.name;
  }
}

TEST(VersionTest, PrintsTheProgramAndBuild) {
  Harness h;
  EXPECT_EQ(h.Main({"version"}), 0);
  // The version goes to standard output, and nothing goes to standard error.
  EXPECT_EQ(h.out(), "moonquill " + app::VersionFields() + "\n");
  EXPECT_EQ(h.err(), "");
}

}  // namespace
}  // namespace moonquill::agent::cli
