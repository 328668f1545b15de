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
#include "testing/raw_service.h"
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

// An answer of `head_lines` (each ending in a line end) and then `rest`,
// the header block's length in all being `block` bytes: header lines
// "X-Pad: ..." fill it up, each shorter than 1,000 bytes.
std::string HeaderBlockOf(size_t block, const std::string& head_lines, const std::string& rest) {
  std::string pad;
  size_t left = block - head_lines.size() - 2;
  while (left > 0) {
    size_t line = std::min<size_t>(left, 1000);
    if (left - line < 10 && left - line > 0) line = left - 10;  // the last line needs room for its name
    pad += "X-Pad: " + std::string(line - 9, 'p') + "\r\n";
    left -= line;
  }
  return head_lines + pad + "\r\n" + rest;
}

// Every byte received for an answer counts against its size, its framing
// too, so that a flood of framing ends as a large body does. libcurl's
// bounds on the header block stay, and a failure names the bound passed;
// an answer at each bound is taken.
TEST(AnswerFramingTest, EveryByteReceivedCountsAndEachBoundIsNamed) {
  GlobalInit();
  using Piece = moonquill::testing::RawService::Piece;
  const std::string status = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const std::string chunked = status + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string length_0 = "Content-Length: 0\r\n";
  auto header_line = [&](size_t bytes) {  // with its line end
    return HeaderBlockOf(status.size() + length_0.size() + bytes + 2,
                         status + length_0 + "X-Long: " + std::string(bytes - 10, 'l') + "\r\n", "");
  };
  auto trailer_line = [&](size_t bytes) {
    return chunked + "1\r\nx\r\n0\r\nX-Trailer: " + std::string(bytes - 13, 't') + "\r\n\r\n";
  };
  // 30 interim answers of a little over 10 KiB, then the answer.
  std::string interim;
  for (int i = 0; i < 30; ++i) interim += HeaderBlockOf(10300, "HTTP/1.1 100 Continue\r\n", "");
  struct Case {
    const char* name;
    std::vector<Piece> answer;
    std::string error;  // empty: taken
    size_t body_size;
  };
  const Case cases[] = {
      {"a chunk extension without end", {{chunked + "5;"}, {.bytes = std::string(1 << 16, 'e'), .times = 10000}},
       "http: response body too large", 0},
      {"chunks of one byte without end", {{chunked}, {.bytes = Repeat("1\r\nx\r\n", 10000), .times = 10000}},
       "http: response body too large", 0},
      {"a header line just under 100 KiB", {{header_line(kMaxHeaderLine - 1)}}, "", 0},
      {"a header line of 100 KiB", {{header_line(kMaxHeaderLine)}},
       "http: response header line too long: 100 KiB or more", 0},
      {"a header block of 300 KiB", {{HeaderBlockOf(kMaxHeaderBlock, status + length_0, "")}}, "", 0},
      {"a header block past 300 KiB", {{HeaderBlockOf(kMaxHeaderBlock + 1, status + length_0, "")}},
       "http: response headers too large: more than 300 KiB, interim answers included", 0},
      {"interim answers that fill the header block", {{interim + status + length_0 + "\r\n"}},
       "http: response headers too large: more than 300 KiB, interim answers included", 0},
      {"a trailer line just under 4 KiB", {{trailer_line(kMaxTrailerLine - 1)}}, "", 1},
      {"a trailer line of 4 KiB", {{trailer_line(kMaxTrailerLine)}},
       "http: response trailer line too long: 4 KiB or more", 0},
      {"a chunked body at the body bound",
       {{chunked}, {.bytes = "4000\r\n" + std::string(1 << 14, 'b') + "\r\n", .times = kMaxResponseBody >> 14},
        {"0\r\n\r\n"}},
       "", kMaxResponseBody},
  };
  log::CaptureLogger log;
  for (const Case& c : cases) {
    moonquill::testing::RawService service({c.answer});
    ASSERT_FALSE(service.Start()) << c.name;
    TransportOptions o;
    o.connect_timeout = 5s;
    o.proxies = ProxyConfig();
    auto client = NewClient("id", "token", 5s, log.logger(), std::make_shared<CurlTransport>(std::move(o)));
    Request req;
    req.url = service.url() + "/api/v1/collab-tokens";
    auto res = client->Do(req);
    if (c.error.empty()) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->body.size(), c.body_size) << c.name;
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": " + c.error) << c.name;
    }
    client->Close();
  }
}

}  // namespace
}  // namespace moonquill::agent::http
