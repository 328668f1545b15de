// Reading and merging files as upload and convert do, over the readers'
// real fixtures (see ../graph/testdata/readers/make_fixtures.sh).
#include "agent/cli/profile_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/app/default_spec.h"
#include "agent/cli/read_file.h"
#include "agent/graph/callgrind_reader.h"
#include "agent/graph/readers_test_helpers.h"
#include "agent/log/log.h"

namespace moonquill::agent::cli {
namespace {

using graph::testing_helpers::BodyLines;

const std::string kReaders = "../graph/testdata/readers/";

// The three with more than a hundred nodes come first: those the pruner
// works on.
const char* const kFixtures[] = {"v8_hot_leaves.cpuprofile", "xdebug_small_calls.callgrind",
                                 "xdebug_freed_memory.callgrind", "v8_nested.cpuprofile",
                                 "xdebug.callgrind", "valgrind.callgrind", "xhprof.serialized"};
constexpr size_t kPruned = 3;

// convert's chain and tagger, from the default specification.
struct Chain {
  std::shared_ptr<const graph::Transformer> transformer;
  std::shared_ptr<const graph::Tagger> tagger;
};
Chain ConvertChain() {
  app::DefaultSpec().SetPrunerRatio(1);
  auto spec = app::DefaultSpec().Load();
  auto tagger = spec->Tagger("php");
  return {spec->Transformer(), tagger.ok() ? *tagger : nullptr};
}

// One file read and merged as convert (with the chain) or upload (without).
MergedFiles ReadOne(const std::string& name, const Chain* chain) {
  log::CaptureLogger logs;
  std::ostringstream progress;
  return readAndMerge({kReaders + name}, logs.logger(), progress, chain ? chain->transformer : nullptr,
                      chain ? chain->tagger : nullptr, chain != nullptr, "loading", "aggregating\n");
}

// A transformed file brings into the merge what it writes and nothing
// more: no node the pruner removed is merged, so none is written, and no
// cost the pruner moved is counted again as a removed node's call. What it
// writes is what the agent writes of the file sent by upload.
TEST(ProfileFilesTest, ConvertMergesWhatEachTransformedFileWrites) {
  const Chain chain = ConvertChain();
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    MergedFiles merged = ReadOne(name, &chain);
    ASSERT_EQ(merged.code, 0);
    log::CaptureLogger logs;
    std::ostringstream progress;
    graph::Profile alone = graph::NewProfile(chain.transformer, chain.tagger);
    ASSERT_FALSE(ReadFile(logs.logger(), progress, kReaders + name, alone, 1, 1));
    countInclusiveAsCalled(alone.graph);
    ASSERT_FALSE(alone.Transform());
    EXPECT_EQ(BodyLines(*merged.profile), BodyLines(alone));
    // What the agent makes of the same file in the native form, as upload
    // sends it.
    MergedFiles uploaded = ReadOne(name, nullptr);
    ASSERT_EQ(uploaded.code, 0);
    auto text = graph::Marshall(*uploaded.profile);
    ASSERT_TRUE(text.ok());
    graph::Profile agent = graph::NewProfile(chain.transformer, chain.tagger);
    ASSERT_FALSE(graph::Unmarshall(*text, agent, nullptr));
    ASSERT_FALSE(agent.Transform());
    EXPECT_EQ(BodyLines(*merged.profile), BodyLines(agent));
    size_t removed = 0;
    for (const graph::Node& n : alone.graph.nodes()) {
      if (!n.deleted) continue;
      ++removed;
      EXPECT_EQ(merged.profile->graph.FindNode(n.name), nullptr) << n.name;
    }
    if (std::find(kFixtures, kFixtures + kPruned, name) != kFixtures + kPruned) {
      EXPECT_GT(removed, 0u);
    }
    // Every merged caller is the root of roots or is called itself: nothing
    // stands beside the profile's call tree with costs of its own.
    std::set<std::string> called;
    for (const graph::Node& n : merged.profile->graph.nodes()) {
      for (const auto& e : n.callees) {
        if (e.callee != &n) called.emplace(e.callee->name);
      }
    }
    for (const graph::Node& n : merged.profile->graph.nodes()) {
      if (n.name.empty() || n.callees.empty()) continue;
      EXPECT_TRUE(called.count(std::string(n.name))) << n.name;
    }
  }
}

// Each node costs what the calls into it carry, "ct" included, whichever
// way the reader counted; nothing calls the root of roots.
TEST(ProfileFilesTest, InclusiveCostIsWhatTheCallsIntoANodeCarry) {
  graph::Profile p = graph::NewProfile();
  graph::DimensionList dims = graph::NewDimensionList({"ct", "wt", "mu"});
  p.graph.set_dimensions(dims);
  // Counted into the callers, as the callgrind reader counts: the caller
  // frees memory its callee allocated.
  ASSERT_FALSE(p.graph.AddCall("", "main()", graph::Cost(dims, {1, 100, 10}), true));
  ASSERT_FALSE(p.graph.AddCall("main()", "pack", graph::Cost(dims, {2, 60, 0}), true));
  ASSERT_FALSE(p.graph.AddCall("pack", "block", graph::Cost(dims, {3, 50, 900}), true));
  ASSERT_FALSE(p.graph.AddCall("main()", "block", graph::Cost(dims, {1, 5, 300}), true));
  ASSERT_FALSE(p.graph.AddCall("block", "block", graph::Cost(dims, {1, 2, 7}), true));
  countInclusiveAsCalled(p.graph);
  EXPECT_EQ(p.graph.FindNode("")->inclusive_cost.values(), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(p.graph.FindNode("main()")->inclusive_cost.values(), (std::vector<int64_t>{1, 100, 10}));
  EXPECT_EQ(p.graph.FindNode("pack")->inclusive_cost.values(), (std::vector<int64_t>{2, 60, 0}));
  EXPECT_EQ(p.graph.FindNode("block")->inclusive_cost.values(), (std::vector<int64_t>{5, 57, 1207}));
}

// convert prunes an Xdebug file as the agent prunes it in the native form
// upload sends (see ConvertMergesWhatEachTransformedFileWrites): a packer
// that frees what its callees allocated is judged by the memory the calls
// into it carry, not by what its own calls allocated.
TEST(ProfileFilesTest, ConvertRemovesAPackerThatFreesWhatItsCallsAllocated) {
  const Chain chain = ConvertChain();
  MergedFiles converted = ReadOne("xdebug_freed_memory.callgrind", &chain);
  ASSERT_EQ(converted.code, 0);
  const graph::Node* packer =
      converted.profile->graph.FindNode("pack_two?file=%2Fvar%2Fwww%2Fapp%2Fxdebug_freed_memory_program.php");
  EXPECT_EQ(packer, nullptr);
}

// The numbers of a file's "totals:" line.
std::vector<int64_t> TotalsOf(const std::string& name) {
  std::ifstream in(kReaders + name);
  std::vector<int64_t> out{1};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("totals: ")) continue;
    std::istringstream values(line.substr(8));
    for (int64_t v; values >> v;) out.push_back(v);
  }
  return out;
}

// The roots of the two files: the main thread's entry and clone, in which
// the other thread starts (static code, of no known file).
const std::string kMain = "(below main)?file=%3F%3F%3F";
const std::string kThread = "clone?file=%3F%3F%3F";

// A file per thread (valgrind's --separate-threads=yes), each with a root of
// its own, merged as upload and convert merge them: both roots hang from
// the program node, whose edge from the root of roots carries the program,
// and each root keeps what its file cost. Files of one root merge as before.
TEST(ProfileFilesTest, FilesOfSeveralRootsHangFromTheProgramNode) {
  const std::string one = "valgrind_thread_1.callgrind";
  const std::string two = "valgrind_thread_2.callgrind";
  const std::vector<int64_t> first = TotalsOf(one);
  const std::vector<int64_t> second = TotalsOf(two);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  const Chain chain = ConvertChain();
  for (const Chain* c : {static_cast<const Chain*>(nullptr), &chain}) {
    SCOPED_TRACE(c == nullptr ? "upload" : "convert");
    log::CaptureLogger logs;
    std::ostringstream progress;
    MergedFiles merged =
        readAndMerge({kReaders + one, kReaders + two}, logs.logger(), progress, c ? c->transformer : nullptr,
                     c ? c->tagger : nullptr, c != nullptr, "loading", "aggregating\n");
    ASSERT_EQ(merged.code, 0);
    const graph::Profile& p = *merged.profile;
    const std::string program(graph::kProgramNode);
    EXPECT_EQ(p.header.at("graph-root-id"), program);
    EXPECT_EQ(p.graph.root_id(), program);
    EXPECT_EQ(p.graph.InclusiveCost().values(), (std::vector<int64_t>{2, first[1] + second[1]}));
    EXPECT_EQ(graph::testing_helpers::Edge(p, program, kMain), first);
    EXPECT_EQ(graph::testing_helpers::Edge(p, program, kThread), second);
    const graph::Node* top = p.graph.FindNode("");
    ASSERT_NE(top, nullptr);
    // The pruner's collectors hang from the root of roots too.
    if (c == nullptr) {
      EXPECT_EQ(top->callees.size(), 1u);
    }
    EXPECT_EQ(top->callees.Find(*p.graph.FindNode(kThread)), nullptr);
  }
  // One root: nothing moves.
  log::CaptureLogger logs;
  std::ostringstream progress;
  MergedFiles same = readAndMerge({kReaders + one, kReaders + one}, logs.logger(), progress, nullptr, nullptr, false,
                                  "loading", "aggregating\n");
  ASSERT_EQ(same.code, 0);
  EXPECT_EQ(same.profile->header.at("graph-root-id"), kMain);
  EXPECT_EQ(graph::testing_helpers::Edge(*same.profile, "", kMain),
            (std::vector<int64_t>{2, 2 * first[1]}));
  EXPECT_EQ(same.profile->graph.FindNode(graph::kProgramNode), nullptr);
}

}  // namespace
}  // namespace moonquill::agent::cli
