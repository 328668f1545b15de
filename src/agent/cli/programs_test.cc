// The built client run as a process, with a temporary HOME: the command
// list, help, version and unknown flags. (The daemon's process tests are in
// its own folder.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/start.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::CleanEnv;
using moonquill::testing::Outcome;
using moonquill::testing::Run;

const std::string kClient = MOONQUILL_CLIENT_BINARY;

class ClientProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    return CleanEnv(home_.path(), extra);
  }
  Outcome Client(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
    args.insert(args.begin(), kClient);
    return moonquill::testing::Run(args, Env(extra));
  }

  moonquill::testing::TempDir home_;
};

std::string Usage() {
  return "Usage: " + kClient + " command [options]\nSee '" + kClient +
         " help <command>' to read about command options\n";
}

TEST_F(ClientProgramTest, VersionReadsNoConfiguration) {
  home_.WriteFile(".moonquill.ini", "this is [not an ini file\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "-v", "4"}, {"-v", "4", "version"}, {"-config", "/nosuch", "version"}}) {
    Outcome r = Client(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kClient + " " + std::string(app::VersionFields()) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ClientProgramTest, UnknownFlag) {
  for (const auto& flag : {"-nosuch", "--nosuch"}) {
    Outcome r = Client({flag});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nosuch\n" + Usage() + "\nAvailable commands:\n"))
        << r.err;
  }
}

TEST_F(ClientProgramTest, HelpAndNoCommand) {
  Outcome help = Client({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with(Usage() + "\nAvailable commands:\n  agent\t\tRun the agent\n")) << help.err;
  EXPECT_NE(help.err.find("\n  version\tPrint the version number\n\nGlobally available options:\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  --interactive|-i: Use interactive mode for reference profile selection\n"),
            std::string::npos);
  EXPECT_EQ(help.err.find("ca-cert"), std::string::npos);
  EXPECT_EQ(help.err.find("--spec"), std::string::npos);
  EXPECT_EQ(help.err.find("convert"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"help", "nosuch"}, {"--help"}}) {
    Outcome r = Client(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, help.err);
  }
  Outcome none = Client({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, help.err);
  EXPECT_EQ(Client({"nosuch"}).code, 1);
  EXPECT_EQ(Client({"convert", "x"}).code, 1);
}

TEST_F(ClientProgramTest, DescriptionsStartInColumnSixteen) {
  Outcome r = Client({"help"});
  size_t begin = r.err.find("Available commands:\n");
  ASSERT_NE(begin, std::string::npos);
  begin += std::string_view("Available commands:\n").size();
  std::string list = r.err.substr(begin, r.err.find("\n\n", begin) - begin);
  int lines = 0;
  for (size_t pos = 0; pos <= list.size();) {
    size_t next = list.find('\n', pos);
    if (next == std::string::npos) next = list.size();
    std::string line = list.substr(pos, next - pos);
    // The column of the description with tab stops every 8 columns.
    size_t last_tab = line.rfind('\t');
    ASSERT_NE(last_tab, std::string::npos) << line;
    int column = 0;
    for (size_t i = 0; i <= last_tab; ++i) column = line[i] == '\t' ? (column / 8 + 1) * 8 : column + 1;
    EXPECT_EQ(column, 16) << line;
    ++lines;
    pos = next + 1;
  }
  EXPECT_EQ(lines, 9);
}

TEST_F(ClientProgramTest, CommandHelp) {
  Outcome curl = Client({"help", "curl"});
  EXPECT_EQ(curl.code, 0);
  EXPECT_NE(curl.err.find("\nHelp for the \"curl\" command:\n"), std::string::npos);
  EXPECT_NE(curl.err.find("  --samples=\"0\": Sets the number of samples to collect (0 to use Moonquill default)\n"),
            std::string::npos)
      << curl.err;
  Outcome run = Client({"help", "run"});
  EXPECT_NE(run.err.find("  --samples=\"0\": Sets the number of samples to collect. (0 to use Moonquill default)\n"),
            std::string::npos)
      << run.err;
  Outcome agent = Client({"help", "agent"});
  EXPECT_NE(agent.err.find("\nCommand specific options:\n  --socket=\"\": "), std::string::npos) << agent.err;
  EXPECT_EQ(agent.err.find("pruner-ratio"), std::string::npos) << agent.err;
}

TEST_F(ClientProgramTest, ConvertOnlyWhenSwitchedOn) {
  Outcome r = Client({"help"}, {{"MOONQUILL_EXP_CONVERT", "1"}});
  EXPECT_NE(r.err.find("  convert\tRead graphs and output the moonquill version to stdout\n"), std::string::npos)
      << r.err;
  Outcome off = Client({"help"}, {{"MOONQUILL_EXP_CONVERT", "yes"}});
  EXPECT_EQ(off.err.find("convert"), std::string::npos);
}

}  // namespace
}  // namespace moonquill::agent::cli
