/*
 * Tests `DecodeChromeCPU` by reading JSON strings from memory into fresh profiles and checking the
 * edges, times and headers it builds, through the `Edge`, `Values` and `Marshall` helpers. Costs
 * come out as hit counts and as the profile's duration split evenly over all hits, idle ones
 * included. Depth tests run the reader on a thread with a 1 MiB stack through `OnStack`. Every
 * error case must leave the profile with no nodes and no headers.
 */
#include "agent/graph/chrome_cpu_reader.h"

#include <pthread.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/graph/readers_test_helpers.h"

namespace moonquill::agent::graph {
namespace {

using namespace testing_helpers;


// Wraps the text in a stream for the reader. The default path holds a space, which the "_server"
// header shows as '+'.
Error Decode(const std::string& json, Profile& p, std::string_view path = "/srv/profiles/run 1.cpuprofile") {
  std::istringstream in(json);
  return DecodeChromeCPU(in, p, path);
}

// 10 ms over 10 hits: one millisecond per hit.
const std::string kProfile = R"J({"startTime": 1.0, "endTime": 1.01, "samples": [1, 2], "timestamps": [5, 6],
  "head": {"functionName": "(root)", "url": "", "lineNumber": 0, "hitCount": 0, "callUID": 1, "children": [
    {"functionName": "main", "url": "file:///srv/app/a.js", "lineNumber": 12, "hitCount": 2, "callUID": 2,
     "children": [{"functionName": "", "url": "file:///srv/app/lib/b.js", "lineNumber": 0, "hitCount": 3,
                   "callUID": 3, "children": []}]},
    {"functionName": "(idle)", "url": "", "hitCount": 5, "callUID": 4, "children": []}]}})J";

// The profile lasts 10 ms and holds 10 hits in all (main 2, b.js 3, idle 5), so each hit is worth
// 1000 µs even though the idle hits make no edge.
TEST(DecodeChromeCPUTest, EdgesTimesAndHeaders) {
  Profile p = NewProfile();
  ASSERT_FALSE(Decode(kProfile, p));
  // Inclusive: main's own 2 hits plus its callee's 3 give ct 5 and 5000 µs. The URL shortens to
  // its base name, and a nonzero lineNumber is kept.
  EXPECT_EQ(Edge(p, "(root)", "main?file=a.js&line=12"), (Values{5, 5000}));
  // An empty functionName becomes "(anonymous function)", and lineNumber 0 gives no line part.
  EXPECT_EQ(Edge(p, "main?file=a.js&line=12", "(anonymous function)?file=b.js"), (Values{3, 3000}));
  EXPECT_EQ(p.graph.FindNode("(idle)"), nullptr);
  // The edge into the root has ct 1, and its time is the 5 non-idle hits only: 5000 µs, not the
  // whole 10 ms.
  EXPECT_EQ(Edge(p, "", "(root)"), (Values{1, 5000}));
  EXPECT_EQ(*p.graph.dimensions(), (std::vector<std::string>{"ct", "cpu"}));
  EXPECT_EQ(p.graph.root_id(), "(root)");
  EXPECT_EQ(p.header.at("cost-dimensions"), "ct cpu");
  EXPECT_EQ(p.header.at("graph-root-id"), "(root)");
  EXPECT_EQ(p.header.at("probed-language"), "js");
  EXPECT_EQ(p.header.at("probed-runtime"), "V8 CPU profile");
  // The base name of "/srv/profiles/run 1.cpuprofile", with the space written as '+'.
  EXPECT_EQ(p.header.at("_server"), "argv[0]=run+1.cpuprofile");
}

// Each key here is spelt in a different case and still read. The URL's query "?v=2" is dropped
// from the file name, and 4 ms over 4 hits is 1000 µs a hit.
TEST(DecodeChromeCPUTest, KeysInAnyLetterCase) {
  Profile p = NewProfile();
  ASSERT_FALSE(Decode(R"({"STARTTIME": 0, "EndTime": 0.004, "Head": {"FunctionName": "r", "CallUid": 1,
      "Children": [{"functionname": "f", "URL": "https://cdn.example/x/app.js?v=2", "LINENUMBER": 3,
                    "HitCount": 4, "calluid": 2}]}})",
                      p));
  EXPECT_EQ(Edge(p, "r", "f?file=app.js&line=3"), (Values{4, 4000}));
}

// A call id is one node wherever it was called from: both parents' edges go
// to it, and its callees' costs add up over both calls.
TEST(DecodeChromeCPUTest, CallsWithOneIdAreMerged) {
  // Six hits over 6 ms are 1000 µs each.
  Profile p = NewProfile();
  ASSERT_FALSE(Decode(R"({"startTime": 0, "endTime": 0.006, "head": {"functionName": "r", "callUID": 1,
      "children": [
        {"functionName": "a", "callUID": 2, "children": [
          {"functionName": "shared", "callUID": 9, "hitCount": 1, "children": [
             {"functionName": "leaf", "callUID": 10, "hitCount": 1}]}]},
        {"functionName": "b", "callUID": 3, "children": [
          {"functionName": "shared", "callUID": 9, "hitCount": 2, "children": [
             {"functionName": "leaf", "callUID": 10, "hitCount": 2}]}]}]}})",
                      p));
  // The edge from a counts only the subtree under that call, shared 1 plus leaf 1, not the merged
  // node's total of 6.
  EXPECT_EQ(Edge(p, "a", "shared"), (Values{2, 2000}));
  EXPECT_EQ(Edge(p, "b", "shared"), (Values{4, 4000}));
  // The merged node's callee edge sums the leaf hits of both calls: 1 + 2 = 3.
  EXPECT_EQ(Edge(p, "shared", "leaf"), (Values{3, 3000}));
  // One call from each of a and b.
  EXPECT_EQ(p.graph.FindNode("shared")->called, 2);
}

// A 5 s profile with no hits at all must give zero time, with no division by the zero hit count.
TEST(DecodeChromeCPUTest, NoHitsGiveNoTime) {
  Profile p = NewProfile();
  ASSERT_FALSE(Decode(R"({"startTime": 0, "endTime": 5, "head": {"functionName": "r", "callUID": 1,
      "children": [{"functionName": "f", "callUID": 2}]}})",
                      p));
  EXPECT_EQ(Edge(p, "r", "f"), (Values{0, 0}));
  EXPECT_EQ(Edge(p, "", "r"), (Values{1, 0}));
}

// Each case gives the callee's name for a function name, URL and line. With no URL, with a node:
// URL, or with a URL ending in a slash, the name has no file and no line either. '%' in a file is
// escaped as %25, CR and LF in a name as %0D and %0A, and a space as '+'.
TEST(DecodeChromeCPUTest, Positions) {
  struct Case {
    std::string name, url;
    int line;
    std::string want;
  };
  for (const Case& c : {
           Case{"f", "", 7, "f"},
           Case{"", "", 0, "(anonymous function)"},
           Case{"f", "node:internal/main/run_main_module", 3, "f"},
           Case{"f", "https://example.com/", 3, "f"},
           Case{"f", "%zz", 3, "f?file=%25zz&line=3"},
           Case{"line\nbreak\r", "file:///a/b c.js", 0, "line%0Abreak%0D?file=b+c.js"},
       }) {
    Profile p = NewProfile();
    // The name with a line break is written with JSON escapes, because raw control characters
    // cannot stand inside a JSON string.
    std::string json = R"({"startTime": 0, "endTime": 1, "head": {"functionName": "r", "callUID": 1,
        "children": [{"functionName": ")" +
                       std::string(c.name == "line\nbreak\r" ? "line\\nbreak\\r" : c.name) + R"(", "url": ")" + c.url +
                       R"(", "lineNumber": )" + std::to_string(c.line) + R"(, "callUID": 2, "hitCount": 1}]}})";
    ASSERT_FALSE(Decode(json, p)) << json;
    // One hit over a 1 s profile is the whole 1000000 µs.
    EXPECT_EQ(Edge(p, "r", c.want), (Values{1, 1000000})) << c.want;
  }
}

// An empty path gives ".", a trailing slash is dropped, and the root "/" is written escaped as
// %2F.
TEST(DecodeChromeCPUTest, ServerHeaderFromBaseName) {
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"prof.json", "argv[0]=prof.json"},
           {"/a/b/", "argv[0]=b"},
           {"", "argv[0]=."},
           {"/", "argv[0]=%2F"},
       }) {
    Profile p = NewProfile();
    // A document with only a head, and no start or end time, still reads and sets the header.
    ASSERT_FALSE(Decode(R"({"head": {"functionName": "r"}})", p, path));
    EXPECT_EQ(p.header.at("_server"), want) << path;
  }
}

// Values that no field reads are passed over whatever they hold, keys
// repeated in other letter cases leave the later one, and a null child is
// a call with nothing set.
TEST(DecodeChromeCPUTest, UnreadValuesRepeatedKeysAndNullChildren) {
  struct Case {
    std::string name;
    std::string json;
    std::string caller, callee;
    Values want;
  };
  for (const Case& c : {
           // NestedUnknown puts "head", "children", "hitCount" and a fractional callUID inside
           // keys nobody reads, to show that they are skipped rather than type-checked. A null in
           // positionTicks is passed over too.
           Case{"NestedUnknown",
                R"({"meta": {"head": [1.5, {"x": null}]}, "startTime": 0, "endTime": 0.002, "head": {"functionName": "r",
                    "callUID": 1, "extra": {"children": [{"callUID": 2.5}], "hitCount": "x"},
                    "children": [{"functionName": "f", "callUID": 2, "hitCount": 2, "deoptReason": "",
                                  "positionTicks": [{"line": 3, "ticks": 1, "other": [true]}, null]}]}})",
                "r", "f", Values{2, 2000}},
           Case{"LaterCaseWins",
                R"({"startTime": 0, "endTime": 0.001, "head": {"functionName": "r", "callUID": 1, "children": [
                    {"functionName": "first", "FUNCTIONNAME": "second", "callUID": 2, "hitCount": 1}]}})",
                "r", "second", Values{1, 1000}},
           Case{"RepeatedKey",
                R"({"startTime": 0, "endTime": 0.001, "head": {"functionName": "r", "callUID": 1, "children": [
                    {"functionName": "f", "callUID": 2, "hitCount": 5, "hitCount": 1}]}})",
                "r", "f", Values{1, 1000}},
           Case{"NullChild",
                R"({"startTime": 0, "endTime": 0.001, "head": {"functionName": "r", "callUID": 1, "children": [
                    null, {"functionName": "f", "callUID": 2, "hitCount": 1}]}})",
                "r", "(anonymous function)", Values{0, 0}},
           Case{"IntegerTimes",
                R"({"startTime": 1, "endTime": 2, "head": {"functionName": "r", "callUID": 1, "children": [
                    {"functionName": "f", "callUID": 2, "hitCount": 4}]}})",
                "r", "f", Values{4, 1000000}},
       }) {
    // In NullChild, the null child becomes an anonymous call with no hits, so its edge is {0, 0}.
    // In IntegerTimes, integer times are taken as seconds: 1 s over 4 hits is 1000000 µs for the
    // callee.
    Profile p = NewProfile();
    Error err = Decode(c.json, p);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(Edge(p, c.caller, c.callee), c.want) << c.name;
  }
}

// One profile spelt in the many ways JSON allows: escapes, UTF-8, number
// forms, blanks, values no field reads, a byte order mark. Common spellings
// and rare ones take different ways through the reader; all give the same
// profile.
TEST(DecodeChromeCPUTest, EverySpellingReadsAlike) {
  // The reference spelling. Each case below must marshal to exactly the native text this one
  // gives.
  const std::string plain = R"({"startTime": 0, "endTime": 0.004, "head": {"functionName": "r", "callUID": 1,
      "children": [{"functionName": "f\u00e9\n\"", "url": "file:///srv/a b/x.js", "lineNumber": 3, "hitCount": 4,
                    "callUID": 2}]}})";
  struct Case {
    std::string name;
    std::string json;
  };
  for (const Case& c : {
           // Holds é as raw UTF-8 bytes, and escapes the slashes in the URL as \/.
           Case{"RawUtf8AndEscapes", "{\"startTime\": 0, \"endTime\": 0.004, \"head\": {\"functionName\": \"r\", "
                                     "\"callUID\": 1, \"children\": [{\"functionName\": \"f\xC3\xA9\\n\\\"\", "
                                     "\"url\": \"file:\\/\\/\\/srv\\/a b\\/x.js\", \"lineNumber\": 3, "
                                     "\"hitCount\": 4, \"callUID\": 2}]}}"},
           Case{"UnicodeEscapes", R"({"startTime": 0, "endTime": 0.004, "head": {"functionName": "\u0072", "callUID": 1,
                "children": [{"functionName": "f\u00E9\u000a\u0022", "url": "file:///srv/a\u0020b/x.js",
                              "lineNumber": 3, "hitCount": 4, "callUID": 2}]}})"},
           Case{"NumberForms", R"({"startTime": -0.0, "endTime": 4E-3, "head": {"functionName": "r", "callUID": 1,
                "children": [{"functionName": "f\u00e9\n\"", "url": "file:///srv/a b/x.js", "lineNumber": 3,
                              "hitCount": 4, "callUID": 2, "columnNumber": -12, "id": 123456789012345678}]}})"},
           Case{"Blanks", "\r\n\t{ \"startTime\" :0 ,\"endTime\"\t:\r0.004,\n\"head\":{\"functionName\":\"r\","
                          "\"callUID\":1,\"children\":[ {\"functionName\":\"f\\u00e9\\n\\\"\",\"url\":"
                          "\"file:///srv/a b/x.js\",\"lineNumber\":3,\"hitCount\":4,\"callUID\":2} ] } }\n"},
           Case{"UnreadValues", R"({"startTime": 0, "endTime": 0.004, "x": [true, false, null, {}, [], {"a": [1.5e300]}],
                "samples": [], "timestamps": [1, -2], "head": {"functionName": "r", "callUID": 1, "deoptReason": "",
                "children": [{"functionName": "f\u00e9\n\"", "url": "file:///srv/a b/x.js", "lineNumber": 3,
                              "hitCount": 4, "callUID": 2, "positionTicks": [{"line": 1, "ticks": 2}],
                              "children": []}]}})"},
           Case{"ByteOrderMark", "\xEF\xBB\xBF" + plain},
       }) {
    // Both profiles are decoded from scratch, so the comparison covers every header and edge, not
    // just one edge.
    Profile want = NewProfile();
    ASSERT_FALSE(Decode(plain, want));
    Profile got = NewProfile();
    Error err = Decode(c.json, got);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(Marshall(got).value(), Marshall(want).value()) << c.name;
  }
  Profile p = NewProfile();
  ASSERT_FALSE(Decode(plain, p));
  // A newline in a name is written %0A, while é stays raw UTF-8 and the double quote is kept as
  // is.
  EXPECT_EQ(Edge(p, "r", "f\xC3\xA9%0A\"?file=x.js&line=3"), (Values{4, 4000}));
}

// A call tree 4000 levels deep. The reader must walk it without running out of stack.
TEST(DecodeChromeCPUTest, DeepTreeDoesNotRecurse) {
  std::string json = R"({"startTime": 0, "endTime": 1, "head": )";
  const int depth = 4000;
  for (int i = 0; i < depth; ++i) {
    json += R"({"functionName": "f)" + std::to_string(i) + R"(", "callUID": )" + std::to_string(i) +
            R"(, "hitCount": 1, "children": [)";
  }
  for (int i = 0; i < depth; ++i) json += "]}";
  json += "}";
  Profile p = NewProfile();
  ASSERT_FALSE(Decode(json, p));
  // Every call has one hit, so the edge into f1 carries the 3999 hits below f0.
  EXPECT_EQ(Edge(p, "f0", "f1"), (Values{depth - 1, 1000 * (depth - 1) / depth * 1000}));
}

// Runs `fn` on a thread of its own with a stack of `bytes`.
void OnStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A repeated key takes a document past both fast readers to the one that
// keeps the whole document, whose copies recurse once per level: it takes
// documents up to 1024 levels deep and refuses deeper ones before building
// anything, on a small stack too.
TEST(DecodeChromeCPUTest, DeepDocumentsOffTheFastWayAreRefusedBeforeTheyAreBuilt) {
  // The repeated "startTime" at the end of each document is what sends it to the reader that keeps
  // the whole document.
  auto nested = [](int levels, const std::string& inner) {
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
  };
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  const std::string deeper = "V8 CPU profile nested more than 1024 levels deep";
  // JustBelowTheFastLimit is 9991 levels deep, which the fast readers would take, yet it is
  // refused with the 1024 bound. OneBeyond is the object plus 1024 arrays, 1025 levels.
  const Case cases[] = {
      {"FiveThousand", R"({"callUID":1,"x":)" + nested(5000, "") + R"(,"startTime":0,"startTime":0})", deeper},
      {"JustBelowTheFastLimit",
       R"({"head": {"callUID": 1}, "x":)" + nested(9990, "1") + R"(,"startTime":0,"startTime":0})", deeper},
      {"OneBeyond", R"({"head": {"callUID": 1}, "x":)" + nested(1024, "") + R"(,"startTime":0,"startTime":0})",
       deeper},
      {"BracketsInStringsDoNotCount",
       R"({"x": ")" + std::string(5000, '[') + R"(\"]", "startTime": 0, "startTime": 0})",
       "V8 CPU profile without a head call"},
  };
  for (const Case& c : cases) {
    Error err;
    Profile p = NewProfile();
    // 1 MiB of stack: the refusal has to come before any deep copy, or these cases would overflow
    // the thread's stack.
    OnStack(size_t{1} << 20, [&] { err = Decode(c.json, p); });
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(p.graph.NodeCount(), 0u) << c.name;
  }
  // At the limit: the document, an object around "x", is 1024 deep.
  Profile p = NewProfile();
  // The outer object plus 1023 arrays is exactly 1024 levels, so it is accepted and the head's
  // name becomes the root.
  Error err =
      Decode(R"({"head": {"callUID": 1, "functionName": "r"}, "x":)" + nested(1023, "1") +
                 R"(,"startTime":0,"startTime":0})",
             p);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p.graph.root_id(), "r");
}

// The fast readers take any document up to 9998 levels deep; a deeper one
// is refused whatever it holds, and the refusal names that bound, not the
// smaller one of the reader that keeps the whole document.
TEST(DecodeChromeCPUTest, DocumentsDeeperThanEveryReaderTakesNameTheirBound) {
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
  };
  // Calls each the only child of the one before: call k is 2k levels deep.
  auto chain = [](int calls) {
    // The outer object is level 1 and call k's object sits at level 2k + 2. With 4999 calls, the
    // last one, call 4998, is at level 9998, the bound itself.
    std::string json = R"({"startTime": 0, "endTime": 1, "head": )";
    for (int i = 0; i < calls; ++i) {
      json += R"({"functionName": "f)" + std::to_string(i) + R"(", "callUID": )" + std::to_string(i) +
              R"(, "hitCount": 1)" + (i + 1 < calls ? R"(, "children": [)" : "");
    }
    // The last call has no children list. This closes its object.
    json += "}";
    // Closes the children list and the object of every call but the last.
    for (int i = 0; i + 1 < calls; ++i) json += "]}";
    return json + "}";
  };
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // empty: read
  };
  const std::string deeper = "V8 CPU profile nested more than 9998 levels deep";
  // AtTheBound is the object plus 9997 arrays, 9998 levels. OneBeyond is 9999 levels.
  const Case cases[] = {
      {"AtTheBound", R"({"head": {"callUID": 1, "functionName": "r"}, "x": )" + nested(9997) + "}", ""},
      {"OneBeyond", R"({"head": {"callUID": 1, "functionName": "r"}, "x": )" + nested(9998) + "}", deeper},
      {"TenThousand", R"({"head": {"callUID": 1, "functionName": "r"}, "x": )" + nested(9999) + "}", deeper},
      {"CallsAtTheBound", chain(4999), ""},
      {"CallsTenThousandLevelsDeep", chain(5000), deeper},
      {"OneBeyondWithARepeatedKey",
       R"({"head": {"callUID": 1}, "x":)" + nested(9998) + R"(,"startTime":0,"startTime":0})", deeper},
  };
  for (const Case& c : cases) {
    Error err;
    Profile p = NewProfile();
    // The same 1 MiB stack: documents at the bound must read without running out of stack.
    OnStack(size_t{1} << 20, [&] { err = Decode(c.json, p); });
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_GT(p.graph.NodeCount(), 0u) << c.name;
    } else {
      EXPECT_EQ(err.message(), c.want) << c.name;
      EXPECT_EQ(p.graph.NodeCount(), 0u) << c.name;
    }
  }
}

// One failing document, named for the test, with the exact error message it must give.
struct ErrorCase {
  std::string name;
  std::string json;
  std::string want;
};

class DecodeChromeCPUErrorTest : public testing::TestWithParam<ErrorCase> {};

// The reader must fail before adding anything: no nodes, and none of the headers a successful read
// sets.
TEST_P(DecodeChromeCPUErrorTest, FailsAddingNothing) {
  Profile p = NewProfile();
  Error err = Decode(GetParam().json, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().want);
  EXPECT_EQ(p.graph.NodeCount(), 0u);
  EXPECT_TRUE(p.header.empty());
}

// Messages name the field by its path from the enclosing object. A nested child is reported as
// "children.callUID", not under head, and the top-level value as "(value)". 2.0 is refused where
// an integer belongs, even though it is whole. A truncated document fails as unexpected end of
// input.
INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeChromeCPUErrorTest,
    testing::Values(
        ErrorCase{"NoHead", R"({"startTime": 0})", "V8 CPU profile without a head call"},
        ErrorCase{"NullHead", R"({"head": null})", "V8 CPU profile without a head call"},
        ErrorCase{"FractionHitCount", R"({"head": {"hitCount": 1.5}})",
                  "json: cannot unmarshal number into field head.hitCount of type int"},
        ErrorCase{"FractionInChild", R"({"head": {"children": [{"callUID": 2.0}]}})",
                  "json: cannot unmarshal number into field children.callUID of type int"},
        ErrorCase{"StringName", R"({"head": {"functionName": 5}})",
                  "json: cannot unmarshal number into field head.functionName of type string"},
        ErrorCase{"ChildNotObject", R"({"head": {"children": [1]}})",
                  "json: cannot unmarshal number into field children of type object"},
        ErrorCase{"ChildrenNotList", R"({"head": {"children": {}}})",
                  "json: cannot unmarshal object into field head.children of type list"},
        ErrorCase{"SampleFraction", R"({"head": {}, "samples": [1, 2.5]})",
                  "json: cannot unmarshal number into field samples of type int"},
        ErrorCase{"StartTimeString", R"({"head": {}, "startTime": "0"})",
                  "json: cannot unmarshal string into field startTime of type float"},
        ErrorCase{"TickFraction", R"({"head": {"positionTicks": [{"line": 1, "ticks": 0.5}]}})",
                  "json: cannot unmarshal number into field head.positionTicks.ticks of type int"},
        ErrorCase{"TopList", R"([1])", "json: cannot unmarshal array into field (value) of type object"},
        ErrorCase{"BadJson", R"({"head": )", "unexpected end of JSON input"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace moonquill::agent::graph
