// The readers over real files made by the real tools (see
// testdata/readers/make_fixtures.sh). Expectations come from what each file
// states about itself, so remade fixtures pass too.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/graph/callgrind_reader.h"
#include "agent/graph/chrome_cpu_reader.h"
#include "agent/graph/file_format.h"
#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/graph/pruner.h"
#include "agent/graph/readers_test_helpers.h"
#include "agent/graph/xhprof_reader.h"

namespace moonquill::agent::graph {
namespace {

using namespace testing_helpers;


// The numbers of the file's "summary:" line, "ct" 1 in front.
Values SummaryOf(const std::string& text) {
  size_t at = text.find("\nsummary: ");
  EXPECT_NE(at, std::string::npos);
  std::istringstream line(text.substr(at + 10, text.find('\n', at + 1) - at - 10));
  Values out{1};
  for (int64_t v; line >> v;) out.push_back(v);
  return out;
}

Values RootEdge(const Profile& p) {
  const Node* top = p.graph.FindNode("");
  EXPECT_NE(top, nullptr);
  if (top == nullptr) return {};
  EXPECT_EQ(top->callees.size(), 1u);
  for (const auto& e : top->callees) {
    EXPECT_EQ(e.callee->name, p.graph.root_id());
    return e.cost.values();
  }
  return {};
}

// What the file's functions spent themselves: inclusive cost less the
// edges to callees, summed over every node but the root of roots.
Values SelfTotal(const Profile& p) {
  Values total(p.graph.dimensions()->size(), 0);
  for (const Node& n : p.graph.nodes()) {
    if (n.name.empty()) continue;
    for (size_t i = 0; i < total.size(); ++i) total[i] += n.inclusive_cost.GetByIndex(i);
    for (const auto& e : n.callees) {
      for (size_t i = 0; i < total.size(); ++i) total[i] -= e.cost.GetByIndex(i);
    }
  }
  return total;
}

struct Read {
  FileFormat format;
  Profile profile = NewProfile();
  Error error;
};

Read ReadFixture(const std::string& name) {
  Read r;
  std::istringstream in(Fixture(name));
  GuessedFormat g = GuessFormat(in);
  r.format = g.format;
  EXPECT_FALSE(g.error) << g.error.message();
  switch (g.format) {
    case FileFormatCallgrind:
      r.error = DecodeValgrindReader(*g.reader, r.profile);
      break;
    case FileFormatXHProf:
      r.error = DecodeXHProf(*g.reader, r.profile);
      break;
    case FileFormatChromeCPUProfile:
      r.error = DecodeChromeCPU(*g.reader, r.profile, "/home/dev/profiles/" + name);
      break;
    default:
      r.error = Error("not read");
  }
  return r;
}

TEST(ReadersFixtureTest, GuessAndReplayEveryFixture) {
  struct Case {
    std::string name;
    FileFormat want;
  };
  for (const Case& c : {Case{"xdebug.callgrind", FileFormatCallgrind}, Case{"valgrind.callgrind", FileFormatCallgrind},
                        Case{"xhprof.serialized", FileFormatXHProf},
                        Case{"v8_nested.cpuprofile", FileFormatChromeCPUProfile},
                        Case{"v8_hot_leaves.cpuprofile", FileFormatChromeCPUProfile},
                        Case{"xdebug_small_calls.callgrind", FileFormatCallgrind},
                        Case{"xdebug_freed_memory.callgrind", FileFormatCallgrind},
                        // valgrind's "cmd:" line pushes "events: " past the
                        // bytes looked at; its first line says what it is.
                        Case{"valgrind_long_cmd.callgrind", FileFormatCallgrind},
                        Case{"v8_flat.cpuprofile", FileFormatUnknown}}) {
    const std::string text = Fixture(c.name);
    std::istringstream in(text);
    GuessedFormat g = GuessFormat(in);
    ASSERT_FALSE(g.error) << c.name;
    EXPECT_EQ(g.format, c.want) << c.name;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*g.reader), std::istreambuf_iterator<char>()), text)
        << c.name;
  }
}

TEST(ReadersFixtureTest, Xdebug) {
  Read r = ReadFixture("xdebug.callgrind");
  ASSERT_FALSE(r.error) << r.error.message();
  const Profile& p = r.profile;
  EXPECT_EQ(p.graph.root_id(), "{main}?file=%2Fvar%2Fwww%2Fapp%2Fxdebug_program.php");
  EXPECT_EQ(p.header.at("graph-root-id"), p.graph.root_id());
  EXPECT_EQ(RootEdge(p), SummaryOf(Fixture("xdebug.callgrind")));
  EXPECT_EQ(p.header.at("_server"), "argv[0]=%2Fvar%2Fwww%2Fapp%2Fxdebug_program.php");
  EXPECT_EQ(p.header.at("cost-dimensions"), "ct Time_ Memory_");
  EXPECT_EQ(*p.graph.dimensions(), (std::vector<std::string>{"ct", "Time_", "Memory_"}));
  // The program's calls, with their counts.
  const Node* fib = p.graph.FindNode("fib?file=%2Fvar%2Fwww%2Fapp%2Fxdebug_program.php");
  ASSERT_NE(fib, nullptr);
  EXPECT_EQ(fib->called, 67);  // fib(8)
  const Node* str_repeat = p.graph.FindNode("php::str_repeat?file=php%3Ainternal");
  ASSERT_NE(str_repeat, nullptr);
  EXPECT_EQ(str_repeat->called, 20);
}

// Xdebug's memory does not add up along the calls: a packer frees the
// strings its callees made, so the calls into it carry less memory than
// its own calls do, and its own cost lines (never below 0) do not make up
// the difference.
TEST(ReadersFixtureTest, XdebugFreedMemory) {
  const std::string text = Fixture("xdebug_freed_memory.callgrind");
  Read r = ReadFixture("xdebug_freed_memory.callgrind");
  ASSERT_FALSE(r.error) << r.error.message();
  const Profile& p = r.profile;
  EXPECT_GE(p.graph.NodeCount(), 100u);
  EXPECT_EQ(RootEdge(p), SummaryOf(text));
  EXPECT_EQ(*p.graph.dimensions(), (std::vector<std::string>{"ct", "Time_", "Memory_"}));
  const Node* packer = p.graph.FindNode("pack_two?file=%2Fvar%2Fwww%2Fapp%2Fxdebug_freed_memory_program.php");
  ASSERT_NE(packer, nullptr);
  int64_t into = 0;
  for (const Node& n : p.graph.nodes()) {
    if (const Cost* edge = n.callees.Find(*packer)) into += edge->GetByIndex(2);
  }
  int64_t out = 0;
  for (const auto& e : packer->callees) out += e.cost.GetByIndex(2);
  EXPECT_GT(out, into + RootEdge(p)[2] / 100);
}

TEST(ReadersFixtureTest, Valgrind) {
  const std::string text = Fixture("valgrind.callgrind");
  Read r = ReadFixture("valgrind.callgrind");
  ASSERT_FALSE(r.error) << r.error.message();
  const Profile& p = r.profile;
  EXPECT_EQ(RootEdge(p), SummaryOf(text));
  EXPECT_EQ(p.header.at("graph-root-id"), p.graph.root_id());
  EXPECT_EQ(p.header.at("_server"), "argv[0]=.%2Fcallgrind_program");
  EXPECT_EQ(p.header.at("cost-dimensions"), "ct Ir");
  // Every instruction is some function's own: the cost lines after a call's
  // own line count for the caller, and inlined code ("fi="/"fe=") for the
  // function it was inlined into, never for a node of the file alone.
  ASSERT_NE(text.find("\nfi="), std::string::npos);
  EXPECT_EQ(SelfTotal(p)[1], SummaryOf(text)[1]);
  for (const Node& n : p.graph.nodes()) EXPECT_FALSE(n.name.starts_with("?file=")) << n.name;
  const Node* main_node = p.graph.FindNode("main?file=.%2F.%2Fcallgrind_program.c");
  ASSERT_NE(main_node, nullptr);
  bool calls_walk = false;
  for (const auto& e : main_node->callees) calls_walk |= e.callee->name == "walk?file=.%2F.%2Fcallgrind_program.c";
  EXPECT_TRUE(calls_walk);
}

// What each function spent itself in the first event, by function name:
// callgrind_annotate names inlined code by the file it came from, the reader
// counts it for the function it was inlined into. Functions that spent
// nothing are left out.
std::map<std::string, int64_t> SelfCostsByFunction(const Profile& p) {
  std::map<std::string, int64_t> out;
  for (const Node& n : p.graph.nodes()) {
    if (n.name.empty()) continue;
    int64_t self = n.inclusive_cost.GetByIndex(1);
    for (const auto& e : n.callees) self -= e.cost.GetByIndex(1);
    out[std::string(n.name.substr(0, n.name.find("?file=")))] += self;
  }
  std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
  return out;
}

// The table of functions of callgrind_annotate's output: "291 (44.56%)
// ././a.c:main [/obj]", or "." for nothing, after the "file:function" line
// (Xdebug's internal functions are in the file "php:internal").
std::map<std::string, int64_t> AnnotatedSelfCosts(const std::string& text) {
  std::map<std::string, int64_t> out;
  const size_t heading = text.find("file:function\n");
  // The names start where the heading's does, after a column per event.
  const size_t column = heading - (text.rfind('\n', heading) + 1);
  std::istringstream in(text.substr(heading));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);  // the rule under the heading
  while (std::getline(in, line) && !line.empty()) {
    std::istringstream fields(line);
    std::string count;
    fields >> count;
    if (count == ".") continue;
    std::erase(count, ',');
    std::string rest = line.substr(column);
    rest = rest.substr(0, rest.find(" ["));
    if (rest.starts_with("php:internal:")) rest = rest.substr(4);
    out[rest.substr(rest.find(':') + 1)] += std::stoll(count);
  }
  return out;
}

// The lines of a written profile in order: valgrind writes the functions
// in another order under other options.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// One tiny program's profile as valgrind writes it under the options that
// change its lines: positions "line", "instr line" (--dump-instr=yes) and
// "instr" (--dump-line=no), and jump lines (--collect-jumps=yes). Each
// reads with the costs callgrind_annotate finds in it, and all read alike.
TEST(ReadersFixtureTest, ValgrindOptionsReadAlike) {
  const Read lines = ReadFixture("valgrind_small_lines.callgrind");
  ASSERT_FALSE(lines.error) << lines.error.message();
  // callgrind_annotate cannot read "positions: bb line" (--dump-bb=yes):
  // the same program's table without it stands in.
  for (const std::string variant : {"lines", "instr", "instr_only", "jumps", "jumps_instr", "bb"}) {
    const std::string name = "valgrind_small_" + variant + ".callgrind";
    const std::string text = Fixture(name);
    Read r = ReadFixture(name);
    EXPECT_EQ(r.format, FileFormatCallgrind) << name;
    ASSERT_FALSE(r.error) << name << ": " << r.error.message();
    const std::map<std::string, int64_t> annotated =
        AnnotatedSelfCosts(Fixture("valgrind_small_" + (variant == "bb" ? "lines" : variant) + ".annotate"));
    EXPECT_GE(annotated.size(), 4u) << name;
    EXPECT_EQ(SelfCostsByFunction(r.profile), annotated) << name;
    EXPECT_EQ(RootEdge(r.profile), SummaryOf(text)) << name;
    EXPECT_EQ(SortedLines(Marshall(r.profile).value()), SortedLines(Marshall(lines.profile).value())) << name;
  }
  // The files show what they stand for.
  EXPECT_NE(Fixture("valgrind_small_instr.callgrind").find("\npositions: instr line\n"), std::string::npos);
  EXPECT_NE(Fixture("valgrind_small_instr.callgrind").find("\n* * "), std::string::npos);
  EXPECT_NE(Fixture("valgrind_small_instr_only.callgrind").find("\npositions: instr\n"), std::string::npos);
  EXPECT_NE(Fixture("valgrind_small_jumps.callgrind").find("\njcnd="), std::string::npos);
  EXPECT_NE(Fixture("valgrind_small_jumps_instr.callgrind").find("\njfi="), std::string::npos);
  EXPECT_NE(Fixture("valgrind_small_bb.callgrind").find("\npositions: bb line\n"), std::string::npos);
}

std::map<std::string, Values> Incoming(const Profile& p);

// What each function of the written profile spent itself, by event: what
// the edges into it carry (the root: the root of roots' edge) less what
// its edges to callees carry.
std::map<std::string, Values> WrittenSelfCosts(const Profile& p) {
  std::map<std::string, Values> self = Incoming(p);
  const size_t n = p.graph.dimensions()->size();
  for (const Node& node : p.graph.nodes()) {
    if (node.name.empty()) continue;
    Values& v = self.try_emplace(std::string(node.name), Values(n, 0)).first->second;
    for (const auto& e : node.callees) {
      for (size_t i = 0; i < n; ++i) v[i] -= e.cost.GetByIndex(i);
    }
  }
  return self;
}

// The same in the first event, by function name as callgrind_annotate
// names them (inlined code counts for the function it was inlined into);
// the program node and functions that spent nothing left out.
std::map<std::string, int64_t> WrittenSelfCostsByFunction(const Profile& p) {
  std::map<std::string, int64_t> out;
  for (const auto& [name, v] : WrittenSelfCosts(p)) {
    if (name == kProgramNode) continue;
    out[name.substr(0, name.find("?file="))] += v[1];
  }
  std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
  return out;
}

// Each event of the file's "totals:" lines (valgrind ends every part with
// one) or else of its "summary:" lines (Xdebug ends every part with one),
// summed over its parts; "ct" 1 in front.
Values PartsTotal(const std::string& text) {
  const std::string key = text.find("\ntotals: ") != std::string::npos ? "\ntotals: " : "\nsummary: ";
  Values out{1};
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::istringstream line(text.substr(at + key.size(), text.find('\n', at + 1) - at - key.size()));
    size_t i = 1;
    for (int64_t v; line >> v; ++i) {
      if (out.size() <= i) out.push_back(0);
      out[i] += v;
    }
  }
  return out;
}

// Files of several parts and files whose program ran several functions
// without a call, as valgrind and Xdebug write them: the total is what the
// parts hold together, every function costs itself what callgrind_annotate
// says, and none comes out below zero. callgrind_annotate reads the cost
// of a call still running when valgrind wrote a part ("calls=0") as the
// caller's own, and then those functions' costs: for that file only the
// program's own functions are compared.
TEST(ReadersFixtureTest, PartsAndTopLevelFunctionsCostWhatCallgrindAnnotateSays) {
  struct Case {
    std::string name;
    std::string root;           // the root the profile gets
    std::vector<std::string> compared;  // empty: every function of the table
  };
  const Case cases[] = {
      {"valgrind_parts", "0x000000000001ab70?file=%3F%3F%3F", {"main", "work", "leaf"}},
      {"valgrind_threads", std::string(kProgramNode), {}},
      {"xdebug_shutdown", std::string(kProgramNode), {}},
      {"xdebug_append", "{main}?file=%2Fvar%2Fwww%2Fapp%2Fxdebug_append_program.php", {}},
      {"valgrind_long_cmd", "0x000000000001ab70?file=%3F%3F%3F", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Fixture(c.name + ".callgrind");
    Read r = ReadFixture(c.name + ".callgrind");
    EXPECT_EQ(r.format, FileFormatCallgrind);
    ASSERT_FALSE(r.error) << r.error.message();
    const Profile& p = r.profile;
    EXPECT_EQ(p.graph.root_id(), c.root);
    EXPECT_EQ(p.header.at("graph-root-id"), c.root);
    EXPECT_EQ(RootEdge(p), PartsTotal(text));
    for (const auto& [name, self] : WrittenSelfCosts(p)) {
      for (size_t i = 1; i < self.size(); ++i) EXPECT_GE(self[i], 0) << name << " event " << i;
    }
    // Every function the program ran without a call hangs from the root.
    if (c.root == kProgramNode) {
      const Node* program = p.graph.FindNode(kProgramNode);
      ASSERT_NE(program, nullptr);
      EXPECT_GE(program->callees.size(), 2u);
      for (const auto& e : program->callees) EXPECT_EQ(e.cost.GetByIndex(0), 1) << e.callee->name;
    }
    if (c.name.starts_with("xdebug_append")) continue;  // no table: Xdebug's own oracle is its summaries
    std::map<std::string, int64_t> annotated = AnnotatedSelfCosts(Fixture(c.name + ".annotate"));
    std::map<std::string, int64_t> written = WrittenSelfCostsByFunction(p);
    if (!c.compared.empty()) {
      std::erase_if(annotated, [&](const auto& kv) {
        return std::find(c.compared.begin(), c.compared.end(), kv.first) == c.compared.end();
      });
      std::erase_if(written, [&](const auto& kv) {
        return std::find(c.compared.begin(), c.compared.end(), kv.first) == c.compared.end();
      });
      EXPECT_EQ(annotated.size(), c.compared.size());
    }
    EXPECT_GE(annotated.size(), 3u);
    EXPECT_EQ(written, annotated);
  }
  // The files show what they stand for.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(Fixture("valgrind_parts.callgrind"), "\npart: "), 3u);
  EXPECT_EQ(count(Fixture("xdebug_append.callgrind"), "\nversion: "), 2u);
  EXPECT_EQ(count(Fixture("valgrind_threads.callgrind"), ") clone\n"), 1u);
  EXPECT_EQ(count(Fixture("xdebug_shutdown.callgrind"), ") Session->__destruct\n"), 1u);
  EXPECT_GT(Fixture("valgrind_long_cmd.callgrind").find("\nevents: "), kGuessBytes);
}

// A file valgrind wrote and that was cut short, wherever the cut falls, is
// refused as such: a part of its costs would pass for the program's. Cut
// files of other writers read as before.
TEST(ReadersFixtureTest, CutShortValgrindFileIsRefused) {
  const std::string whole = Fixture("valgrind_threads.callgrind");
  const size_t totals = whole.rfind("\ntotals: ") + 1;
  struct Case {
    std::string name;
    size_t bytes;
  };
  const Case cases[] = {
      {"Quarter", whole.size() / 4},
      {"Half", whole.size() / 2},
      {"MidNumber", whole.rfind('\n', totals - 2) + 3},
      {"BeforeTotals", totals},
      {"MidTotals", totals + 10},
      {"WithoutTheLastLineFeed", whole.size() - 1},
  };
  for (const Case& c : cases) {
    std::istringstream in(whole.substr(0, c.bytes));
    Profile p = NewProfile();
    Error err = DecodeValgrindReader(in, p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, kErrCutShort)) << c.name;
    EXPECT_TRUE(err.message().starts_with("File cut short: ")) << c.name << ": " << err.message();
    EXPECT_EQ(p.header.count("graph-root-id"), 0u) << c.name;
  }
  std::istringstream in(whole);
  Profile p = NewProfile();
  EXPECT_FALSE(DecodeValgrindReader(in, p));
  const std::string xdebug = Fixture("xdebug.callgrind");
  std::istringstream cut(xdebug.substr(0, xdebug.size() / 2));
  Profile q = NewProfile();
  EXPECT_FALSE(DecodeValgrindReader(cut, q));
}

// Wherever a file valgrind wrote is cut, what is left is guessed and read
// as the programs do, and either reads as the whole file or is refused:
// never an empty or partial profile taken for the program's. Only a cut
// right after a part's "totals:" line (and the blank lines after it)
// leaves a whole file of fewer parts, as valgrind writes one per dump
// without --combine-dumps.
TEST(ReadersFixtureTest, EveryPrefixOfAValgrindFileReadsAsTheWholeOrIsRefused) {
  auto part_end = [](std::string_view text) {
    if (!text.ends_with('\n')) return false;
    while (text.ends_with('\n')) text.remove_suffix(1);
    const size_t from = text.rfind('\n');
    return text.substr(from == std::string_view::npos ? 0 : from + 1).starts_with("totals: ");
  };
  for (const char* name :
       {"valgrind_small_lines.callgrind", "valgrind_small_jumps_instr.callgrind", "valgrind_parts.callgrind"}) {
    const std::string whole = Fixture(name);
    ASSERT_TRUE(part_end(whole)) << name;
    for (size_t n = 0; n <= whole.size(); ++n) {
      const std::string_view prefix = std::string_view(whole).substr(0, n);
      std::istringstream in{std::string(prefix)};
      GuessedFormat g = GuessFormat(in);
      if (n == 0) {
        EXPECT_TRUE(Is(g.error, kEOF)) << name;
        continue;
      }
      ASSERT_FALSE(g.error) << name << " " << n;
      if (g.format != FileFormatCallgrind) {
        // "Cannot guess the file format": the first line, cut.
        EXPECT_LT(n, std::string_view("# callgrind format\n").size()) << name;
        continue;
      }
      Profile p = NewProfile();
      Error err = DecodeValgrindReader(*g.reader, p);
      if (err) {
        EXPECT_TRUE(Is(err, kErrCutShort)) << name << " " << n << ": " << err.message();
        EXPECT_FALSE(part_end(prefix)) << name << " " << n << ": " << err.message();
      } else {
        EXPECT_TRUE(part_end(prefix)) << name << " cut at " << n << " reads as a whole file";
      }
    }
  }
}

TEST(ReadersFixtureTest, XHProf) {
  Read r = ReadFixture("xhprof.serialized");
  ASSERT_FALSE(r.error) << r.error.message();
  const Profile& p = r.profile;
  EXPECT_EQ(p.graph.root_id(), "main()");
  EXPECT_EQ(RootEdge(p), (Values{1, 52310, 48120, 1563904, 1771520}));
  EXPECT_EQ(p.header.at("cost-dimensions"), "wt cpu mu pmu");
  EXPECT_EQ(p.header.count("_server"), 0u);
  const Node* recursive = p.graph.FindNode("App\\View::render@1");
  ASSERT_NE(recursive, nullptr);
  EXPECT_EQ(recursive->recursion_level, 1);
  EXPECT_EQ(recursive->inclusive_cost.values(), (Values{4, 11020, 10400, 524288, 262144}));
  EXPECT_TRUE(p.graph.HasNode("load::/var/www/app/bootstrap.php"));
  size_t edges = 0;
  for (const Node& n : p.graph.nodes()) edges += n.callees.size();
  EXPECT_EQ(edges, 11u);
}

TEST(ReadersFixtureTest, V8Nested) {
  const std::string text = Fixture("v8_nested.cpuprofile");
  Read r = ReadFixture("v8_nested.cpuprofile");
  ASSERT_FALSE(r.error) << r.error.message();
  const Profile& p = r.profile;
  EXPECT_EQ(p.graph.root_id(), "(root)");
  EXPECT_EQ(p.header.at("_server"), "argv[0]=v8_nested.cpuprofile");
  EXPECT_EQ(p.header.at("cost-dimensions"), "ct cpu");
  EXPECT_EQ(p.header.at("probed-language"), "js");
  // The total is the profile's duration, less what each edge's truncation
  // to whole milliseconds drops.
  auto doc = nlohmann::json::parse(text);
  int64_t hits = 0;
  std::vector<const nlohmann::json*> stack{&doc["head"]};
  while (!stack.empty()) {
    const nlohmann::json* c = stack.back();
    stack.pop_back();
    hits += (*c)["hitCount"].get<int64_t>();
    for (const auto& child : (*c)["children"]) stack.push_back(&child);
  }
  const int64_t duration_us =
      static_cast<int64_t>(1000 * (doc["endTime"].get<double>() - doc["startTime"].get<double>())) * 1000;
  Values total = RootEdge(p);
  ASSERT_EQ(total.size(), 2u);
  EXPECT_EQ(total[0], 1);
  EXPECT_LE(total[1], duration_us);
  EXPECT_GE(total[1], duration_us - 1000 * static_cast<int64_t>(doc["head"]["children"].size()));
  EXPECT_GT(hits, 100);
  // The script's own functions carry its file name and their lines.
  bool found_fib = false;
  for (const Node& n : p.graph.nodes()) found_fib |= n.name.starts_with("fib?file=v8_program.js&line=");
  EXPECT_TRUE(found_fib);
}

// What the edges into each node carry, summed: the node's inclusive cost as
// the native format gives it.
std::map<std::string, Values> Incoming(const Profile& p) {
  std::map<std::string, Values> in;
  const size_t n = p.graph.dimensions()->size();
  for (const Node& node : p.graph.nodes()) {
    for (const auto& e : node.callees) {
      Values& v = in.try_emplace(std::string(e.callee->name), Values(n, 0)).first->second;
      for (size_t i = 0; i < n; ++i) v[i] += e.cost.GetByIndex(i);
    }
  }
  return in;
}

// The node of the program's own function of that name.
const Node* ScriptFunction(const Profile& p, std::string_view name) {
  const std::string prefix = std::string(name) + "?file=v8_hot_leaves_program.js&line=";
  for (const Node& n : p.graph.nodes()) {
    if (n.name.starts_with(prefix)) return &n;
  }
  return nullptr;
}

// The leaves of v8_hot_leaves.cpuprofile that cost most: the arithmetic,
// the garbage it makes, and the collector.
std::vector<const Node*> CostlyV8Leaves(const Profile& p) {
  return {p.graph.FindNode("(garbage collector)"), ScriptFunction(p, "spin"), ScriptFunction(p, "churn")};
}

// An edge of a V8 profile carries the callee's time under that caller, as
// an edge of the native format does: every node's inclusive cost is what
// its incoming edges carry, so a leaf costs what its callers spent in it.
TEST(ReadersFixtureTest, V8LeavesCostWhatTheirCallersSpentInThem) {
  Read r = ReadFixture("v8_hot_leaves.cpuprofile");
  ASSERT_FALSE(r.error) << r.error.message();
  const Profile& p = r.profile;
  const std::map<std::string, Values> in = Incoming(p);
  for (const Node& n : p.graph.nodes()) {
    if (n.name.empty()) continue;
    auto it = in.find(std::string(n.name));
    ASSERT_NE(it, in.end()) << n.name;
    EXPECT_EQ(n.inclusive_cost.values(), it->second) << n.name;
  }
  const int64_t total = RootEdge(p)[1];
  for (const Node* leaf : CostlyV8Leaves(p)) {
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->callees.empty()) << leaf->name;
    EXPECT_GT(leaf->inclusive_cost.CPU(), total / 100) << leaf->name;
  }
}

// The pruner never removes a node that costs more than ratio percent of the
// total, leaves included.
TEST(ReadersFixtureTest, V8CostlyLeavesSurviveThePruner) {
  Read r = ReadFixture("v8_hot_leaves.cpuprofile");
  ASSERT_FALSE(r.error) << r.error.message();
  Profile& p = r.profile;
  ASSERT_GE(p.graph.NodeCount(), 100u);
  const std::map<std::string, Values> in = Incoming(p);
  const int64_t threshold = RootEdge(p)[1] / 100;
  ASSERT_FALSE(NewThresholdTransformer(1, {})->TransformGraph(p.graph));
  for (const Node* leaf : CostlyV8Leaves(p)) {
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(p.graph.HasNode(leaf->name)) << leaf->name;
  }
  size_t removed = 0;
  for (const Node& n : p.graph.nodes()) {
    auto it = in.find(std::string(n.name));
    if (it == in.end()) continue;
    if (it->second[1] > threshold) {
      EXPECT_FALSE(n.deleted) << n.name;
    }
    removed += n.deleted;
  }
  EXPECT_GT(removed, 0u);
}

// A file read and pruned gives the edges the agent gives when it prunes the
// same file sent to it in the native format, as upload sends it.
TEST(ReadersFixtureTest, PrunedAsTheAgentPrunesTheNativeForm) {
  auto pruner = NewThresholdTransformer(1, {});
  for (const char* name : {"v8_hot_leaves.cpuprofile", "v8_nested.cpuprofile", "xdebug_small_calls.callgrind",
                           "xdebug.callgrind", "valgrind.callgrind", "xhprof.serialized"}) {
    SCOPED_TRACE(name);
    Read direct = ReadFixture(name);
    ASSERT_FALSE(direct.error) << direct.error.message();
    Profile merged = NewProfile();
    ASSERT_FALSE(merged.Aggregate(direct.profile));
    auto text = Marshall(merged);
    ASSERT_TRUE(text.ok());
    Profile agent = NewProfile(pruner);
    ASSERT_FALSE(Unmarshall(*text, agent, nullptr));
    ASSERT_FALSE(agent.Transform());
    direct.profile.transformer = pruner;
    ASSERT_FALSE(direct.profile.Transform());
    EXPECT_EQ(BodyLines(direct.profile), BodyLines(agent));
  }
}

// node --cpu-prof writes the flat layout; it is no V8 CPU profile to the
// guess, and the reader refuses it too.
TEST(ReadersFixtureTest, V8FlatIsRefused) {
  Read r = ReadFixture("v8_flat.cpuprofile");
  EXPECT_EQ(r.format, FileFormatUnknown);
  std::istringstream in(Fixture("v8_flat.cpuprofile"));
  Profile p = NewProfile();
  Error err = DecodeChromeCPU(in, p, "flat.cpuprofile");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "V8 CPU profile without a head call");
}

}  // namespace
}  // namespace moonquill::agent::graph
