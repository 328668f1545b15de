#include "agent/http/signature.h"

#include <gtest/gtest.h>

namespace moonquill::agent::http {
namespace {

Signature Decode(const std::string& json) {
  auto sig = DecodeSignature(json);
  EXPECT_TRUE(sig.ok()) << json << ": " << sig.error().message();
  return sig.ok() ? *sig : Signature{};
}

struct StringCase {
  const char* json;
  const char* want;
};

TEST(SignatureTest, StringAppendsSignatureThenOptionsInNameOrder) {
  const StringCase cases[] = {
      {R"({"signature":"SIG","query_string":"a=1&b=2",
           "options":{"timespan_threshold_ratio":0.5,"auto_enable":0,"aggreg_samples":10}})",
       "a=1&b=2&signature=SIG&aggreg_samples=10&auto_enable=0&timespan_threshold_ratio=0.50"},
      // Already signed: no second "signature=".
      {R"({"signature":"SIG","query_string":"a=1&signature=SIG","options":{"x":1}})",
       "a=1&signature=SIG&x=1"},
      {R"({"signature":"S","query_string":"q","options":{"timespan_threshold_ratio":1}})",
       "q&signature=S&timespan_threshold_ratio=1.00"},
      {R"({"signature":"S","query_string":"q","options":{"n":2.9,"m":-2.9}})",
       "q&signature=S&m=-2&n=2"},
      {R"({"signature":"S","query_string":"q","options":{"flag":"on","b":true,"z":null}})",
       "q&signature=S&b=0&flag=on&z=0"},
      // Names and texts as the service gave them: nothing escaped, nothing
      // encoded twice.
      {R"({"signature":"S","query_string":"q","options":{"opt":"a b/c","d e":"f+g","enc":"%2F"}})",
       "q&signature=S&d e=f+g&enc=%2F&opt=a b/c"},
      {R"({"signature":"S","query_string":"q","options":{"timespan_threshold_ratio":"x"}})",
       "q&signature=S&timespan_threshold_ratio=x"},
      {R"({"signature":"S","query_string":"q","options":{"timespan_threshold_ratio":false}})",
       "q&signature=S&timespan_threshold_ratio=0.00"},
      // An options list holds nothing.
      {R"({"signature":"S","query_string":"q","options":[1,2]})", "q&signature=S"},
      {R"({"signature":"S","query_string":"q"})", "q&signature=S"},
  };
  for (const StringCase& c : cases) EXPECT_EQ(Decode(c.json).String(), c.want) << c.json;
}

TEST(SignatureTest, ATextThatWouldBreakItsLineIsNotDecoded) {
  const char* cases[] = {
      R"({"signature":"S","query_string":"q","options":{"c":"1\r\nX-Injected: 1"}})",
      R"({"signature":"S","query_string":"q","options":{"c":"1\nX"}})",
      R"({"signature":"S","query_string":"q","options":{"a\nb":1}})",
      R"({"signature":"S","query_string":"q","options":{"z":"a\u0000b"}})",
      R"({"signature":"S","query_string":"q\r\nX: 1"})",
      // The signature is appended to the query text too.
      R"({"signature":"abc\r\nMoonquill-Probe: noop","query_string":"q"})",
      R"({"signature":"abc\n","query_string":"q"})",
      R"({"signature":"a\u0000b","query_string":"q"})",
  };
  for (const char* json : cases) {
    auto sig = DecodeSignature(json);
    ASSERT_FALSE(sig.ok()) << json;
    EXPECT_EQ(sig.error().message(), "the signed query or one of its options holds a line break or a NUL byte");
  }
  // Other characters go through, "&", "=" and "#" included.
  EXPECT_EQ(Decode(R"({"signature":"S","query_string":"q","options":{"b":"x&y=z#f\t"}})").String(),
            "q&signature=S&b=x&y=z#f\t");
}

TEST(SignatureTest, AgentIDsAndRequestID) {
  Signature sig;
  sig.QueryString = "collabToken=c&agentIds=agent-1%2Crequest-id-7f3%2Cagent-2&expires=1";
  EXPECT_EQ(sig.AgentIDs(), (std::vector<std::string>{"agent-1", "request-id-7f3", "agent-2"}));
  EXPECT_EQ(sig.RequestID(), "7f3");

  // Escaped twice: unescaped once more.
  sig.QueryString = "agentIds=a%252Crequest-id-1";
  EXPECT_EQ(sig.AgentIDs(), (std::vector<std::string>{"a", "request-id-1"}));

  sig.QueryString = "agentIds=&x=1";
  EXPECT_EQ(sig.AgentIDs(), (std::vector<std::string>{""}));
  EXPECT_EQ(sig.RequestID(), "");
  sig.QueryString = "x=1";
  EXPECT_EQ(sig.AgentIDs(), (std::vector<std::string>{""}));

  // A query that does not decode gives no ids.
  sig.QueryString = "agentIds=a&bad=%zz";
  EXPECT_TRUE(sig.AgentIDs().empty());
  sig.QueryString = "agentIds=a%25zz";
  EXPECT_TRUE(sig.AgentIDs().empty());
}

TEST(SignatureTest, HasOption) {
  const Signature sig = Decode(
      R"({"signature":"S","query_string":"q",
          "options":{"one":1,"onefive":1.5,"two":2,"text":"1","half":0.5,"neg":-1,"t":true}})");
  EXPECT_TRUE(sig.HasOption("one"));
  EXPECT_TRUE(sig.HasOption("onefive"));
  for (const char* name : {"two", "text", "half", "neg", "t", "absent"}) EXPECT_FALSE(sig.HasOption(name)) << name;
  EXPECT_FALSE(Decode(R"({"options":[1]})").HasOption("0"));
}

TEST(SignatureTest, DecodesLinksAndRefusesBadShapes) {
  const Signature sig = Decode(
      R"({"SIGNATURE":"S","Query_String":"q","_links":{"profile":{"href":"/api/v1/profiles/p1"}}})");
  EXPECT_EQ(sig.signature, "S");
  EXPECT_EQ(sig.QueryString, "q");
  ASSERT_TRUE(sig.Links.has_value());
  EXPECT_EQ(GetLink(*sig.Links, "profile"), "/api/v1/profiles/p1");
  EXPECT_FALSE(Decode(R"({"signature":"S"})").Links.has_value());
  EXPECT_FALSE(DecodeSignature("not json").ok());
  EXPECT_FALSE(DecodeSignature(R"({"signature":5})").ok());
  // Options are kept whole; an answer nested thousands deep is refused.
  auto deep = DecodeSignature(R"({"options":{"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
}

}  // namespace
}  // namespace moonquill::agent::http
