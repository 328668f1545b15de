// The built client run as a process, with a temporary HOME: the command
// list, help, version and unknown flags. (The daemon's process tests are in
// its own folder.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/app/start.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/client_routes.h"
#include "testing/service_standin.h"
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

// The configuration checks and the first pre-flight steps of a profiling
// command, run as the built program against the stand-in.
class ClientPreflightProgramTest : public ClientProgramTest {
 protected:
  ClientPreflightProgramTest() {
    if (service_.Start()) std::abort();
    api_ = std::make_unique<moonquill::testing::ApiRoutes>(service_);
    routes_ = std::make_unique<moonquill::testing::ClientRoutes>(service_, *api_);
    using namespace moonquill::testing;
    routes_->SetEnvironments({PersonalEnv("env-1", {NoReferenceSlot(), ReferenceSlot(1, "slot-1", "Home")}),
                              NamedEnv("env-2", "Shop", {ReferenceSlot(1, "slot-2")})});
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  // "curl" with the stand-in's endpoint and credentials unless `bare`.
  Outcome Curl(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
               std::string_view input = "") {
    std::vector<std::string> argv = {kClient, "curl"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:1/");
    return moonquill::testing::Run(argv, Env(extra), input);
  }
  std::map<std::string, std::string> Credentials(std::string endpoint = "") const {
    return {{"MOONQUILL_ENDPOINT", endpoint.empty() ? service_.url() : endpoint},
            {"MOONQUILL_CLIENT_ID", "id"},
            {"MOONQUILL_CLIENT_TOKEN", "secret-client-token"}};
  }

  moonquill::testing::ServiceStandIn service_;
  std::unique_ptr<moonquill::testing::ApiRoutes> api_;
  std::unique_ptr<moonquill::testing::ClientRoutes> routes_;
};

TEST_F(ClientPreflightProgramTest, ValidateFailures) {
  std::string missing = home_.Path("missing.ini");
  std::string no_section = home_.WriteFile("other.ini", "[other]\nendpoint=http://x\n");
  std::string no_cert = home_.WriteFile("empty.pem", "nothing\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;      // a line of standard error
    std::string not_err;  // never on standard error
  };
  const Case cases[] = {
      {{"-v", "7", "-config", missing}, {}, 78,
       "Error: The provided verbosity level '7' is not in the range [1,4]\n", "does not exist"},
      {{"-config", missing}, {{"MOONQUILL_V", "7"}}, 78, "Configuration file " + missing + " does not exist\n", "verbosity"},
      {{}, {{"MOONQUILL_V", "7"}}, 78, "Error: The provided verbosity level '7' is not in the range [1,4]\n", ""},
      {{"-config", no_section}, {}, 78, "Error reading configuration file: No [moonquill] section found\n", ""},
      {{"-config", "/dev/null", "-ca-cert", no_cert}, {}, 1, "Error appending certificates to the certificate pool: ", ""},
      {{"-config", "/dev/null", "-http-proxy", "http://u:proxy-secret@proxy:80%zz/"}, {}, 78,
       "Error: Failed to parse HTTP proxy address: ", "proxy-secret"},
      {{"-config", "/dev/null"}, {}, 1, "Moonquill isn't configured correctly.\n", ""},
  };
  for (const auto& c : cases) {
    Outcome r = Curl(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.err << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (!c.not_err.empty()) {
      EXPECT_EQ(r.err.find(c.not_err), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ClientPreflightProgramTest, EndpointPrecedence) {
  // The range error shows which service was asked: the stand-in answers,
  // a wrong endpoint would not.
  std::string wrong = "http://127.0.0.1:1";
  std::string named = home_.WriteFile("named.ini", "[moonquill]\nendpoint=" + service_.url() + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string env_endpoint;
    std::string default_file_endpoint;  // "" for no default file
  };
  const Case cases[] = {
      {{"-config", named}, wrong, ""},                             // a named file beats the environment
      {{}, service_.url(), wrong},                                  // the environment beats the default file
      {{"-endpoint", service_.url() + "//", "-config", named}, wrong, wrong},  // the command line beats all
      {{"-config", "/dev/null"}, "", service_.url()},               // /dev/null reads the default file
  };
  for (const auto& c : cases) {
    ::unlink(home_.Path(".moonquill.ini").c_str());
    if (!c.default_file_endpoint.empty()) {
      home_.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=" + c.default_file_endpoint + "\n");
    }
    auto env = Credentials(c.env_endpoint);
    if (c.env_endpoint.empty()) env.erase("MOONQUILL_ENDPOINT");
    service_.ClearRequests();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-reference", "9"});
    Outcome r = Curl(args, env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: The provided reference number '9' is not in the range [0,1]\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(routes_->Log(), std::vector<std::string>{"GET /api/v1/collab-tokens"});
    // The client token is never shown.
    EXPECT_EQ(r.err.find("secret-client-token"), std::string::npos);
  }
}

TEST_F(ClientPreflightProgramTest, PromptsUnderJsonAndWithClosedInput) {
  Outcome json = Curl({"-config", "/dev/null", "-json", "-i"}, Credentials());
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("JSON output and quiet modes are non interactive, please use the --env flag.\n"),
            std::string::npos)
      << json.err;

  Outcome closed = Curl({"-config", "/dev/null", "-i"}, Credentials(), "");
  EXPECT_EQ(closed.code, 1);
  EXPECT_NE(closed.out.find("Here is the list of your apps:\n#0. Yours\n#1. Shop\n"), std::string::npos)
      << closed.out;
  EXPECT_NE(closed.err.find("Error when reading input:  EOF\n"), std::string::npos) << closed.err;

  // An answer by name, then a reference number out of range, then the end.
  Outcome answered = Curl({"-config", "/dev/null", "-i"}, Credentials(), "shop\n5\n");
  EXPECT_EQ(answered.code, 1);
  EXPECT_NE(answered.out.find("Here is the list of reference profiles for Shop:\n#1. Untitled\n"), std::string::npos)
      << answered.out;
  EXPECT_NE(answered.err.find("Error when reading input:  EOF\n"), std::string::npos) << answered.err;
}

}  // namespace
}  // namespace moonquill::agent::cli
