// The interface of a profile transformation, and the chain that runs
// several in order.
//
// Profile::Transform runs TransformProfile, then TransformGraph. A chain runs
// TransformProfile of every member, then TransformGraph of every member, so
// the standard chain (anonymiser, threshold-header limiter, pruner) first
// rewrites the header call lines and then the graph.
//
// Thread safety: one transformer value serves many profiles at once, from
// different threads: implementations keep no per-run state in the object,
// and both operations are const.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::graph {

class Graph;
class Profile;

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual Error TransformGraph(Graph& graph) const = 0;
  virtual Error TransformProfile(Profile& profile) const = 0;
};

// Each member in order; the first error stops the chain and is returned.
std::shared_ptr<const Transformer> NewMultiTransformer(
    std::vector<std::shared_ptr<const Transformer>> transformers);

}  // namespace moonquill::agent::graph
