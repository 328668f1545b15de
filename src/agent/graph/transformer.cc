/*
 * Bundles several transformers into one that hands the same graph or profile to each member in
 * vector order, returning the first error and leaving later members unrun.
 */
#include "agent/graph/transformer.h"

namespace moonquill::agent::graph {
namespace {

class MultiTransformer final : public Transformer {
 public:
  explicit MultiTransformer(std::vector<std::shared_ptr<const Transformer>> transformers)
      : transformers_(std::move(transformers)) {}

  Error TransformGraph(Graph& graph) const override {
    for (const auto& t : transformers_) {
      // Null members are skipped, so a chain may hold empty slots.
      if (!t) continue;
      if (Error err = t->TransformGraph(graph)) return err;
    }
    return {};
  }

  Error TransformProfile(Profile& profile) const override {
    for (const auto& t : transformers_) {
      if (!t) continue;
      if (Error err = t->TransformProfile(profile)) return err;
    }
    return {};
  }

 private:
  const std::vector<std::shared_ptr<const Transformer>> transformers_;
};

}  // namespace

std::shared_ptr<const Transformer> NewMultiTransformer(
    std::vector<std::shared_ptr<const Transformer>> transformers) {
  return std::make_shared<const MultiTransformer>(std::move(transformers));
}

}  // namespace moonquill::agent::graph
