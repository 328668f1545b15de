// The pre-flight steps against the service stand-in, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/cli/cli_test_util.h"
#include "agent/http/profile_request.h"
#include "agent/http/records.h"
#include "testing/api_routes.h"
#include "testing/client_routes.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::ApiRoutes;
using moonquill::testing::ClientRoutes;
using moonquill::testing::EnvSpec;
using moonquill::testing::FreeSlot;
using moonquill::testing::kHostileShown;
using moonquill::testing::kHostileText;
using moonquill::testing::NamedEnv;
using moonquill::testing::NoReferenceSlot;
using moonquill::testing::PersonalEnv;
using moonquill::testing::ReferenceSlot;
using moonquill::testing::ServiceStandIn;
using testutil::Harness;

class PreflightTest : public ::testing::Test {
 protected:
  PreflightTest() {
    // The alpha flags variable is appended to the signing query by AskSignature, so clearing it
    // keeps a value from the shell that runs the tests out of every case that does not set it on
    // purpose.
    env_.Unset("MOONQUILL_ALPHA_FLAGS");
    if (service_.Start()) std::abort();
    // ClientRoutes keeps a reference to the ApiRoutes, so the ApiRoutes must exist first. Members
    // are destroyed in reverse order, so routes_ goes before api_ and that reference never
    // dangles.
    api_ = std::make_unique<ApiRoutes>(service_);
    routes_ = std::make_unique<ClientRoutes>(service_, *api_);
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  // A harness whose Config talks to the stand-in, with the arguments
  // parsed as the program would.
  std::unique_ptr<Harness> Client(std::vector<std::string> args, log::lib::Severity level = log::lib::kInfo) {
    // Each call builds a fresh harness, so logs, output and input never carry over between the
    // cases of one loop.
    auto h = std::make_unique<Harness>(true, level);
    EXPECT_FALSE(h->Parse(args));
    Config& c = h->config();
    c.Endpoint = service_.url();
    c.ClientID = "client-id";
    // Several tests check that this token never appears in the logs, at any level.
    c.ClientToken = "client-token";
    // Interactive mode is derived the way the program derives it: -json or -quiet turns it off
    // even when -i is given.
    c.InteractiveMode = !c.Json && !c.Quiet;
    return h;
  }

  // Holds the changes made to the environment variables for the fixture's lifetime.
  moonquill::testing::EnvGuard env_;
  // Declared before the routes, so it is destroyed after them; TearDown has already stopped it by
  // then.
  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> api_;
  std::unique_ptr<ClientRoutes> routes_;
};

std::vector<http::CollabToken> Environments(const std::vector<EnvSpec>& specs) {
  http::CollabTokens out;
  EXPECT_FALSE(http::DecodeCollabTokens(moonquill::testing::CollabTokensJson(specs), &out));
  return out.CollabTokens;
}

// One or more leading '#' are dropped and a '.' may follow the number. Everything after the first
// space is the label, kept as written, inner and trailing spaces included. A non-digit right after
// the digits, as in "3x", is an error with number 0.
TEST_F(PreflightTest, ParseReferenceInput) {
  struct Case {
    std::string in;
    int64_t number;
    std::string label;
    bool fails;
  };
  const Case cases[] = {
      {"3", 3, "", false},          {"#3", 3, "", false},
      {"3.", 3, "", false},         {"#3.", 3, "", false},
      {"3 Checkout page", 3, "Checkout page", false},
      {"#3. Checkout page", 3, "Checkout page", false},
      {"##2 a  b ", 2, "a  b ", false},
      {"two", 0, "", true},         {"", 0, "", true},
      {"3x Label", 0, "", true},
  };
  // On an error both the number and the label stay empty, so a failing input never yields a
  // partial result.
  for (const auto& c : cases) {
    ProfileReferenceInput in = parseProfileReferenceInput(c.in);
    EXPECT_EQ(in.number, c.number) << c.in;
    EXPECT_EQ(in.label, c.label) << c.in;
    EXPECT_EQ(static_cast<bool>(in.err), c.fails) << c.in;
  }
}

// The --env value matches a name by substring, a token exactly, or one of the search identifiers.
// "Shop" is inside both "My Shop" and "Shop Staging", so the second case is ambiguous and returns
// code 1 with no environment.
TEST_F(PreflightTest, EnvironmentBySubstringIdentifierOrToken) {
  auto shop = NamedEnv("ct-shop", "My Shop", {});
  auto staging = NamedEnv("ct-staging", "Shop Staging", {});
  staging.search_identifiers = {"staging-id"};
  struct Case {
    std::vector<EnvSpec> envs;
    std::string flag;
    int code;
    std::string token;
    std::string log;
  };
  const Case cases[] = {
      {{shop}, "Shop", 0, "ct-shop", ""},
      {{shop, staging}, "Shop", 1, "",
       "ERROR: Ambiguous --env value: \"Shop\" matches several environments, please provide an UUID or use "
       "interactive mode.\n"},
      {{shop, staging}, "ct-staging", 0, "ct-staging", ""},
      {{shop, staging}, "staging-id", 0, "ct-staging", ""},
      {{shop, staging}, "nothing", 1, "",
       "ERROR: Invalid --env value: \"nothing\" does not match any environments nor credentials.\n"},
  };
  for (const auto& c : cases) {
    // "curl" stands for the command after the flags, as every Client call in this file passes one.
    auto h = Client({"-env", c.flag, "curl"});
    EnvChoice got = h->config().EnvExists(Environments(c.envs));
    EXPECT_EQ(got.code, c.code) << c.flag;
    // An empty token stands for no environment chosen, which is how each failing case is written.
    EXPECT_EQ(got.env ? got.env->CollabToken : "", c.token) << c.flag;
    EXPECT_EQ(h->logs(), c.log) << c.flag;
  }
}

// The personal environment is listed as #0, "Yours", and the named ones follow from #1 in the
// order given. An unusable answer prints the prompt again. End of input ends the choice with code
// 1.
TEST_F(PreflightTest, InteractiveAppChoice) {
  auto envs = Environments({PersonalEnv("ct-mine", {}), NamedEnv("ct-shop", "My Shop", {}),
                            NamedEnv("ct-blog", "Blog", {})});
  struct Case {
    std::string input;
    int code;
    std::string token;
    int prompts;
  };
  // In "5\n\n-1\n2\n", 5 is out of range, the empty line and -1 are refused, and the fourth prompt
  // picks #2, Blog. Spaces around "0" are ignored. A last line with no line end counts as end of
  // input, not as an answer.
  const Case cases[] = {
      {"1\n", 0, "ct-shop", 1},
      {"Shop\nshop\n", 0, "ct-shop", 2},  // the answer is not lower-cased
      {"5\n\n-1\n2\n", 0, "ct-blog", 4},
      {"  0  \n", 0, "ct-mine", 1},
      {"5\n", 1, "", 2},  // then the input ends
      {"", 1, "", 1},
      {"1", 1, "", 1},  // a line without its end
  };
  for (const auto& c : cases) {
    auto h = Client({"-i", "curl"});
    h->SetInput(c.input);
    EnvChoice got = h->config().AskForTargetedCollabToken(envs);
    EXPECT_EQ(got.code, c.code) << c.input;
    EXPECT_EQ(got.env ? got.env->CollabToken : "", c.token) << c.input;
    EXPECT_TRUE(h->out().starts_with("Here is the list of your apps:\n#0. Yours\n#1. My Shop\n#2. Blog\n"))
        << h->out();
    // Each match moves the search one character on, so each prompt is counted exactly once.
    size_t prompts = 0;
    for (size_t p = 0; (p = h->out().find("Please select the app you want to profile: ", p)) != std::string::npos;
         ++p) {
      ++prompts;
    }
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << c.input;
    if (c.code == 1) {
      // The message has two spaces before EOF, as the client prints it.
      EXPECT_EQ(h->logs(), "ERROR: Error when reading input:  EOF\n") << c.input;
    }
  }
}

// With -json or -quiet, -i cannot prompt: the choice fails before anything is written to the
// output.
TEST_F(PreflightTest, NonInteractiveModesRefusePrompts) {
  auto envs = Environments({PersonalEnv("ct-mine", {}), NamedEnv("ct-shop", "My Shop", {})});
  for (const char* flag : {"-json", "-quiet"}) {
    auto h = Client({"-i", flag, "curl"});
    EnvChoice got = h->config().AskForTargetedCollabToken(envs);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(h->logs(), "ERROR: JSON output and quiet modes are non interactive, please use the --env flag.\n");
    EXPECT_EQ(h->out(), "");
  }
  // One environment needs no choice, nor does a run without -interactive.
  auto h = Client({"-json", "curl"});
  // Without -i, the personal environment is taken from a list of two, with no prompt.
  EXPECT_EQ(h->config().AskForTargetedCollabToken(envs).env->CollabToken, "ct-mine");
  auto none = Client({"curl"});
  // An empty list fails even when no interactive choice was asked for.
  EnvChoice got = none->config().AskForTargetedCollabToken({});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(none->logs(), "ERROR: No environment is available for this account.\n");
}

// The range in the messages covers only the slots that carry a reference, here 1 and 2. Free slot
// 3 is outside it for -reference, but it shows up as "New reference" in the interactive list and
// is what -new-reference picks.
TEST_F(PreflightTest, ReferenceRanges) {
  routes_->SetEnvironments({PersonalEnv(
      "ct-1", {ReferenceSlot(1, "slot-1", "One"), ReferenceSlot(2, "slot-2", "Two"), FreeSlot(3, "slot-3")})});
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string slot;
    std::string log;
  };
  // An explicit -reference wins over -new-reference. -new-reference with -i takes the free slot
  // without reading any input, which is why that case gives none.
  const Case cases[] = {
      {{"-reference", "2"}, "", 0, "slot-2", ""},
      {{"-reference", "3"}, "", 1, "",
       "ERROR: Error: The provided reference number '3' is not in the range [1,2]\n"},
      {{"-reference", "0"}, "", 1, "",
       "ERROR: Error: The provided reference number '0' is not in the range [1,2]\n"},
      {{"-i"}, "3\n", 0, "slot-3", ""},
      {{"-i"}, "4\ntwo\n\n1\n", 0, "slot-1", ""},
      {{"-i"}, "4\n", 1, "", "ERROR: Error when reading input:  EOF\n"},
      {{"-new-reference"}, "", 0, "slot-3", ""},
      {{"-new-reference", "-reference", "2"}, "", 0, "slot-2", ""},
      {{"-new-reference", "-i"}, "", 0, "slot-3", ""},
      {{"-reference", "two"}, "", 1, "", "ERROR: Error when parsing the --reference flag.\n"},
  };
  for (const auto& c : cases) {
    // The command goes after the flags, so args[0] stays the first flag for the messages and for
    // the list check below.
    auto args = c.args;
    args.push_back("curl");
    auto h = Client(args);
    h->SetInput(c.input);
    EXPECT_EQ(h->config().AskReference(), c.code) << args[0] << " " << c.input;
    // ProfileSlot is compared only on success; a failed choice leaves nothing to compare.
    EXPECT_EQ(c.code == 0 ? h->config().ProfileSlot.ID : "", c.slot) << args[0];
    EXPECT_EQ(h->logs(), c.log) << args[0];
    if (c.code == 0) {
      EXPECT_EQ(h->config().CollabToken->CollabToken, "ct-1");
    }
    // Only runs whose first flag is -i print the list; "-new-reference -i" picks without printing
    // it.
    if (args[0] == "-i") {
      EXPECT_TRUE(h->out().starts_with(
          "Here is the list of your reference profiles:\n#1. One\n#2. Two\n#3. New reference\n"))
          << h->out();
    }
  }
}

// At debug level the parse error is followed by a debug line carrying the conversion's own
// message.
TEST_F(PreflightTest, ReferenceParseErrorIsADebugLine) {
  routes_->SetEnvironments({PersonalEnv("ct", {ReferenceSlot(1, "s1")})});
  auto h = Client({"-reference", "two", "curl"}, log::lib::kDebug);
  EXPECT_EQ(h->config().AskReference(), 1);
  EXPECT_NE(h->logs().find("ERROR: Error when parsing the --reference flag.\n"
                           "DEBUG: strconv.Atoi: parsing \"two\": invalid syntax\n"),
            std::string::npos)
      << h->logs();
}

// Each case installs its own environments on the shared routes, so one case's slots never leak
// into the next.
TEST_F(PreflightTest, ReferenceEdgeCases) {
  struct Case {
    std::vector<EnvSpec> envs;
    std::vector<std::string> args;
    int code;
    std::string slot;
    std::string log;
  };
  // With no slot carrying a reference, the message shows the range with its lower bound above its
  // upper one, so no number can fall inside it.
  const Case cases[] = {
      // All slots free and no flag: nothing is in range.
      {{PersonalEnv("ct", {FreeSlot(1, "s1"), FreeSlot(2, "s2")})},
       {"-reference", "1"},
       1,
       "",
       "ERROR: Error: The provided reference number '1' is not in the range [2147483647,-1]\n"},
      // A number inside the range that no slot carries.
      {{PersonalEnv("ct", {ReferenceSlot(1, "s1"), ReferenceSlot(3, "s3")})},
       {"-reference", "2"},
       1,
       "",
       "ERROR: Error: No reference profile is numbered 2\n"},
      // No free slot left: the no-reference slot numbered 0.
      {{PersonalEnv("ct", {NoReferenceSlot(), ReferenceSlot(1, "s1")})}, {"-new-reference"}, 0,
       moonquill::testing::kNoReferenceSlotID, ""},
      {{PersonalEnv("ct", {})}, {}, 1, "", "ERROR: No reference profiles for this environment.\n"},
      {{}, {}, 1, "", "ERROR: No environment is available for this account.\n"},
  };
  for (const auto& c : cases) {
    routes_->SetEnvironments(c.envs);
    auto args = c.args;
    args.push_back("curl");
    auto h = Client(args);
    EXPECT_EQ(h->config().AskReference(), c.code) << h->logs();
    EXPECT_EQ(c.code == 0 ? h->config().ProfileSlot.ID : "", c.slot);
    EXPECT_EQ(h->logs(), c.log);
  }
  // A failed fetch of the environments returns 74, not the 1 of a refused choice, so the caller
  // can tell a service failure from a bad answer.
  service_.Answer("GET", "/api/v1/collab-tokens", moonquill::testing::Answer::Status(500));
  auto h = Client({"curl"});
  EXPECT_EQ(h->config().AskReference(), 74);
  EXPECT_NE(h->logs().find("ERROR: Error retrieving reference profiles: "), std::string::npos) << h->logs();
}

// A named environment puts its name in the list's heading instead of "your".
TEST_F(PreflightTest, NamedEnvironmentHeading) {
  routes_->SetEnvironments({NamedEnv("ct-shop", "Shop", {ReferenceSlot(1, "s1", "Home")})});
  auto h = Client({"-i", "curl"});
  h->SetInput("1\n");
  EXPECT_EQ(h->config().AskReference(), 0);
  EXPECT_TRUE(h->out().starts_with("Here is the list of reference profiles for Shop:\n#1. Home\n")) << h->out();
}

// The lists a person picks from show the service's names with their
// control characters visible.
TEST_F(PreflightTest, ChoiceListsShowTheServicesNamesWithTheirControlsVisible) {
  // Names from the service could carry control characters into the terminal. The tests compare
  // against the form in which those characters are shown as visible text.
  const std::string shown = kHostileShown;
  struct Case {
    std::vector<EnvSpec> envs;
    bool pick_app;  // the app list, else the reference list
    std::string list;
  };
  const Case cases[] = {
      {{PersonalEnv("ct-mine", {}), NamedEnv("ct-shop", kHostileText, {})}, true,
       "Here is the list of your apps:\n#0. Yours\n#1. " + shown + "\n"},
      {{NamedEnv("ct-shop", kHostileText, {ReferenceSlot(1, "s1", "Home")})}, false,
       "Here is the list of reference profiles for " + shown + ":\n#1. Home\n"},
      {{NamedEnv("ct-shop", "Shop", {ReferenceSlot(1, "s1", kHostileText)})}, false,
       "Here is the list of reference profiles for Shop:\n#1. " + shown + "\n"},
  };
  for (const Case& c : cases) {
    routes_->SetEnvironments(c.envs);
    auto h = Client({"-i", "curl"});
    // "1" picks entry #1 in either list; only the printed list is checked.
    h->SetInput("1\n");
    if (c.pick_app) {
      // The result is not checked here; only the list printed before the choice matters.
      h->config().AskForTargetedCollabToken(Environments(c.envs));
    } else {
      EXPECT_EQ(h->config().AskReference(), 0);
    }
    EXPECT_TRUE(h->out().starts_with(c.list)) << h->out();
  }
}

// A label given with -reference becomes ReferenceTitle, and UpdateProfileSlotLabel sends it as
// JSON in a PUT to that slot's route.
TEST_F(PreflightTest, SlotLabelGoesThroughTheSlotRoute) {
  routes_->SetEnvironments({PersonalEnv("ct", {ReferenceSlot(1, "s1"), ReferenceSlot(2, "s2", "Old")})});
  auto h = Client({"-reference", "#2. Nightly build", "curl"});
  ASSERT_EQ(h->config().AskReference(), 0);
  EXPECT_EQ(h->config().ReferenceTitle, "Nightly build");
  EXPECT_EQ(h->config().UpdateProfileSlotLabel(), 0);
  EXPECT_EQ(h->config().ProfileSlot.Title(), "Nightly build");
  auto puts = service_.RequestsTo("PUT", "/api/v1/profile-slots/s2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"label":"Nightly build"})");

  service_.ClearRequests();
  auto plain = Client({"-reference", "2", "curl"});
  ASSERT_EQ(plain->config().AskReference(), 0);
  EXPECT_EQ(plain->config().UpdateProfileSlotLabel(), 0);
  // A reference given without a label sends no PUT: the environments fetch is the only call.
  EXPECT_EQ(routes_->Log(), std::vector<std::string>{"GET /api/v1/collab-tokens"});

  // A failing PUT returns 1 and logs the service error. The slot choice before it still succeeds.
  service_.Answer("PUT", "/api/v1/profile-slots/{id}", moonquill::testing::Answer::Status(500));
  auto failing = Client({"-reference", "2 Label", "curl"});
  ASSERT_EQ(failing->config().AskReference(), 0);
  EXPECT_EQ(failing->config().UpdateProfileSlotLabel(), 1);
  EXPECT_NE(failing->logs().find("ERROR: Error when updating the slot title: "), std::string::npos) << failing->logs();
}

// For "run", the service's aggreg_samples is ignored and Samples stays 1 unless -samples is given.
// For "curl" the service's number is taken (10.0 becomes 10) and -samples still wins. A
// non-numeric value leaves Samples at 0. "upload" keeps 0 but still sends 1. A non-object answer
// drops aggreg_samples from the query.
TEST_F(PreflightTest, SignatureOptionsPerCommand) {
  routes_->SetEnvironments({PersonalEnv("ct", {NoReferenceSlot(), ReferenceSlot(1, "s1")})});
  struct Case {
    std::vector<std::string> args;
    std::string options;  // what the service answers
    std::string alpha;
    int64_t samples;      // Samples afterwards
    std::string want;     // in the query text; "" for nothing
    std::string not_want;
  };
  const Case cases[] = {
      {{"run"}, R"({"aggreg_samples":10})", "", 1, "&aggreg_samples=1", ""},
      {{"run", "-samples", "3"}, R"({"aggreg_samples":10})", "", 3, "&aggreg_samples=3", ""},
      {{"curl"}, R"({"aggreg_samples":10.0})", "", 10, "&aggreg_samples=10", ""},
      {{"curl", "-samples", "5"}, R"({"aggreg_samples":10})", "", 5, "&aggreg_samples=5", ""},
      {{"curl"}, R"({"aggreg_samples":"ten"})", "", 0, "", ""},
      {{"upload"}, R"({"aggreg_samples":10})", "", 0, "&aggreg_samples=1", ""},
      {{"run"}, R"([1,2])", "", 1, "", "aggreg_samples"},
      {{"curl"}, R"([1,2])", "", 0, "", "aggreg_samples"},
      {{"curl", "-no-auto-enable"}, R"({})", "", 0, "&auto_enable=0", ""},
      {{"curl"}, R"({})", "flag_x=1&flag_y=on", 0, "&flag_x=1&flag_y=on", ""},
      // Decoded once, then sent as they are.
      {{"curl"}, R"({})", "  a%20b=c%26d  ", 0, "&a b=c&d", "c%26d"},
  };
  for (const auto& c : cases) {
    // Each case replaces the options answer and the links, which the checks below expect to be
    // copied into ProfileLinks.
    routes_->SetSigning(c.options, {{"profile", "/api/v1/profiles/p-1"}, {"graph_url", "/g"}});
    // This guard lasts for a single case, so a value set for one case is not seen by the next.
    moonquill::testing::EnvGuard env;
    if (!c.alpha.empty()) env.Set("MOONQUILL_ALPHA_FLAGS", c.alpha);
    auto h = Client(c.args);
    Config& config = h->config();
    ASSERT_EQ(config.AskReference(), 0);
    ASSERT_EQ(config.AskSignature(), 0) << h->logs();
    EXPECT_EQ(config.Samples, c.samples) << c.args[0] << " " << c.options;
    std::string query = config.Signature->String();
    if (!c.want.empty()) {
      EXPECT_NE(query.find(c.want), std::string::npos) << query;
    }
    if (!c.not_want.empty()) {
      EXPECT_EQ(query.find(c.not_want), std::string::npos) << query;
    }
    // The request id sent in the signature is the one Config keeps for the rest of the run.
    EXPECT_EQ(config.RequestID, config.Signature->RequestID());
    EXPECT_FALSE(config.RequestID.empty());
    EXPECT_EQ(http::GetLink(*config.ProfileLinks, "profile"), "/api/v1/profiles/p-1");
    ASSERT_EQ(config.ServersCredentials.size(), 1u);
    EXPECT_EQ(config.ServersCredentials[0].Id, "agent-id-1");
    EXPECT_EQ(config.ServerIDs(), std::vector<std::string>{"agent-id-1"});
  }
}

// A signing answer that cannot be decoded names the service's own keys:
// they are shown with their control characters visible.
TEST_F(PreflightTest, UndecodableSigningKeysAreShownWithTheirControlsVisible) {
  // The decoder's error names the JSON path, and a key inside _links is part of that path, so it
  // goes through the same control-character display as the other names from the service.
  routes_->SetEnvironments({PersonalEnv("ct", {NoReferenceSlot(), ReferenceSlot(1, "s1")})});
  const std::string key = moonquill::testing::kHostileKey;
  const std::string shown = moonquill::testing::kHostileKeyShown;
  struct Case {
    std::string body;
    std::string error;  // after "json: cannot unmarshal "
  };
  const Case cases[] = {
      {R"({"_links":{")" + key + R"(":5}})", "number into field _links." + shown + " of type map"},
      {R"({"_links":{")" + key + R"(":{"href":[]}}})", "array into field _links." + shown + ".href of type string"},
  };
  for (const Case& c : cases) {
    // This answer replaces the signing route's normal one for the rest of this test.
    service_.Answer("POST", "/api/v1/signing", moonquill::testing::Answer::Json(200, c.body));
    auto h = Client({"curl"});
    Config& config = h->config();
    ASSERT_EQ(config.AskReference(), 0);
    EXPECT_EQ(config.AskSignature(), 1);
    EXPECT_EQ(h->logs(), "ERROR: Error when fetching signature from API: json: cannot unmarshal " + c.error + "\n");
  }
}

// Raw CR or LF, their percent-encoded forms, an encoded NUL and a malformed escape such as "%zz"
// are each refused. AskSignature returns 1 before any query is built.
TEST_F(PreflightTest, AlphaFlagsRefuseLineBreaks) {
  routes_->SetEnvironments({PersonalEnv("ct", {ReferenceSlot(1, "s1")})});
  // Also once decoded: the option would break the query's line.
  for (const char* value : {"a=1\nb=2", "a=1\r", "a=%zz", "a=1%0Ab=2", "a%0D=1", "a=%00"}) {
    moonquill::testing::EnvGuard env;
    env.Set("MOONQUILL_ALPHA_FLAGS", value);
    auto h = Client({"-reference", "1", "curl"});
    ASSERT_EQ(h->config().AskReference(), 0);
    EXPECT_EQ(h->config().AskSignature(), 1) << value;
    EXPECT_EQ(h->logs(), "ERROR: Invalid characters are present in the MOONQUILL_ALPHA_FLAGS variable.\n");
  }
}

// An empty agent list is an error, not an empty success.
TEST_F(PreflightTest, AgentCredentials) {
  routes_->SetAgents({});
  auto none = Client({"curl"});
  EXPECT_EQ(none->config().FetchAgentCredentials(), 1);
  EXPECT_EQ(none->logs(),
            "ERROR: No agent credentials were fetched from API. Please contact Moonquill Support.\n");

  routes_->SetAgents({{"a-1", "secret-token-1"}, {"a-2", "secret-token-2"}});
  auto h = Client({"curl"}, log::kTrace);
  ASSERT_EQ(h->config().FetchAgentCredentials(), 0);
  EXPECT_EQ(h->config().ServerIDs(), (std::vector<std::string>{"a-1", "a-2"}));
  http::ProfileRequest other;
  other.serverIDs = {"a-3"};
  other.slot = "s1";
  // A request fails when none of its server ids has fetched credentials.
  EXPECT_EQ(h->config().AgentPostProfile(other).message(), "No matching credentials found");
  http::ProfileRequest mine;
  mine.serverIDs = {"a-3", "a-2"};
  mine.slot = "s1";
  mine.body = "profile body";
  // The ids are tried in order and the first one with credentials is used: "a-3" is unknown, so
  // "a-2" and its token become the upload's basic-auth user and password.
  EXPECT_FALSE(h->config().AgentPostProfile(mine));
  auto uploads = api_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].username, "a-2");
  EXPECT_EQ(uploads[0].password, "secret-token-2");
  // No token, the client's or an agent's, in any line, also at trace level.
  for (const char* secret : {"secret-token", "client-token"}) {
    EXPECT_EQ(h->logs().find(secret), std::string::npos) << h->logs();
  }

  // A failed agents fetch also returns 1, with the service error in the log.
  service_.Answer("GET", "/api/v1/agents", moonquill::testing::Answer::Status(500));
  auto failing = Client({"curl"});
  EXPECT_EQ(failing->config().FetchAgentCredentials(), 1);
  EXPECT_NE(failing->logs().find("ERROR: Error while fetching credentials from API: "), std::string::npos) << failing->logs();
}

// AgentPostProfile is called on a const Config from eight threads at once. Odd indexes post as
// "a-1" and even ones as "a-2", and every post must succeed and reach the API.
TEST_F(PreflightTest, AgentPostProfileFromSeveralTasksAtOnce) {
  routes_->SetAgents({{"a-1", "t-1"}, {"a-2", "t-2"}});
  auto h = Client({"curl"});
  ASSERT_EQ(h->config().FetchAgentCredentials(), 0);
  const Config& config = h->config();
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      http::ProfileRequest request;
      request.serverIDs = {i % 2 ? "a-1" : "a-2"};
      request.slot = "s" + std::to_string(i);
      request.body = "profile " + std::to_string(i);
      if (config.AgentPostProfile(request)) ++failures;
    });
  }
  // All threads are joined before the counts are read, so every upload has been recorded.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(api_->Uploads().size(), 8u);
}

// The profile is promoted only when -new-reference picked a free slot. With no free slot, or
// without the flag, nothing is posted, and PromoteAsNewReference still returns 0.
TEST_F(PreflightTest, Promotion) {
  struct Case {
    std::vector<EnvSpec> envs;
    std::vector<std::string> args;
    bool sent;
  };
  const Case cases[] = {
      {{PersonalEnv("ct", {NoReferenceSlot(), FreeSlot(1, "free-1")})}, {"-new-reference"}, true},
      {{PersonalEnv("ct", {NoReferenceSlot(), ReferenceSlot(1, "s1")})}, {"-new-reference"}, false},
      {{PersonalEnv("ct", {NoReferenceSlot(), FreeSlot(1, "free-1")})}, {}, false},
  };
  for (const auto& c : cases) {
    routes_->SetEnvironments(c.envs);
    routes_->SetSigning("{}", {{"promote_reference", "/api/v1/profiles/p-9/promote-reference"}});
    // Cleared for each case, so the POST count belongs to this case alone.
    service_.ClearRequests();
    auto args = c.args;
    args.push_back("curl");
    auto h = Client(args);
    Config& config = h->config();
    ASSERT_EQ(config.AskReference(), 0) << h->logs();
    ASSERT_EQ(config.AskSignature(), 0) << h->logs();
    EXPECT_EQ(config.PromoteAsNewReference(), 0) << h->logs();
    auto posts = service_.RequestsTo("POST", "/api/v1/profiles/p-9/promote-reference");
    EXPECT_EQ(posts.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The answer's links replace the signature's.
      EXPECT_EQ(http::GetLink(*config.ProfileLinks, "profile"), service_.url() + "/api/v1/profiles/p-9");
    }
  }
}

// Without -metadata nothing is sent. Without a "store" link the step is skipped with only a debug
// line and returns 0.
TEST_F(PreflightTest, Metadata) {
  auto without = Client({"curl"});
  EXPECT_EQ(without->config().UpdateProfileMetadata(), 0);
  auto no_link = Client({"-metadata", "a=b", "curl"}, log::lib::kDebug);
  no_link->config().ProfileLinks = http::LinksMap{};
  EXPECT_EQ(no_link->config().UpdateProfileMetadata(), 0);
  EXPECT_EQ(no_link->logs(), "DEBUG: The Moonquill API does not support metadata storage yet\n");
  // Both pairs go in one PUT; "c=d=e" is accepted as an entry.
  auto h = Client({"-metadata", "a=b", "-metadata", "c=d=e", "curl"});
  h->config().ProfileLinks = http::LinksMap{{"store", {{"href", "/api/v1/profiles/p-1/store"}}}};
  EXPECT_EQ(h->config().UpdateProfileMetadata(), 0);
  EXPECT_EQ(service_.RequestsTo("PUT", "/api/v1/profiles/p-1/store").size(), 1u);
  // Once the store route fails, the same Config returns 1 and logs the service error.
  service_.Answer("PUT", "/api/v1/profiles/{id}/store", moonquill::testing::Answer::Status(500));
  EXPECT_EQ(h->config().UpdateProfileMetadata(), 1);
  EXPECT_TRUE(h->logs().find("ERROR: Error when updating the profile metadata:  ") != std::string::npos)
      << h->logs();
}

// A missing client token is reported on the error stream with a hint on how to configure, and
// returns 1.
TEST_F(PreflightTest, Credentials) {
  auto missing = Client({"curl"});
  missing->config().ClientToken.clear();
  EXPECT_EQ(missing->config().EnsureClientConfiguration(), 1);
  EXPECT_EQ(missing->err(),
            "Moonquill isn't configured correctly.\nPlease run: moonquill config\n"
            "or please provide the -client-id and -client-token flags\n");
  auto h = Client({"curl"});
  EXPECT_EQ(h->config().EnsureClientConfiguration(), 0);
  EXPECT_EQ(h->config().VerifyCredentials(), 0);
  // A 401 from /api/v1/me gives 74, and the token still does not appear in the log.
  service_.Answer("GET", "/api/v1/me", moonquill::testing::Answer::Status(401));
  EXPECT_EQ(h->config().VerifyCredentials(), 74);
  EXPECT_NE(h->logs().find("ERROR: Error authenticating to the Moonquill API: "), std::string::npos) << h->logs();
  EXPECT_EQ(h->logs().find("client-token"), std::string::npos);
}

}  // namespace
}  // namespace moonquill::agent::cli
