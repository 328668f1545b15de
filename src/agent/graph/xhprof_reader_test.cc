/*
 * Tests DecodeXHProf on PHP-serialized data built by the Key and Cost helpers. The tests cover
 * edges from "caller==>callee" keys and from bare root keys, and how cost fields are handled by
 * name, letter case, null and kind. They also cover key order, duplicate keys, data the one-pass
 * reader leaves to the full unserializer, and the exact refusal messages, after which no node may
 * exist.
 */
#include "agent/graph/xhprof_reader.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/profile.h"
#include "agent/graph/readers_test_helpers.h"

namespace moonquill::agent::graph {
namespace {

using namespace testing_helpers;

using namespace std::string_literals;

// ct, wt, cpu, mu, pmu as PHP writes one entry.
std::string Cost(const std::string& ct, const std::string& wt, const std::string& cpu, const std::string& mu,
                 const std::string& pmu) {
  // Each argument is a whole serialized value with its own ";", such as "i:1;" or "N;", placed
  // after its field name in ct, wt, cpu, mu, pmu order.
  return "a:5:{s:2:\"ct\";" + ct + "s:2:\"wt\";" + wt + "s:3:\"cpu\";" + cpu + "s:2:\"mu\";" + mu +
         "s:3:\"pmu\";" + pmu + "}";
}

// The length is k's byte count, so keys holding NUL or newline bytes still carry the length the
// serialized form needs.
std::string Key(const std::string& k) { return "s:" + std::to_string(k.size()) + ":\"" + k + "\";"; }

TEST(DecodeXHProfTest, EdgesAndRoot) {
  // A bare key has no "==>", so "main()" becomes the edge from the unnamed caller "" and carries
  // the graph's total.
  std::string data = "a:2:{" + Key("main()") + Cost("i:1;", "i:100;", "i:80;", "i:1000;", "i:2000;") +
                     Key("main()==>foo") + Cost("i:2;", "i:50;", "i:40;", "i:500;", "i:600;") + "}";
  Profile p = NewProfile();
  ASSERT_FALSE(DecodeXHProf(data, p));
  EXPECT_EQ(Edge(p, "", "main()"), (Values{1, 100, 80, 1000, 2000}));
  EXPECT_EQ(Edge(p, "main()", "foo"), (Values{2, 50, 40, 500, 600}));
  EXPECT_EQ(p.graph.FindNode("foo")->inclusive_cost.values(), (Values{2, 50, 40, 500, 600}));
  EXPECT_EQ(p.graph.root_id(), "main()");
  EXPECT_EQ(p.header.at("cost-dimensions"), "wt cpu mu pmu");
  EXPECT_EQ(p.graph.InclusiveCost().values(), (Values{1, 100, 80, 1000, 2000}));
}

TEST(DecodeXHProfTest, KeysInAnyCaseMissingAndNullAndOthers) {
  std::string data = "a:3:{" + Key("a==>b") + "a:4:{s:2:\"CT\";i:3;s:2:\"Wt\";d:7;s:2:\"mu\";N;s:3:\"xyz\";s:1:\"q\";}" +
                     Key("a==>c") + "N;" + Key("a==>d==>e") + "a:0:{}" + "}";
  Profile p = NewProfile();
  Error err = DecodeXHProf(data, p);
  // An empty PHP array is a list, not a cost record.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal array into field \"a==>d==>e\" of type xhprofCost");

  // CT and Wt match regardless of case, d:7 counts as 7, mu given as N stays 0, the unknown xyz is
  // skipped, and the entry N; gives an edge of zeros.
  data = "a:3:{" + Key("a==>b") + "a:4:{s:2:\"CT\";i:3;s:2:\"Wt\";d:7;s:2:\"mu\";N;s:3:\"xyz\";s:1:\"q\";}" +
         Key("a==>c") + "N;" + Key("a==>d==>e") + "a:1:{s:3:\"pmu\";i:-4;}" + "}";
  p = NewProfile();
  ASSERT_FALSE(DecodeXHProf(data, p));
  EXPECT_EQ(Edge(p, "a", "b"), (Values{3, 7, 0, 0, 0}));
  EXPECT_EQ(Edge(p, "a", "c"), (Values{0, 0, 0, 0, 0}));
  // The key is split at its first "==>".
  EXPECT_EQ(Edge(p, "a", "d==>e"), (Values{0, 0, 0, 0, -4}));
}

TEST(DecodeXHProfTest, IntegersBeyond32Bits) {
  // 3000000000 and the whole float 5000000000 exceed 32 bits but fit int64, so both are kept
  // exactly.
  std::string data = "a:1:{" + Key("main()") + Cost("i:1;", "i:3000000000;", "d:5000000000;", "i:0;", "i:0;") + "}";
  Profile p = NewProfile();
  ASSERT_FALSE(DecodeXHProf(data, p));
  EXPECT_EQ(Edge(p, "", "main()"), (Values{1, 3000000000, 5000000000, 0, 0}));
}

TEST(DecodeXHProfTest, LineEndsInNamesAreEscaped) {
  std::string data = "a:1:{" + Key("main()==>load::/srv/a\nb.php") + Cost("i:1;", "i:1;", "i:1;", "i:1;", "i:1;") + "}";
  Profile p = NewProfile();
  ASSERT_FALSE(DecodeXHProf(data, p));
  EXPECT_EQ(Edge(p, "main()", "load::/srv/a%0Ab.php"), (Values{1, 1, 1, 1, 1}));
}

// The entries count in the byte order of their keys, whatever order the
// file has, and of two equal keys the later one stays.
TEST(DecodeXHProfTest, EntriesInKeyOrderLastOfEqualKeys) {
  // Sorted by bytes, the keys run a==>b, b==>c, b==>c, main(), so nodes appear as a, b, c, then
  // the unnamed caller and main(). The second b==>c, with ct 3, replaces the first.
  std::string data = "a:4:{" + Key("b==>c") + Cost("i:1;", "i:1;", "i:1;", "i:1;", "i:1;") + Key("main()") +
                     Cost("i:1;", "i:9;", "i:9;", "i:9;", "i:9;") + Key("a==>b") +
                     Cost("i:1;", "i:2;", "i:2;", "i:2;", "i:2;") + Key("b==>c") +
                     Cost("i:3;", "i:4;", "i:4;", "i:4;", "i:4;") + "}";
  Profile p = NewProfile();
  ASSERT_FALSE(DecodeXHProf(data, p));
  std::vector<std::string> names;
  for (const Node& n : p.graph.nodes()) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "", "main()"}));
  EXPECT_EQ(Edge(p, "b", "c"), (Values{3, 4, 4, 4, 4}));
}

// Keys that are numbers, texts with NUL bytes and values nested deeper
// than a cost are read as the serialized form defines them.
TEST(DecodeXHProfTest, UnusualKeysAndValues) {
  struct Case {
    std::string name;
    std::string data;
    std::string caller, callee;
    Values want;
  };
  const std::string one = Cost("i:1;", "i:1;", "i:1;", "i:1;", "i:1;");
  // Each case is one the one-pass reader refuses: a NUL in a key or cost name, an integer key, a
  // nested array, or a "+" sign. The result therefore comes from the full unserializer.
  for (const Case& c : {
           Case{"NulInKey", "a:1:{s:7:\"a==>\0b\0\";"s + one + "}", "a", "b", Values{1, 1, 1, 1, 1}},
           Case{"NumberKeyAfterText", "a:2:{" + Key("x==>y") + one + "i:5;" + one + "}", "", "5", Values{1, 1, 1, 1, 1}},
           Case{"NestedUnknown", "a:1:{" + Key("x==>y") + "a:2:{s:2:\"ct\";i:7;s:1:\"n\";a:1:{i:0;d:1.5;}}}", "x", "y",
                Values{7, 0, 0, 0, 0}},
           Case{"NulInCostKey", "a:1:{" + Key("x==>y") + "a:1:{s:3:\"c\0t\";i:7;}}"s, "x", "y", Values{7, 0, 0, 0, 0}},
           Case{"SignedCount", "a:1:{" + Key("x==>y") + "a:1:{s:2:\"ct\";i:+7;}}", "x", "y", Values{7, 0, 0, 0, 0}},
       }) {
    Profile p = NewProfile();
    Error err = DecodeXHProf(c.data, p);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(Edge(p, c.caller, c.callee), c.want) << c.name;
  }
}

TEST(DecodeXHProfTest, NullDataIsEmpty) {
  Profile p = NewProfile();
  // "N;" is null data, which decodes without error and adds no node.
  ASSERT_FALSE(DecodeXHProf("N;", p));
  EXPECT_EQ(p.graph.NodeCount(), 0u);
}

struct ErrorCase {
  std::string name;
  std::string data;
  std::string want;
};

class DecodeXHProfErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeXHProfErrorTest, FailsAddingNothing) {
  Profile p = NewProfile();
  Error err = DecodeXHProf(GetParam().data, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().want);
  // Every refusal happens before any entry is added, so the graph must stay empty.
  EXPECT_EQ(p.graph.NodeCount(), 0u);
}

// A valid entry placed before a bad one shows that a good entry read earlier is not added either.
const std::string kGood = Key("main()") + Cost("i:1;", "i:1;", "i:1;", "i:1;", "i:1;");

// TopList's key i:0 makes the data a list, and HugeFloat's 1e25 is whole but not below 1e21, so it
// is no cost. NaNAnywhere puts the NaN under an unknown field, which the finite check still
// reaches.
INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeXHProfErrorTest,
    testing::Values(
        ErrorCase{"TopList", "a:1:{i:0;" + Cost("i:1;", "i:1;", "i:1;", "i:1;", "i:1;") + "}",
                  "json: cannot unmarshal array into XHProf data of type map"},
        ErrorCase{"TopString", "s:1:\"x\";", "json: cannot unmarshal string into XHProf data of type map"},
        ErrorCase{"Fraction", "a:2:{" + kGood + Key("x==>y") + Cost("i:1;", "d:1.5;", "i:1;", "i:1;", "i:1;") + "}",
                  "json: cannot unmarshal number 1.5 into field \"x==>y\".wt of type int64"},
        ErrorCase{"HugeFloat", "a:1:{" + Key("x") + Cost("i:1;", "d:1.0E+25;", "i:1;", "i:1;", "i:1;") + "}",
                  "json: cannot unmarshal number 1e+25 into field \"x\".wt of type int64"},
        ErrorCase{"String", "a:1:{" + Key("x") + Cost("s:1:\"1\";", "i:1;", "i:1;", "i:1;", "i:1;") + "}",
                  "json: cannot unmarshal string into field \"x\".ct of type int64"},
        ErrorCase{"Bool", "a:1:{" + Key("x") + Cost("i:1;", "i:1;", "b:1;", "i:1;", "i:1;") + "}",
                  "json: cannot unmarshal bool into field \"x\".cpu of type int64"},
        ErrorCase{"CostString", "a:1:{" + Key("x") + "s:1:\"1\";}",
                  "json: cannot unmarshal string into field \"x\" of type xhprofCost"},
        ErrorCase{"NaNAnywhere", "a:1:{" + Key("x") + "a:1:{s:5:\"other\";d:NAN;}}", "json: unsupported value: NaN"},
        ErrorCase{"IntOutOfRange", "a:1:{" + Key("x") + Cost("i:1;", "i:99999999999999999999;", "i:1;", "i:1;", "i:1;") + "}",
                  "Integer \"99999999999999999999\" out of range in serialized data at byte 40"},
        ErrorCase{"Truncated", "a:1:{" + Key("x"), "Unexpected end of serialized data at byte 13"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeXHProfTest, LongKeysAreCutInMessages) {
  // A 5000-byte key with a fractional cost: the message may show only part of the key, staying
  // under 120 bytes.
  std::string key(5000, 'k');
  std::string data = "a:1:{" + Key(key) + Cost("i:1;", "d:0.5;", "i:1;", "i:1;", "i:1;") + "}";
  Profile p = NewProfile();
  Error err = DecodeXHProf(data, p);
  ASSERT_TRUE(err);
  EXPECT_LT(err.message().size(), 120u) << err.message();
}

TEST(DecodeXHProfTest, FromStream) {
  // The stream is read whole and decoded as bytes, giving the same edge as the string form.
  std::istringstream in("a:1:{" + kGood + "}");
  Profile p = NewProfile();
  ASSERT_FALSE(DecodeXHProf(in, p));
  EXPECT_EQ(Edge(p, "", "main()"), (Values{1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace moonquill::agent::graph
