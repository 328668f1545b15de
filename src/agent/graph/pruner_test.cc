/*
 * Tests the threshold pruner on small hand-built graphs, checking which nodes end up marked
 * deleted, which edges the collectors and tag nodes receive, and what the writer emits. The
 * fixture builds a profile over ct and wt, with a tagger that marks C and the PDO calls as "sql".
 * It sets the root to A and gives A a root-of-roots edge of 1000000 wall time, so the default
 * ratio of 1 puts the threshold at 10000. Each test adds calls, pads the graph to at least 100
 * nodes with nodes the pruner keeps, prunes, and then inspects the result through FindNode, Edge
 * or Body. A few tests build their own profile to vary the dimensions, the root or the threading.
 */
#include "agent/graph/pruner.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"

namespace moonquill::agent::graph {
namespace {

using Values = std::vector<int64_t>;

// Nodes that are never pruned (they have arguments), up to `n` nodes.
void PadTo(Graph& g, size_t n) {
  // Padding names carry "?1=", so they count as calls with arguments and survive pruning. The loop
  // only adds nodes while the count is below n, so a graph that is already large enough is left
  // unchanged.
  for (int i = 0; g.NodeCount() < n; ++i) g.GetNode("pad?1=" + std::to_string(i));
}

// "sql" for C and the PDO calls.
std::shared_ptr<const Tagger> SqlTagger() {
  // The first rule tags C in WorkedExample, and the second tags the PDO calls in
  // SmallTaggedCalleesShareOneVirtualNode; both lead to "@sql" nodes.
  return NewTagger({*NewTaggerFunc("sql", "=C"), *NewTaggerFunc("sql", "/^PDO::")});
}

// Graphs over ct and wt whose root A carries a total wall time of 1000000,
// so that with ratio 1 the wall-time threshold is 10000.
class PrunerTest : public ::testing::Test {
 protected:
  PrunerTest() : p_(NewProfile(nullptr, SqlTagger())) {
    p_.graph.set_dimensions(dims_);
    p_.header["cost-dimensions"] = "wt";
    p_.graph.set_root_id("A");
    // The empty caller is the root of roots, and this edge's wt is the total the ratio is taken
    // of: 1% of 1000000 is 10000.
    Call("", "A", 1, 1000000);
  }

  void Call(std::string_view caller, std::string_view callee, int64_t ct, int64_t wt) {
    p_.graph.AddCall(caller, callee, Cost(dims_, {ct, wt}), false);
  }

  void PadTo(size_t n) { graph::PadTo(p_.graph, n); }

  void Prune(double ratio = 1, std::vector<std::string> keep = {}) {
    // On failure, ASSERT_TRUE in a void helper returns only from this helper, not from the calling
    // test.
    ASSERT_TRUE(NewThresholdTransformer(ratio, std::move(keep))->TransformGraph(p_.graph).ok());
  }

  // The written body, padding left out (it has no edges).
  std::string Body() {
    std::string text = *Marshall(p_);
    // Drops the header, which ends at the first blank line.
    return text.substr(text.find("\n\n") + 2);
  }

  Values Edge(std::string_view caller, std::string_view callee) {
    Node* from = p_.graph.FindNode(caller);
    Node* to = p_.graph.FindNode(callee);
    if (from == nullptr || to == nullptr) return {};
    // Empty Values stand for a missing node or edge, so comparing with Values{} checks that an
    // edge is gone.
    const Cost* cost = from->callees.Find(*to);
    return cost == nullptr ? Values{} : cost->values();
  }

  DimensionList dims_ = NewDimensionList({"ct", "wt"});
  Profile p_;
};

TEST_F(PrunerTest, WorkedExample) {
  Call("A", "B", 1, 5000);
  Call("A", "C", 2, 3000);
  Call("B", "D", 1, 1000);
  Call("B", "E", 1, 4000);
  Call("B", "C", 1, 500);
  Call("A", "E", 1, 50000);
  PadTo(100);
  // Against the threshold of 10000, B costs 5000, C costs 3000+500 and D costs 1000, so all three
  // are removed. E costs 4000+50000 and stays.
  Prune();
  EXPECT_TRUE(p_.graph.FindNode("B")->deleted);
  EXPECT_TRUE(p_.graph.FindNode("C")->deleted);
  EXPECT_TRUE(p_.graph.FindNode("D")->deleted);
  EXPECT_FALSE(p_.graph.FindNode("E")->deleted);
  EXPECT_EQ(Body(),
            "A//1 1000000\n"
            "@pruned//1 5000\n"
            "A==>E//1 50000\n"
            "A==>@sql//2 3000\n"
            "@pruned==>E//1 4000\n"
            "@pruned==>@pruned//1 500\n");
  // E keeps 2 calls and 54000 even though one of those calls now comes from @pruned.
  EXPECT_EQ(p_.graph.FindNode("E")->inclusive_cost.values(), (Values{2, 54000}));
  // @sql carries only A's call into C; B's 500 into C ends up as the @pruned self-call in the
  // body.
  EXPECT_EQ(p_.graph.FindNode("@sql")->inclusive_cost.values(), (Values{2, 3000}));
}

TEST_F(PrunerTest, SmallGraphsAndZeroRatioAreLeftAlone) {
  Call("A", "small", 1, 1);
  PadTo(99);
  // With 99 nodes the graph is below 100, so nothing is removed.
  Prune();
  EXPECT_FALSE(p_.graph.FindNode("small")->deleted);
  PadTo(100);
  // Ratios of 0 and -1 turn pruning off even at 100 nodes, and these runs add no nodes either.
  Prune(0);
  Prune(-1);
  EXPECT_FALSE(p_.graph.FindNode("small")->deleted);
  EXPECT_EQ(p_.graph.NodeCount(), 100u);
  Prune(1);
  EXPECT_TRUE(p_.graph.FindNode("small")->deleted);
}

TEST_F(PrunerTest, ThresholdIsInclusive) {
  Call("A", "at", 1, 10000);
  Call("A", "over", 1, 10001);
  Call("A", "negative", 1, -10001);
  PadTo(100);
  // With a threshold of 10000, exactly 10000 is removed while 10001 is kept. -10001 is also kept,
  // so the test shows that the magnitude decides.
  Prune();
  EXPECT_TRUE(p_.graph.FindNode("at")->deleted);
  EXPECT_FALSE(p_.graph.FindNode("over")->deleted);
  EXPECT_FALSE(p_.graph.FindNode("negative")->deleted);
}

TEST_F(PrunerTest, CallCountIsNeverCompared) {
  // A billion calls do not matter; only wt is compared, and 1 is small.
  Call("A", "many calls", 1000000000, 1);
  PadTo(100);
  Prune();
  EXPECT_TRUE(p_.graph.FindNode("many calls")->deleted);
}

TEST_F(PrunerTest, AnyLargeDimensionKeepsTheNode) {
  auto dims = NewDimensionList({"ct", "wt", "cpu"});
  Profile p = NewProfile();
  p.graph.set_dimensions(dims);
  p.graph.AddCall("", "main()", Cost(dims, {1, 1000000, 1000000}), false);
  // Its cpu of 500000, against a cpu total of 1000000, keeps the node although its wt is 1.
  p.graph.AddCall("main()", "cpu heavy", Cost(dims, {1, 1, 500000}), false);
  p.graph.AddCall("main()", "light", Cost(dims, {1, 1, 1}), false);
  graph::PadTo(p.graph, 100);
  ASSERT_TRUE(NewThresholdTransformer(1, {})->TransformGraph(p.graph).ok());
  EXPECT_FALSE(p.graph.FindNode("cpu heavy")->deleted);
  EXPECT_TRUE(p.graph.FindNode("light")->deleted);
}

TEST_F(PrunerTest, NodesThatAreNeverRemoved) {
  struct Case {
    std::string_view name;
    bool removed;
  };
  const Case cases[] = {
      {"@virtual", false},
      {"f?1=x", false},
      {"Keep\\Me::now", false},
      {"load::\\srv\\lib\\a.php", false},  // kept by its normalised name
      {"???_op?1=x", true},
      {"???_opKeep", true},
      {"gone", true},
  };
  for (const Case& c : cases) Call("A", c.name, 1, 1);
  PadTo(100);
  Prune(1, {"Keep\\", "load()::/srv/lib", "???_opK"});
  EXPECT_FALSE(p_.graph.FindNode("")->deleted);
  EXPECT_FALSE(p_.graph.FindNode("A")->deleted);
  for (const Case& c : cases) EXPECT_EQ(p_.graph.FindNode(c.name)->deleted, c.removed) << c.name;
}

TEST_F(PrunerTest, RootIsKeptEvenWhenSmall) {
  Profile p = NewProfile();
  p.graph.AddCall("", "other", Cost(DefaultDimensions(), {1, 1000000, 0, 0, 0}), false);
  p.graph.GetNode("main()");
  graph::PadTo(p.graph, 100);
  // No root-of-roots edge to main(): the total is zero and every threshold 0.
  ASSERT_TRUE(NewThresholdTransformer(1, {})->TransformGraph(p.graph).ok());
  // main() costs 0, which is at most the threshold of 0, so only its being the root keeps it;
  // other's 1000000 lies above 0.
  EXPECT_FALSE(p.graph.FindNode("main()")->deleted);
  EXPECT_FALSE(p.graph.FindNode("other")->deleted);
}

TEST_F(PrunerTest, SmallUntaggedCalleesGoToTheCollectorOfTheirLevel) {
  Call("A", "big", 1, 500000);
  Call("big", "small", 3, 70);
  Call("big", "small@2", 1, 30);
  PadTo(100);
  Prune();
  EXPECT_EQ(Edge("big", "small"), Values{});
  // The callee's level suffix picks the collector: "small@2" goes to "@pruned@2". Both collectors
  // hang from the root of roots, not from big.
  EXPECT_EQ(Edge("", "@pruned"), (Values{3, 70}));
  EXPECT_EQ(Edge("", "@pruned@2"), (Values{1, 30}));
  EXPECT_EQ(p_.graph.FindNode("@pruned@2")->inclusive_cost.values(), (Values{1, 30}));
  // A removed node's called count reads -1.
  EXPECT_EQ(p_.graph.FindNode("small")->called, -1);
}

TEST_F(PrunerTest, SmallTaggedCalleesShareOneVirtualNode) {
  Call("A", "PDO::query", 1, 100);
  Call("A", "PDO::exec", 2, 200);
  Call("A", "PDO::prepare@2", 1, 5);
  PadTo(100);
  Prune();
  EXPECT_EQ(Edge("A", "@sql"), (Values{3, 300}));
  EXPECT_EQ(Edge("A", "@sql@2"), (Values{1, 5}));
  EXPECT_EQ(Edge("A", "PDO::query"), Values{});
  // The PDO nodes appear only through the @sql edges: 100+200 over 3 calls, with the level-2 call
  // on its own edge.
  EXPECT_EQ(Body(), "A//1 1000000\nA==>@sql//3 300\nA==>@sql@2//1 5\n");
}

TEST_F(PrunerTest, MemberCallIntoItsOwnGroupDisappears) {
  Call("A", "@sql", 1, 40);
  Call("A", "PDO::query", 1, 100);
  Call("PDO::query", "@sql", 1, 40);
  PadTo(100);
  Prune();
  // 80 from both calls, +100 moved from A's call to the member, -40 for the
  // member's own call into the group.
  EXPECT_EQ(p_.graph.FindNode("@sql")->inclusive_cost.values(), (Values{2, 140}));
  EXPECT_EQ(Edge("A", "@sql"), (Values{2, 140}));
}

TEST_F(PrunerTest, OnePrunerServesManyProfilesAtOnce) {
  auto pruner = NewThresholdTransformer(1, {});
  auto build = [](int64_t total) {
    auto dims = NewDimensionList({"ct", "wt"});
    auto p = std::make_unique<Profile>(NewProfile());
    p->graph.set_dimensions(dims);
    p->graph.AddCall("", "main()", Cost(dims, {1, total}), false);
    p->graph.AddCall("main()", "x", Cost(dims, {1, 5000}), false);
    graph::PadTo(p->graph, 200);
    return p;
  };
  // 5000 is small against 1000000 and large against 100000.
  auto small = build(1000000);
  auto large = build(100000);
  // Both threads share one pruner, and each run keeps its own threshold: 10000 for one profile and
  // 1000 for the other. So x, at 5000, goes in one profile and stays in the other.
  std::thread a([&] { ASSERT_TRUE(pruner->TransformGraph(small->graph).ok()); });
  std::thread b([&] { ASSERT_TRUE(pruner->TransformGraph(large->graph).ok()); });
  a.join();
  b.join();
  EXPECT_TRUE(small->graph.FindNode("x")->deleted);
  EXPECT_FALSE(large->graph.FindNode("x")->deleted);
}

TEST_F(PrunerTest, HugeRatioIsClamped) {
  Call("A", "x", 1, 900000);
  PadTo(100);
  // A ratio of 1e300 percent still gives a usable threshold, and x, at 900000, falls under it.
  Prune(1e300);
  EXPECT_TRUE(p_.graph.FindNode("x")->deleted);
}

TEST_F(PrunerTest, ProfileStepDoesNothing) {
  // The profile step succeeds without changing anything.
  EXPECT_TRUE(NewThresholdTransformer(1, {})->TransformProfile(p_).ok());
}

}  // namespace
}  // namespace moonquill::agent::graph
