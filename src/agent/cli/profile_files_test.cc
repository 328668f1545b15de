// Reading and merging files as upload and convert do, over the readers'
// real fixtures (see ../graph/testdata/readers/make_fixtures.sh).
#include "agent/cli/profile_files.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "agent/app/default_spec.h"
#include "agent/cli/read_file.h"
#include "agent/graph/readers_test_helpers.h"
#include "agent/log/log.h"

namespace moonquill::agent::cli {
namespace {

using graph::testing_helpers::BodyLines;

const std::string kReaders = "../graph/testdata/readers/";

// The two with more than a hundred nodes come first: those the pruner
// works on.
const char* const kFixtures[] = {"v8_hot_leaves.cpuprofile", "xdebug_small_calls.callgrind",
                                 "v8_nested.cpuprofile",     "xdebug.callgrind",
                                 "valgrind.callgrind",       "xhprof.serialized"};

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

// A transformed file brings into the merge what it writes and nothing
// more: no node the pruner removed is merged, so none is written, and no
// cost the pruner moved is counted again as a removed node's call.
TEST(ProfileFilesTest, ConvertMergesWhatEachTransformedFileWrites) {
  const Chain chain = ConvertChain();
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    log::CaptureLogger logs;
    std::ostringstream progress;
    MergedFiles merged = readAndMerge({kReaders + name}, logs.logger(), progress, chain.transformer, chain.tagger,
                                      true, "loading", "aggregating\n");
    ASSERT_EQ(merged.code, 0);
    graph::Profile alone = graph::NewProfile(chain.transformer, chain.tagger);
    ASSERT_FALSE(ReadFile(logs.logger(), progress, kReaders + name, alone, 1, 1));
    ASSERT_FALSE(alone.Transform());
    EXPECT_EQ(BodyLines(*merged.profile), BodyLines(alone));
    size_t removed = 0;
    for (const graph::Node& n : alone.graph.nodes()) {
      if (!n.deleted) continue;
      ++removed;
      EXPECT_EQ(merged.profile->graph.FindNode(n.name), nullptr) << n.name;
    }
    if (name == kFixtures[0] || name == kFixtures[1]) {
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

}  // namespace
}  // namespace moonquill::agent::cli
