// Validate: the order of the sources, the files it reads and its exit codes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/app/streams.h"
#include "agent/cli/cli_test_util.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using testutil::Harness;

class ValidateTest : public ::testing::Test {
 protected:
  ValidateTest() {
    env_.Set("HOME", home_.path());
    for (const char* name : {"MOONQUILL_ENDPOINT", "MOONQUILL_V", "MOONQUILL_CONFIG", "MOONQUILL_CLIENT_ID",
                             "MOONQUILL_CLIENT_TOKEN", "MOONQUILL_JSON", "MOONQUILL_QUIET", "MOONQUILL_CA_CERT",
                             "MOONQUILL_HTTP_PROXY", "MOONQUILL_HTTPS_PROXY"}) {
      env_.Unset(name);
    }
  }

  testing::EnvGuard env_;
  testing::TempDir home_;
};

TEST_F(ValidateTest, VerbosityFromTheCommandLineFailsBeforeAnyFile) {
  Harness h(true, log::kTrace);
  ASSERT_FALSE(h.Parse({"-v", "7", "-config", home_.Path("missing.ini"), "status"}));
  EXPECT_EQ(h.config().Validate(), 78);
  // The missing file was never looked at.
  EXPECT_EQ(h.logs().find("does not exist"), std::string::npos) << h.logs();
}

TEST_F(ValidateTest, VerbosityFromTheEnvironmentFailsAfterTheFile) {
  env_.Set("MOONQUILL_V", "7");
  Harness h(true, log::kTrace);
  ASSERT_FALSE(h.Parse({"status"}));
  EXPECT_EQ(h.config().Validate(), 78);
  EXPECT_NE(h.logs().find("Fallback configuration file"), std::string::npos) << h.logs();
}

TEST_F(ValidateTest, NamedFileMissing) {
  Harness h(true, log::kTrace);
  std::string path = home_.Path("nosuch.ini");
  ASSERT_FALSE(h.Parse({"-config", path, "status"}));
  EXPECT_EQ(h.config().Validate(), 78);
  EXPECT_NE(h.logs().find("INFO: Configuration file " + path + " does not exist\n"), std::string::npos)
      << h.logs();
}

TEST_F(ValidateTest, EndpointPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{file}" is the named file
    bool default_file;
    bool named_file;
    const char* env;
    std::string want;
  };
  const Case cases[] = {
      {"defaults", {}, false, false, nullptr, "https://moonquill.invalid"},
      {"default file", {}, true, false, nullptr, "http://default-file"},
      {"environment beats the default file", {}, true, false, "http://env", "http://env"},
      {"named file beats the environment", {"-config", "{file}"}, true, true, "http://env", "http://named-file"},
      {"command line beats all", {"-endpoint", "http://cli", "-config", "{file}"}, true, true, "http://env",
       "http://cli"},
      {"/dev/null is no file", {"-config", "/dev/null"}, true, false, "http://env", "http://env"},
      {"/dev/null reads the default file", {"-config", "/dev/null"}, true, false, nullptr, "http://default-file"},
      {"the default path named is the default", {"-config", "~/.moonquill.ini"}, true, false, "http://env",
       "http://env"},
      {"one slash of two is removed", {"-endpoint", "http://cli//"}, false, false, nullptr, "http://cli/"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string named = dir.WriteFile("named.ini", "[moonquill]\nendpoint=http://named-file\n");
    std::string default_path = home_.Path(".moonquill.ini");
    ::unlink(default_path.c_str());
    if (c.default_file) home_.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=http://default-file\n");
    testing::EnvGuard env;
    if (c.env) env.Set("MOONQUILL_ENDPOINT", c.env);
    Harness h(true, log::kTrace);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "{file}" ? named : a);
    args.push_back("status");
    ASSERT_FALSE(h.Parse(args)) << c.name;
    EXPECT_EQ(h.config().Validate(), 0) << c.name << "\n" << h.logs();
    EXPECT_EQ(h.config().Endpoint, c.want) << c.name;
  }
}

TEST_F(ValidateTest, FileWithoutTheSection) {
  std::string path = home_.WriteFile("other.ini", "[other]\nendpoint=http://x\n");
  Harness h(true, log::kTrace);
  ASSERT_FALSE(h.Parse({"-config", path, "status"}));
  EXPECT_EQ(h.config().Validate(), 78);
  EXPECT_NE(h.logs().find("ERROR: Error reading configuration file: No [moonquill] section found\n"),
            std::string::npos)
      << h.logs();
}

TEST_F(ValidateTest, CertificateFiles) {
  std::string empty = home_.WriteFile("empty.pem", "not a certificate\n");
  Harness h(true, log::kTrace);
  ASSERT_FALSE(h.Parse({"-ca-cert", empty, "status"}));
  EXPECT_EQ(h.config().Validate(), 1);
  EXPECT_NE(h.logs().find("ERROR: Error appending certificates to the certificate pool: "), std::string::npos)
      << h.logs();
  Harness missing(true, log::kTrace);
  ASSERT_FALSE(missing.Parse({"-ca-cert", home_.Path("nosuch.pem"), "status"}));
  EXPECT_EQ(missing.config().Validate(), 74);
  EXPECT_NE(missing.logs().find("ERROR: Error reading certificates from file '" + home_.Path("nosuch.pem") + "': "),
            std::string::npos)
      << missing.logs();
}

// Whatever the address's form: with a scheme or without one (as curl
// takes it), with a password that holds what a URL ends its authority at.
TEST_F(ValidateTest, BadProxyHidesItsPassword) {
  struct Case {
    std::string flag;
    std::string address;
    std::string message;
  };
  for (const Case& c : {
           Case{"-http-proxy", "http://user:secret@proxy:80%zz/", "Failed to parse HTTP proxy address: "},
           Case{"-https-proxy", "user_1:secret@127.0.0.1:3128",
                "Failed to parse HTTPS proxy address: parse \"user_1:********@127.0.0.1:3128\": first path segment "
                "in URL cannot contain colon\n"},
           Case{"-http-proxy", "http://user:secret#1@127.0.0.1:3128",
                "Failed to parse HTTP proxy address: parse \"http://user:********@127.0.0.1:3128\": invalid port "
                "\"********\" after host\n"},
           Case{"-https-proxy", "http://user:secret@[::1", "Failed to parse HTTPS proxy address: "},
       }) {
    testing::EnvGuard env;
    Harness h(true, log::kTrace);
    ASSERT_FALSE(h.Parse({c.flag, c.address, "status"}));
    EXPECT_EQ(h.config().Validate(), 78) << c.address;
    EXPECT_NE(h.logs().find("ERROR: Error: " + c.message), std::string::npos) << h.logs();
    EXPECT_EQ(h.logs().find("secret"), std::string::npos) << h.logs();
  }
}

TEST_F(ValidateTest, JsonMovesRegularOutputToStandardError) {
  Harness h(true, log::kTrace);
  ASSERT_FALSE(h.Parse({"-json", "status"}));
  EXPECT_EQ(h.config().Validate(), 0);
  EXPECT_FALSE(h.config().InteractiveMode);
  app::OutputWriter() << "regular";
  app::RawOutputWriter() << "{}";
  EXPECT_EQ(h.err(), "regular");
  EXPECT_EQ(h.raw(), "{}");
  EXPECT_EQ(h.out(), "");
}

}  // namespace
}  // namespace moonquill::agent::cli

namespace moonquill::agent::cli {
namespace {

// Reads a descriptor to its end.
std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Under -json the process's descriptor 1 is standard error from Validate on,
// for programs it starts too; only RawOutputWriter reaches the real standard
// output. Runs in a child process, whose descriptors it may change.
TEST(ValidateProcessTest, JsonMovesDescriptorOneForChildrenToo) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // The child flushes standard output; text the test program has buffered
  // there would otherwise reach the child's pipes too.
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    int code = 0;
    {
      app::FlagSet global;
      Config config(global);
      config.DefineFlags();
      std::vector<std::string> args = {"-json", "-config", "/dev/null", "status"};
      if (app::ParseArgs(config.Flags, args)) ::_exit(90);
      app::SetOutputWriter(&std::cout);
      app::SetErrorWriter(&std::cerr);
      code = config.Validate();
      app::OutputWriter() << "regular\n";
      app::OutputWriter().flush();
      std::cout << "cout\n" << std::flush;
      if (std::system("echo child") != 0) code = 91;
      app::RawOutputWriter() << "{\"raw\":true}";
      app::RawOutputWriter().flush();
    }
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string got_out = Drain(out[0]);
  std::string got_err = Drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got_out, "{\"raw\":true}");
  EXPECT_EQ(got_err, "regular\ncout\nchild\n");
}

}  // namespace
}  // namespace moonquill::agent::cli
