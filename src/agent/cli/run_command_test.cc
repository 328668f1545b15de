// The run command as a process: the built client profiles the probe child
// program, whose probe talks to the client's in-process agent through the
// proxy; the service stand-in signs the query and receives the upload.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cli/cli_test_util.h"
#include "agent/graph/native_format.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::Answer;
using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;
using moonquill::testing::Outcome;
using moonquill::testing::ReadFile;
using moonquill::testing::Request;
using namespace std::chrono_literals;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
const std::string kProbeChild = PROBE_CHILD_BINARY;
const std::string kListenRefusal = LISTEN_REFUSAL_LIBRARY;

// The runs the probe child recorded: each its environment, in order.
std::vector<std::vector<std::string>> Runs(const std::string& text) {
  std::vector<std::vector<std::string>> runs(1);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (line.empty()) {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
    start = nl + 1;
  }
  runs.pop_back();
  return runs;
}

bool Has(const std::vector<std::string>& env, const std::string& prefix) {
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

class RunCommandTest : public testutil::ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    env_file_ = tmp_.Path("child.env");
  }

  std::vector<std::string> Args(std::vector<std::string> flags, std::vector<std::string> child) {
    std::vector<std::string> argv{kClient, "run", "-endpoint", service_.url(), "-spec", spec_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(kProbeChild);
    argv.insert(argv.end(), child.begin(), child.end());
    return argv;
  }
  std::vector<std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("MOONQUILL_CLIENT_ID", "client-1");
    extra.emplace("MOONQUILL_CLIENT_TOKEN", "client-token-1");
    return CleanEnv(tmp_.path(), extra);
  }
  Outcome Run(std::vector<std::string> flags, std::vector<std::string> child,
              std::map<std::string, std::string> extra = {}) {
    return moonquill::testing::Run(Args(std::move(flags), std::move(child)), Env(std::move(extra)));
  }
  std::vector<std::vector<std::string>> ChildRuns() { return Runs(ReadFile(env_file_).value_or("")); }

  std::string env_file_;
};

TEST_F(RunCommandTest, DefaultSamplesOneRunAndTheChildEnvironment) {
  Outcome r = Run({}, {"--env-file", env_file_},
                  {{"MOONQUILL_SERVER_ID", "sid"}, {"MOONQUILL_SERVER_TOKEN", "stoken"}, {"MOONQUILL_OTHER", "kept"},
                   {"_", "/bin/sh"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nMoonquill Run completed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Graph URL "), std::string::npos) << r.out;
  ASSERT_EQ(routes_->Uploads().size(), 1u) << r.err;

  auto runs = ChildRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto& env = runs[0];
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 3], "_=" + kProbeChild);
  EXPECT_TRUE(env[env.size() - 2].starts_with("MOONQUILL_AGENT_SOCKET=tcp://127.0.0.1:")) << env[env.size() - 2];
  EXPECT_TRUE(env.back().starts_with("MOONQUILL_QUERY=agentIds=")) << env.back();
  EXPECT_TRUE(env.back().ends_with("&aggreg_samples=1")) << env.back();
  EXPECT_NE(env.back().find("&signature="), std::string::npos) << env.back();
  EXPECT_FALSE(Has(env, "MOONQUILL_SERVER_"));
  // The client's credentials are the user's own: a profiled script may
  // call the client again.
  EXPECT_TRUE(Has(env, "MOONQUILL_CLIENT_ID=client-1"));
  EXPECT_TRUE(Has(env, "MOONQUILL_CLIENT_TOKEN=client-token-1"));
  EXPECT_FALSE(Has(env, "_=/bin/sh"));
  EXPECT_TRUE(Has(env, "MOONQUILL_OTHER=kept"));
  // The socket is the proxy's, not the agent's: the child's connection was
  // counted by the proxy.
}

TEST_F(RunCommandTest, ThreeSamplesMakeOneProfile) {
  Outcome r = Run({"-samples", "3"}, {"--env-file", env_file_}, {{"MOONQUILL_ALPHA_FLAGS", "flag_timespan=1"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto uploads = routes_->Uploads();
  ASSERT_EQ(uploads.size(), 1u) << r.err;
  graph::Profile got = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(uploads[0].payload, got, nullptr)) << uploads[0].payload;
  const graph::Node* foo = got.graph.FindNode("foo");
  ASSERT_NE(foo, nullptr) << uploads[0].payload;
  EXPECT_EQ(foo->inclusive_cost.values()[0], 6) << uploads[0].payload;  // 2 calls a run

  auto runs = ChildRuns();
  ASSERT_EQ(runs.size(), 3u);
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string& query = runs[i].back();
    ASSERT_TRUE(query.starts_with("MOONQUILL_QUERY=")) << query;
    EXPECT_EQ(query.find("flag_timespan=1") != std::string::npos, i == 0) << i << ": " << query;
    EXPECT_EQ(query.find("flag_timespan=0") != std::string::npos, i != 0) << i << ": " << query;
    EXPECT_TRUE(query.ends_with("&aggreg_samples=3")) << query;
  }
}

TEST_F(RunCommandTest, TheChildsFailureStatusIsTheCommands) {
  Outcome r = Run({}, {"--exit", "3"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Graph URL "), std::string::npos) << r.out;
  EXPECT_EQ(routes_->Uploads().size(), 1u);

  Outcome ignored = Run({"-ignore-exit-status"}, {"--exit", "3"});
  EXPECT_EQ(ignored.code, 0) << ignored.out << ignored.err;
  EXPECT_EQ(routes_->Uploads().size(), 2u);
}

TEST_F(RunCommandTest, NothingUploadedIsNoSuccessAndSaysWhy) {
  const std::string no_probe =
      "No profile was collected: did the command load the probe? (MOONQUILL_AGENT_SOCKET and MOONQUILL_QUERY were "
      "set)\n";
  const std::string refused = "No profile was collected: the probe connected, but its profile was refused or cancelled\n";
  struct Case {
    std::vector<std::string> child;
    int code;
    std::string message;
  };
  for (const Case& tc : {
           Case{{"--no-connect"}, 65, no_probe},
           // The child's own failure decides over the missing profile.
           Case{{"--no-connect", "--exit", "4"}, 4, no_probe},
           // The probe sent a sample that is no profile: the agent cancels it.
           Case{{"--garbage", "--exit", "0"}, 65, refused},
       }) {
    Outcome r = Run({}, tc.child);
    const std::string what = tc.child.front() + (tc.child.size() > 1 ? " " + tc.child.back() : "");
    EXPECT_EQ(r.code, tc.code) << what << r.out << r.err;
    EXPECT_NE(r.err.find(tc.message), std::string::npos) << what << r.err;
    for (const std::string* other : {&no_probe, &refused}) {
      if (*other != tc.message) {
        EXPECT_EQ(r.err.find(*other), std::string::npos) << what << r.err;
      }
    }
    EXPECT_EQ(r.out.find("Moonquill Run completed"), std::string::npos) << what;
    EXPECT_TRUE(routes_->Uploads().empty()) << what;
  }
}

TEST_F(RunCommandTest, AnAgentErrorAnswerFails) {
  // A signed query whose signature does not cover it: the agent answers 205.
  SignQueriesWith("&tampered=1", false);
  Outcome r = Run({}, {"--exit", "0"});
  EXPECT_EQ(r.code, 65) << r.out << r.err;
  EXPECT_NE(r.err.find("[proxy] Received an error response from the agent: Moonquill-Error: 205 "), std::string::npos)
      << r.err;
  EXPECT_TRUE(routes_->Uploads().empty());
  // The only run failed: no completion text and no summary.
  EXPECT_EQ(r.out.find("Moonquill Run completed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Graph URL"), std::string::npos) << r.out;
}

// A specification answer that cannot be decoded names the service's own
// keys: they are shown with their control characters visible, and nothing
// is run.
TEST_F(RunCommandTest, UndecodableSpecKeysAreShownWithTheirControlsVisible) {
  const std::string key = moonquill::testing::kHostileKey;
  const std::string shown = moonquill::testing::kHostileKeyShown;
  struct Case {
    std::string body;
    std::string error;  // after "json: cannot unmarshal "
  };
  const Case cases[] = {
      {R"({"timespan":{")" + key + R"(":5}})", "number into field timespan." + shown + " of type list"},
      {R"({"tags-rules":{")" + key + R"(":5}})", "number into field tags-rules." + shown + " of type map"},
      {R"({"fn-args":{")" + key + R"(":5}})", "number into field fn-args." + shown + " of type map"},
      {R"({"fn-args":{"php":{")" + key + R"(":"x"}}})", "string into field fn-args.php." + shown + " of type int"},
  };
  for (const Case& c : cases) {
    service_.Answer("GET", "/agent-api/v1/specs", Answer::Json(200, c.body));
    Outcome r = Run({}, {"--env-file", env_file_});
    EXPECT_EQ(r.code, 74) << c.body << r.out << r.err;
    EXPECT_NE(r.err.find("Error while retrieving specs from API: json: cannot unmarshal " + c.error + "\n"),
              std::string::npos)
        << c.body << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_TRUE(ChildRuns().empty()) << c.body;
  }
}

TEST_F(RunCommandTest, AnInterruptDuringTheFirstRun) {
  struct Case {
    std::string samples;
    int signal;
    int code;
    size_t uploads;  // with one, the completion text and the summary
    bool ignores;    // the program goes on after the signal the client passes on
  };
  size_t uploads_before = 0;
  for (const Case& tc : {
           // The series is cut short: the proxy cancels the profile.
           Case{"3", SIGINT, 130, 0, false},
           Case{"3", SIGTERM, 143, 0, false},
           // A terminal that closes.
           Case{"3", SIGHUP, 129, 0, false},
           // The only run goes on to its end: the profile is made and
           // uploaded, and the status is the run's.
           Case{"1", SIGINT, 0, 1, true},
       }) {
    std::remove(env_file_.c_str());
    std::vector<std::string> child{"--env-file", env_file_, "--sleep-ms", "1500"};
    if (tc.ignores) child.push_back("--ignore-signals");
    ChildProcess client(Args({"-samples", tc.samples, "-v", "4"}, child), Env());
    ASSERT_TRUE(client.Start());
    // The first run is under way once it wrote its environment.
    for (int i = 0; i < 500 && ChildRuns().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ChildRuns().size(), 1u) << client.Err();
    client.Signal(tc.signal);
    EXPECT_EQ(client.Wait(30s), tc.code) << tc.samples << client.Out() << client.Err();
    EXPECT_EQ(ChildRuns().size(), 1u) << tc.samples;
    EXPECT_EQ(routes_->Uploads().size(), uploads_before + tc.uploads) << tc.samples;
    uploads_before = routes_->Uploads().size();
    EXPECT_EQ(client.Out().find("\nMoonquill Run completed\n") != std::string::npos, tc.uploads == 1)
        << tc.samples << client.Out();
    EXPECT_EQ(client.Out().find("Graph URL ") != std::string::npos, tc.uploads == 1) << tc.samples << client.Out();
  }
}

TEST_F(RunCommandTest, ACommandThatCannotStartSaysWhy) {
  tmp_.WriteFile("plain", "x", 0644);
  ASSERT_EQ(mkdir(tmp_.Path("adir").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string reason;
  };
  for (const Case& tc : {
           Case{"adir", "Is a directory"},
           Case{"plain", "Permission denied"},
           Case{"missing", "No such file or directory"},
       }) {
    const std::string path = tmp_.Path(tc.name);
    Outcome r = moonquill::testing::Run(
        {kClient, "run", "-endpoint", service_.url(), "-spec", spec_, path}, Env());
    EXPECT_NE(r.err.find("Error while running command: exec: \"" + path + "\": " + tc.reason + "\n"),
              std::string::npos)
        << tc.name << r.err;
    EXPECT_EQ(r.err.find("Success"), std::string::npos) << tc.name << r.err;
  }
}

TEST_F(RunCommandTest, ColoursOnATerminalUnlessTheEnvironmentRefusesThem) {
  struct Case {
    std::map<std::string, std::string> env;
    bool coloured;
  };
  for (const Case& tc : {
           Case{{{"TERM", "xterm"}}, true},
           Case{{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
           Case{{{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
           Case{{{"TERM", "dumb"}}, false},
       }) {
    ChildProcess client(Args({}, {}), Env(tc.env), /*terminal=*/true);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.Wait(), 0) << client.Out() << client.Err();
    EXPECT_NE(client.Out().find("Graph URL"), std::string::npos) << client.Out();
    EXPECT_EQ(client.Out().find('\x1b') != std::string::npos, tc.coloured) << client.Out();
  }
}

// On a narrow terminal the bar is shortened, so that the line does not wrap
// and its count is still seen; where the count does not fit either, it is
// left out whole, never cut.
TEST_F(RunCommandTest, TheProgressBarStaysWithinANarrowTerminal) {
  struct Case {
    int columns;
    std::string samples;
    std::string bar;  // a draw the terminal shows
    std::string cut;  // "" or a cut count it must not show
  };
  const std::string full = "Profiling: [" + std::string(13, '#') + std::string(27, '-') + "] 1/3\r";
  for (const Case& tc : {
           Case{30, "3", "Profiling: [" + std::string(4, '#') + std::string(8, '-') + "] 1/3\r", ""},
           Case{40, "3", "Profiling: [" + std::string(7, '#') + std::string(15, '-') + "] 1/3\r", ""},
           Case{80, "3", full, ""},
           // 15 columns to draw in: "Profiling: 9/12", then the prefix
           // alone, padded over the longer line before it.
           Case{16, "12", "Profiling: 9/12\rProfiling:     \r", "Profiling: 10/1"},
       }) {
    ChildProcess client(Args({"-samples", tc.samples}, {}), Env({{"TERM", "xterm"}}), /*terminal=*/true);
    client.TerminalColumns(tc.columns);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.Wait(), 0) << client.Out() << client.Err();
    EXPECT_NE(client.Out().find(tc.bar), std::string::npos) << tc.columns << client.Out();
    EXPECT_EQ(client.Out().find(full) != std::string::npos, tc.columns > 60) << tc.columns << client.Out();
    if (!tc.cut.empty()) {
      EXPECT_EQ(client.Out().find(tc.cut), std::string::npos) << tc.columns << client.Out();
    }
  }
}

TEST_F(RunCommandTest, AFailedUploadIsNoSuccess) {
  service_.Answer("POST", "/agent-api/v1/profile-slots/*", Answer::Message(500, "down"));
  Outcome r = Run({}, {});
  EXPECT_EQ(r.code, 65) << r.out << r.err;
  EXPECT_NE(r.err.find("Error detected during upload: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Moonquill Run completed"), std::string::npos) << r.out;
}

TEST_F(RunCommandTest, AProxyThatCannotListenLeavesTheChildToTheAgent) {
  // The client may hold one listener: its agent's. Preloading comes before
  // the sanitizer's runtime, which then must not insist on being first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Outcome r = Run({"-v", "4"}, {"--env-file", env_file_},
                  {{"LD_PRELOAD", kListenRefusal},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Error while starting agent proxy: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nMoonquill Run completed\n"), std::string::npos) << r.out;
  EXPECT_EQ(routes_->Uploads().size(), 1u) << r.err;

  const std::string listening = "Agent listening on ";
  size_t at = r.err.find(listening);
  ASSERT_NE(at, std::string::npos) << r.err;
  at += listening.size();
  const std::string agent = r.err.substr(at, r.err.find_first_of(" \n", at) - at);
  auto runs = ChildRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "MOONQUILL_AGENT_SOCKET=tcp://" + agent), runs[0].end())
      << agent;
}

TEST_F(RunCommandTest, AnAgentThatMakesNoProfileSilentlyEndsTheWait) {
  // A signed query that asks for two samples where the series gives one:
  // the agent keeps the sample for a profile that never fills.
  SignQueriesWith("&aggreg_samples=2", true);
  Outcome r = Run({}, {});
  EXPECT_EQ(r.code, 65) << r.out << r.err;
  EXPECT_NE(r.err.find("No profile was collected: the probe connected, but its profile was refused or cancelled\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Moonquill Run completed"), std::string::npos) << r.out;
  EXPECT_TRUE(routes_->Uploads().empty());
}

TEST_F(RunCommandTest, ANegativeSampleCountIsRefusedBeforeTheService) {
  const std::string message =
      "Error: -2 is not a correct samples value. The value should be 1 or more, or 0 for the service's default\n";
  for (const Outcome& r : {Run({"-samples=-2"}, {"--env-file", env_file_}),
                           Run({}, {"--env-file", env_file_}, {{"MOONQUILL_SAMPLES", "-2"}})}) {
    EXPECT_EQ(r.code, 78) << r.out << r.err;
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(service_.RequestCount(), 0u);
    EXPECT_TRUE(ChildRuns().empty());
  }
}

TEST_F(RunCommandTest, ASampleCountAboveWhatTheCollectorCountsIsRefusedBeforeTheService) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"-samples", "4294967297"}, {}, "4294967297"},
      {{"-samples", "4294967296"}, {}, "4294967296"},
      {{"-samples=2147483648"}, {}, "2147483648"},
      {{}, {{"MOONQUILL_SAMPLES", "9223372036854775807"}}, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(c.flags, {"--env-file", env_file_}, c.env);
    EXPECT_EQ(r.code, 78) << c.shown << r.out << r.err;
    EXPECT_EQ(r.err, "Error: " + c.shown +
                         " is not a correct samples value. The value should be at most 2147483647, or 0 for the "
                         "service's default\n");
    EXPECT_EQ(r.out.find("Moonquill Run completed"), std::string::npos) << r.out;
    EXPECT_EQ(service_.RequestCount(), 0u);
    EXPECT_TRUE(ChildRuns().empty());
  }
}

TEST_F(RunCommandTest, NoCommand) {
  Outcome r = moonquill::testing::Run({kClient, "run", "-endpoint", service_.url()}, Env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: No command provided on the command line\n");
  EXPECT_EQ(service_.RequestCount(), 0u);
}

}  // namespace
}  // namespace moonquill::agent::cli
