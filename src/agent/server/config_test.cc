#include "agent/server/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/app/start.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::server {
namespace {

TEST(DefaultConfigFileTest, IsAbsoluteWithoutProgramData) {
  struct Case {
    const char* program_data;  // nullptr: unset
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, "/etc/moonquill/agent.ini"},
           {"", "/etc/moonquill/agent.ini"},
           {"/srv/data", "/srv/data/moonquill/agent.ini"},
           {"/srv/data/", "/srv/data/moonquill/agent.ini"},
       }) {
    moonquill::testing::EnvGuard env;
    if (c.program_data) {
      env.Set("ProgramData", c.program_data);
    } else {
      env.Unset("ProgramData");
    }
    EXPECT_EQ(DefaultConfigFile(), c.want) << (c.program_data ? c.program_data : "(unset)");
  }
}

TEST(DaemonUserAgentTest, NamesTheBuildsPlatform) {
  EXPECT_EQ(DaemonUserAgent(), "Moonquill Agent/1.11.0 (" + std::string(app::BuildOS()) + "/" +
                                   std::string(app::BuildArch()) + ") " + std::string(app::BuildDate()));
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_NE(DaemonUserAgent().find("(linux/amd64)"), std::string::npos);
#endif
}

TEST(RedactURLPasswordTest, HidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://user:secret@proxy:3128", "http://user:********@proxy:3128"},
           {"http://user:secret@proxy:3128/path?q=1", "http://user:********@proxy:3128/path?q=1"},
           {"http://user:p@ss@proxy", "http://user:********@proxy"},
           {"http://user@proxy:3128", "http://user@proxy:3128"},
           {"http://proxy:3128", "http://proxy:3128"},
           {"proxy:3128", "proxy:3128"},
           {"http://proxy/a:b@c", "http://proxy/a:b@c"},
           {"parse \"http://u:pw@[bad\": missing ']' in host", "parse \"http://u:********@[bad\": missing ']' in host"},
           {"", ""},
       }) {
    EXPECT_EQ(RedactURLPassword(c.in), c.want) << c.in;
  }
}

class ConfigFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ProgramData");
    config_.DefineFlags();
  }
  moonquill::testing::EnvGuard env_;
  app::FlagSet flags_;
  Config config_{flags_};
};

TEST_F(ConfigFlagsTest, UsageListsTheShownFlagsWithDefaults) {
  std::ostringstream out;
  flags_.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  --collector=\"https://moonquill.invalid\": Sets the URL of Moonquill's data collector\n"
            "  --config=\"/etc/moonquill/agent.ini\": Sets the path to the configuration file\n"
            "  -d: Prints the current configuration\n"
            "  --http-proxy=\"\": Sets the http proxy to use\n"
            "  --https-proxy=\"\": Sets the https proxy to use\n"
            "  --log-file=\"stderr\": Sets the path of the log file. Use stderr to log to stderr\n"
            "  --log-level=\"1\": log verbosity level (4: debug, 3: info, 2: warning, 1: error)\n"
            "  --register: Helps you with registering the agent\n"
            "  --server-id=\"\": Sets the server id used to authenticate with Moonquill API\n"
            "  --server-token=\"\": Sets the server token used to authenticate with Moonquill API. It is unsafe to "
            "set this from the command line\n"
            "  --socket=\"tcp://127.0.0.1:8307\": Sets the socket the agent should read traces from. Possible value "
            "can be a unix socket or a TCP address. ie: unix:///var/run/moonquill/agent.sock or "
            "tcp://127.0.0.1:8307\n"
            "  --test: Tests the configuration\n"
            "  --timeout=\"15s\": Sets the Moonquill connection timeout\n"
            "  -v: Prints the version number\n");
  // Hidden, but defined.
  for (const char* name : {"ca-cert", "ratio", "spec"}) EXPECT_NE(flags_.Fs().Lookup(name), nullptr) << name;
}

TEST_F(ConfigFlagsTest, DumpMasksTheTokenAndProxyPasswords) {
  ASSERT_FALSE(flags_.Fs().Set("server-id", "id-1"));
  ASSERT_FALSE(flags_.Fs().Set("server-token", "token-that-must-not-show"));
  ASSERT_FALSE(flags_.Fs().Set("http-proxy", "http://bob:proxy-pass@proxy:3128"));
  ASSERT_FALSE(flags_.Fs().Set("https-proxy", "http://proxy:3129"));
  std::ostringstream out;
  ASSERT_FALSE(config_.Dump(out));
  std::string dump = out.str();
  EXPECT_EQ(dump.find("token-that-must-not-show"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("proxy-pass"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\r\nserver-token=********\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\r\nhttp-proxy=http://bob:********@proxy:3128\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\r\nhttps-proxy=http://proxy:3129\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\r\nserver-id=id-1\r\n"), std::string::npos) << dump;
  // The values themselves are untouched.
  EXPECT_EQ(config_.ServerToken, "token-that-must-not-show");
  EXPECT_EQ(config_.ProxyHTTP, "http://bob:proxy-pass@proxy:3128");
}

TEST_F(ConfigFlagsTest, DumpHoldsTheWrittenKeysInNameOrder) {
  std::ostringstream out;
  ASSERT_FALSE(config_.Dump(out));
  std::string dump = out.str();
  ASSERT_TRUE(dump.starts_with("[moonquill]\r\n;\r\n; This is a configuration file for Moonquill's Agent.\r\n;\r\n\r\n"))
      << dump;
  std::vector<std::string> keys;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.ends_with("\r")) << line;
    line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '[') continue;
    keys.push_back(line.substr(0, line.find('=')));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ca-cert", "collector", "http-proxy", "https-proxy", "log-file",
                                            "log-level", "server-id", "server-token", "socket", "spec"}));
}

}  // namespace
}  // namespace moonquill::agent::server
