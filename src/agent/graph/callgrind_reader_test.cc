#include "agent/graph/callgrind_reader.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/graph/readers_test_helpers.h"
#include "url/url.h"

namespace moonquill::agent::graph {
namespace {

using namespace testing_helpers;


struct Decoded {
  Profile profile = NewProfile();
  Error error;
};

Decoded Decode(const std::string& text) {
  Decoded d;
  std::istringstream in(text);
  d.error = DecodeValgrindReader(in, d.profile);
  return d;
}

std::string Header(const Profile& p, const std::string& key) {
  auto it = p.header.find(key);
  return it == p.header.end() ? "<absent>" : it->second;
}

// Lines of every length against the reader's 64 KiB chunks: each line
// feed falls at each place of the 16 bytes looked at once, lines cross
// chunk ends, and the last line has no line feed. Every cost line counts
// once, whole.
TEST(DecodeValgrindReaderTest, LinesAcrossChunkEndsCountOnceWhole) {
  for (size_t shift : {0, 1, 7, 15, 16, 17, 31}) {
    std::string text = "events: Time\n" + std::string(shift, '#') + "\nfl=(1) a.php\nfn=(1) main\n";
    int64_t want = 0;
    for (int64_t i = 0; text.size() < (size_t{3} << 16); ++i) {
      // Cost lines of 3 to 15 bytes, some with a blank at their end, and
      // now and then a comment longer than the look.
      const int64_t v = (i * 7919 * (i % 97 + 1)) % 1000000000000;
      text += "1 " + std::to_string(v) + (i % 5 == 0 ? " " : "") + "\n";
      if (i % 11 == 0) text += "# " + std::string(static_cast<size_t>(i % 40), 'c') + "\n";
      want += v;
    }
    text += "1 5";
    want += 5;
    auto d = Decode(text);
    ASSERT_FALSE(d.error) << shift << ": " << d.error.message();
    // The only node, so the root: ct 1.
    EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, want})) << shift;
  }
}

TEST(DecodeValgrindReaderTest, WorkedExample) {
  auto d = Decode(
      "events: Time\n"
      "fl=(1) a.php\n"
      "fn=(1) main\n"
      "1 10\n"
      "cfl=(1)\n"
      "cfn=(2) f\n"
      "calls=1 5\n"
      "5 30\n"
      "fn=(2)\n"
      "5 30\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "main?file=a.php", "f?file=a.php"), (Values{1, 30}));
  EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, 40}));
  EXPECT_EQ(Inclusive(d.profile, "f?file=a.php"), (Values{0, 30}));
  EXPECT_EQ(d.profile.graph.FindNode("f?file=a.php")->called, 1);
  EXPECT_EQ(Edge(d.profile, "", "main?file=a.php"), (Values{1, 40}));
  EXPECT_EQ(Header(d.profile, "cost-dimensions"), "ct Time");
  EXPECT_EQ(Header(d.profile, "graph-root-id"), "main?file=a.php");
  EXPECT_EQ(d.profile.graph.root_id(), "main?file=a.php");
  EXPECT_EQ(*d.profile.graph.dimensions(), (std::vector<std::string>{"ct", "Time"}));
  EXPECT_EQ(d.profile.graph.InclusiveCost().values(), (Values{1, 40}));
}

// A profile in the lines the tools write, which the tests below spell in
// other ways.
const std::string kPlain =
    "events: A B\nfl=(1) a.php\nfn=(7) main\n1 10 20\ncfl=(1)\ncfn=(8) f\ncalls=3 5\n5 30 0\n"
    "cfn=(8)\ncalls=0 9\n9 1 2\nfn=(8)\n5 31 7\n";

struct Form {
  std::string name;
  std::string text;
};

// Each form reads as kPlain does.
void ExpectReadAlike(std::initializer_list<Form> forms) {
  auto want = Decode(kPlain);
  ASSERT_FALSE(want.error) << want.error.message();
  for (const Form& c : forms) {
    auto got = Decode(c.text);
    ASSERT_FALSE(got.error) << c.name << ": " << got.error.message();
    EXPECT_EQ(Marshall(got.profile).value(), Marshall(want.profile).value()) << c.name;
  }
}

// The lines the tools write and the rarer spellings of the same content
// (tabs, signs, blanks around names, uncompressed names) take different
// ways through the reader; they give the same profile. Some texts only
// look alike: a call count "00" is not "0", and "(07)" is not "(7)".
TEST(DecodeValgrindReaderTest, EverySpellingReadsAlike) {
  ExpectReadAlike({
           Form{"Tabs", "events: A B\nfl=(1)\ta.php\nfn=(7)\tmain\n1\t10\t20\ncfl=(1)\ncfn=(8)\tf\ncalls=3\t5\n"
                        "5\t30\t0\ncfn=(8)\ncalls=0\t9\n9 1\t2\nfn=(8)\n5  31  7\n"},
           Form{"Signs", "events: A B\nfl=(1) a.php\nfn=(7) main\n+1 +10 20\ncfl=(1)\ncfn=(8) f\ncalls=3 +5\n5 30 -0\n"
                         "cfn=(8)\ncalls=0 9\n9 +1 +2\nfn=(8)\n-5 31 7\n"},
           Form{"BlanksAroundNames", "events: A B\nfl=(1)   a.php  \nfn=(7) main \n 1 10 20 \ncfl=(1) \ncfn=(8)  f\n"
                                     "calls=3 5 \n5 30 0\ncfn=(8)\ncalls=0 9\n9 1 2\nfn=(8)\n5 31 7\n"},
           Form{"Uncompressed", "events: A B\nfl=a.php\nfn=main\n1 10 20\ncfl=a.php\ncfn=f\ncalls=3 5\n5 30 0\n"
                                "cfn=f\ncalls=0 9\n9 1 2\nfn=f\n5 31 7\n"},
           Form{"LeadingZeros", "events: A B\nfl=(1) a.php\nfn=(7) main\n01 010 020\ncfl=(1)\ncfn=(8) f\ncalls=03 5\n"
                                "5 030 0\ncfn=(8)\ncalls=0 9\n9 01 2\nfn=(8)\n5 31 007\n"},
  });
  auto d = Decode(kPlain);
  EXPECT_EQ(Edge(d.profile, "main?file=a.php", "f?file=a.php"), (Values{4, 31, 2}));

  d = Decode("events: A\nfl=a\nfn=m\ncfn=f\ncalls=00 5\n5 3\ncfn=g\ncalls=0 5\n5 4\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "m?file=a", "f?file=a"), (Values{0, 3}));
  EXPECT_EQ(Edge(d.profile, "m?file=a", "g?file=a"), (Values{1, 4}));

  d = Decode("events: A\nfl=a\nfn=(7) m\nfn=(07) n\nfn=(7)\n1 2\nfn=(07)\n1 3\nfn=(0000000000000000007)\n1 5\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "m?file=a"), (Values{0, 2}));
  EXPECT_EQ(Inclusive(d.profile, "n?file=a"), (Values{0, 3}));

  d = Decode("events: A\nfl=a\nfn=m\n1 99999999999999999999\n");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error.message(), "Line 4: Graph.parseInt: parsing \"99999999999999999999\": value out of range");
}

// A cost line starts with as many positions as the "positions:" line names
// ("instr" is an address, mostly hexadecimal; "line" a line number; none
// named means "line"), each absolute or relative to the last cost line's,
// and so does a call's target after its count. The values that follow are
// the costs, whatever the columns before them.
TEST(DecodeValgrindReaderTest, PositionColumnsReadAlike) {
  ExpectReadAlike({
           Form{"Line", "positions: line\n" + kPlain},
           Form{"InstrLine",
                "positions: instr line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000 1 10 20\ncfl=(1)\n"
                "cfn=(8) f\ncalls=3 0x402000 5\n0x401004 5 30 0\ncfn=(8)\ncalls=0 0x402000 9\n0x401008 9 1 2\n"
                "fn=(8)\n0x402000 5 31 7\n"},
           Form{"InstrLineRelative",
                "positions: instr line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000 1 10 20\ncfl=(1)\n"
                "cfn=(8) f\ncalls=3 +4096 +4\n+4 +4 30 0\ncfn=(8)\ncalls=0 0x402000 *\n* * 1 2\n"
                "fn=(8)\n+4088 -4 31 7\n"},
           Form{"InstrLineBlanks",
                "positions: instr line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000\t1  10\t20\ncfl=(1)\n"
                "cfn=(8) f\ncalls=3\t0x402000  5\n+4\t*\t30 0\ncfn=(8)\ncalls=0 0x402000 9\n* *  1 2\n"
                "fn=(8)\n0x402000 5 31 7\n"},
           Form{"Instr",
                "positions: instr\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000 10 20\ncfl=(1)\ncfn=(8) f\n"
                "calls=3 0x402000\n+4 30 0\ncfn=(8)\ncalls=0 0x402000\n* 1 2\nfn=(8)\n0x402000 31 7\n"},
           Form{"BbLine",
                "positions: bb line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000 1 10 20\ncfl=(1)\n"
                "cfn=(8) f\ncalls=3 0x402000 5\n+4 +4 30 0\ncfn=(8)\ncalls=0 0x402000 9\n* * 1 2\n"
                "fn=(8)\n0x402000 5 31 7\n"},
           Form{"InstrBbLine",
                "positions: instr bb line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000 0x401000 1 10 20\n"
                "cfl=(1)\ncfn=(8) f\ncalls=3 0x402000 0x402000 5\n+4 * +4 30 0\ncfn=(8)\n"
                "calls=0 0x402000 0x402000 9\n* * * 1 2\nfn=(8)\n0x402000 0x402000 5 31 7\n"},
           // Nothing before the first relative position: it counts from 0,
           // as callgrind_annotate reads it.
           Form{"RelativeFirst",
                "positions: instr line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n* +1 10 20\ncfl=(1)\ncfn=(8) f\n"
                "calls=3 * *\n* * 30 0\ncfn=(8)\ncalls=0 +1 +1\n+1 +1 1 2\nfn=(8)\n* * 31 7\n"},
  });
}

// The largest positions there are, many values after them and values
// beyond the events: read, the extra values dropped.
TEST(DecodeValgrindReaderTest, HostilePositionsAndColumns) {
  std::string many = "positions: instr line\nevents: A B\nfl=a\nfn=m\n0xffffffffffffffff 18446744073709551615 1 2";
  for (int i = 0; i < 10000; ++i) many += " 7";
  many += "\n* * 3\n-18446744073709551615 -0xffffffffffffffff 4 5\n+0x10 +16 1 1\n"
          "0x00000000000000000000000000000001 00000000000000000000000000001 0 0\n";
  auto d = Decode(many);
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "m?file=a"), (Values{1, 9, 8}));
  // Another "positions:" line changes the columns of the cost lines after it.
  d = Decode("positions: instr line\nevents: A\nfl=a\nfn=m\n0x10 3 5\npositions: line\n3 7\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "m?file=a"), (Values{1, 12}));
}

// Jumps ("jump=count target", "jcnd=count/jumps target" or with the counts
// apart) are no calls: the line after one is the jump's source position,
// which costs nothing, and "jfi="/"jfn=" name the jump's target, defining
// compressed ids as other position lines do.
TEST(DecodeValgrindReaderTest, JumpsAreNoCalls) {
  ExpectReadAlike({
           Form{"Lines",
                "events: A B\nfl=(1) a.php\nfn=(7) main\n1 10 20\njump=4 7\n1\njcnd=2/5 -1\n*\ncfl=(1)\ncfn=(8) f\n"
                "calls=3 5\n5 30 0\njcnd=2 5 3\n5\ncfn=(8)\ncalls=0 9\n9 1 2\njfi=(2) b.php\njfn=(9) g\n"
                "jump=1 +3\n*\nfn=(8)\n5 31 7\njcnd=0/9 2\n+1 4 4\n"},
           Form{"InstrLine",
                "positions: instr line\nevents: A B\nfl=(1) a.php\nfn=(7) main\n0x401000 1 10 20\n"
                "jcnd=39/40 -19 *\n* *\ncfl=(1)\ncfn=(8) f\ncalls=3 0x402000 5\n+4 +4 30 0\njump=2 0x401000 1\n"
                "* *\ncfn=(8)\ncalls=0 0x402000 9\n* * 1 2\nfn=(8)\n0x402000 5 31 7\n"},
  });
  auto d = Decode("events: A\nfl=(1) a\nfn=(1) m\n1 1\njfi=(2) b\njfn=(2) g\njump=1 5\n1\ncfi=(2)\ncfn=(2)\n"
                  "calls=1 5\n1 4\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "m?file=a", "g?file=b"), (Values{1, 4}));
  EXPECT_EQ(Inclusive(d.profile, "m?file=a"), (Values{1, 5}));
}

// A file cut after its last byte, without a line feed, still has that line.
TEST(DecodeValgrindReaderTest, LastLineWithoutLineFeedIsRead) {
  auto d = Decode("events: Time\nfl=a.php\nfn=main\ncfn=f\ncalls=1 1\n1 30");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "main?file=a.php", "f?file=a.php"), (Values{1, 30}));
}

TEST(DecodeValgrindReaderTest, CarriageReturnsAreTrimmed) {
  auto d = Decode("events: Time\r\nfl=a.php\r\nfn=main\r\n1 7\r\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, 7}));
}

// Only the cost line right after "calls=" is the call's; the next one is the
// caller's own cost again.
TEST(DecodeValgrindReaderTest, CallCostIsTheNextCostLineOnly) {
  auto d = Decode(
      "events: Time\n"
      "fl=a.php\n"
      "fn=main\n"
      "cfn=f\n"
      "calls=0 12\n"
      "12 100\n"
      "13 5\n"
      "fn=f\n"
      "20 100\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "main?file=a.php", "f?file=a.php"), (Values{1, 100}));
  EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, 105}));
}

TEST(DecodeValgrindReaderTest, SeveralCallsOfOneFunction) {
  auto d = Decode(
      "events: Ir\n"
      "fl=(1) m.c\n"
      "fn=(1) main\n"
      "1 1\n"
      "cfi=(2) lib.c\n"
      "cfn=(2) malloc\n"
      "calls=1 10\n"
      "2 10\n"
      "+1 2\n"
      "cfn=(3) helper\n"
      "calls=2 30\n"
      "-1 20\n"
      "cfi=(2)\n"
      "cfn=(2)\n"
      "calls=1 10\n"
      "5 4\n"
      "6 5\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "main?file=m.c", "malloc?file=lib.c"), (Values{2, 14}));
  // A call without its own "cfi=" is into the current file, not the file of
  // the call before it.
  EXPECT_EQ(Edge(d.profile, "main?file=m.c", "helper?file=m.c"), (Values{2, 20}));
  EXPECT_EQ(Inclusive(d.profile, "main?file=m.c"), (Values{1, 1 + 10 + 2 + 20 + 4 + 5}));
  EXPECT_EQ(d.profile.graph.FindNode("malloc?file=lib.c")->called, 2);
}

// "fi="/"fe=" switch the file of inlined code inside the current function:
// the cost stays the function's, and no node is made for the file alone.
TEST(DecodeValgrindReaderTest, InlinedFileKeepsTheFunction) {
  auto d = Decode(
      "events: Ir\n"
      "fl=(1) m.c\n"
      "fn=(1) work\n"
      "3 10\n"
      "fi=(2) m.h\n"
      "7 20\n"
      "cfn=(2) mix\n"
      "calls=1 9\n"
      "8 6\n"
      "fe=(1)\n"
      "4 1\n"
      "fn=(2)\n"
      "9 6\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "work?file=m.c"), (Values{1, 37}));
  EXPECT_EQ(d.profile.graph.FindNode("?file=m.h"), nullptr);
  // The call from the inlined code names a function of the inlined file.
  EXPECT_EQ(Edge(d.profile, "work?file=m.c", "mix?file=m.h"), (Values{1, 6}));
  // The block after "fe=(1)" is of a mix in m.c, which nothing calls: it
  // and work are the program's top-level functions.
  EXPECT_EQ(Header(d.profile, "graph-root-id"), kProgramNode);
  EXPECT_EQ(Edge(d.profile, std::string(kProgramNode), "work?file=m.c"), (Values{1, 37}));
  EXPECT_EQ(Edge(d.profile, std::string(kProgramNode), "mix?file=m.c"), (Values{1, 6}));
}

TEST(DecodeValgrindReaderTest, NameCompression) {
  auto d = Decode(
      "events: Time\n"
      "fl=(1) a.php\n"
      "fn=(1) main\n"
      "cfn=(1)\n"
      "calls=1 1\n"
      "1 1\n"
      "fn=(9)\n"
      "1 2\n"
      "fn=foo()\n"
      "1 3\n"
      "fn=a)b(c\n"
      "1 4\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "main?file=a.php", "main?file=a.php"), (Values{1, 1}));
  EXPECT_EQ(Inclusive(d.profile, "?file=a.php"), (Values{0, 2}));  // id 9 was never defined
  EXPECT_EQ(Inclusive(d.profile, "foo()?file=a.php"), (Values{0, 3}));
  EXPECT_EQ(Inclusive(d.profile, "a)b(c?file=a.php"), (Values{0, 4}));
  // The only caller calls itself; the functions beside it, which nothing
  // calls, are top-level functions too: all hang from the program node.
  EXPECT_EQ(Header(d.profile, "graph-root-id"), kProgramNode);
  EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, 1}));
  EXPECT_EQ(Edge(d.profile, "", std::string(kProgramNode)), (Values{1, 1 + 2 + 3 + 4}));
}

TEST(DecodeValgrindReaderTest, MissingTrailingValuesAreZero) {
  auto d = Decode("events: Time Memory\nfl=a.php\nfn=main\n3 10\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, 10, 0}));
  EXPECT_EQ(Header(d.profile, "cost-dimensions"), "ct Time Memory");
}

TEST(DecodeValgrindReaderTest, EventsAreCutAtParenthesis) {
  auto d = Decode("events: Time_(10ns)\tMemory_(bytes)\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Header(d.profile, "cost-dimensions"), "ct Time_ Memory_");
}

// Functions that nothing calls each ran without a call (a thread, a
// shutdown function): they hang from the program node, each with what it
// cost, ct 1, and the root of roots' edge carries them all.
TEST(DecodeValgrindReaderTest, SeveralUncalledCallersHangFromTheProgramNode) {
  auto d = Decode(
      "events: A B C\n"
      "fl=x\n"
      "fn=small\n"
      "cfn=f\n"
      "calls=1 1\n"
      "1 9 1 1\n"
      "fn=big\n"
      "cfn=f\n"
      "calls=1 1\n"
      "1 1 5 5\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Header(d.profile, "graph-root-id"), kProgramNode);
  EXPECT_EQ(d.profile.graph.root_id(), kProgramNode);
  EXPECT_EQ(Edge(d.profile, std::string(kProgramNode), "small?file=x"), (Values{1, 9, 1, 1}));
  EXPECT_EQ(Edge(d.profile, std::string(kProgramNode), "big?file=x"), (Values{1, 1, 5, 5}));
  EXPECT_EQ(Edge(d.profile, "", std::string(kProgramNode)), (Values{1, 10, 6, 6}));
  EXPECT_EQ(d.profile.graph.InclusiveCost().values(), (Values{1, 10, 6, 6}));
}

TEST(DecodeValgrindReaderTest, WithoutUncalledCallerFunctionZeroNamesTheRoot) {
  auto d = Decode(
      "events: A\n"
      "fl=(1) x\n"
      "fn=(0) a\n"
      "cfn=(1) b\n"
      "calls=1 1\n"
      "1 5\n"
      "fn=(1)\n"
      "cfn=(0)\n"
      "calls=1 1\n"
      "1 3\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Header(d.profile, "graph-root-id"), "a?file=x");
  EXPECT_EQ(Edge(d.profile, "", "a?file=x"), (Values{1, 5}));
}

// Files without an uncalled node with callees: the root each gets and the
// edge from the root of roots to it.
struct RootCase {
  std::string name;
  std::string text;
  std::string root;
  Values total;
};

void ExpectRoots(std::span<const RootCase> cases) {
  for (const RootCase& c : cases) {
    auto d = Decode(c.text);
    ASSERT_FALSE(d.error) << c.name << ": " << d.error.message();
    EXPECT_EQ(Header(d.profile, "graph-root-id"), c.root) << c.name;
    EXPECT_EQ(Edge(d.profile, "", c.root), c.total) << c.name;
  }
}

// A script that calls no function: no node has callees, so the root is the
// uncalled node that costs most, and its costs and summary are kept.
TEST(DecodeValgrindReaderTest, WithoutCallsTheCostliestUncalledNodeIsTheRoot) {
  const RootCase cases[] = {
      {"XdebugScript",
       "version: 1\ncreator: xdebug 3.2.0 (PHP 8.2.7)\ncmd: /var/www/app/hello.php\npart: 1\npositions: line\n\n"
       "events: Time_(10ns) Memory_(bytes)\n\nfl=(1) /var/www/app/hello.php\nfn=(1) {main}\n1 15348 400\n\n"
       "summary: 15348 400\n",
       "{main}?file=%2Fvar%2Fwww%2Fapp%2Fhello.php", Values{1, 15348, 400}},
      // Several such functions each ran without a call: the program node
      // calls them all.
      {"ThreeUncalled", "events: A B\nfl=x\nfn=a\n1 9 1\nfn=b\n1 10 2\nfn=c\n1 1 1\n", std::string(kProgramNode),
       Values{1, 20, 4}},
      {"TwoUncalledAlike", "events: A\nfl=x\nfn=a\n1 4\nfn=b\n1 4\n", std::string(kProgramNode), Values{1, 8}},
      // A summary beyond what they cost is the program's own cost.
      {"TwoUncalledWithASummary", "events: A\nsummary: 10\nfl=x\nfn=a\n1 4\nfn=b\n1 4\n",
       std::string(kProgramNode), Values{1, 10}},
  };
  ExpectRoots(cases);
  auto d = Decode(cases[0].text);
  EXPECT_EQ(Marshall(d.profile).value(),
            "file-format: MoonquillProbe\n"
            "_server: argv[0]=%2Fvar%2Fwww%2Fapp%2Fhello.php\n"
            "Cost-Dimensions: Time_ Memory_\n"
            "Graph-Root-Id: {main}?file=%2Fvar%2Fwww%2Fapp%2Fhello.php\n"
            "\n"
            "{main}?file=%2Fvar%2Fwww%2Fapp%2Fhello.php//1 15348 400\n");
}

// A file whose calls all form cycles has no uncalled node with callees: the
// root is the node with callees that costs most (ties keep the first), so
// that the cycles' costs stay under it, never under a node outside them.
TEST(DecodeValgrindReaderTest, WhenEveryCallerIsCalledTheCostliestCallerIsTheRoot) {
  const std::string cycle =
      "fl=a.c\nfn=A\n1 100\ncfn=B\ncalls=1 1\n1 50\nfn=B\n1 40\ncfn=A\ncalls=1 1\n1 10\nfn=C\n1 1\n";
  const RootCase cases[] = {
      {"CycleBesideALeaf", "events: Ir\n" + cycle, "A?file=a.c", Values{1, 150}},
      {"CycleBesideALeafWithTheFileSummary", "events: Ir\nsummary: 151\n" + cycle, "A?file=a.c", Values{1, 151}},
      // The summary after the last block is the leaf's own cost: still no caller.
      {"CycleBesideALeafWithItsSummary", "events: Ir\n" + cycle + "summary: 151\n", "A?file=a.c", Values{1, 150}},
      {"TwoCalledCallersTie", "events: A\nfl=x\nfn=a\ncfn=b\ncalls=1 1\n1 1\nfn=b\ncfn=a\ncalls=1 1\n1 1\n",
       "a?file=x", Values{1, 1}},
      {"TheLaterCallerCostsMore",
       "events: A\nfl=x\nfn=a\ncfn=b\ncalls=1 1\n1 1\nfn=b\n1 5\ncfn=a\ncalls=1 1\n1 1\nfn=c\n1 3\n", "b?file=x",
       Values{1, 6}},
      // A function that only calls itself was entered without a call, as
      // the one nothing calls beside it: two top-level functions.
      {"SelfCallOnly", "events: A\nfl=x\nfn=r\n1 2\ncfn=r\ncalls=1 1\n1 2\nfn=z\n1 3\n",
       std::string(kProgramNode), Values{1, 7}},
      // Ids never defined name the empty node, the root of roots, which
      // calls itself here: no caller that can be a root, so the costliest
      // uncalled node is, as in a file without calls.
      {"OnlyTheEmptyNameCalls", "events: A\nfl=x\nfn=a\n1 5\nfl=(4)\nfn=(9)\ncfn=(9)\ncalls=1 1\n1 2\n",
       "a?file=x", Values{1, 5}},
  };
  ExpectRoots(cases);
  auto d = Decode(cases[1].text);
  EXPECT_EQ(Marshall(d.profile).value(),
            "file-format: MoonquillProbe\n"
            "Cost-Dimensions: wt\n"
            "Graph-Root-Id: A?file=a.c\n"
            "\n"
            "A?file=a.c==>B?file=a.c//1 50\n"
            "B?file=a.c==>A?file=a.c//1 10\n"
            "A?file=a.c//1 151\n");
}

TEST(DecodeValgrindReaderTest, FileSummaryGivesTheTotal) {
  auto d = Decode(
      "events: Time Memory\n"
      "summary: 500 600\n"
      "fl=a.php\n"
      "fn=main\n"
      "1 10 20\n"
      "cfn=f\n"
      "calls=3 1\n"
      "1 30 40\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Edge(d.profile, "", "main?file=a.php"), (Values{1, 500, 600}));
}

// Xdebug writes the summary after the last block: it is that function's cost.
TEST(DecodeValgrindReaderTest, SummaryAfterAPositionIsThatFunctionsCost) {
  auto d = Decode(
      "events: Time\n"
      "fl=a.php\n"
      "fn=main\n"
      "1 10\n"
      "cfn=f\n"
      "calls=1 1\n"
      "1 30\n"
      "summary: 77\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "main?file=a.php"), (Values{1, 77}));
  EXPECT_EQ(Edge(d.profile, "", "main?file=a.php"), (Values{1, 77}));
}

// Two parts of one file, as Xdebug appends runs (profiler_append=1: each
// run's header again, its summary at its end) and as valgrind writes dumps
// (--combine-dumps=yes: a "part:" line, a summary before the body, totals
// after it). Part 1: main 40 and a call to f of 60, 100 in all; part 2:
// main 100 and f 200, 300 in all. The file costs 400: main 140, f 260.
TEST(DecodeValgrindReaderTest, PartsAddUp) {
  const std::string xdebug_part =
      "version: 1\ncreator: xdebug 3.2.0 (PHP 8.2.7)\ncmd: /srv/a.php\npart: 1\npositions: line\n\n"
      "events: Time_(10ns)\n\nfl=(1) a.php\nfn=(2) f\n3 {f}\n\nfl=(1)\nfn=(1) main\n1 {main}\ncfl=(1)\n"
      "cfn=(2)\ncalls=1 0\n2 {f}\n\nsummary: {total}\n\n";
  const std::string valgrind_head = "# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\ncmd: ./a\n";
  const std::string valgrind_part =
      "part: {part}\n\npositions: line\nevents: Ir\nsummary: {total}\n\nfl=(1) a.c\nfn=(1) main\n1 {main}\n"
      "cfn=(2) f\ncalls=1 3\n2 {f}\nfn=(2)\n3 {f}\n\ntotals: {total}\n\n";
  auto xdebug = [&](int main, int f) {
    return fmt::format(fmt::runtime(xdebug_part), fmt::arg("main", main), fmt::arg("f", f),
                       fmt::arg("total", main + f));
  };
  auto valgrind = [&](int part, int main, int f) {
    return fmt::format(fmt::runtime(valgrind_part), fmt::arg("part", part), fmt::arg("main", main),
                       fmt::arg("f", f), fmt::arg("total", main + f));
  };
  struct Case {
    std::string name;
    std::string text;
    std::string main;
    std::string f;
    Values total;
  };
  const Case cases[] = {
      {"Xdebug", xdebug(40, 60) + xdebug(100, 200), "main?file=a.php", "f?file=a.php", Values{1, 400}},
      {"Valgrind", valgrind_head + valgrind(1, 40, 60) + valgrind(2, 100, 200), "main?file=a.c", "f?file=a.c",
       Values{1, 400}},
      // A part that ran longer than its functions: its own time is main's.
      {"XdebugWithTimeOutsideFunctions",
       xdebug(40, 60) + fmt::format(fmt::runtime(xdebug_part), fmt::arg("main", 100), fmt::arg("f", 200),
                                    fmt::arg("total", 350)),
       "main?file=a.php", "f?file=a.php", Values{1, 450}},
  };
  for (const Case& c : cases) {
    auto d = Decode(c.text);
    ASSERT_FALSE(d.error) << c.name << ": " << d.error.message();
    EXPECT_EQ(Header(d.profile, "graph-root-id"), c.main) << c.name;
    EXPECT_EQ(Edge(d.profile, "", c.main), c.total) << c.name;
    EXPECT_EQ(Edge(d.profile, c.main, c.f), (Values{2, 260})) << c.name;
    EXPECT_EQ(d.profile.graph.InclusiveCost().values(), c.total) << c.name;
  }
}

// A thread starts inside clone, which its parent called once: clone's costs
// pass what that call carries. In a file valgrind wrote it hangs from the
// program node with what the call does not carry, beside the program's
// entry, so that each function costs itself what its lines say.
TEST(DecodeValgrindReaderTest, ThreadsEnteredWithoutACallHangFromTheProgramNode) {
  const std::string body =
      "events: Ir\nsummary: 985\nfl=(1) a.c\nfn=(1) entry\n1 10\ncfn=(2) spawn\ncalls=1 1\n1 20\n"
      "fn=(2)\n1 5\ncfn=(3) clone\ncalls=1 1\n1 15\nfn=(3)\n1 15\n1 5\ncfn=(4) thread_main\ncalls=1 1\n"
      "1 950\nfn=(4)\n1 950\ntotals: 985\n";
  auto d = Decode("creator: callgrind-3.19.0\n" + body);
  ASSERT_FALSE(d.error) << d.error.message();
  const std::string program(kProgramNode);
  EXPECT_EQ(Header(d.profile, "graph-root-id"), program);
  EXPECT_EQ(Edge(d.profile, "", program), (Values{1, 985}));
  EXPECT_EQ(Edge(d.profile, program, "entry?file=a.c"), (Values{1, 30}));
  EXPECT_EQ(Edge(d.profile, program, "clone?file=a.c"), (Values{1, 955}));
  EXPECT_EQ(Edge(d.profile, "spawn?file=a.c", "clone?file=a.c"), (Values{1, 15}));
  EXPECT_EQ(Edge(d.profile, "clone?file=a.c", "thread_main?file=a.c"), (Values{1, 950}));
  // Another writer's costs need not add up along the calls (Xdebug's
  // memory does not): only functions nothing calls count as run without
  // a call there, and this file has one.
  d = Decode(body);
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Header(d.profile, "graph-root-id"), "entry?file=a.c");
  EXPECT_EQ(Edge(d.profile, "", "entry?file=a.c"), (Values{1, 985}));
}

// In valgrind's files a function costs what the calls into it carry, from
// every caller together: only a cost beyond their sum, in any event, was
// run without a call. Over events beyond the five a cost keeps in place,
// most of them zero, and values beyond 32 bits.
TEST(DecodeValgrindReaderTest, WhatTheCallsIntoAFunctionCarryIsSummedOverItsCallers) {
  struct Case {
    std::string name;
    int64_t own;           // work's cost, in the last event
    int64_t left, right;   // what the calls into it from left and from right carry
    int64_t excess;        // what @program's call of work carries; 0: no such call
  };
  const Case cases[] = {
      {"CarriedByTwoCallers", 10, 4, 6, 0},
      {"MoreThanTwoCallersCarry", 11, 4, 6, 1},
      {"CarriedByOneCaller", 10, 10, 0, 0},
      {"MoreThanOneCallerCarries", 10, 4, 0, 6},
      {"WideValuesCarried", 10'000'000'000, 4'000'000'000, 6'000'000'000, 0},
      {"WideValuesBeyondTheCalls", 10'000'000'001, 4'000'000'000, 6'000'000'000, 1},
  };
  for (const Case& c : cases) {
    // A call and what it carries: the first event, and the last one.
    auto call = [](const char* callee, int64_t first, int64_t last) {
      return fmt::format("cfn={}\ncalls=1 1\n1 {} 0 0 0 0 0 {}\n", callee, first, last);
    };
    std::string text = "creator: callgrind-3.19.0\nevents: A B C D E F G\nfl=(1) a.c\nfn=(1) main\n1 1\n";
    text += call("(2) left", 2, c.left) + call("(3) right", 3, c.right);
    text += "fn=(2)\n1 2\n" + call("(4) work", 0, c.left);
    text += "fn=(3)\n1 3\n";
    if (c.right != 0) text += call("(4)", 0, c.right);
    text += "fn=(4)\n1 0 0 0 0 0 0 " + std::to_string(c.own) + "\n";
    text += fmt::format("totals: 6 0 0 0 0 0 {}\n", c.left + c.right + c.excess);
    auto d = Decode(text);
    ASSERT_FALSE(d.error) << c.name << ": " << d.error.message();
    const std::string program(kProgramNode);
    if (c.excess == 0) {
      EXPECT_EQ(Header(d.profile, "graph-root-id"), "main?file=a.c") << c.name;
      EXPECT_EQ(d.profile.graph.FindNode(program), nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(Header(d.profile, "graph-root-id"), program) << c.name;
    EXPECT_EQ(Edge(d.profile, program, "work?file=a.c"), (Values{1, 0, 0, 0, 0, 0, 0, c.excess})) << c.name;
    EXPECT_EQ(Edge(d.profile, program, "main?file=a.c"), (Values{1, 6, 0, 0, 0, 0, 0, c.left + c.right}))
        << c.name;
    EXPECT_EQ(Edge(d.profile, "", program), (Values{1, 6, 0, 0, 0, 0, 0, c.left + c.right + c.excess})) << c.name;
  }
}

TEST(DecodeValgrindReaderTest, Command) {
  struct Case {
    std::string text;
    std::string existing;  // "" for none
    std::string want;
  };
  for (const Case& c : {
           Case{"cmd: php /srv/a b.php\n", "", "argv[0]=php+%2Fsrv%2Fa+b.php"},
           Case{"cmd:php\n", "", "<absent>"},
           Case{"cmd: php\n", "argv[0]=kept", "argv[0]=kept"},
       }) {
    Decoded d;
    if (!c.existing.empty()) d.profile.header["_server"] = c.existing;
    std::istringstream in(c.text);
    ASSERT_FALSE(DecodeValgrindReader(in, d.profile));
    EXPECT_EQ(Header(d.profile, "_server"), c.want) << c.text;
  }
}

TEST(DecodeValgrindReaderTest, OnlyCommentsAndBlanks) {
  auto d = Decode("# a profile\n\n   \n# nothing\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(d.profile.graph.NodeCount(), 0u);
  EXPECT_EQ(Header(d.profile, "graph-root-id"), "");
}

// A file that begins with valgrind's first line and ends before its
// creator line has named the writer (valgrind writes it third) and before
// any events line was cut in its header: refused as valgrind's cut files
// are, not read as an empty profile. Files of other writers that begin so
// read as before.
TEST(DecodeValgrindReaderTest, ValgrindFileCutInItsHeaderIsRefused) {
  struct Case {
    std::string name;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"FirstLineAlone", "# callgrind format\n", true},
      {"FirstLineWithCarriageReturn", "# callgrind format\r\n", true},
      {"FirstLineCommentsAndBlanks", "# callgrind format\n\n   \n# nothing\n", true},
      {"InVersionLine", "# callgrind format\nversi", true},
      {"AfterVersionLine", "# callgrind format\nversion: 1\n", true},
      {"InCreatorKey", "# callgrind format\nversion: 1\ncrea", true},
      {"InCreatorName", "# callgrind format\nversion: 1\ncreator: callgr", true},
      {"InOtherCreatorName", "# callgrind format\nversion: 1\ncreator: other-to", true},
      {"InCreatorVersion", "# callgrind format\nversion: 1\ncreator: callgrind-3.1", true},
      {"AfterCreatorLine", "# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\n", true},
      {"OtherWriterNamed", "# callgrind format\nversion: 1\ncreator: other-tool 1.0\n", false},
      {"OtherWriterWithoutCreator", "# callgrind format\nevents: Ir\nfl=a\nfn=m\n1 5\n", false},
      {"FirstLineNotFirst", "\n# callgrind format\n", false},
      {"FirstLineWithABlank", "# callgrind format \n", false},
      {"NoFirstLine", "version: 1\n", false},
  };
  for (const Case& c : cases) {
    auto d = Decode(c.text);
    if (!c.cut) {
      EXPECT_FALSE(d.error) << c.name << ": " << d.error.message();
      continue;
    }
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_TRUE(Is(d.error, kErrCutShort)) << c.name << ": " << d.error.message();
    EXPECT_EQ(Header(d.profile, "graph-root-id"), "<absent>") << c.name;
  }
  EXPECT_EQ(Decode("# callgrind format\n").error.message(),
            "File cut short: valgrind ends every part with a \"totals:\" line and every line with a line feed, "
            "and the file ends at line 1 without them");
  EXPECT_EQ(Inclusive(Decode("# callgrind format\nevents: Ir\nfl=a\nfn=m\n1 5\n").profile, "m?file=a"),
            (Values{1, 5}));
}

TEST(DecodeValgrindReaderTest, RepeatedEventsLineOfAnotherPart) {
  auto d = Decode("events: Ir\nfl=a\nfn=m\n1 1\npart: 2\nevents: Ir\nfn=m\n1 2\n");
  ASSERT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "m?file=a"), (Values{1, 3}));  // the root: ct 1
}

TEST(DecodeValgrindReaderTest, HeaderLinesThatAreRead) {
  auto d = Decode(
      "version: 1\ncreator: callgrind-3.19.0\npid: 12\nthread: 1\npart: 1\n"
      "desc: I1 cache: \ndesc: Trigger: Program termination\ndescription without colon\n"
      "event: Ir : Instruction fetch\npositions: line\npositions: instr line\ntotals: 5\n"
      "events: Ir\n");
  ASSERT_FALSE(d.error) << d.error.message();
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string want;
};

class DecodeValgrindErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeValgrindErrorTest, Fails) {
  auto d = Decode(GetParam().text);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error.message(), GetParam().want);
  EXPECT_EQ(Header(d.profile, "cost-dimensions"), "<absent>");
  EXPECT_EQ(Header(d.profile, "graph-root-id"), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeValgrindErrorTest,
    testing::Values(
        ErrorCase{"DescWithoutColon", "desc: nothing\n", "Line 1: Malformed header"},
        ErrorCase{"EventWithoutColon", "event: Ir\n", "Line 1: Malformed header"},
        ErrorCase{"EventNotKeyForm", "event:Ir:x\n", "Line 1: Malformed header"},
        ErrorCase{"Positions", "positions: column\n", "Line 1: Malformed header positions"},
        ErrorCase{"EventsNotKeyForm", "events:Ir\n", "Line 1: Unknown error"},
        ErrorCase{"SummaryBeforeEvents", "summary: 5\n",
                  "Line 1: Number of values and dimensions mismatch. Got 0 dimensions and 2 values"},
        ErrorCase{"SummaryCountMismatch", "events: A B\nsummary: 5\n",
                  "Line 2: Number of values and dimensions mismatch. Got 3 dimensions and 2 values"},
        ErrorCase{"NeverEndingCompression", "events: A\nfl=(1 a\n", "Line 2: Never ending compression"},
        ErrorCase{"AssociationWithOneNumber", "events: A\nfl=a\nfn=m\ncfn=f\ncalls=1\n",
                  "Line 5: Failed to capture association specification"},
        ErrorCase{"AssociationStarCount", "events: A\nfl=a\nfn=m\ncfn=f\ncalls=* 1\n",
                  "Line 5: Graph.parseInt: parsing \"*\": invalid syntax"},
        ErrorCase{"CostStar", "events: A\nfl=a\nfn=m\n1 *\n", "Line 4: Graph.parseInt: parsing \"*\": invalid syntax"},
        ErrorCase{"CostOutOfRange", "events: A\nfl=a\nfn=m\n1 9223372036854775808\n",
                  "Line 4: Graph.parseInt: parsing \"9223372036854775808\": value out of range"},
        ErrorCase{"CostStarAfterComments", "events: A B\n# c\n\nfl=a\nfn=m\n1 2\n1 3 *\n",
                  "Line 7: Graph.parseInt: parsing \"*\": invalid syntax"},
        ErrorCase{"CostStarAfterTwoPositions", "positions: instr line\nevents: A\nfl=a\nfn=m\n0x10 1 *\n",
                  "Line 5: Graph.parseInt: parsing \"*\": invalid syntax"},
        // Positions that cannot be read, and hostile ones.
        ErrorCase{"PositionOutOfRange", "events: A\nfl=a\nfn=m\n18446744073709551616 1\n",
                  "Line 4: line position: parsing \"18446744073709551616\": value out of range"},
        ErrorCase{"HexPositionOutOfRange", "positions: instr\nevents: A\nfl=a\nfn=m\n0x10000000000000000 1\n",
                  "Line 5: instr position: parsing \"0x10000000000000000\": value out of range"},
        ErrorCase{"RelativeOverflow", "positions: instr\nevents: A\nfl=a\nfn=m\n0xffffffffffffffff 1\n+1 1\n",
                  "Line 6: instr position: parsing \"+1\": value out of range"},
        ErrorCase{"RelativeBelowZero", "events: A\nfl=a\nfn=m\n3 1\n-4 1\n",
                  "Line 5: line position: parsing \"-4\": value out of range"},
        ErrorCase{"RelativeBelowZeroFirst", "events: A\nfl=a\nfn=m\n-1 1\n",
                  "Line 4: line position: parsing \"-1\": value out of range"},
        ErrorCase{"HexWithoutDigits", "positions: instr line\nevents: A\nfl=a\nfn=m\n0x 1 1\n",
                  "Line 5: instr position: parsing \"0x\": invalid syntax"},
        ErrorCase{"HexWithOtherLetters", "positions: instr line\nevents: A\nfl=a\nfn=m\n0x1g 1 1\n",
                  "Line 5: instr position: parsing \"0x1g\": invalid syntax"},
        ErrorCase{"SecondColumnMissing", "positions: instr line\nevents: A\nfl=a\nfn=m\n0x10\n",
                  "Line 5: no line position where the positions line names one"},
        ErrorCase{"SecondColumnNotANumber", "positions: instr line\nevents: A\nfl=a\nfn=m\n0x10 x 5\n",
                  "Line 5: line position: parsing \"x\": invalid syntax"},
        ErrorCase{"CallTargetColumnMissing", "positions: instr line\nevents: A\nfl=a\nfn=m\ncfn=f\ncalls=1 0x10\n",
                  "Line 6: no line position where the positions line names one"},
        ErrorCase{"CallTargetOutOfRange", "events: A\nfl=a\nfn=m\n5 1\ncfn=f\ncalls=1 -6\n",
                  "Line 6: line position: parsing \"-6\": value out of range"},
        ErrorCase{"JumpWithoutTarget", "events: A\nfl=a\nfn=m\njump=3\n",
                  "Line 4: Failed to capture association specification"},
        ErrorCase{"JumpCountNotANumber", "events: A\nfl=a\nfn=m\njcnd=x/3 5\n",
                  "Line 4: Failed to capture association specification"},
        ErrorCase{"JumpTargetColumnMissing", "positions: instr line\nevents: A\nfl=a\nfn=m\njcnd=1/3 +5\n",
                  "Line 5: no line position where the positions line names one"},
        ErrorCase{"FunctionBeforeFile", "events: A\nfn=m\n", "Line 2: Function position before any file position"},
        ErrorCase{"CalledFunctionBeforeSource", "events: A\ncfn=f\n",
                  "Line 2: Called function position before any function position"},
        ErrorCase{"AssociationWithoutTarget", "events: A\nfl=a\nfn=m\ncalls=1 1\n",
                  "Line 4: Call line without a called function"},
        ErrorCase{"CallWithoutSource", "events: A\ncfl=a\ncfn=f\ncalls=1 1\n1 1\n",
                  "Line 3: Called function position before any function position"},
        ErrorCase{"CallCostWithoutSource", "events: A\ncfl=a\ncalls=1 1\n1 1\n",
                  "Line 4: Call line before any function position"},
        ErrorCase{"CostWithoutPosition", "events: A\n1 1\n", "Line 2: Cost line before any function position"},
        ErrorCase{"CostBeforeEvents", "fl=a\nfn=m\n1 1\n", "Line 3: Cost data before the events line"},
        // Errors of lines after comments and blanks name the line they
        // come from.
        ErrorCase{"MalformedHeaderAfterComments", "# callgrind format\n\nversion: 1\ndesc: nothing\n",
                  "Line 4: Malformed header"},
        ErrorCase{"CallStarCountLater", "events: A\nfl=a\nfn=m\n1 1\ncfn=f\ncalls=* 3\n",
                  "Line 6: Graph.parseInt: parsing \"*\": invalid syntax"},
        ErrorCase{"BbPositionsNotANumber", "positions: bb line\nevents: A\nfl=a\nfn=m\nx 1 1\n",
                  "Line 5: bb position: parsing \"x\": invalid syntax"},
        ErrorCase{"OtherEvents", "events: A\nevents: B\n", "Line 2: Events line differs from the first one"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeValgrindReaderTest, OverlongLineIsRefused) {
  std::string text = "events: A\nfl=" + std::string(kMaxCallgrindLineBytes + 1, 'x') + "\n";
  auto d = Decode(text);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error.message(), "Line 2: Line too long: more than 1048576 bytes");
  EXPECT_TRUE(Is(d.error, kErrLineTooLong));
}

// What sizes every node and edge: the events, a value each. At the limit a
// file reads; beyond it the read ends with an error naming the line.
TEST(DecodeValgrindReaderTest, EventsBeyondTheirLimitIsRefused) {
  auto events = [](size_t n) {
    std::string line = "events:";
    for (size_t i = 0; i < n; ++i) line += " e" + std::to_string(i);
    return line + "\n";
  };
  const std::string body = "fl=(1) a\nfn=(1) m\ncfn=(2) f\ncalls=1 1\n1 1\n";
  auto d = Decode("# c\n" + events(kMaxCostDimensions) + body);
  EXPECT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Header(d.profile, "graph-root-id"), "m?file=a");
  d = Decode("# c\n" + events(kMaxCostDimensions + 1) + body);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error.message(), "Line 2: the events line names 129 events, more than 128");
  EXPECT_TRUE(Is(d.error, kErrTooManyDimensions));
  EXPECT_EQ(Header(d.profile, "cost-dimensions"), "<absent>");
}

// A demangled C++ name as valgrind writes it: a std::visit over a variant
// of arrays of maps, some 17 KB. Names as long as their line read whole;
// only what all node names take together is bounded.
TEST(DecodeValgrindReaderTest, NamesAsLongAsTheirLineRead) {
  std::string visit = "void std::__detail::__variant::__gen_vtable_impl<true, std::__detail::__variant::_Multi_array<";
  const std::string end = ">::__visit_invoke(auto:1&&)";
  for (int n = 1; visit.size() < 16956 - end.size(); ++n) {
    visit += (n > 1 ? ", " : "") + std::string("std::array<std::map<std::__cxx11::basic_string<char, "
                                               "std::char_traits<char>, std::allocator<char> >, std::vector<"
                                               "std::__cxx11::basic_string<char> > >, ") +
             std::to_string(n) + "ul>";
  }
  visit.resize(16956 - end.size());
  visit += end;
  const std::string thirteen_lines = "# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\ncmd: ./visit\n"
                                   "events: Ir\nfl=(1) /src/visit.cc\nfn=(1) main\ncfn=(2) " + visit +
                                   "\ncalls=1 12\n12 4200\nfn=(2)\n12 4200\ntotals: 8400\n";
  struct Case {
    std::string name;
    std::string text;
    std::string caller;
    std::string callee;
    Values edge;
  };
  const std::string line_long(kMaxCallgrindLineBytes - 4, 'f');
  const std::string file_long(kMaxCallgrindLineBytes - 3, 'a');
  const Case cases[] = {
      {"DemangledCallee", thirteen_lines, "main?file=%2Fsrc%2Fvisit.cc", visit + "?file=%2Fsrc%2Fvisit.cc",
       Values{1, 4200}},
      {"FunctionFillingItsLine", "events: A\nfl=a\nfn=m\ncfn=" + line_long + "\ncalls=1 1\n1 3\n", "m?file=a",
       line_long + "?file=a", Values{1, 3}},
      {"FileFillingItsLine", "events: A\nfl=" + file_long + "\nfn=m\ncfn=f\ncalls=1 1\n1 3\n",
       "m?file=" + file_long, "f?file=" + file_long, Values{1, 3}},
  };
  for (const Case& c : cases) {
    auto d = Decode(c.text);
    ASSERT_FALSE(d.error) << c.name << ": " << d.error.message();
    EXPECT_EQ(Header(d.profile, "graph-root-id"), c.caller) << c.name;
    EXPECT_EQ(Edge(d.profile, c.caller, c.callee), c.edge) << c.name;
  }
  EXPECT_EQ(std::count(thirteen_lines.begin(), thirteen_lines.end(), '\n'), 13);
  EXPECT_EQ(visit.size(), 16956u);
}

// "ct" is the call count the list has first; an event of that name, or
// two events written alike ("Ir", "Time" and "ms" are written as "wt"),
// would be written in a form that reads back as another list, with every
// line refused. Such an events line is refused, naming its line; ordinary
// ones read as before.
TEST(DecodeValgrindReaderTest, RepeatedEventsAreRefused) {
  const std::string body = "fl=a.c\nfn=main\n1 5\ncfn=f\ncalls=1 0\n2 3\n";
  struct Case {
    std::string name;
    std::string events;
    std::string want;  // empty: read
  };
  const Case cases[] = {
      {"Ct", "events: ct\n", "Line 1: the events line names \"ct\", the call count, again"},
      {"CtLater", "# x\nevents: Ir ct\n", "Line 2: the events line names \"ct\", the call count, again"},
      {"Twice", "events: Ir Dr Ir\n", "Line 1: the events line names \"Ir\" twice"},
      {"WrittenAlike", "events: Ir wt\n", "Line 1: the events line names \"Ir\" and \"wt\", which are both written as \"wt\""},
      {"Ordinary", "events: Ir Dr\n", ""},
      {"Xdebug", "events: Time_(10ns) Memory_(bytes)\n", ""},
  };
  for (const Case& c : cases) {
    auto d = Decode(c.events + body);
    if (c.want.empty()) {
      EXPECT_FALSE(d.error) << c.name << ": " << d.error.message();
      EXPECT_EQ(Header(d.profile, "graph-root-id"), "main?file=a.c") << c.name;
      continue;
    }
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(d.error.message(), c.want) << c.name;
    EXPECT_TRUE(Is(d.error, kErrRepeatedDimension)) << c.name;
    EXPECT_EQ(Header(d.profile, "cost-dimensions"), "<absent>") << c.name;
  }
}

// Names multiply: each function of a file holds the file's name, escaped.
// A file of 16 KiB of "/" (48 KiB escaped) with a few hundred functions
// names more than its size allows; so does one name as long as its line
// with a dozen.
TEST(DecodeValgrindReaderTest, NodeNamesBeyondWhatTheInputAllowsAreRefused) {
  const std::string slashes(size_t{16} << 10, '/');
  std::string text = "events: A\nfl=" + slashes + "\n";
  for (int i = 0; i < 500; ++i) text += "fn=f" + std::to_string(i) + "\n1 1\n";
  auto d = Decode(text);
  ASSERT_TRUE(d.error);
  // The 348th function's cost line makes its node.
  EXPECT_EQ(d.error.message(),
            "Line 698: the names of functions with their files take 17108266 bytes after 20464 bytes read, more "
            "than the 17104640 allowed (16 per byte read and 16777216 more)");
  EXPECT_TRUE(Is(d.error, kErrNamesTooLarge));
  EXPECT_EQ(Header(d.profile, "cost-dimensions"), "<absent>");
  // The same with fewer functions reads.
  text = "events: A\nfl=" + slashes + "\n";
  for (int i = 0; i < 340; ++i) text += "fn=f" + std::to_string(i) + "\n1 1\n";
  d = Decode(text);
  EXPECT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(Inclusive(d.profile, "f339?file=" + url::QueryEscape(slashes)), (Values{0, 1}));
  // A file name that fills its line, with 300 functions.
  text = "events: A\nfl=" + std::string(kMaxCallgrindLineBytes - 3, '/') + "\n";
  for (int i = 0; i < 300; ++i) text += "fn=f" + std::to_string(i) + "\n1 1\n";
  d = Decode(text);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(Is(d.error, kErrNamesTooLarge)) << d.error.message();
  EXPECT_LT(d.profile.graph.NodeCount(), 20u);
}

// Every call is written with its caller's and its callee's names: a name
// that fills its line, calling or called from a few dozen functions, would
// be written tens of megabytes long. The names of the calls are bounded
// together with those of the nodes; a dozen such calls read.
TEST(DecodeValgrindReaderTest, CallNamesBeyondWhatTheInputAllowsAreRefused) {
  const std::string long_name(1000000, 'L');
  auto calling = [&](int callees) {
    std::string text = "events: A\nfl=a\nfn=" + long_name + "\n";
    for (int i = 0; i < callees; ++i) text += "cfn=f" + std::to_string(i) + "\ncalls=1 0\n1 1\n";
    return text;
  };
  auto called = [&](int callers) {
    std::string text = "events: A\nfl=a\n";
    for (int i = 0; i < callers; ++i) text += "fn=f" + std::to_string(i) + "\ncfn=(1) " + (i == 0 ? long_name : "") +
                                              "\ncalls=1 0\n1 1\n";
    return text;
  };
  // The names of the nodes and those of the calls share one budget, of
  // about 32.8 MB here: `functions` functions of one file with a name of a
  // megabyte (a megabyte each), then `calls` distinct calls between them
  // (two megabytes each).
  auto sharing = [&](int functions, int calls) {
    std::string text = "events: A\nfl=(1) " + long_name + "\n";
    for (int i = 0; i < functions; ++i) {
      text += "fn=(" + std::to_string(i + 1) + ") f" + std::to_string(i) + "\n1 1\n";
    }
    for (int m = 0; m < calls; ++m) {
      text += "fn=(" + std::to_string(m / functions + 1) + ")\ncfn=(" + std::to_string(m % functions + 1) +
              ")\ncalls=1 0\n1 1\n";
    }
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"CallingAFew", calling(12), false},
      {"CallingMany", calling(40), true},
      {"CalledFromAFew", called(12), false},
      {"CalledFromMany", called(40), true},
      {"NodesAlone", sharing(30, 0), false},
      {"CallsBesideFewNodes", sharing(4, 12), false},
      {"NodesAndCallsUnder", sharing(10, 8), false},
      {"NodesAndCallsOverTogether", sharing(20, 8), true},
      {"CallsOverWithTheirNodes", sharing(4, 16), true},
  };
  for (const Case& c : cases) {
    auto d = Decode(c.text);
    if (!c.refused) {
      EXPECT_FALSE(d.error) << c.name << ": " << d.error.message();
      continue;
    }
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_TRUE(Is(d.error, kErrNamesTooLarge)) << c.name;
    EXPECT_NE(d.error.message().find(
                  "the names of functions with their files and of the calls (caller and callee each) take "),
              std::string::npos)
        << c.name << ": " << d.error.message();
    EXPECT_EQ(Header(d.profile, "cost-dimensions"), "<absent>") << c.name;
  }
  auto d = Decode(calling(40));
  EXPECT_EQ(d.error.message(),
            "Line 99: the names of functions with their files and of the calls (caller and callee each) take "
            "33000851 bytes after 1000713 bytes read, more than the 32788624 allowed (16 per byte read and 16777216 "
            "more)");
}

}  // namespace
}  // namespace moonquill::agent::graph
