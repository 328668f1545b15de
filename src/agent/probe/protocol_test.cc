/*
 * Unit tests for the probe protocol. They check NewRequest over header lines and the accessors of
 * the Request it yields, and decoding config_yml from base64 and then gzip together with the log
 * lines this writes. They also cover Gunzip over several members and trailing bytes, and writing
 * and parsing the agent's answer lines. Expected values and log texts are exact, so a change to
 * any format shows up here.
 */
#include "agent/probe/protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "agent/probe/protocol_test_helpers.h"

namespace moonquill::agent::probe {
namespace {

using testing_helpers::Base64;
using testing_helpers::Gzip;

// Records a failure for refused lines but returns a default Request, so the test's own
// expectations still run.
Request Parse(std::vector<std::string> lines) {
  auto r = NewRequest(lines);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Request();
}

TEST(RequestTest, QueryKeysAndSignedPart) {
  Request r = Parse({"Moonquill-Query: a=1&b=2&signature=xyz&aggreg_samples=3&aggreg_samples=9"});
  // The signed part is the text before "&signature=", without that separator. For a repeated key
  // the first value wins: aggreg_samples 3 and 9 give 3.
  EXPECT_EQ(r.Signed(), "a=1&b=2");
  EXPECT_EQ(r.Signature(), "xyz");
  EXPECT_EQ(r.AggregSamples(), 3);
  EXPECT_EQ(r.Version, "moonquill");

  // A query that starts with the signature has an empty signed part. In "a=1&&signature=xyz" only
  // the separator next to the signature is dropped.
  EXPECT_EQ(Parse({"Moonquill-Query: signature=xyz"}).Signed(), "");
  EXPECT_EQ(Parse({"Moonquill-Query: a=1&&signature=xyz"}).Signed(), "a=1");
}

TEST(RequestTest, RoutingKeysComeOnlyFromTheSignedPart) {
  // Keys after the signature count for nothing: profileSlot, userId and collabToken appear only
  // there and read empty. agentIds and expires keep their values from before it.
  Request r = Parse({"Moonquill-Query: agentIds=a&expires=10&signature=s&profileSlot=evil&userId=evil&"
                     "collabToken=evil&agentIds=b&expires=99"});
  EXPECT_EQ(r.ProfileSlot(), "");
  EXPECT_EQ(r.UserID(), "");
  EXPECT_EQ(r.CollabToken(), "");
  EXPECT_EQ(r.Expires(), "10");
  EXPECT_EQ(r.AgentIDs(), std::vector<std::string>{"a"});
  EXPECT_FALSE(r.Targets("b"));
}

TEST(RequestTest, AggregSamplesDefaults) {
  struct Case {
    const char* query;
    int64_t want;
  } cases[] = {
      {"signature=s", 1}, {"aggreg_samples=&signature=s", 1}, {"aggreg_samples=x&signature=s", 1},
      {"aggreg_samples=0&signature=s", 0}, {"aggreg_samples=-2&signature=s", -2},
      // Read as they are, past 32 bits too; only what is no 64-bit integer
      // counts as 1.
      {"aggreg_samples=-2147483649&signature=s", -2147483649LL},
      {"aggreg_samples=2147483648&signature=s", 2147483648LL},
      {"aggreg_samples=9223372036854775807&signature=s", INT64_MAX},
      {"aggreg_samples=9223372036854775808&signature=s", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse({std::string("Moonquill-Query: ") + c.query}).AggregSamples(), c.want) << c.query;
  }
}

TEST(RequestTest, UnknownProtocolCases) {
  // Refused as unknown protocol: no lines, only foreign headers, a query without a signature, and
  // an Auth value with two colons or none.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"Host: example", "Accept: */*"},
      {"Moonquill-Query: a=1&b=2"},
      {"Moonquill-Query: signature=s", "Moonquill-Auth: a:b:c"},
      {"Moonquill-Query: signature=s", "Moonquill-Auth: nocolon"},
  };
  for (const auto& lines : cases) {
    auto r = NewRequest(lines);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kUnknownProtocol));
  }
}

TEST(RequestTest, BadQueryEscapeIsAnError) {
  // A bad percent escape fails, but with an error other than kUnknownProtocol.
  auto r = NewRequest({"Moonquill-Query: a=%zz&signature=s"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Is(r.error(), kUnknownProtocol));
}

TEST(RequestTest, NoopProbeWithoutQuery) {
  // A Probe line of "noop" alone makes a request without a query.
  Request r = Parse({"Moonquill-Probe: noop"});
  EXPECT_FALSE(r.HasQuery());
  EXPECT_TRUE(r.hasFeature("noop"));
}

TEST(RequestTest, AuthAndFeatures) {
  // "id:" gives the ID "id" and an empty secret.
  Request r = Parse({"Moonquill-Query: agentIds=a,b&signature=s", "Moonquill-Auth: id:",
                     "Moonquill-Probe: moonquill_yml,timespan, php-8.2.0"});
  EXPECT_EQ(r.ProbeID(), "id");
  EXPECT_EQ(r.ProbeSecret(), "");
  // Features split at ", " only, so "moonquill_yml,timespan" stays one feature.
  EXPECT_FALSE(r.hasFeature("moonquill_yml"));
  EXPECT_FALSE(r.hasFeature("timespan"));
  EXPECT_TRUE(r.hasFeature("moonquill_yml,timespan"));
  // "php-8.2.0" matches "php" from the list. With "php" absent the language is empty.
  EXPECT_EQ(r.Language({"node", "php"}), "php");
  EXPECT_EQ(r.Language({"python"}), "");
  EXPECT_TRUE(r.Targets("b"));
  // With no agentIds key, AgentIDs is {""}, yet Targets("") is still false.
  EXPECT_FALSE(r.Targets(""));
  EXPECT_EQ(Parse({"Moonquill-Query: signature=s"}).AgentIDs(), std::vector<std::string>{""});
  EXPECT_FALSE(Parse({"Moonquill-Query: signature=s"}).Targets(""));
}

TEST(RequestTest, ShortIDStartsWithThreeHexDigits) {
  Request r = Parse({"Moonquill-Query: signature=abc"});
  // SHA-1("abc") = a9993e...
  EXPECT_EQ(r.ID().substr(0, 3), "a99");
  EXPECT_EQ(r.ID(), r.ID());
}

TEST(ConfigYmlTest, DecodesBase64Gzip) {
  std::string yaml = "metrics:\n  foo: bar\n";
  std::string b64 = Base64(Gzip(yaml));
  // The "\r\n" inside the base64 must be skipped.
  b64.insert(10, "\r\n");
  Request r = Parse({"Moonquill-Query: config_yml=" + url::QueryEscape(b64) + "&signature=s"});
  log::CaptureLogger logs;
  std::string got;
  EXPECT_FALSE(r.ReadConfigYml(&got, logs.logger()));
  EXPECT_EQ(got, yaml);
  // 20 is the length of "metrics:\n  foo: bar\n".
  EXPECT_NE(logs.str().find("[config_yml] Successfully read 20 bytes"), std::string::npos) << logs.str();
}

TEST(ConfigYmlTest, Failures) {
  struct Case {
    std::string value;
    std::string log;
  } cases[] = {
      {"", "[config_yml] No content provided, continuing"},
      {"!!!!", "[config_yml] Error while reading header: illegal base64 data at input byte 0"},
      {Base64("not gzip at all"), "[config_yml] Error while reading header: gzip: invalid header"},
      {Base64(Gzip("")), "[config_yml] No content provided"},
      {Base64(Gzip(std::string(2 << 20, 'a'))), "[config_yml] Error while reading header: decompressed data exceeds"},
  };
  for (const auto& c : cases) {
    Request r = Parse({"Moonquill-Query: config_yml=" + url::QueryEscape(c.value) + "&signature=s"});
    log::CaptureLogger logs;
    std::string got;
    Error err = r.ReadConfigYml(&got, logs.logger());
    EXPECT_EQ(err.ok(), c.value.empty());
    EXPECT_NE(logs.str().find(c.log), std::string::npos) << logs.str();
    // No failure keeps more than kMaxYamlSize bytes.
    EXPECT_LE(got.size(), kMaxYamlSize);
  }
}

// Gzip members written one after another are one stream: the second was
// dropped without a word. Bytes after a member that are not one fail.
TEST(GunzipTest, ConcatenatedMembersAndTrailingBytes) {
  std::string out;
  EXPECT_FALSE(Gunzip(Gzip("metrics:\n") + Gzip("  a: b\n"), &out, 1000));
  EXPECT_EQ(out, "metrics:\n  a: b\n");
  out.clear();
  // Trailing bytes are read as the start of another member and fail on its header.
  EXPECT_EQ(Gunzip(Gzip("metrics: {}\n") + "junk", &out, 1000).message(), "gzip: invalid header");
  out.clear();
  // A second member cut 12 bytes in fails even though the first member is whole.
  EXPECT_TRUE(Gunzip(Gzip("a") + Gzip("b").substr(0, 12), &out, 1000));
  out.clear();
  // The content is 6 bytes, so a limit of 4 fails and keeps at most 4.
  EXPECT_TRUE(Gunzip(Gzip("abc") + Gzip("def"), &out, 4));
  EXPECT_LE(out.size(), 4u);
}

TEST(ResponseTest, Texts) {
  // Progress and wait are written only when continue is true. moonquill_yml and first_sample are
  // written only when true.
  EXPECT_EQ(ResponseContinue(true, 10, true, true).Line(),
            "Moonquill-Response: continue=true&progress=10&wait=0&moonquill_yml=true&first_sample=true\n");
  EXPECT_EQ(ResponseContinue(false, 100, false, true).Line(), "Moonquill-Response: continue=false&first_sample=true\n");
  EXPECT_EQ(ResponseAborted().Line(), "Moonquill-Response: continue=false\n");
  EXPECT_EQ(ResponseError(206, "Buffer already full").Line(), "Moonquill-Error: 206 Buffer already full\n");
  // An error answer with any code counts as aborted.
  EXPECT_TRUE(ResponseError(1, "x").IsAborted());
}

// The lines end in "\n", in "\r\n" or with no ending at all.
TEST(NewResponseTest, Table) {
  struct Case {
    const char* line;
    const char* err;  // nullptr: parsed
    bool is_error, cont;
    int progress;
  } cases[] = {
      {"Moonquill-Response: continue=true&progress=30&wait=0\n", nullptr, false, true, 30},
      {"Moonquill-Response: continue=false\r\n", nullptr, false, false, 0},
      {"Moonquill-Error: 206 Buffer already full\n", nullptr, true, false, 0},
      {"Moonquill-Keys: 10;k", "Unknown response command", false, false, 0},
      {"Hello", "Unable to guess protocol version: Hello", false, false, 0},
      {"Moonquill-Response", "Malformed header: Moonquill-Response", false, false, 0},
      {"Moonquill-Response: continue=maybe",
       "Unable to parse boolean value in response header: Moonquill-Response: continue=maybe strconv.ParseBool: "
       "parsing \"maybe\": invalid syntax",
       false, false, 0},
      // Numbers wider than the fields are refused, never wrapped.
      {"Moonquill-Response: continue=true&progress=4294967326",
       "Unable to parse integer value in response header: Moonquill-Response: continue=true&progress=4294967326 "
       "strconv.ParseInt: parsing \"4294967326\": value out of range",
       false, false, 0},
      {"Moonquill-Error: 4294967502 x",
       "Unable to parse error code: Moonquill-Error: 4294967502 x strconv.ParseInt: parsing \"4294967502\": value "
       "out of range",
       false, false, 0},
  };
  for (const auto& c : cases) {
    auto r = NewResponse(c.line);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << r.error().message();
    EXPECT_EQ((*r)->IsError(), c.is_error);
    // Only the 206 row is an error, so its code and message are fixed here.
    if (auto* e = dynamic_cast<const ResponseError*>(r->get())) {
      EXPECT_EQ(e->Code, 206);
      EXPECT_EQ(e->Message, "Buffer already full");
    }
    if (auto* k = dynamic_cast<const ResponseContinue*>(r->get())) {
      EXPECT_EQ(k->Continue, c.cont);
      EXPECT_EQ(k->Progress, c.progress);
    }
  }
}

}  // namespace
}  // namespace moonquill::agent::probe
