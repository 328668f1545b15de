// Answers past the bounds on what the client reads: too long, nested too
// deep, padded with too many nodes. Every decoder refuses them with the
// bound's message, on a thread with a small stack; and the deepest answer
// accepted decodes there.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/http/client.h"
#include "agent/http/curl_transport.h"
#include "agent/http/keychain.h"
#include "agent/http/records.h"
#include "agent/http/signature.h"
#include "testing/nested_json.h"
#include "testing/service_standin.h"
#include "testing/small_stack.h"

namespace moonquill::agent::http {
namespace {

using namespace std::chrono_literals;
using moonquill::testing::Answer;
using moonquill::testing::RunOnStackOf;
using moonquill::testing::ServiceStandIn;

// Far below any thread's stack, also with the dev build's sanitizers.
constexpr size_t kSmallStack = 256 * 1024;

using moonquill::testing::Repeat;

std::string Arrays(size_t n) { return moonquill::testing::NestedArrays(n); }
std::string Objects(size_t n) { return moonquill::testing::NestedObjects(n); }
// Nesting from level `level` down to the deepest level answers may have.
std::string DeepestFrom(size_t level) { return Arrays(static_cast<size_t>(kMaxAnswerDepth) + 1 - level); }

struct Decoder {
  const char* name;
  std::function<Error(const std::string&)> decode;
};

template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

std::vector<Decoder> Decoders() {
  return {
      {"profile", [](const std::string& b) { Profile p; return DecodeProfile(b, &p); }},
      {"profile slot", [](const std::string& b) { ProfileSlot s; return DecodeProfileSlot(b, &s); }},
      {"collab tokens", [](const std::string& b) { CollabTokens t; return DecodeCollabTokens(b, &t); }},
      {"agents", [](const std::string& b) { Agents a; return DecodeAgents(b, &a); }},
      {"build", [](const std::string& b) { Build x; return DecodeBuild(b, &x); }},
      {"array", [](const std::string& b) { Array a; return a.UnmarshalJSON(b); }},
      {"keychain", [](const std::string& b) { return ErrorOf(DecodeKeychain(b)); }},
      {"signature", [](const std::string& b) { return ErrorOf(DecodeSignature(b)); }},
  };
}

TEST(AnswerBoundsTest, AnswersPastTheBoundsAreRefusedByEveryDecoder) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"thousands of levels", Objects(9998), "exceeded max depth"},
      {"one level too deep under kept options", R"({"options":{"a":[)" + DeepestFrom(3) + "]}}",
       "exceeded max depth"},
      {"one level too deep under a kept envelope", R"({"envelope":{"ct":[)" + DeepestFrom(3) + "]}}",
       "exceeded max depth"},
      {"padded past the nodes", R"({"x":[)" + Repeat("0,", kMaxAnswerNodes) + "0]}", "exceeded max nodes"},
  };
  for (const Case& c : cases) {
    for (const Decoder& d : Decoders()) {
      // Parsing a million nodes takes a while with the sanitizers: the
      // answers of `run`, `status` and the key refresh stand for all.
      const std::string name = d.name;
      if (c.error == std::string("exceeded max nodes") && name != "profile" && name != "collab tokens" &&
          name != "keychain") {
        continue;
      }
      ASSERT_TRUE(RunOnStackOf(kSmallStack, [&] {
        Error err = d.decode(c.body);
        EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ", " << d.name << ": " << err.message();
      }));
    }
  }
}

// The deepest answer accepted, with the deep values where the records keep
// them whole (and copy them).
TEST(AnswerBoundsTest, TheDeepestAnswerAcceptedDecodesOnASmallStack) {
  const std::string body = R"({"envelope":{"ct":)" + DeepestFrom(3) + R"(},"delta":{"ct":)" + DeepestFrom(3) +
                           R"(},"options":{"a":)" + DeepestFrom(3) + R"(},"metadata":{"metadata":{"x":)" +
                           DeepestFrom(4) + R"(}},"publicKeys":[{"publicKey":)" + DeepestFrom(4) +
                           R"(}],"collabTokens":[{"profileSlots":[{"metadata":{"metadata":{"x":)" + DeepestFrom(8) +
                           "}}}]}]}";
  ASSERT_TRUE(ParseJson(body, kAnswerLimits).ok());
  for (const Decoder& d : Decoders()) {
    ASSERT_TRUE(RunOnStackOf(kSmallStack, [&] {
      Error err = d.decode(body);
      EXPECT_EQ(err.message().find("exceeded max"), std::string::npos) << d.name << ": " << err.message();
      auto doc = ParseJson(body, kAnswerLimits);
      ASSERT_TRUE(doc.ok());
      Json copy = *doc;
      EXPECT_TRUE(copy == *doc);
      EXPECT_EQ(copy.dump().size(), body.size());
    }));
  }
}

class AnswerSizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }

  Result<Response> Get(const std::string& path) {
    TransportOptions o;
    o.connect_timeout = 5s;
    o.proxies = ProxyConfig();
    auto client = NewClient("id", "token", 5s, log_.logger(), std::make_shared<CurlTransport>(std::move(o)));
    Request req;
    req.url = service_.url() + path;
    return client->Do(req);
  }

  ServiceStandIn service_;
  log::CaptureLogger log_;
};

TEST_F(AnswerSizeTest, AnAnswerIsAtMostTheBodyBound) {
  const std::string at_bound = "[" + std::string(kMaxResponseBody - 2, ' ') + "]";
  service_.Answer("GET", "/at", Answer::Json(200, at_bound));
  service_.Answer("GET", "/past", Answer::Json(200, at_bound + " "));
  auto at = Get("/at");
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->body.size(), kMaxResponseBody);
  auto past = Get("/past");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "Get \"" + service_.url() + "/past\": http: response body too large");
}

// An error answer's message is read within the same bounds.
TEST_F(AnswerSizeTest, AnErrorAnswerNestedThousandsDeepHasNoMessage) {
  service_.Answer("GET", "/deep", Answer::Json(418, Objects(9998)));
  std::string message;
  ASSERT_TRUE(RunOnStackOf(kSmallStack, [&] {
    auto res = Get("/deep");
    message = res.ok() ? "no error" : res.error().message();
  }));
  EXPECT_EQ(message, "The Moonquill API answered with a 418 HTTP error ()");
}

}  // namespace
}  // namespace moonquill::agent::http
