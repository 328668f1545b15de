/*
 * Exercises the profile graph through its public calls: building a Profile, adding and removing
 * call edges from text or Cost values, tags and recursion levels on nodes, the ordered callee map
 * of each node, node storage and lookup, the clamped call counter, dimensions read from the
 * header, aggregation between profiles and the transformer chain. Most tests build a fresh Profile
 * with NewProfile and feed edges through Graph::AddValues with five text values, matching the
 * default dimensions. They read results back through the Edge helper, FindNode and inclusive_cost.
 * Recorder logs each transformer step it runs, so the chain tests can check the order of calls and
 * where an error stops them.
 */
#include "agent/graph/profile.h"

#include <gtest/gtest.h>

namespace moonquill::agent::graph {
namespace {

// Turns a braced list of literals into the vector of string views that AddValues takes; the views
// point at string literals, so they outlive every call that uses them.
std::vector<std::string_view> Texts(std::initializer_list<std::string_view> t) { return t; }

// Reads the cost of the caller-to-callee edge as plain numbers. An empty vector covers three cases
// at once: a missing caller, a missing callee, or no edge between them. Tests that expect an edge
// therefore compare against its full values, never against emptiness.
std::vector<int64_t> Edge(Graph& g, std::string_view caller, std::string_view callee) {
  Node* from = g.FindNode(caller);
  Node* to = g.FindNode(callee);
  if (from == nullptr || to == nullptr) return {};
  const Cost* cost = from->callees.Find(*to);
  return cost == nullptr ? std::vector<int64_t>{} : cost->values();
}

// A fresh profile has no header, no nodes, the default dimension list and "main()" as root, and
// transforming it with the default arguments succeeds.
TEST(NewProfile, Defaults) {
  Profile p = NewProfile();
  EXPECT_TRUE(p.header.empty());
  EXPECT_FALSE(p.headers_locked);
  EXPECT_EQ(p.graph.NodeCount(), 0u);
  EXPECT_EQ(p.graph.root_id(), "main()");
  EXPECT_EQ(p.graph.dimensions(), DefaultDimensions());
  EXPECT_TRUE(p.Transform().ok());
}

// The same five values added twice are summed on the edge and on the callee's inclusive cost, from
// 1+1=2 up to 5+5=10, and the callee's call count becomes 2.
TEST(Graph, AddValuesTwiceAddsUp) {
  Profile p = NewProfile();
  ASSERT_TRUE(p.graph.AddValues("a", "b", Texts({"1", "2", "3", "4", "5"})).ok());
  ASSERT_TRUE(p.graph.AddValues("a", "b", Texts({"1", "2", "3", "4", "5"})).ok());
  EXPECT_EQ(Edge(p.graph, "a", "b"), (std::vector<int64_t>{2, 4, 6, 8, 10}));
  EXPECT_EQ(p.graph.FindNode("b")->inclusive_cost.values(), (std::vector<int64_t>{2, 4, 6, 8, 10}));
  EXPECT_EQ(p.graph.FindNode("b")->called, 2);
}

TEST(Graph, RefusedValuesChangeNothing) {
  Profile p = NewProfile();
  ASSERT_TRUE(p.graph.AddValues("a", "b", Texts({"1", "2", "3", "4", "5"})).ok());
  // A bad value in the middle of the line: the values before it must not stay.
  Error err = p.graph.AddValues("a", "b", Texts({"1", "2", "x", "4", "5"}));
  // A parse failure is reported with the "Graph.parseInt" prefix and the offending text quoted.
  EXPECT_EQ(err.message(), R"(Graph.parseInt: parsing "x": invalid syntax)");
  // After the refused line, the edge and the callee still hold exactly the first line, and the
  // call count stays at 1.
  EXPECT_EQ(Edge(p.graph, "a", "b"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.graph.FindNode("b")->inclusive_cost.values(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.graph.FindNode("b")->called, 1);

  // A refused new edge leaves both nodes, without an edge.
  err = p.graph.AddValues("c", "d", Texts({"1", "2", "3", "4"}));
  // Four values against the five default dimensions are refused, and the message gives both
  // counts.
  EXPECT_EQ(err.message(), "Number of values and dimensions mismatch. Got 5 dimensions and 4 values");
  // Both nodes exist even though their edge was refused, so a failed line can leave empty nodes
  // behind.
  ASSERT_NE(p.graph.FindNode("c"), nullptr);
  ASSERT_NE(p.graph.FindNode("d"), nullptr);
  EXPECT_TRUE(p.graph.FindNode("c")->callees.empty());
  EXPECT_TRUE(p.graph.FindNode("d")->inclusive_cost.IsZero());
  // One past the largest int64_t is refused as out of range rather than wrapped, and again no edge
  // is left behind.
  err = p.graph.AddValues("c", "d", Texts({"1", "9223372036854775808", "3", "4", "5"}));
  EXPECT_EQ(err.message(), R"(Graph.parseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_TRUE(p.graph.FindNode("c")->callees.empty());
}

// Checks that GetNode applies tagger rules and reads the recursion level from the name.
TEST(Graph, GetNodeTagsTheNormalisedName) {
  auto rule = NewTaggerFunc("sql", "=PDO::query");
  ASSERT_TRUE(rule.ok());
  Profile p = NewProfile(nullptr, NewTagger({*rule}));
  // The full name, with arguments and the "@2" suffix, still gets the tag from the rule given as
  // "=PDO::query", and its recursion level is 2.
  Node& node = p.graph.GetNode("PDO::query?1=SELECT 1@2");
  EXPECT_EQ(node.tags, Tags{"sql"});
  EXPECT_EQ(node.recursion_level, 2);
  // A second GetNode with the same name returns the same node rather than making a new one.
  EXPECT_EQ(&p.graph.GetNode("PDO::query?1=SELECT 1@2"), &node);
  EXPECT_TRUE(p.graph.GetNode("other").tags.empty());
}

// AddCall's last flag picks the node that is charged: false adds the cost to the callee's
// inclusive cost, true adds it to the caller's. Either way the callee's call count goes up.
TEST(Graph, AddCallConventions) {
  auto dims = NewDimensionList({"ct", "wt"});
  Profile p = NewProfile();
  p.graph.set_dimensions(dims);
  Cost cost(dims, {1, 10});
  p.graph.AddCall("a", "b", cost, false);
  EXPECT_EQ(p.graph.FindNode("b")->inclusive_cost.values(), (std::vector<int64_t>{1, 10}));
  EXPECT_TRUE(p.graph.FindNode("a")->inclusive_cost.IsZero());
  p.graph.AddCall("c", "d", cost, true);
  EXPECT_EQ(p.graph.FindNode("c")->inclusive_cost.values(), (std::vector<int64_t>{1, 10}));
  EXPECT_TRUE(p.graph.FindNode("d")->inclusive_cost.IsZero());
  EXPECT_EQ(p.graph.FindNode("d")->called, 1);
  // The edge holds a copy: changing the caller's vector changes nothing.
  cost.Apply(5);
  EXPECT_EQ(Edge(p.graph, "a", "b"), (std::vector<int64_t>{1, 10}));
}

// RemoveCall keeps the edge but brings it down to zero. Here the empty Cost() still leaves a→b at
// all zeros, and b's inclusive cost loses a's share, keeping only x's ones.
TEST(Graph, RemoveCallLeavesAZeroEdge) {
  Profile p = NewProfile();
  ASSERT_TRUE(p.graph.AddValues("a", "b", Texts({"1", "2", "3", "4", "5"})).ok());
  ASSERT_TRUE(p.graph.AddValues("x", "b", Texts({"1", "1", "1", "1", "1"})).ok());
  Node& a = *p.graph.FindNode("a");
  p.graph.RemoveCall(a, "b", Cost());
  EXPECT_EQ(Edge(p.graph, "a", "b"), (std::vector<int64_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(p.graph.FindNode("b")->inclusive_cost.values(), (std::vector<int64_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(p.graph.FindNode("b")->called, -1);
  // Removing an absent edge makes the callee and only lowers its count.
  p.graph.RemoveCall(a, "zz", Cost());
  EXPECT_EQ(p.graph.FindNode("zz")->called, -1);
  // Only the edge to b stays in a's map; the removal made no edge to zz.
  EXPECT_EQ(a.callees.size(), 1u);
}

// InclusiveCost reads the root's own inclusive cost while no "" node exists. Once "" exists, it
// reads the edge from "" to the root instead.
TEST(Graph, InclusiveCost) {
  auto dims = NewDimensionList({"ct", "wt"});
  Profile p = NewProfile();
  p.graph.set_dimensions(dims);
  // With no nodes at all, the result is zeros sized to the graph's two dimensions.
  EXPECT_EQ(p.graph.InclusiveCost().values(), (std::vector<int64_t>{0, 0}));
  p.graph.GetNode("main()").inclusive_cost = Cost(dims, {1, 7});
  EXPECT_EQ(p.graph.InclusiveCost().values(), (std::vector<int64_t>{1, 7}));
  // Creating the empty-named node switches the source, so the result drops to zero even though
  // main() still holds {1,7}.
  p.graph.GetNode("");
  EXPECT_EQ(p.graph.InclusiveCost().values(), (std::vector<int64_t>{0, 0}));
  p.graph.AddCall("", "main()", Cost(dims, {1, 100}), false);
  p.graph.GetNode("main()").inclusive_cost = Cost(dims, {1, 3});
  // The edge's {1,100} is returned, not main()'s own {1,3}.
  EXPECT_EQ(p.graph.InclusiveCost().values(), (std::vector<int64_t>{1, 100}));
}

// HasNode is false both for a node marked deleted and for a name never created.
TEST(Graph, HasNode) {
  Profile p = NewProfile();
  p.graph.GetNode("a").deleted = true;
  p.graph.GetNode("b");
  EXPECT_FALSE(p.graph.HasNode("a"));
  EXPECT_TRUE(p.graph.HasNode("b"));
  EXPECT_FALSE(p.graph.HasNode("c"));
}

// VirtualName is empty for an untagged node. With tags it is "@" followed by the tags joined with
// "+", db before sql whatever the order they were set in. The "@2" recursion suffix is appended
// after them.
TEST(Node, VirtualName) {
  Profile p = NewProfile();
  Node& n0 = p.graph.GetNode("q");
  EXPECT_EQ(n0.VirtualName(), "");
  n0.tags = Tags{"sql", "db"};
  EXPECT_EQ(n0.VirtualName(), "@db+sql");
  Node& n2 = p.graph.GetNode("q@2");
  n2.tags = Tags{"sql", "db"};
  EXPECT_EQ(n2.VirtualName(), "@db+sql@2");
  // "?" marks arguments for HasArgs; "&" alone does not.
  EXPECT_TRUE(p.graph.GetNode("f?1=x").HasArgs());
  EXPECT_FALSE(p.graph.GetNode("f&1=x").HasArgs());
}

// Callees keep insertion order through erasures and later additions, and lookups by node agree
// with what iteration shows.
TEST(CalleeMap, OrderEraseAndIndex) {
  Profile p = NewProfile();
  Node& caller = p.graph.GetNode("caller");
  // Enough callees for the map to build its index, then erase most of them.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(p.graph.AddValues("caller", "c" + std::to_string(i), Texts({"1", "1", "1", "1", "1"})).ok());
  }
  // Erases c0, c3, … c99, which is 34 callees.
  for (int i = 0; i < 100; i += 3) {
    EXPECT_TRUE(caller.callees.Erase(*p.graph.FindNode("c" + std::to_string(i))));
  }
  // Erasing c0 a second time returns false. Erasing c1 by name works like erasing by node.
  EXPECT_FALSE(caller.callees.Erase("c0"));
  EXPECT_TRUE(caller.callees.Erase("c1"));
  for (int i = 100; i < 150; ++i) {
    ASSERT_TRUE(p.graph.AddValues("caller", "c" + std::to_string(i), Texts({"1", "1", "1", "1", "1"})).ok());
  }
  std::vector<std::string> names;
  for (const auto& e : caller.callees) names.push_back(e.callee->name);
  std::vector<std::string> want;
  // The expected order starts at c2, skips multiples of three below 100, then runs c100 through
  // c149.
  for (int i = 2; i < 150; ++i) {
    if (i < 100 && i % 3 == 0) continue;
    want.push_back("c" + std::to_string(i));
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(caller.callees.size(), want.size());
  for (int i = 0; i < 150; ++i) {
    bool present = i >= 2 && (i >= 100 || i % 3 != 0);
    EXPECT_EQ(caller.callees.Find(*p.graph.FindNode("c" + std::to_string(i))) != nullptr, present) << i;
  }
}

// Sizes on both sides of every storage step of a callee map (one array,
// then chunks of edges), erasures that make it compact itself in either
// form, and values that survive every move.
TEST(CalleeMap, LargeMapsKeepOrderValuesAndIndexAcrossChunks) {
  // For each size, the second value of every edge is its index. A cost that travelled with the
  // wrong edge during a storage move shows up in the checks below.
  for (int count : {1, 2, 9, 1023, 1024, 1025, 2048, 2049, 5000}) {
    Profile p = NewProfile();
    Node& caller = p.graph.GetNode("caller");
    auto name = [](int i) { return "c" + std::to_string(i); };
    for (int i = 0; i < count; ++i) {
      const std::string v = std::to_string(i);
      ASSERT_TRUE(p.graph.AddValues("caller", name(i), Texts({"1", v, "3", "4", "5"})).ok());
    }
    // Every other edge goes, then as many new ones come.
    for (int i = 0; i < count; i += 2) EXPECT_TRUE(caller.callees.Erase(*p.graph.FindNode(name(i))));
    // New edges take indices count to 2*count-1. For a count of 1, the map ends up holding only
    // c1.
    for (int i = count; i < 2 * count; ++i) {
      const std::string v = std::to_string(i);
      ASSERT_TRUE(p.graph.AddValues("caller", name(i), Texts({"1", v, "3", "4", "5"})).ok());
    }
    std::vector<std::string> want;
    for (int i = 0; i < 2 * count; ++i) {
      if (i >= count || i % 2 == 1) want.push_back(name(i));
    }
    std::vector<std::string> names;
    for (const auto& e : caller.callees) {
      names.push_back(e.callee->name);
      // Callee names are "c" plus the index, so the number after "c" must equal the stored second
      // value.
      EXPECT_EQ(e.cost.GetByIndex(1), std::stoll(std::string(e.callee->name).substr(1))) << e.callee->name;
    }
    EXPECT_EQ(names, want) << count;
    EXPECT_EQ(caller.callees.size(), want.size()) << count;
    for (int i = 0; i < 2 * count; ++i) {
      const Cost* edge = caller.callees.Find(*p.graph.FindNode(name(i)));
      // ASSERT stops this size at its first mismatch, so one broken lookup does not flood the log.
      ASSERT_EQ(edge != nullptr, i >= count || i % 2 == 1) << count << " " << i;
      if (edge != nullptr) {
        EXPECT_EQ(edge->GetByIndex(1), i);
      }
    }
  }
}

// Edges erased while the map is one small array are counted once it grows
// past it, and again after it compacts itself.
TEST(CalleeMap, ErasedWhileSmallStayUncountedAfterGrowing) {
  // Sizes must stay right as erasures made in the small form carry into the grown and compacted
  // forms. 8 added and 3 erased gives 5, 12 more gives 17, erasing those 12 gives 5 again, and one
  // more gives 6.
  Profile p = NewProfile();
  Node& caller = p.graph.GetNode("caller");
  auto add = [&](int i) {
    ASSERT_TRUE(p.graph.AddValues("caller", "c" + std::to_string(i), Texts({"1", "1", "1", "1", "1"})).ok());
  };
  for (int i = 0; i < 8; ++i) add(i);
  for (int i : {1, 4, 6}) EXPECT_TRUE(caller.callees.Erase("c" + std::to_string(i)));
  EXPECT_EQ(caller.callees.size(), 5u);
  EXPECT_FALSE(caller.callees.empty());
  for (int i = 8; i < 20; ++i) add(i);
  EXPECT_EQ(caller.callees.size(), 17u);
  for (int i = 8; i < 20; ++i) EXPECT_TRUE(caller.callees.Erase("c" + std::to_string(i)));
  EXPECT_EQ(caller.callees.size(), 5u);
  add(20);
  size_t seen = 0;
  // Iteration must visit exactly the six live entries, none of the erased ones.
  for (const auto& e : caller.callees) seen += e.callee != nullptr;
  EXPECT_EQ(caller.callees.size(), 6u);
  EXPECT_EQ(seen, 6u);
  for (int i : {0, 2, 3, 5, 7, 20}) EXPECT_NE(caller.callees.Find("c" + std::to_string(i)), nullptr) << i;
}

// Nodes across every step of the node storage and of the name index: each
// is found by its name, keeps its address and its position, and a walk
// that adds nodes visits only those present when it began.
TEST(Graph, ManyNodesKeepPositionsAddressesAndNames) {
  Profile p = NewProfile();
  constexpr size_t kCount = 20000;
  std::vector<Node*> made;
  // Addresses are recorded as the nodes are made, so later growth of the storage must not move any
  // of them.
  for (size_t i = 0; i < kCount; ++i) made.push_back(&p.graph.GetNode("n" + std::to_string(i)));
  ASSERT_EQ(p.graph.NodeCount(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_EQ(p.graph.FindNode(name), made[i]) << i;
    ASSERT_EQ(&p.graph.NodeAt(i), made[i]) << i;
    // id() equals the creation position, so NodeAt(id) and the name index agree for every node.
    ASSERT_EQ(made[i]->id(), i);
    ASSERT_EQ(made[i]->name, name);
    ASSERT_EQ(p.graph.FindNode("m" + std::to_string(i)), nullptr) << i;
  }
  size_t walked = 0;
  // GetNode adds ten nodes during the walk over nodes(). The walk still stops after the kCount
  // nodes present when it began, and the added nodes come after them, the first named "extran0".
  for (Node& node : p.graph.nodes()) {
    if (walked++ < 10) p.graph.GetNode("extra" + std::string(node.name));
  }
  EXPECT_EQ(walked, kCount);
  EXPECT_EQ(p.graph.NodeCount(), kCount + 10);
  EXPECT_EQ(p.graph.NodeAt(kCount).name, "extran0");
}

TEST(Node, CalledStopsAtItsLimits) {
  // CallCount saturates at the int32 bounds instead of wrapping. From INT32_MAX-1, two increments
  // stop at INT32_MAX and one decrement goes back down. Decrementing INT32_MIN stays put, and a
  // value of 2^40 clamps to INT32_MAX.
  CallCount count(int64_t{INT32_MAX} - 1);
  ++count;
  ++count;
  EXPECT_EQ(count, INT32_MAX);
  --count;
  EXPECT_EQ(count, int64_t{INT32_MAX} - 1);
  CallCount low(int64_t{INT32_MIN});
  --low;
  EXPECT_EQ(low, INT32_MIN);
  EXPECT_EQ(CallCount(int64_t{1} << 40), INT32_MAX);
}

// Dimensions splits "cost-dimensions" on single spaces and puts "ct" first unless the value
// already starts with it. A double space yields an empty name, and with no header the list is "ct"
// plus one empty name.
TEST(Profile, Dimensions) {
  struct Case {
    const char* value;  // null: no header
    std::vector<std::string> dims;
  };
  const Case cases[] = {
      {"wt cpu mu pmu", {"ct", "wt", "cpu", "mu", "pmu"}},
      {"ct wt", {"ct", "wt"}},
      {"wt  cpu", {"ct", "wt", "", "cpu"}},
      {nullptr, {"ct", ""}},
  };
  for (const Case& c : cases) {
    Profile p = NewProfile();
    if (c.value != nullptr) p.header["cost-dimensions"] = c.value;
    EXPECT_EQ(p.Dimensions(), c.dims) << (c.value ? c.value : "(none)");
  }
}

// Aggregating into a profile with no nodes adopts the other's dimension list. Header keys already
// set are kept, and missing ones are copied. A second Aggregate adds costs: {1,5} twice gives
// {2,10}.
TEST(Profile, AggregateIntoEmptyTakesTheOtherList) {
  auto dims = NewDimensionList({"ct", "cpu"});
  Profile other = NewProfile();
  other.graph.set_dimensions(dims);
  other.graph.AddCall("", "main()", Cost(dims, {1, 5}), false);
  other.header["probed-language"] = "js";
  other.header["profile-title"] = "theirs";

  Profile p = NewProfile();
  p.header["profile-title"] = "mine";
  ASSERT_TRUE(p.Aggregate(other).ok());
  EXPECT_EQ(p.graph.dimensions(), dims);
  EXPECT_EQ(p.header["profile-title"], "mine");
  EXPECT_EQ(p.header["probed-language"], "js");
  EXPECT_EQ(Edge(p.graph, "", "main()"), (std::vector<int64_t>{1, 5}));
  ASSERT_TRUE(p.Aggregate(other).ok());
  EXPECT_EQ(Edge(p.graph, "", "main()"), (std::vector<int64_t>{2, 10}));
}

// Deleted marks are not copied, so b is present in the target and its edge comes over whole.
TEST(Profile, AggregateCarriesNoDeletedMarks) {
  Profile other = NewProfile();
  ASSERT_TRUE(other.graph.AddValues("a", "b", Texts({"1", "2", "3", "4", "5"})).ok());
  other.graph.FindNode("b")->deleted = true;
  Profile p = NewProfile();
  ASSERT_TRUE(p.Aggregate(other).ok());
  EXPECT_TRUE(p.graph.HasNode("b"));
  EXPECT_EQ(Edge(p.graph, "a", "b"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A transformed profile brings what it would write: the edges of its live
// nodes into live nodes.
TEST(Profile, AggregateLiveLeavesOutRemovedNodes) {
  // With b and c deleted, only edges between live nodes are copied. b→a is dropped, so a's
  // inclusive cost is main()'s fives, not sixes.
  Profile other = NewProfile();
  ASSERT_TRUE(other.graph.AddValues("", "main()", Texts({"1", "9", "9", "9", "9"})).ok());
  ASSERT_TRUE(other.graph.AddValues("main()", "a", Texts({"1", "5", "5", "5", "5"})).ok());
  ASSERT_TRUE(other.graph.AddValues("main()", "b", Texts({"1", "2", "2", "2", "2"})).ok());
  ASSERT_TRUE(other.graph.AddValues("b", "c", Texts({"1", "1", "1", "1", "1"})).ok());
  ASSERT_TRUE(other.graph.AddValues("b", "a", Texts({"1", "1", "1", "1", "1"})).ok());
  other.graph.FindNode("b")->deleted = true;
  other.graph.FindNode("c")->deleted = true;
  Profile p = NewProfile();
  ASSERT_TRUE(p.AggregateLive(other).ok());
  EXPECT_EQ(Edge(p.graph, "", "main()"), (std::vector<int64_t>{1, 9, 9, 9, 9}));
  EXPECT_EQ(Edge(p.graph, "main()", "a"), (std::vector<int64_t>{1, 5, 5, 5, 5}));
  EXPECT_EQ(p.graph.FindNode("b"), nullptr);
  EXPECT_EQ(p.graph.FindNode("c"), nullptr);
  EXPECT_EQ(p.graph.FindNode("a")->inclusive_cost.values(), (std::vector<int64_t>{1, 5, 5, 5, 5}));
}

// Different dimensions on a non-empty profile are refused with kErrIncompatibleSettings. Neither
// edges nor header change, and the other's probed-language is not copied.
TEST(Profile, AggregateRefusesOtherDimensions) {
  Profile p = NewProfile();
  ASSERT_TRUE(p.graph.AddValues("", "main()", Texts({"1", "100", "80", "1000", "2000"})).ok());
  auto dims = NewDimensionList({"ct", "cpu"});
  Profile other = NewProfile();
  other.graph.set_dimensions(dims);
  other.graph.AddCall("", "main()", Cost(dims, {1, 5}), false);
  other.header["probed-language"] = "js";

  Error err = p.Aggregate(other);
  EXPECT_TRUE(Is(err, kErrIncompatibleSettings));
  EXPECT_EQ(err.message(), "Settings are not compatible with previous received profiles.");
  EXPECT_EQ(Edge(p.graph, "", "main()"), (std::vector<int64_t>{1, 100, 80, 1000, 2000}));
  EXPECT_TRUE(p.header.empty());

  // An empty profile of other dimensions adds nothing and is no conflict.
  Profile empty = NewProfile();
  empty.graph.set_dimensions(dims);
  EXPECT_TRUE(p.Aggregate(empty).ok());
}

// A test transformer that appends "<name>.graph" or "<name>.profile" to a shared log each time a
// step runs. With fail_profile set, its profile step returns "<name> failed". The log is borrowed,
// so it must outlive the transformer.
class Recorder final : public Transformer {
 public:
  Recorder(std::vector<std::string>* log, std::string name, bool fail_profile = false)
      : log_(log), name_(std::move(name)), fail_profile_(fail_profile) {}
  Error TransformGraph(Graph&) const override {
    log_->push_back(name_ + ".graph");
    return {};
  }
  Error TransformProfile(Profile&) const override {
    log_->push_back(name_ + ".profile");
    return fail_profile_ ? Error(name_ + " failed") : Error();
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  bool fail_profile_;
};

// A multi-transformer runs every profile step in list order before any graph step.
TEST(Transform, ChainRunsProfileStepsThenGraphSteps) {
  std::vector<std::string> log;
  auto chain = NewMultiTransformer(
      {std::make_shared<Recorder>(&log, "a"), std::make_shared<Recorder>(&log, "b")});
  Profile p = NewProfile(chain);
  EXPECT_TRUE(p.Transform().ok());
  EXPECT_EQ(log, (std::vector<std::string>{"a.profile", "b.profile", "a.graph", "b.graph"}));
}

// The first profile step's error is returned as is, and no later step runs: neither b's profile
// step nor any graph step.
TEST(Transform, FirstErrorStops) {
  std::vector<std::string> log;
  auto chain = NewMultiTransformer({std::make_shared<Recorder>(&log, "a", true),
                                    std::make_shared<Recorder>(&log, "b")});
  Profile p = NewProfile(chain);
  EXPECT_EQ(p.Transform().message(), "a failed");
  EXPECT_EQ(log, (std::vector<std::string>{"a.profile"}));
}

}  // namespace
}  // namespace moonquill::agent::graph
