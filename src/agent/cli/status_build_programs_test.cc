// The built client's status and build-trigger commands run as processes
// with a temporary HOME against the service stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "testing/api_routes.h"
#include "testing/build_routes.h"
#include "testing/child_process.h"
#include "testing/client_routes.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::AddBuildRoutes;
using moonquill::testing::Answer;
using moonquill::testing::ApiRoutes;
using moonquill::testing::BuildEnd;
using moonquill::testing::BuildReportPath;
using moonquill::testing::BuildStatusJson;
using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;
using moonquill::testing::CollabTokensJson;
using moonquill::testing::EnvSpec;
using moonquill::testing::kHostileShown;
using moonquill::testing::kHostileText;
using moonquill::testing::NamedEnv;
using moonquill::testing::SlotSpec;
using moonquill::testing::Outcome;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::TempDir;
using moonquill::testing::WebhookPath;

const std::string kClient = MOONQUILL_CLIENT_BINARY;

// Three environments: a personal one with two listed slots (one whose
// metadata is null) besides the no-reference and a free slot, "Shop" with
// only the no-reference and a free slot, and one without slots.
const std::string kEnvironments = R"({"collabTokens":[
  {"collabToken":"env-1","name":"","type":"personal","search_identifiers":["env-1"],"profileSlots":[
    {"id":"00000000-0000-0000-0000-000000000000","number":0,"label":"No reference","empty":false},
    {"id":"slot-1","number":1,"label":"Home","empty":false,
     "metadata":{"status":{"name":"finished","failure_reason":"","updated_at":"2017-03-28T09:34:20+0200"}}},
    {"id":"slot-2","number":2,"label":"Checkout","empty":false,"metadata":null},
    {"id":"slot-3","number":3,"label":"","empty":true}]},
  {"collabToken":"env-2","name":"Shop","type":"organization","search_identifiers":["env-2"],"profileSlots":[
    {"id":"00000000-0000-0000-0000-000000000000","number":0,"label":"No reference","empty":false},
    {"id":"slot-9","number":1,"label":"","empty":true}]},
  {"collabToken":"env-3","name":"Bare","type":"organization","search_identifiers":["env-3"],"profileSlots":[]}
]})";

class ClientStatusBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.Start());
    routes_ = std::make_unique<ApiRoutes>(service_);
    service_.Answer("GET", "/api/v1/collab-tokens", Answer::Json(200, kEnvironments));
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }
  void WriteConfig(std::string extra = "") {
    home_.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=" + service_.url() +
                                          "\nclient-id=client-1\nclient-token=client-secret-1\n" + extra);
  }
  Outcome Client(std::vector<std::string> args) const {
    args.insert(args.begin(), kClient);
    return moonquill::testing::Run(args, CleanEnv(home_.path()));
  }
  // Run to the end with a pseudo terminal as standard input and output;
  // `out` is what the terminal showed.
  Outcome OnATerminal(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                      int columns = 0) const {
    args.insert(args.begin(), kClient);
    ChildProcess p(args, CleanEnv(home_.path(), env), /*terminal=*/true);
    p.TerminalColumns(columns);
    if (!p.Start()) return {};
    Outcome r;
    r.code = p.Wait();
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }

  TempDir home_;
  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> routes_;
};

TEST_F(ClientStatusBuildTest, StatusListsEveryEnvironmentWithSlots) {
  WriteConfig();
  Outcome r = Client({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reference   Label\tStatus\tFailure reason\tUpdated at\n"
            "Yours:\n"
            "        1   Home \tfinished \t \t2017-03-28 09:34:20 \n"
            "        2   Checkout \t \t\t \t \n"
            "Shop:\n"
            "    Empty\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ClientStatusBuildTest, StatusOfOneEnvironmentHasNoHeadingNorEmptyLine) {
  WriteConfig();
  Outcome one = Client({"status", "-env", "env-1"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out,
            "Reference   Label\tStatus\t\tFailure reason\tUpdated at\n"
            "        1   Home \tfinished \t \t\t2017-03-28 09:34:20 \n"
            "        2   Checkout \t \t\t \t\t \n");

  Outcome shop = Client({"status", "-env", "shop"});
  ASSERT_EQ(shop.code, 0) << shop.err;
  EXPECT_EQ(shop.out, "Reference   Label\tStatus\tFailure reason\tUpdated at\n");

  Outcome bare = Client({"status", "-env", "env-3"});
  EXPECT_EQ(bare.code, 74);
  EXPECT_EQ(bare.err, "No reference profiles for this environment.\n");

  Outcome none = Client({"status", "-env", "nosuch"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Invalid --env value: \"nosuch\" does not match any environments nor credentials.\n");
}

TEST_F(ClientStatusBuildTest, StatusFailures) {
  WriteConfig();
  Outcome bad_level = Client({"status", "-v", "7"});
  EXPECT_EQ(bad_level.code, 78);
  EXPECT_EQ(service_.RequestCount(), 0u);

  service_.Answer("GET", "/api/v1/collab-tokens", Answer::Message(500, "down"));
  Outcome down = Client({"status"});
  EXPECT_EQ(down.code, 74);
  EXPECT_NE(down.err.find("\nImpossible to retrieve profile slots from API. "), std::string::npos) << down.err;
  EXPECT_EQ(down.out, "");
}

// Whether `text` holds no control character but line feeds and tabs.
bool OnlyPrintable(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

TEST_F(ClientStatusBuildTest, StatusShowsTheServicesTextsWithTheirControlsVisible) {
  WriteConfig();
  const SlotSpec home{"slot-1", 1, "Home", false, "finished", "", "2017-03-28T09:34:20+0200", ""};
  struct Case {
    const char* field;
    EnvSpec env;
  };
  auto with = [&](auto change) {
    SlotSpec slot = home;
    std::string name = "Shop";
    change(slot, name);
    return NamedEnv("env-1", name, {slot});
  };
  const Case cases[] = {
      {"label", with([](SlotSpec& s, std::string&) { s.label = kHostileText; })},
      {"profile title", with([](SlotSpec& s, std::string&) { s.label.clear(), s.profile_title = kHostileText; })},
      {"status", with([](SlotSpec& s, std::string&) { s.status = kHostileText; })},
      {"failure reason", with([](SlotSpec& s, std::string&) { s.failure_reason = kHostileText; })},
      {"environment name", with([](SlotSpec&, std::string& name) { name = kHostileText; })},
  };
  for (const Case& c : cases) {
    SlotSpec free;
    free.id = "slot-9";
    free.number = 1;
    free.empty = true;
    const EnvSpec other = NamedEnv("env-2", "Blog", {free});
    service_.Answer("GET", "/api/v1/collab-tokens", Answer::Json(200, CollabTokensJson({c.env, other})));
    Outcome r = Client({"status"});
    ASSERT_EQ(r.code, 0) << c.field << r.err;
    EXPECT_NE(r.out.find(kHostileShown), std::string::npos) << c.field << r.out;
    EXPECT_TRUE(OnlyPrintable(r.out)) << c.field << r.out;
    // The heading, two environments and their rows: no forged line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << c.field << r.out;
  }
}

// ---- build-trigger

TEST_F(ClientStatusBuildTest, BuildTriggerChecksItsArgumentsFirst) {
  home_.WriteFile(".moonquill.ini", "this is [not an ini file\n");
  Outcome r = Client({"build-trigger"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: The build endpoint is required\n");

  WriteConfig();
  Outcome no_env = Client({"build-trigger", "https://shop.example"});
  EXPECT_EQ(no_env.code, 78);
  EXPECT_EQ(no_env.err, "You must provide an environment with the --env option.\n");

  // The credential check comes before the environment's.
  home_.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=" + service_.url() + "\n");
  Outcome no_credentials = Client({"build-trigger", "https://shop.example"});
  EXPECT_EQ(no_credentials.code, 1);
  EXPECT_TRUE(no_credentials.err.starts_with("Moonquill isn't configured correctly.\n")) << no_credentials.err;
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ClientStatusBuildTest, BuildTriggerEndsWithTheBuildsVerdict) {
  WriteConfig();
  struct Case {
    BuildEnd end;
    int code;
    std::string verdict;
  };
  for (const auto& c : std::vector<Case>{
           {BuildEnd::kSuccessful, 0, "The build is OK\n"},
           {BuildEnd::kNoReport, 0, "The build is OK\n"},
           {BuildEnd::kFailed, 1, "The build is failing\n"},
           {BuildEnd::kCancelled, 1, "The build is cancelled\n"},
           {BuildEnd::kErrored, 1, "The build is errored\n"},
       }) {
    AddBuildRoutes(service_, c.end);
    Outcome r = Client({"build-trigger", "https://shop.example", "-env", "env-1", "-title", "Nightly"});
    EXPECT_EQ(r.code, c.code) << c.verdict << r.err;
    // Into a pipe: the lines alone.
    EXPECT_EQ(r.out, "Build URL: " + BuildReportPath("env-1") + "\n" + c.verdict);
    EXPECT_EQ(r.err, "");
  }
  auto triggers = service_.RequestsTo("POST", WebhookPath("env-1"));
  ASSERT_FALSE(triggers.empty());
  EXPECT_NE(triggers[0].body.find("endpoint=https%3A%2F%2Fshop.example"), std::string::npos) << triggers[0].body;
  EXPECT_NE(triggers[0].body.find("title=Nightly"), std::string::npos) << triggers[0].body;
}

TEST_F(ClientStatusBuildTest, BuildTriggerQuietAndJson) {
  WriteConfig();
  AddBuildRoutes(service_, BuildEnd::kFailed);
  Outcome quiet = Client({"build-trigger", "https://shop.example", "-env", "env-1", "-quiet"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  // Only the API client's own line about the answer; the command says
  // nothing.
  AddBuildRoutes(service_, BuildEnd::kPollError);
  Outcome failed = Client({"build-trigger", "https://shop.example", "-env", "env-1", "-quiet"});
  EXPECT_EQ(failed.code, 74);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "The Moonquill API answered with a 500 HTTP error (build status unavailable)\n");

  Outcome loud = Client({"build-trigger", "https://shop.example", "-env", "env-1"});
  EXPECT_EQ(loud.code, 74);
  EXPECT_EQ(loud.out, "Build URL: " + BuildReportPath("env-1") + "\n");
  EXPECT_NE(loud.err.find("\nFailed to fetch build processing status: "), std::string::npos) << loud.err;

  AddBuildRoutes(service_, BuildEnd::kSuccessful);
  Outcome json = Client({"build-trigger", "https://shop.example", "-env", "env-1", "-json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, BuildStatusJson("finished", 100, "successful"));
  EXPECT_NE(json.err.find("The build is OK\n"), std::string::npos) << json.err;
}

TEST_F(ClientStatusBuildTest, BuildTriggerShowsTheServicesTextsWithTheirControlsVisible) {
  WriteConfig();
  service_.Route("POST", "/api/v1/build/env/{env}/webhook", [](const moonquill::testing::Request& r) {
    const std::string& env = r.params.at("env");
    nlohmann::json doc = {{"uuid", "build-" + env},
                          {"_links",
                           {{"self", {{"href", moonquill::testing::BuildSelfPath(env)}}},
                            {"report", {{"href", kHostileText}}}}}};
    return Answer::Json(201, doc.dump());
  });
  const std::string last = BuildStatusJson("cancelled", 40, std::nullopt);
  for (const std::string mode : {"pipe", "-json", "terminal"}) {
    service_.Script("GET", "/api/v1/builds/{uuid}",
                    {Answer::Json(200, BuildStatusJson(kHostileText, 40, std::nullopt)), Answer::Json(200, last)});
    std::vector<std::string> args = {"build-trigger", "https://shop.example", "-env", "env-1"};
    if (mode == "-json") args.push_back(mode);
    const bool terminal = mode == "terminal";
    Outcome r = terminal ? OnATerminal(args, {{"NO_COLOR", "1"}}) : Client(args);
    EXPECT_EQ(r.code, 1) << mode << r.err;
    // Under -json the command's lines go to the error stream, the answer
    // to the output as the service sent it.
    std::string shown = mode == "-json" ? r.err : r.out;
    const std::string link = std::string("Build URL: ") + kHostileShown + "\n";
    if (!terminal) {
      // No spinner into a pipe: the service's status is not shown there.
      EXPECT_EQ(shown, link + "The build is cancelled\n") << mode;
      EXPECT_TRUE(OnlyPrintable(shown)) << mode << shown;
      if (mode == "-json") {
        EXPECT_EQ(r.out, last);
      }
      continue;
    }
    // The terminal ends its lines with a carriage return too.
    shown = ReplaceAll(shown, "\r\n", "\n");
    EXPECT_TRUE(shown.starts_with(link)) << shown;
    EXPECT_NE(shown.find(std::string(" Build is ") + kHostileShown + " (40%)"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\33[KThe build is cancelled\n")) << shown;
    // The spinner's own line clearing taken out, nothing but what it drew.
    EXPECT_TRUE(OnlyPrintable(ReplaceAll(shown, "\r\33[K", ""))) << shown;
  }
}

// The spinner and its clearing go to a terminal alone, with the bytes
// they always had there: a file or a pipe (a CI log) gets the link and the
// verdict lines, whatever TERM and NO_COLOR say. On a narrow terminal the
// spinner's line keeps within the width (a wrapped line would leave a row
// behind at every tick), its percentage whole or not at all.
TEST_F(ClientStatusBuildTest, BuildTriggerDrawsItsSpinnerOnATerminalOnly) {
  WriteConfig();
  const std::string report = BuildReportPath("env-1");
  const std::string yellow = "\x1b[33m", green = "\x1b[32m", reset = "\x1b[0m";
  const std::string plain = "Build URL: " + report + "\nThe build is OK\n";
  const std::map<std::string, std::string> no_colour = {{"NO_COLOR", "1"}, {"TERM", "dumb"}};
  struct Case {
    std::string name;
    bool terminal;
    int columns;  // 0: the terminal does not tell
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    std::string start;    // the link line and the first frame; "" with no spinner
    std::string running;  // a frame of the running build
    std::string end;      // the output's end; with no spinner, the whole output
  };
  for (const Case& c : std::vector<Case>{
           {"Pipe", false, 0, {}, {}, "", "", plain},
           {"PipeWithoutColourOrControls", false, 0, no_colour, {}, "", "", plain},
           {"Terminal", true, 80, {{"TERM", "xterm"}}, {},
            "Build URL: " + yellow + report + reset + "\r\n" + yellow + "\r\33[K\\" + reset,
            " Build is running (40%)", "\r\33[K" + green + "The build is OK\r\n" + reset},
           {"TerminalWithoutColour", true, 80, no_colour, {}, "Build URL: " + report + "\r\n\r\33[K\\",
            " Build is running (40%)\r\33[K", "\r\33[KThe build is OK\r\n"},
           {"TerminalOfUntoldWidth", true, 0, no_colour, {}, "Build URL: " + report + "\r\n\r\33[K\\",
            " Build is running (40%)\r\33[K", "\r\33[KThe build is OK\r\n"},
           // 19 columns to draw in: no room for the percentage.
           {"NarrowTerminal", true, 20, no_colour, {}, "Build URL: " + report + "\r\n\r\33[K\\",
            " Build is running\r\33[K", "\r\33[KThe build is OK\r\n"},
           {"NarrowerTerminal", true, 8, no_colour, {}, "Build URL: " + report + "\r\n\r\33[K\\",
            " Build\r\33[K", "\r\33[KThe build is OK\r\n"},
           // The lines go to the error stream, which is a pipe here.
           {"JsonOnATerminal", true, 80, {{"TERM", "xterm"}}, {"-json"}, "", "", ""},
           {"QuietOnATerminal", true, 80, {{"TERM", "xterm"}}, {"-quiet"}, "", "", ""},
       }) {
    AddBuildRoutes(service_, BuildEnd::kSuccessful);
    // A few polls of the running build, so that several frames show it.
    std::vector<Answer> polls = moonquill::testing::BuildPolls(BuildEnd::kSuccessful);
    polls.insert(polls.begin(), 2, polls.front());
    service_.Script("GET", "/api/v1/builds/{uuid}", polls);
    std::vector<std::string> args = {"build-trigger", "https://shop.example", "-env", "env-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = c.terminal ? OnATerminal(args, c.env, c.columns) : Client(args);
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    if (c.name == "JsonOnATerminal") {
      EXPECT_EQ(r.err, plain) << c.name;
      EXPECT_EQ(r.out, BuildStatusJson("finished", 100, "successful")) << c.name;
      continue;
    }
    if (c.start.empty()) {
      EXPECT_EQ(r.out, c.end) << c.name;
      continue;
    }
    EXPECT_TRUE(r.out.starts_with(c.start)) << c.name << r.out;
    EXPECT_NE(r.out.find(c.running), std::string::npos) << c.name << r.out;
    EXPECT_TRUE(r.out.ends_with(c.end)) << c.name << r.out;
    if (c.columns > 0 && c.columns < 30) {
      EXPECT_EQ(r.out.find("%)"), std::string::npos) << c.name << r.out;
    }
  }
}

// A build answer that cannot be decoded names the service's own keys: they
// are shown with their control characters visible.
TEST_F(ClientStatusBuildTest, BuildAnswersThatCannotBeDecodedShowTheirKeysWithTheirControlsVisible) {
  WriteConfig();
  const std::string key = moonquill::testing::kHostileKey;
  const std::string shown = moonquill::testing::kHostileKeyShown;
  struct Case {
    std::string trigger;  // the answer to the trigger, status 201
    std::string poll;     // the answer to the status poll; "" for none
    std::string error;
  };
  const std::string started = R"({"uuid":"build-env-1","_links":{"self":{"href":")" +
                              moonquill::testing::BuildSelfPath("env-1") + R"("}}})";
  const Case cases[] = {
      {R"({"_links":{")" + key + R"(":5}})", "",
       "Error while triggerring a build from API: json: cannot unmarshal number into field _links." + shown +
           " of type map\n"},
      {R"({"metadata":{")" + key + R"(":5}})", "",
       "Error while triggerring a build from API: json: cannot unmarshal number into field Metadata." + shown +
           " of type string\n"},
      {started, R"({"_links":{")" + key + R"(":{"href":5}}})",
       "Failed to fetch build processing status: json: cannot unmarshal number into field _links." + shown +
           ".href of type string\n"},
  };
  for (const Case& c : cases) {
    service_.Answer("POST", "/api/v1/build/env/{env}/webhook", Answer::Json(201, c.trigger));
    if (!c.poll.empty()) service_.Answer("GET", "/api/v1/builds/{uuid}", Answer::Json(200, c.poll));
    Outcome r = Client({"build-trigger", "https://shop.example", "-env", "env-1"});
    EXPECT_EQ(r.code, 74) << c.trigger << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.trigger << r.err;
    EXPECT_TRUE(OnlyPrintable(r.out + r.err)) << r.out << r.err;
  }
}

TEST_F(ClientStatusBuildTest, BuildTriggerFailures) {
  WriteConfig();
  Outcome unknown = Client({"build-trigger", "https://shop.example", "-env", "nosuch"});
  EXPECT_EQ(unknown.code, 1);
  service_.Answer("POST", "/api/v1/build/env/{env}/webhook", Answer::Message(500, "down"));
  Outcome refused = Client({"build-trigger", "https://shop.example", "-env", "env-1"});
  EXPECT_EQ(refused.code, 74);
  EXPECT_NE(refused.err.find("\nError while triggerring a build from API: "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace moonquill::agent::cli
