// The result printing against scripted profile answers, in process.
#include <gtest/gtest.h>

#include "agent/app/streams.h"
#include "agent/cli/cli_test_util.h"
#include "agent/cli/colour.h"
#include "testing/api_routes.h"
#include "testing/client_routes.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::Answer;
using moonquill::testing::ApiRoutes;
using moonquill::testing::ClientRoutes;
using moonquill::testing::Finished;
using moonquill::testing::ProfileEmptyList;
using moonquill::testing::ProfileInProgress;
using moonquill::testing::ProfileNotFound;
using moonquill::testing::ProfileRejected;
using moonquill::testing::ProfileSpec;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::kHostileShown;
using moonquill::testing::kHostileText;
using testutil::Harness;
using ms = std::chrono::milliseconds;

class ResultPrintingTest : public ::testing::Test {
 protected:
  ResultPrintingTest() {
    // A non-false result from Start is treated as failure, so the test process aborts at once
    // instead of running against a service that is not listening.
    if (service_.Start()) std::abort();
    api_ = std::make_unique<ApiRoutes>(service_);
    routes_ = std::make_unique<ClientRoutes>(service_, *api_);
    // Colours are turned off so the expected texts carry no escape bytes; the destructor puts the
    // mode back to kAuto so that later tests start from the default.
    SetColourMode(ColourMode::kNever);
  }
  ~ResultPrintingTest() override { SetColourMode(ColourMode::kAuto); }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  std::unique_ptr<Harness> Client(std::vector<std::string> args) {
    args.push_back("curl");
    auto h = std::make_unique<Harness>();
    EXPECT_FALSE(h->Parse(args));
    Config& c = h->config();
    c.Endpoint = service_.url();
    c.ClientID = "id";
    c.ClientToken = "token";
    c.RequestID = "req-1";
    c.ProfileSlot.ID = "slot-1";
    c.ProfileSlot.Number = 1;
    c.ProfileLinks = http::LinksMap{{"profile", {{"href", "/api/v1/profiles/p-1"}}},
                                    {"graph_url", {{"href", "https://web/graph/p-1"}}}};
    return h;
  }

  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> api_;
  std::unique_ptr<ClientRoutes> routes_;
};

// A finished profile that sets only its graph link; the summary in PollsUntilFinished shows what
// the remaining ProfileSpec defaults print.
ProfileSpec Plain() {
  ProfileSpec p;
  p.links = {{"graph_url", "https://web/graph/p-1"}};
  return p;
}

TEST_F(ResultPrintingTest, PollsUntilFinished) {
  routes_->ScriptProfile({ProfileNotFound(), ProfileInProgress(), Finished(Plain())});
  auto h = Client({});
  EXPECT_TRUE(h->config().PrintProfileSummary());
  // Three GETs take two waits: 500ms before the second poll and 1000ms before the third, so each
  // wait is 500ms longer than the one before.
  EXPECT_EQ(h->waits(), (std::vector<ms>{ms(500), ms(1000)}));
  EXPECT_EQ(service_.RequestsTo("GET", "/api/v1/profiles/p-1").size(), 3u);
  EXPECT_EQ(h->out(),
            "Graph URL https://web/graph/p-1\n"
            "No tests! Create some now " + service_.url() + "/docs/cookbooks/tests\n"
            "No recommendations\n"
            "\n"
            "Wall Time     1.2ms\n"
            "CPU Time      800µs\n"
            "I/O Time      400µs\n"
            "Memory          2KB\n"
            "Network         n/a\n");
  EXPECT_EQ(h->err(), "");
}

TEST_F(ResultPrintingTest, WithoutProfileLinkTheRequestIdIsAsked) {
  routes_->ScriptProfile({Finished(Plain())});
  auto h = Client({});
  // With no profile link the client asks for the profile by its request id, and the summary prints
  // "n/a" for the graph URL.
  h->config().ProfileLinks.reset();
  EXPECT_TRUE(h->config().PrintProfileSummary());
  EXPECT_EQ(service_.RequestsTo("GET", "/api/v1/profiles/req-1").size(), 1u);
  EXPECT_TRUE(h->out().starts_with("Graph URL n/a\n")) << h->out();
}

TEST_F(ResultPrintingTest, EmptyAnswersEndTheWait) {
  struct Case {
    std::vector<Answer> answers;
    std::vector<ms> waits;
  };
  // Each case expects five GETs and four waits of 500 to 2000ms, then a false result and a single
  // INFO line, whether the first answer is an empty list, a not-found or an in-progress answer.
  const Case cases[] = {
      {{ProfileEmptyList()}, {ms(500), ms(1000), ms(1500), ms(2000)}},
      {{ProfileNotFound()}, {ms(500), ms(1000), ms(1500), ms(2000)}},
      {{ProfileInProgress(), ProfileEmptyList()}, {ms(500), ms(1000), ms(1500), ms(2000)}},
  };
  for (const auto& c : cases) {
    routes_->ScriptProfile(c.answers);
    // Requests are cleared so that each case counts only its own GETs.
    service_.ClearRequests();
    auto h = Client({});
    EXPECT_FALSE(h->config().PrintProfileSummary());
    EXPECT_EQ(h->waits(), c.waits);
    EXPECT_EQ(service_.RequestsTo("GET", "/api/v1/profiles/p-1").size(), 5u);
    EXPECT_EQ(h->logs(),
              "INFO: The processing status of the profile couldn't be determined as it doesn't seem to have been "
              "uploaded\n");
  }
}

// A profile still in progress after fifteen polls gives up without any log, unlike an empty
// answer; the last wait is 15 × 500 = 7500ms.
TEST_F(ResultPrintingTest, InProgressForFifteenPollsIsSilent) {
  routes_->ScriptProfile({ProfileInProgress()});
  auto h = Client({});
  EXPECT_FALSE(h->config().PrintProfileSummary());
  ASSERT_EQ(h->waits().size(), 15u);
  EXPECT_EQ(h->waits().back(), ms(7500));
  EXPECT_EQ(service_.RequestsTo("GET", "/api/v1/profiles/p-1").size(), 15u);
  EXPECT_EQ(h->logs(), "");
}

TEST_F(ResultPrintingTest, RejectedAndFailedAnswers) {
  routes_->ScriptProfile({ProfileRejected("bad profile")});
  auto h = Client({});
  EXPECT_FALSE(h->config().PrintProfileSummary());
  EXPECT_EQ(h->err(), "Processing your profile has failed for the following reason: bad profile\n");

  // A status 500 answer under -json logs an ERROR and leaves the raw output empty.
  routes_->ScriptProfile({Answer::Status(500)});
  auto failing = Client({"-json"});
  EXPECT_FALSE(failing->config().PrintProfileSummary());
  EXPECT_NE(failing->logs().find("ERROR: Failed to fetch profile processing status: "), std::string::npos);
  EXPECT_EQ(failing->raw(), "");

  // No new script: the 500 answer scripted above still stands, and -quiet keeps the fetch error
  // out of the logs.
  auto quiet = Client({"-quiet"});
  EXPECT_FALSE(quiet->config().PrintProfileSummary());
  EXPECT_EQ(quiet->logs().find("Failed to fetch"), std::string::npos);
}

// What the service says reaches the console with its control characters
// shown, not obeyed; the raw -json output stays the service's bytes.
TEST_F(ResultPrintingTest, ServiceTextsAreShownWithTheirControlsVisible) {
  // The expected form of the hostile text comes from the test library; the rendering itself is not
  // spelled out here.
  const std::string shown = kHostileShown;
  ProfileSpec links = Plain();
  links.links = {{"graph_url", kHostileText}};
  links.report = R"({"state":"failed","tests":[{"name":"a","state":"failed"}]})";
  links.recommendations = R"({"state":"failed","tests":[{"name":"r1","state":"failed"}]})";
  ProfileSpec rejected = Plain();
  rejected.status = "rejected";
  rejected.failure_reason = kHostileText;
  rejected.envelope.clear();
  // Bidirectional controls would show the rest of a name reversed.
  ProfileSpec reversed = rejected;
  reversed.failure_reason = "quota \xE2\x80\xAE" "dedeecxe\xE2\x80\xAC, see \xE2\x81\xA7" "admin\xE2\x81\xA9";
  struct Case {
    ProfileSpec profile;
    std::string first_link;  // the graph link the command starts with
    std::string out, err;
  };
  const Case cases[] = {
      {links, kHostileText,
       "Graph URL " + shown + "\n" +
           "1 failing test " + shown + "?settings%5BtabPane%5D=assertions\n" +
           "1 recommendation " + shown + "?settings%5BtabPane%5D=recommendations\n",
       ""},
      {rejected, "https://web/graph/p-1", "Graph URL https://web/graph/p-1\n",
       "Processing your profile has failed for the following reason: " + shown + "\n"},
      {reversed, "https://web/graph/p-1", "Graph URL https://web/graph/p-1\n",
       R"(Processing your profile has failed for the following reason: quota \u202ededeecxe\u202c, see \u2067admin\u2069)"
       "\n"},
      {Plain(), "https://web/\xE2\x80\xAE" "lmth.hparg", R"(Graph URL https://web/\u202elmth.hparg)" "\n", ""},
  };
  for (const Case& c : cases) {
    routes_->ScriptProfile({Finished(c.profile)});
    auto h = Client({"-json"});
    Config& config = h->config();
    (*config.ProfileLinks)["graph_url"] = {{"href", c.first_link}};
    config.PrintProfileSummary();
    EXPECT_TRUE(h->out().starts_with(c.out)) << h->out();
    EXPECT_EQ(h->err(), c.err);
    // Whatever the console shows, the -json raw output must equal the profile's JSON unchanged.
    EXPECT_EQ(h->raw(), moonquill::testing::ProfileJson(c.profile));
  }
}

// A profile answer that cannot be decoded names the service's own keys:
// they too are shown with their control characters visible.
TEST_F(ResultPrintingTest, UndecodableKeysAreShownWithTheirControlsVisible) {
  const std::string key = moonquill::testing::kHostileKey;
  const std::string shown = moonquill::testing::kHostileKeyShown;
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"_links":{")" + key + R"(":5}})", "field _links." + shown + " of type map"},
      {R"({"arguments":{")" + key + R"(":5}})", "field arguments." + shown + " of type map"},
      {R"({"layers":{")" + key + R"(":5}})", "field layers." + shown + " of type string"},
  };
  for (const Case& c : cases) {
    // Each body puts a number where the decoder wants a map or string, so decoding fails and the
    // error names the offending key.
    routes_->ScriptProfile({Answer::Json(200, c.body)});
    auto h = Client({});
    EXPECT_FALSE(h->config().PrintProfileSummary());
    EXPECT_NE(h->logs().find("Failed to fetch profile processing status: json: cannot unmarshal number into " +
                             c.error + "\n"),
              std::string::npos)
        << c.body << h->logs();
    // No escape byte from the hostile key may reach the logs.
    EXPECT_EQ(h->logs().find('\x1b'), std::string::npos) << h->logs();
  }
}

TEST_F(ResultPrintingTest, QuietAndJson) {
  routes_->ScriptProfile({Finished(Plain())});
  // -quiet alone prints nothing on any stream, yet the summary still reports success.
  auto quiet = Client({"-quiet"});
  EXPECT_TRUE(quiet->config().PrintProfileSummary());
  EXPECT_EQ(quiet->out() + quiet->err() + quiet->logs() + quiet->raw(), "");

  // With -quiet and -json only the raw JSON is written.
  auto both = Client({"-quiet", "-json"});
  EXPECT_TRUE(both->config().PrintProfileSummary());
  EXPECT_EQ(both->raw(), moonquill::testing::ProfileJson(Plain()));
  EXPECT_EQ(both->out() + both->err(), "");

  routes_->ScriptProfile({ProfileNotFound(), ProfileEmptyList(), ProfileInProgress(), Finished(Plain())});
  auto json = Client({"-json"});
  // The stream variables as Validate leaves them under -json.
  app::SetOutputWriter(&app::ErrorWriter());
  EXPECT_TRUE(json->config().PrintProfileSummary());
  EXPECT_EQ(json->raw(), moonquill::testing::ProfileJson(Plain()));
  EXPECT_TRUE(json->err().starts_with("Graph URL https://web/graph/p-1\n")) << json->err();
  EXPECT_NE(json->err().find("Wall Time"), std::string::npos);
  EXPECT_EQ(json->out(), "");
}

TEST_F(ResultPrintingTest, ComparisonReportsAndLayers) {
  ProfileSpec p = Plain();
  // The expected percentages agree with delta divided by (value + delta): +1000 over 1000 gives
  // 1000/2000 = +50.0%, and -500 gives -500/500 = -100.0%; a zero delta prints "none".
  p.envelope = R"({"ct":1,"wt":1000,"cpu":1000,"io":1000,"pmu":1024})";
  p.delta = R"({"wt":1000,"cpu":-500,"io":0,"pmu":0})";
  p.report = R"({"state":"failed","tests":[{"name":"a","state":"failed"},{"name":"b","state":"successful"}]})";
  p.recommendations =
      R"({"state":"failed","tests":[{"name":"r1","state":"failed"},{"name":"r2","state":"failed"}]})";
  // Network prints its I/O time, bytes and request count: io 2000 is 2ms, nw 4096 is 4KB, ct 3 is
  // 3rq; SQL likewise prints 500µs and 12rq.
  p.network = R"({"ct":3,"io":2000,"nw":4096})";
  p.sql = R"({"ct":12,"io":500})";
  routes_->ScriptProfile({Finished(p)});
  auto h = Client({});
  EXPECT_TRUE(h->config().PrintProfileSummary());
  EXPECT_EQ(h->out(),
            "Graph URL https://web/graph/p-1\n"
            "1 failing, 1 successful tests https://web/graph/p-1?settings%5BtabPane%5D=assertions\n"
            "2 recommendations https://web/graph/p-1?settings%5BtabPane%5D=recommendations\n"
            "\n"
            "Wall Time       1ms    +1ms  +50.0%\n"
            "CPU  Time       1ms  -500µs -100.0%\n"
            "I/O  Time       1ms    +0µs    none\n"
            "Memory          1KB            none\n"
            "Network         2ms     4KB     3rq\n"
            "SQL           500µs    12rq\n");
}

TEST_F(ResultPrintingTest, RecommendationCounts) {
  struct Case {
    std::string recommendations;
    std::string line;
  };
  // Only failing recommendations are counted: one failed and one successful give "1
  // recommendation"; a failed state with no tests gives "0 recommendation"; a successful state or
  // an empty body gives "No recommendations".
  const Case cases[] = {
      {R"({"state":"failed","tests":[{"name":"r1","state":"failed"},{"name":"r2","state":"successful"}]})",
       "1 recommendation https://web/graph/p-1?settings%5BtabPane%5D=recommendations\n"},
      {R"({"state":"failed","tests":[]})", "0 recommendation https://web/graph/p-1?settings%5BtabPane%5D=recommendations\n"},
      {R"({"state":"successful","tests":[]})", "No recommendations\n"},
      {"", "No recommendations\n"},
  };
  for (const auto& c : cases) {
    ProfileSpec p = Plain();
    p.recommendations = c.recommendations;
    routes_->ScriptProfile({Finished(p)});
    auto h = Client({});
    EXPECT_TRUE(h->config().PrintProfileSummary());
    EXPECT_NE(h->out().find("\n" + c.line), std::string::npos) << h->out();
  }
}

TEST_F(ResultPrintingTest, ColoursOnATerminal) {
  SetColourMode(ColourMode::kAlways);
  auto h = Client({});
  // The dimension printers are called directly; labels are blue and padded inside the colour
  // codes, a positive delta is red, a negative one green, and "+0s" is left uncoloured.
  h->config().printProfileComparisonDimension("Wall Time", "1ms", "+1ms", "+50.0%");
  h->config().printProfileComparisonDimension("CPU  Time", "1ms", "-1ms", "-50.0%");
  h->config().printProfileComparisonDimension("I/O  Time", "1ms", "+0s", "n/s");
  h->config().printProfileDimension("Network", "n/a", "");
  EXPECT_EQ(h->out(),
            "\x1b[34mWall Time\x1b[0m       1ms\x1b[31m    +1ms  +50.0%\x1b[0m\n"
            "\x1b[34mCPU  Time\x1b[0m       1ms\x1b[32m    -1ms  -50.0%\x1b[0m\n"
            "\x1b[34mI/O  Time\x1b[0m       1ms     +0s     n/s\n"
            "\x1b[34mNetwork  \x1b[0m       n/a\n");
}

TEST_F(ResultPrintingTest, NewReferenceAndQuotaWarning) {
  auto free_slot = Client({"-new-reference"});
  Config& c = free_slot->config();
  // An empty slot under -new-reference prints a Reference line built from the slot number, label
  // and collab token name.
  c.ProfileSlot.Empty = true;
  c.ProfileSlot.Number = 3;
  c.ProfileSlot.Label = "Checkout";
  c.CollabToken = http::CollabToken{"ct", "Shop", "organization", {}, {}};
  c.ProfileLinks->insert({"comparison_graph_url", {{"href", "https://web/compare"}}});
  c.PrintProfileURL();
  EXPECT_EQ(free_slot->out(), "Graph URL https://web/graph/p-1\nReference:   #3. Checkout (Shop)\n");

  auto full = Client({"-new-reference"});
  Config& f = full->config();
  // A slot id of kNoReferenceID means no reference slot was free: the graph URL comes from
  // comparison_graph_url, and the quota message naming the token's organization goes to the error
  // log.
  f.ProfileSlot.ID = std::string(http::kNoReferenceID);
  f.ProfileSlot.Number = 0;
  f.CollabToken = http::CollabToken{"ct", "Shop", "organization", {}, {}};
  f.ProfileLinks->insert({"comparison_graph_url", {{"href", "https://web/compare"}}});
  f.PrintProfileURL();
  EXPECT_EQ(full->out(), "Graph URL https://web/compare\n");
  EXPECT_EQ(full->err(), "\nWARNING: \n\n\n");
  EXPECT_EQ(full->logs(),
            "ERROR: It seems you've reached your reference quota for Shop. Several options:\n"
            "ERROR: * Remove some reference profiles from the web UI;\n"
            "ERROR: * Get in touch with " + std::string(SalesContact()) +
                " to increase\n  your number of reference profiles.\n"
                "ERROR: A regular profile has been saved.\n");

  // Also under -quiet, where nothing else is printed.
  auto quiet = Client({"-new-reference", "-quiet"});
  // Without a collab token the quota message names no organization, and it is logged even under
  // -quiet.
  quiet->config().ProfileSlot.ID = std::string(http::kNoReferenceID);
  quiet->config().PrintProfileURL();
  EXPECT_EQ(quiet->out(), "");
  EXPECT_NE(quiet->logs().find("It seems you've reached your reference quota. Several options:"),
            std::string::npos);
}

}  // namespace
}  // namespace moonquill::agent::cli
