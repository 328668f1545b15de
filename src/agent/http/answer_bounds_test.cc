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

// A read of the keys or an upload.
struct CutCall {
  const char* method;
  const char* op;  // as failures name the method
  const char* path;
  size_t body;
};
const CutCall kCutCalls[] = {{"GET", "Get", "/agent-api/v1/public-keys", 0},
                             {"POST", "Post", "/agent-api/v1/profile-slots/s", 20000}};

// How the call reaches what answers it: directly, or through a proxy that
// answers itself, forwarding a plain request or opening a tunnel.
enum class Way { kDirect, kForwarded, kTunnel };

// `call` answered with `answer` and a close, by the service or by the
// proxy on the way: "" when taken, else the failure's text after the
// method and URL, with " (unexpected EOF)" when it is that.
std::string CallAnswered(const std::string& answer, const CutCall& call, Way way, const char* name) {
  moonquill::testing::RawService service({{{answer}}});
  EXPECT_FALSE(service.Start()) << name;
  TransportOptions o;
  o.connect_timeout = 5s;
  o.proxies = ProxyConfig();
  // A name no resolver knows: only the proxy is reached.
  std::string base = "http://api.moonquill.test:9";
  if (way == Way::kDirect) base = service.url();
  if (way == Way::kForwarded) o.proxies = ProxyConfig(service.url(), "", "");
  if (way == Way::kTunnel) {
    base = "https://api.moonquill.test:9";
    o.proxies = ProxyConfig("", service.url(), "");
  }
  log::CaptureLogger log;
  auto client = NewClient("id", "token", 5s, log.logger(), std::make_shared<CurlTransport>(std::move(o)));
  Request req;
  req.method = call.method;
  req.url = base + call.path;
  req.body.assign(call.body, 'x');
  req.sent_once = call.body > 0;
  auto res = client->Do(req);
  client->Close();
  EXPECT_EQ(service.requests(), 1u) << name << ", " << call.method;
  if (res.ok()) {
    EXPECT_EQ(res->status, 200) << name << ", " << call.method;
    return "";
  }
  const std::string prefix = std::string(call.op) + " \"" + req.url + "\": ";
  EXPECT_TRUE(res.error().message().starts_with(prefix)) << name << ": " << res.error().message();
  return res.error().message().substr(prefix.size()) + (Is(res.error(), kUnexpectedEOF) ? " (unexpected EOF)" : "");
}

const std::string kCutInHead = "the connection closed inside the answer's header block: unexpected EOF (unexpected EOF)";

// An answer is whole only once its header block has ended: a service that
// closes before the blank line ending it has not answered, whatever status
// it began with, for a read and for an upload alike. What libcurl already
// failed stays its failure; an answer whose header block ended, however
// short, is taken.
TEST(AnswerFramingTest, AnAnswerCutInsideItsHeaderBlockIsAFailedCall) {
  GlobalInit();
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string answer;  // all the service sends before it closes
    std::string error;   // empty: taken
  };
  const Case cases[] = {
      {"a status line", "HTTP/1.1 200 OK\r\n", kCutInHead},
      {"a status line and header lines",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: max-age=60\r\n", kCutInHead},
      {"a header line without its line end", "HTTP/1.1 200 OK\r\nContent-Type: applic", kCutInHead},
      {"a folded header line", "HTTP/1.1 200 OK\r\nX-Note: a\r\n b\r\n", kCutInHead},
      {"the blank line's carriage return alone", "HTTP/1.1 200 OK\r\nX-Note: a\r\n\r", kCutInHead},
      {"a status line ending in a bare line feed", "HTTP/1.1 200 OK\n", kCutInHead},
      {"an HTTP/1.0 status line", "HTTP/1.0 200 OK\r\n", kCutInHead},
      {"an interim answer, then a status line", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", kCutInHead},
      {"a redirect's status line and location", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\n",
       kCutInHead},
      {"an error status line", "HTTP/1.1 500 Internal Server Error\r\n", kCutInHead},
      {"nothing", "", "Empty reply from server"},
      {"a status line without its line end", "HTTP/1.1 200 OK", "Empty reply from server"},
      {"an interim answer alone", "HTTP/1.1 100 Continue\r\n\r\n", "Empty reply from server"},
      {"a length, then the close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
       "transfer closed with 2 bytes remaining to read"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}",
       "transfer closed with 3 bytes remaining to read"},
      {"chunked, then the close", chunked, "transfer closed with outstanding read data remaining"},
      {"a chunked body cut short", chunked + "\r\n5\r\n{}", "transfer closed with outstanding read data remaining"},
      {"a trailer cut short", chunked + "\r\n2\r\n{}\r\n0\r\nX-Sum: 1\r\n",
       "transfer closed with outstanding read data remaining"},
      {"a header block and no body", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{}", ""},
      {"lines ending in bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", ""},
      {"a chunked body with a trailer", chunked + "\r\n2\r\n{}\r\n0\r\nX-Sum: 1\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (const CutCall& call : kCutCalls) {
      EXPECT_EQ(CallAnswered(c.answer, call, Way::kDirect, c.name), c.error) << c.name << ", " << call.method;
    }
  }
}

// A proxy's answer is read as the service's: one it forwards, cut in its
// header block, fails the call; its answer to CONNECT cut there was
// already a failure and stays one.
TEST(AnswerFramingTest, AProxysAnswerCutInsideItsHeaderBlockIsAFailedCall) {
  GlobalInit();
  const std::string aborted = "Proxy CONNECT aborted";
  struct Case {
    const char* name;
    Way way;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"a forwarded status line", Way::kForwarded, "HTTP/1.1 200 OK\r\n", kCutInHead},
      {"a forwarded status line and a header line", Way::kForwarded, "HTTP/1.1 200 OK\r\nVia: 1.1 front\r\n",
       kCutInHead},
      {"a forwarded answer", Way::kForwarded, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"the tunnel's status line", Way::kTunnel, "HTTP/1.1 200 Connection established\r\n", aborted},
      {"the tunnel's status line and a header line", Way::kTunnel,
       "HTTP/1.1 200 Connection established\r\nVia: 1.1 front\r\n", aborted},
      {"an HTTP/1.0 tunnel's status line", Way::kTunnel, "HTTP/1.0 200 Connection established\r\n", aborted},
      {"the tunnel's refusal", Way::kTunnel, "HTTP/1.1 407 Proxy Authentication Required\r\n", aborted},
  };
  for (const Case& c : cases) {
    for (const CutCall& call : kCutCalls) {
      EXPECT_EQ(CallAnswered(c.answer, call, c.way, c.name), c.error) << c.name << ", " << call.method;
    }
  }
}

}  // namespace
}  // namespace moonquill::agent::http
