/*
 * Tests the native text format's reader, writer and call-line codec: the worked example, header
 * and body edge cases, block and dimension rules, and write-then-read round trips. Each reader
 * test is parameterized to run once through Unmarshall over memory and once through
 * UnmarshallReader over an istringstream, so the two entry points must agree on every case.
 * Results are checked through the Edge helper, the header map and captured log text. Writer tests
 * either build a profile directly or read text first, and most read the written text back to show
 * it survives a second pass.
 */
#include "agent/graph/native_format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

namespace moonquill::agent::graph {
namespace {

using Values = std::vector<int64_t>;

// Returns the cost values of the edge from caller to callee, or an empty vector when either node
// or the edge is missing, so expectations compare plain lists without null checks; an empty caller
// finds the root of roots, which WorkedExample relies on.
Values Edge(Graph& g, std::string_view caller, std::string_view callee) {
  Node* from = g.FindNode(caller);
  Node* to = g.FindNode(callee);
  if (from == nullptr || to == nullptr) return {};
  const Cost* cost = from->callees.Find(*to);
  return cost == nullptr ? Values{} : cost->values();
}

// The header comment's example as exact text. Marshall must write it back byte for byte, so its
// header keys are already in the writer's order and casing, and "ct" is left out of
// Cost-Dimensions as the writer leaves it out.
constexpr std::string_view kWorkedExample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "Graph-Root-Id: main()\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

// Both readers must agree; every test runs through both.
enum class Source { kMemory, kStream };
class NativeReaderTest : public ::testing::TestWithParam<Source> {
 protected:
  // The stream path copies the text into a std::string because istringstream keeps its own buffer;
  // the memory path reads the view directly.
  Error Read(std::string_view data, Profile& p, log::Logger* logger = nullptr) {
    if (GetParam() == Source::kMemory) return Unmarshall(data, p, logger);
    std::istringstream in{std::string(data)};
    return UnmarshallReader(in, p, logger);
  }
};
INSTANTIATE_TEST_SUITE_P(Sources, NativeReaderTest, ::testing::Values(Source::kMemory, Source::kStream));

// A caller-less body line becomes an edge from the root of roots, foo's inclusive cost equals its
// only incoming edge, and the header map holds lower-cased keys without "file-format".
TEST_P(NativeReaderTest, WorkedExample) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read(kWorkedExample, p).ok());
  EXPECT_EQ(p.graph.root_id(), "main()");
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{1, 100, 80, 1000, 2000}));
  EXPECT_EQ(Edge(p.graph, "main()", "foo"), (Values{2, 50, 40, 500, 600}));
  EXPECT_EQ(p.graph.FindNode("foo")->inclusive_cost.values(), (Values{2, 50, 40, 500, 600}));
  EXPECT_EQ(p.header, (HeaderMap{{"cost-dimensions", "wt cpu mu pmu"}, {"graph-root-id", "main()"}}));
  auto text = Marshall(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kWorkedExample);
}

// Input that ends inside the first header section yields kEOF, yet the headers read so far stay in
// the map, and the default cost-dimensions value is still present.
TEST_P(NativeReaderTest, HeaderOnlyStreamEndsWithEOF) {
  Profile p = NewProfile();
  Error err = Read("file-format: MoonquillProbe\nprofile-title: t", p);
  EXPECT_TRUE(Is(err, kEOF));
  EXPECT_EQ(p.header["profile-title"], "t");
  EXPECT_EQ(p.header["cost-dimensions"], "wt cpu mu pmu");
}

// A format line and an empty line alone read without error: no nodes, root id "main()", and the
// default dimensions with "ct" prepended.
TEST_P(NativeReaderTest, EmptyBody) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\n\n", p).ok());
  EXPECT_EQ(p.graph.NodeCount(), 0u);
  EXPECT_EQ(p.graph.root_id(), "main()");
  EXPECT_EQ(*p.graph.dimensions(), (std::vector<std::string>{"ct", "wt", "cpu", "mu", "pmu"}));
  EXPECT_FALSE(p.header.contains("file-format"));
}

// Keys are lower-cased and the line is split at its first colon ("a:b:c" gives key "a", value
// "b:c"); spaces around a value are trimmed but tabs are kept.
TEST_P(NativeReaderTest, HeaderKeysAndValues) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("Graph-Root-Id:   main()  \nfile-format: MoonquillProbe\nx-tab:\tv\t\n"
                   "a:b:c\n\n",
                   p)
                  .ok());
  EXPECT_EQ(p.header["graph-root-id"], "main()");
  EXPECT_EQ(p.header["x-tab"], "\tv\t");
  EXPECT_EQ(p.header["a"], "b:c");
  EXPECT_EQ(p.graph.root_id(), "main()");
}

// The format key matches in any case and the blank after the colon is optional, but the value is
// compared case-sensitively; two values are accepted, and a section without the line fails with
// the fixed message.
TEST_P(NativeReaderTest, FormatLines) {
  struct Case {
    std::string_view line;
    bool accepted;
  };
  const Case cases[] = {
      {"file-format: MoonquillProbe", true},
      {"File-Format: MoonquillProbe", true},
      {"file-format:MoonquillProbe", true},
      {"file-format:   MoonquillProbe  ", true},
      {"file-format: Quarrytide\\Profiler\\Probe", true},
      {"file-format: moonquillprobe", false},
      {"file-format: Other", false},
      {"profile-title: no format line", false},
  };
  for (const Case& c : cases) {
    Profile p = NewProfile();
    // Each case adds a second header, the empty line and a root row, so an accepted case also
    // proves the body after it was read.
    Error err = Read(std::string(c.line) + "\nprobed-language: php\n\nmain()//1 2 3 4 5\n", p);
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << c.line << ": " << err.message();
      EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{1, 2, 3, 4, 5})) << c.line;
    } else {
      EXPECT_TRUE(Is(err, kErrInvalidFileFormat)) << c.line;
      EXPECT_EQ(err.message(), "Invalid file format");
    }
  }
  // The format line may stand anywhere in the first section.
  Profile p = NewProfile();
  EXPECT_TRUE(Read("probed-language: php\nfile-format: MoonquillProbe\n\n", p).ok());
}

// "\r" is removed before parsing: the header value is "wt", "\r\n" alone ends the section, and the
// last body value parses as 10.
TEST_P(NativeReaderTest, CarriageReturnLineEnds) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\r\ncost-dimensions: wt\r\n\r\nmain()//1 10\r\n", p).ok());
  EXPECT_EQ(p.header["cost-dimensions"], "wt");
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{1, 10}));
}

TEST_P(NativeReaderTest, BodyLines) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\n\n"
                   "a==>b//1 2 3 4 5\n"
                   "b//1 1 1 1 1\n"
                   "http://x/y==>c//1  3  5\n"
                   "d==>e==>f//1 1 1 1 1\n",
                   p)
                  .ok());
  EXPECT_EQ(Edge(p.graph, "a", "b"), (Values{1, 2, 3, 4, 5}));
  EXPECT_EQ(Edge(p.graph, "", "b"), (Values{1, 1, 1, 1, 1}));
  EXPECT_EQ(Edge(p.graph, "http://x/y", "c"), (Values{1, 0, 3, 0, 5}));
  EXPECT_EQ(Edge(p.graph, "d", "e==>f"), (Values{1, 1, 1, 1, 1}));
}

// Each bad line is logged at ERROR and skipped while reading goes on; the header line without a
// colon does not stop the body from being read.
TEST_P(NativeReaderTest, BadLinesAreLoggedAndSkipped) {
  log::CaptureLogger capture;
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\nno colon here\n\n"
                   "a==>b//1 2 3 4\n"
                   "no slashes\n"
                   "a==>c//1 x 3 4 5\n"
                   "a==>d//1 2 3 4 5\n",
                   p, &capture.logger())
                  .ok());
  // Log lines follow input order: the four-value line fails against the five dimensions, "no
  // slashes" fails the split, and "x" fails integer parsing.
  EXPECT_EQ(capture.str(),
            "DEBUG: Header: file-format MoonquillProbe\n"
            "ERROR: Error while reading header line: Invalid header line format. No semi-colon detected.\n"
            "ERROR: Error while parsing line: Number of values and dimensions mismatch. Got 5 dimensions and 4 values\n"
            "ERROR: Error while reading line: Invalid body line format: No double-slash detected.\n"
            "ERROR: Error while parsing line: Graph.parseInt: parsing \"x\": invalid syntax\n");
  // A line that fails on its values can still leave its nodes in the graph, with no edge from a
  // and a zero inclusive cost, as these checks show.
  EXPECT_NE(p.graph.FindNode("b"), nullptr);
  EXPECT_TRUE(p.graph.FindNode("a")->callees.Find(*p.graph.FindNode("b")) == nullptr);
  EXPECT_TRUE(p.graph.FindNode("c")->inclusive_cost.IsZero());
  EXPECT_EQ(Edge(p.graph, "a", "d"), (Values{1, 2, 3, 4, 5}));
}

// Headers starting "threshold-" or "event-" are logged at TRACE and the rest at DEBUG; a kDebug
// logger drops the TRACE lines, the default CaptureLogger keeps them.
TEST_P(NativeReaderTest, HeaderLogLevels) {
  log::CaptureLogger capture(log::lib::kDebug);
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\nthreshold-1-end: a==>b//1\nevent-x: c//1\nx: y\n\n", p,
                   &capture.logger())
                  .ok());
  // The threshold and event lines are TRACE, which this logger drops.
  EXPECT_EQ(capture.str(), "DEBUG: Header: file-format MoonquillProbe\nDEBUG: Header: x y\n");
  log::CaptureLogger trace;
  Profile q = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\nevent-x: c//1\n\n", q, &trace.logger()).ok());
  EXPECT_EQ(trace.str(), "DEBUG: Header: file-format MoonquillProbe\nTRACE: Header: event-x c//1\n");
}

// An empty body line starts a new block whose header section overwrites earlier values, and its
// edges add to the same graph: two root rows of ones give twos.
TEST_P(NativeReaderTest, LaterBlocksAddUp) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\nprofile-title: one\n\n"
                   "main()//1 1 1 1 1\n"
                   "\n"
                   "profile-title: two\n"
                   "\n"
                   "main()//1 1 1 1 1\n",
                   p)
                  .ok());
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{2, 2, 2, 2, 2}));
  EXPECT_EQ(p.header["profile-title"], "two");
  // A stream that ends in a later header section is complete.
  Profile q = NewProfile();
  // Unlike the first header section, a later one may end with the input and still count as
  // complete.
  EXPECT_TRUE(Read("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n\nprofile-title: x", q).ok());
  EXPECT_EQ(q.header["profile-title"], "x");
}

// The mismatch is reported and the graph keeps its dimensions and the first block's values.
TEST_P(NativeReaderTest, LaterBlockWithOtherDimensionsFails) {
  // Its two values per line would land in ct and wt of five-value edges.
  Profile p = NewProfile();
  Error err = Read("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n\ncost-dimensions: wt\n\nmain()//1 7\n", p);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings));
  EXPECT_EQ(*p.graph.dimensions(), (std::vector<std::string>{"ct", "wt", "cpu", "mu", "pmu"}));
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{1, 1, 1, 1, 1}));
  // The same dimensions written again are no conflict.
  Profile q = NewProfile();
  // Naming "ct" first with the default four columns is the same layout as the implied one, so both
  // blocks add up.
  EXPECT_TRUE(Read("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n\ncost-dimensions: ct wt cpu mu pmu\n\n"
                   "main()//1 1 1 1 1\n",
                   q)
                  .ok());
  EXPECT_EQ(Edge(q.graph, "", "main()"), (Values{2, 2, 2, 2, 2}));
}

// With headers_locked set, a later sample cannot overwrite an existing value but may add a new
// key, and its edges still add up.
TEST_P(NativeReaderTest, LockedHeadersKeepValuesButAddNewKeys) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\nprofile-title: first\n\nmain()//1 1 1 1 1\n", p).ok());
  p.headers_locked = true;
  ASSERT_TRUE(Read("file-format: MoonquillProbe\nprofile-title: second\nprobed-language: php\n\n"
                   "main()//1 1 1 1 1\n",
                   p)
                  .ok());
  EXPECT_EQ(p.header["profile-title"], "first");
  EXPECT_EQ(p.header["probed-language"], "php");
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{2, 2, 2, 2, 2}));
}

// Dimension order matters: "cpu wt" is not "wt cpu". The locked header text is not consulted; each
// sample's own line, or the default layout when it has none, is compared with the graph.
TEST_P(NativeReaderTest, LockedHeadersStillCheckEachSamplesDimensions) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\ncost-dimensions: wt cpu\n\nmain()//1 10 20\n", p).ok());
  p.headers_locked = true;
  // The locked header still says "wt cpu"; the sample's own line decides.
  Error err = Read("file-format: MoonquillProbe\ncost-dimensions: cpu wt\n\nmain()//1 5 7\n", p);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings));
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{1, 10, 20}));
  // Without a line the sample is in the default layout, which differs too.
  err = Read("file-format: MoonquillProbe\n\nmain()//1 5 7\n", p);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings));
  // A later block of a stream is checked as well.
  err = Read("file-format: MoonquillProbe\ncost-dimensions: wt cpu\n\nmain()//1 1 1\n\n"
             "cost-dimensions: cpu wt\n\nmain()//1 5 7\n",
             p);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings));
  // The first block of the failed stream was already added, 1 10 20 plus 1 1 1, before its second
  // block was refused.
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{2, 11, 21}));
  // A matching sample still adds up.
  ASSERT_TRUE(Read("file-format: MoonquillProbe\ncost-dimensions: ct wt cpu\n\nmain()//1 1 1\n", p).ok());
  EXPECT_EQ(Edge(p.graph, "", "main()"), (Values{3, 12, 22}));
}

// Locked headers do not lift the format check; every sample needs its own format line.
TEST_P(NativeReaderTest, LockedHeadersCheckEachSamplesFormatLine) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n", p).ok());
  p.headers_locked = true;
  EXPECT_TRUE(Is(Read("profile-title: x\n\nmain()//1 1 1 1 1\n", p), kErrInvalidFileFormat));
}

TEST_P(NativeReaderTest, SecondStreamWithOtherDimensions) {
  Profile p = NewProfile();
  ASSERT_TRUE(Read(kWorkedExample, p).ok());
  Error err = Read("file-format: MoonquillProbe\ncost-dimensions: wt\n\nmain()//1 7\n", p);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings));
  EXPECT_EQ(err.message(), "Settings are not compatible with previous received profiles.");
}

// Three 200000-byte names in a row check that lines crossing the reader's buffer boundaries arrive
// whole.
TEST_P(NativeReaderTest, LongLinesAcrossTheBuffer) {
  std::string name(200000, 'n');
  std::string text = "file-format: MoonquillProbe\n\n";
  for (int i = 0; i < 3; ++i) text += name + std::to_string(i) + "==>x//1 2 3 4 5\n";
  Profile p = NewProfile();
  ASSERT_TRUE(Read(text, p).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Edge(p.graph, name + std::to_string(i), "x"), (Values{1, 2, 3, 4, 5}));
}

// The limit in the message is kMaxLineBytes, 64 << 20 = 67108864; the body line is one byte over
// it before its "//" part.
TEST_P(NativeReaderTest, OverlongLineIsAnError) {
  std::string text = "file-format: MoonquillProbe\n\n";
  text += std::string(kMaxLineBytes + 1, 'n');
  text += "//1 2 3 4 5\n";
  Profile p = NewProfile();
  Error err = Read(text, p);
  EXPECT_TRUE(Is(err, kErrLineTooLong));
  EXPECT_EQ(err.message(), "Line too long: more than 67108864 bytes");
}

// Every node and edge holds a value per dimension: a header that names
// more than kMaxCostDimensions besides ct is refused before any line of the
// body is read. (A later block must declare the graph's own dimensions.)
TEST_P(NativeReaderTest, TooManyDimensionsAreRefused) {
  // Builds a cost-dimensions line of n names d0, d1, ..., preceded by `first` when it is not
  // empty.
  auto names = [](size_t n, std::string_view first) {
    std::string line = "cost-dimensions:";
    if (!first.empty()) line += " " + std::string(first);
    for (size_t i = 0; i < n; ++i) line += " d" + std::to_string(i);
    return line + "\n";
  };
  // Builds a root row with call count 1 and n more values, one per named dimension.
  auto values = [](size_t n) {
    std::string line = "main()//1";
    for (size_t i = 0; i < n; ++i) line += " 1";
    return line + "\n";
  };
  // "ct" is not counted: 128 names plus a leading "ct" pass, and 129 names fail whether or not
  // "ct" leads.
  const std::string want = "Cost-Dimensions names 129 dimensions besides ct, more than 128";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: read
  };
  const Case cases[] = {
      {"AtTheLimit", "file-format: MoonquillProbe\n" + names(128, "") + "\n" + values(128), ""},
      {"AtTheLimitWithCt", "file-format: MoonquillProbe\n" + names(128, "ct") + "\n" + values(128), ""},
      {"Beyond", "file-format: MoonquillProbe\n" + names(129, "") + "\n" + values(129), want},
      {"BeyondWithCt", "file-format: MoonquillProbe\n" + names(129, "ct") + "\n" + values(129), want},
  };
  for (const Case& c : cases) {
    Profile p = NewProfile();
    Error err = Read(c.text, p);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      // Accepted headers give 129 dimensions, "ct" plus 128, whether "ct" was written or implied.
      EXPECT_EQ(p.graph.dimensions()->size(), kMaxCostDimensions + 1) << c.name;
      continue;
    }
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(Is(err, kErrTooManyDimensions)) << c.name;
    // The refusal comes before the graph takes the new dimensions (it keeps at most the five
    // defaults) and before any body line is read.
    EXPECT_LE(p.graph.dimensions()->size(), 5u) << c.name;
    EXPECT_EQ(p.graph.FindNode("main()"), nullptr) << c.name;
  }
  // A sample after an accepted one is refused too, whatever its header.
  Profile p = NewProfile();
  ASSERT_TRUE(Read(kWorkedExample, p).ok());
  p.headers_locked = true;
  // A locked profile whose graph holds five dimensions reports the 300-name header as too many,
  // not as a layout mismatch.
  EXPECT_TRUE(Is(Read("file-format: MoonquillProbe\n" + names(300, "") + "\n" + values(300), p),
                 kErrTooManyDimensions));
}

// The writer drops a leading "ct" and finds values by name, renaming "ms",
// "Time" and "Ir" to "wt": a header naming a dimension twice, as given or
// as written, would be written in a form read back as another list (all
// its lines then refused). Such a header is refused, naming its line.
TEST_P(NativeReaderTest, RepeatedDimensionsAreRefused) {
  struct Case {
    std::string name;
    std::string dims;
    std::string want;  // empty: read, and read back alike once written
  };
  const Case cases[] = {
      {"CtTwice", "ct ct", "Line 3: Cost-Dimensions names \"ct\", the call count, again"},
      {"CtAfterOthers", "wt ct", "Line 3: Cost-Dimensions names \"ct\", the call count, again"},
      {"NameTwice", "wt cpu wt", "Line 3: Cost-Dimensions names \"wt\" twice"},
      {"WrittenAlike", "Time cpu wt", "Line 3: Cost-Dimensions names \"Time\" and \"wt\", which are both written as \"wt\""},
      {"CtFirst", "ct wt cpu", ""},
      {"EmptyNames", "wt   cpu", ""},
      {"Renamed", "ms cpu", ""},
  };
  for (const Case& c : cases) {
    // The body row gets one value per dimension the header yields, the first being the call count
    // 1, so accepted cases fail only if the round trip fails.
    const size_t values = DimensionsFromHeader(c.dims).size();
    std::string line = "main()//1";
    for (size_t i = 1; i < values; ++i) line += " 7";
    const std::string text =
        "file-format: MoonquillProbe\nprofile-title: t\nCost-Dimensions: " + c.dims + "\n\n" + line + "\n";
    Profile p = NewProfile();
    Error err = Read(text, p);
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want) << c.name;
      EXPECT_TRUE(Is(err, kErrRepeatedDimension)) << c.name;
      EXPECT_EQ(p.graph.FindNode("main()"), nullptr) << c.name;
      continue;
    }
    // An accepted header is written, read into a fresh profile with the same number of values per
    // edge, and written again identically.
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto written = Marshall(p);
    ASSERT_TRUE(written.ok()) << c.name;
    Profile q = NewProfile();
    ASSERT_FALSE(Read(*written, q)) << c.name;
    EXPECT_EQ(Edge(q.graph, "", "main()").size(), values) << c.name;
    EXPECT_EQ(Marshall(q).value(), *written) << c.name;
  }
  // The probe's later sample is held to the same rule.
  Profile p = NewProfile();
  // A later block naming "ct" twice is refused as well, reported here as kErrIncompatibleSettings.
  Error err = Read("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n\ncost-dimensions: ct ct\n\n", p);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings)) << err.message();
}

// A stream whose source fails after the header.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string head) : head_(std::move(head)) {
    // The get pointers point into head_, so the string must live as long as the buffer, which the
    // member guarantees.
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("disk on fire"); }

 private:
  std::string head_;
};

TEST(UnmarshallReader, ReadError) {
  FailingBuf buf("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n");
  std::istream in(&buf);
  Profile p = NewProfile();
  // Whatever the stream does with the exception, the reader must report it as kErrRead.
  EXPECT_TRUE(Is(UnmarshallReader(in, p, nullptr), kErrRead));
}

// The leading "ct" is dropped from the written header, and "ms", "Ir" and "Time" are all written
// "wt"; only the "ms" value is scaled to microseconds, 2 becoming 2000.
TEST(Marshall, DimensionsRenamesAndMultipliers) {
  Profile p = NewProfile();
  auto dims = NewDimensionList({"ct", "ms", "Ir", "Time"});
  p.graph.set_dimensions(dims);
  p.header["cost-dimensions"] = "ct ms Ir Time";
  p.graph.AddCall("", "main()", Cost(dims, {1, 2, 3, 4}), false);
  auto text = Marshall(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "file-format: MoonquillProbe\n"
            "Cost-Dimensions: wt wt wt\n"
            "\n"
            "main()//1 2000 3 4\n");
}

// Columns are looked up by name in the default layout: "cpu" is the third value, 3, and the
// unknown "nope" writes 0, while the call count always comes first.
TEST(Marshall, ColumnsComeFromTheHeader) {
  Profile p = NewProfile();
  p.header["cost-dimensions"] = "cpu nope";
  p.graph.AddCall("a", "b", Cost(DefaultDimensions(), {1, 2, 3, 4, 5}), false);
  EXPECT_EQ(*Marshall(p), "file-format: MoonquillProbe\nCost-Dimensions: cpu nope\n\na==>b//1 3 0\n");
}

// Edges into and out of a deleted node are left out, while an edge whose values are all zero is
// still written, in creation order after a==>b.
TEST(Marshall, SkipsDeletedKeepsZeroEdges) {
  Profile p = NewProfile();
  p.header["cost-dimensions"] = "wt";
  auto dims = NewDimensionList({"ct", "wt"});
  p.graph.set_dimensions(dims);
  p.graph.AddCall("a", "b", Cost(dims, {1, 1}), false);
  p.graph.AddCall("a", "gone", Cost(dims, {1, 1}), false);
  p.graph.AddCall("gone", "b", Cost(dims, {1, 1}), false);
  p.graph.AddCall("a", "zero", Cost(dims, {0, 0}), false);
  p.graph.FindNode("gone")->deleted = true;
  EXPECT_EQ(*Marshall(p), "file-format: MoonquillProbe\nCost-Dimensions: wt\n\na==>b//1 1\na==>zero//0 0\n");
}

// Keys after "file-format" come in byte order ("_" sorts before letters), and a letter is
// upper-cased at the start of a key or after a hyphen only, so "x1y" becomes "X1y" and "_server"
// stays as is.
TEST(Marshall, TitleCaseKeys) {
  Profile p = NewProfile();
  p.header = {{"cost-dimensions", "ct wt"}, {"_server", "argv[0]=x"}, {"threshold-3-end", "a//1"},
              {"x1y", "v"}};
  EXPECT_EQ(*Marshall(p),
            "file-format: MoonquillProbe\n"
            "_server: argv[0]=x\n"
            "Cost-Dimensions: wt\n"
            "Threshold-3-End: a//1\n"
            "X1y: v\n"
            "\n");
}

// A later block's format line stays in the header map; written after the
// writer's own format line it would be the one the reader checks.
TEST(Marshall, LaterBlocksFormatLineIsNotWritten) {
  // The later block's "Other" is stored in the header map, but the written text carries only the
  // writer's own format line and reads back without error.
  Profile p = NewProfile();
  ASSERT_TRUE(Unmarshall("file-format: MoonquillProbe\n\nmain()//1 1 1 1 1\n\nfile-format: Other\n\n", p,
                         nullptr)
                  .ok());
  ASSERT_EQ(p.header["file-format"], "Other");
  auto written = Marshall(p);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\nmain()//1 1 1 1 1\n");
  Profile q = NewProfile();
  EXPECT_FALSE(Unmarshall(*written, q, nullptr));
}

// Names with "?", "@", "==>" and "//", negative, zero and maximal int64 values, and a header
// holding a call line must all survive read, write and read again, with equal headers, equal edges
// and identical second output.
TEST(Marshall, RoundTrip) {
  const std::string text =
      "file-format: MoonquillProbe\n"
      "probed-language: php\n"
      "threshold-1-start: a==>b//5 0\n"
      "Cost-Dimensions: wt cpu mu pmu\n"
      "\n"
      "main()//1 100 80 1000 2000\n"
      "main()==>PDO::query?1=select ?@2//3 -5 0 7 9223372036854775807\n"
      "PDO::query?1=select ?@2==>http://x//1 1 1 1 1\n"
      "main()==>foo//2 50 40 500 600\n";
  Profile p = NewProfile();
  ASSERT_TRUE(Unmarshall(text, p, nullptr).ok());
  auto written = Marshall(p);
  ASSERT_TRUE(written.ok());
  Profile q = NewProfile();
  ASSERT_TRUE(Unmarshall(*written, q, nullptr).ok());
  EXPECT_EQ(q.header, p.header);
  for (const Node& node : p.graph.nodes()) {
    for (const auto& e : node.callees) {
      EXPECT_EQ(Edge(q.graph, node.name, e.callee->name), e.cost.values()) << node.name;
    }
  }
  EXPECT_EQ(*Marshall(q), *written);
}

// Splitting keeps empty pieces: "b//" gives one empty value, and "//1  2" gives empty caller and
// callee and three values with an empty middle one.
TEST(CallLine, Decode) {
  struct Case {
    std::string_view text;
    std::string_view caller;
    std::string_view callee;
    std::vector<std::string_view> values;
  };
  const Case cases[] = {
      {"a==>b//1 2", "a", "b", {"1", "2"}},
      {"b//1", "", "b", {"1"}},
      {"b//", "", "b", {""}},
      {"//1  2", "", "", {"1", "", "2"}},
      {"http://h/p==>https://q//3", "http://h/p", "https://q", {"3"}},
      {"a==>b==>c//1", "a", "b==>c", {"1"}},
  };
  // One CallLine is reused across cases, so each decode must replace every field left by the
  // previous one.
  CallLine line;
  for (const Case& c : cases) {
    ASSERT_TRUE(decodeCallLine(c.text, line).ok()) << c.text;
    EXPECT_EQ(line.caller, c.caller) << c.text;
    EXPECT_EQ(line.callee, c.callee) << c.text;
    EXPECT_EQ(line.values, c.values) << c.text;
  }
  // A failed decode leaves no values behind from the successful decodes before it.
  Error err = decodeCallLine("a==>b 1 2", line);
  EXPECT_TRUE(Is(err, kErrNoDoubleSlash));
  EXPECT_EQ(err.message(), "No double-slash detected.");
  EXPECT_TRUE(line.values.empty());
}

// Encoding appends to what the buffer already holds, drops the arrow for an empty caller, and
// writes just "//" when every part is empty.
TEST(CallLine, Encode) {
  std::string buf = "x";
  std::vector<std::string_view> values{"1", "2"};
  EXPECT_TRUE(encodeCallLine(buf, "a", "b", values).ok());
  EXPECT_EQ(buf, "xa==>b//1 2");
  buf.clear();
  EXPECT_TRUE(encodeCallLine(buf, "", "b", values).ok());
  EXPECT_EQ(buf, "b//1 2");
  buf.clear();
  encodeCallLine(buf, "", "", {});
  EXPECT_EQ(buf, "//");
}

// "==>b==>c//1" is an edge from the root of roots to "b==>c"; without its
// leading arrow it would come back as an edge from b to c.
TEST(CallLine, EncodeKeepsTheArrowOfARootEdgeToAnArrowName) {
  std::string buf;
  std::vector<std::string_view> values{"1"};
  // With an empty caller and a callee holding "==>", the arrow is written anyway, so decoding
  // splits at that leading arrow and gives the callee back whole.
  encodeCallLine(buf, "", "b==>c", values);
  EXPECT_EQ(buf, "==>b==>c//1");
  CallLine line;
  ASSERT_TRUE(decodeCallLine(buf, line).ok());
  EXPECT_EQ(line.caller, "");
  EXPECT_EQ(line.callee, "b==>c");

  Profile p = NewProfile();
  // The same holds through a full read and write: the root edge keeps its leading arrow, and no
  // node "b" appears after reading it back.
  ASSERT_TRUE(Unmarshall("file-format: MoonquillProbe\n\n==>b==>c//1 1 1 1 1\n", p, nullptr).ok());
  auto written = Marshall(p);
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find("\n==>b==>c//1 1 1 1 1\n"), std::string::npos) << *written;
  Profile q = NewProfile();
  ASSERT_TRUE(Unmarshall(*written, q, nullptr).ok());
  EXPECT_EQ(Edge(q.graph, "", "b==>c"), (Values{1, 1, 1, 1, 1}));
  EXPECT_EQ(q.graph.FindNode("b"), nullptr);
}

// A header may name very many dimensions (the readers refuse more than
// kMaxCostDimensions, a profile built in memory has no such limit); writing
// them must not take a scan of the list per column (hours for a few hundred
// thousand).
TEST(Marshall, ManyDimensions) {
  // 200000 columns named without "ct" in the header, while the graph lists "ct" first; the values
  // are the call count 1 followed by 0, 1, 2, and so on.
  constexpr int kDims = 200000;
  std::string dims, values = "1";
  std::vector<std::string> names{"ct"};
  for (int i = 0; i < kDims; ++i) {
    dims += (i ? " d" : "d") + std::to_string(i);
    values += " " + std::to_string(i);
    names.push_back("d" + std::to_string(i));
  }
  Profile p = NewProfile();
  p.header["cost-dimensions"] = dims;
  p.graph.set_dimensions(NewDimensionList(std::move(names)));
  std::vector<std::string_view> texts;
  // The views in `texts` point into `values`, which must outlive the AddValues call that parses
  // them.
  SplitAtBlanks(values, texts);
  ASSERT_TRUE(p.graph.AddValues("main()", "a", texts).ok());
  auto written = Marshall(p);
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find("main()==>a//" + values + "\n"), std::string::npos);
}

// A leading "ct" is dropped from the written dimensions, unless the value
// would then be empty (a profile of call counts only) or begin with a blank:
// the reader trims the value, so either would read back as other columns.
TEST(Marshall, DimensionsThatReadBack) {
  // Case two traced: dropping "ct" from "ct  wt" would leave " wt", which the reader trims to
  // "wt", two columns instead of ct, an empty name and wt; so it is written as given. A lone "ct"
  // is kept so the value is not empty.
  struct Case {
    std::string dims;
    std::string body;
    std::string written;
    Values edge;
  } cases[] = {
      {"ct", "main()==>a//3", "ct", {3}},
      {"ct  wt", "main()==>a//3 4 5", "ct  wt", {3, 4, 5}},
      {"ct wt", "main()==>a//3 4", "wt", {3, 4}},
  };
  for (const Case& c : cases) {
    Profile p = NewProfile();
    ASSERT_TRUE(Unmarshall("file-format: MoonquillProbe\ncost-dimensions: " + c.dims + "\n\n" + c.body + "\n", p,
                           nullptr)
                    .ok());
    auto written = Marshall(p);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, "file-format: MoonquillProbe\nCost-Dimensions: " + c.written + "\n\n" + c.body + "\n");
    Profile q = NewProfile();
    ASSERT_TRUE(Unmarshall(*written, q, nullptr).ok());
    EXPECT_EQ(Edge(q.graph, "main()", "a"), c.edge) << c.dims;
  }
}

}  // namespace
}  // namespace moonquill::agent::graph
