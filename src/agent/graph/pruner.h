// The pruner: removes the nodes whose every cost (other than the call
// count) is at most `ratio` percent of the profile total.
//
// Calls into small untagged nodes are collected under "@pruned" (one per
// recursion level, "@pruned@2") hanging from the root of roots; calls into
// small tagged nodes go to one virtual node per tag set ("@sql", "@db+sql@2")
// called from the same callers; the callees of a removed node are called
// from its collector instead. Removed nodes stay in the graph marked
// deleted, and the writer skips them. Never removed: the root of roots, the
// root, virtual nodes ("@..."), calls with arguments and names that begin
// with an entry of the keep list, except "???_op..." nodes, which go
// whenever they are small. Graphs of fewer than 100 nodes are left alone.
//
// Thread safety: the transformer is immutable; everything a run needs lives
// in the run, so one instance serves any number of profiles at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/graph/transformer.h"

namespace moonquill::agent::graph {

// A ratio of 0 or less turns pruning off.
std::shared_ptr<const Transformer> NewThresholdTransformer(double ratio, std::vector<std::string> keep);

}  // namespace moonquill::agent::graph
