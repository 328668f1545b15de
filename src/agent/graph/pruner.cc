#include "agent/graph/pruner.h"

#include <fmt/format.h>

#include <cmath>

#include "agent/graph/call_name.h"
#include "agent/graph/profile.h"

namespace moonquill::agent::graph {
namespace {

constexpr size_t kMinNodes = 100;

std::string PrunedName(int64_t level) {
  return level >= 1 ? fmt::format("@pruned@{}", level) : std::string("@pruned");
}

// Where the calls into a removed node go: its tag group, or the collector
// of its recursion level.
std::string TargetOf(Node& node) {
  return node.tags.empty() ? PrunedName(node.recursion_level) : node.VirtualName();
}

uint64_t Magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// One pruning of one graph.
class PruneRun {
 public:
  PruneRun(Graph& graph, double ratio, const std::vector<std::string>& keep)
      : graph_(graph), keep_(keep), root_id_(graph.root_id()) {
    // Thresholds per graph dimension; "ct" has none and is never compared.
    Cost total = graph.InclusiveCost();
    const DimensionList& dims = graph.dimensions();
    size_t n = dims ? dims->size() : 0;
    thresholds_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      if ((*dims)[i] == "ct") continue;
      double t = static_cast<double>(Magnitude(total.GetByIndex(i))) / 100 * ratio;
      thresholds_[i] = static_cast<uint64_t>(std::max<int64_t>(ClampToInt64(t), 0));
    }
  }

  void Run() {
    Classify();
    Rewrite();
  }

 private:
  bool IsPrunable(const Node& node) const {
    const std::string_view name = node.name;
    if (name.empty() || name == root_id_ || name.starts_with("@")) return false;
    if (name.starts_with("???_op")) return true;
    if (node.HasArgs()) return false;
    std::string normal = normalizeCall(name);
    for (const std::string& k : keep_) {
      if (normal.starts_with(k)) return false;
    }
    return true;
  }

  // Marks the node deleted when every cost but "ct" is within its threshold.
  bool FlagNode(Node& node) const {
    const Cost& cost = node.inclusive_cost;
    const DimensionList& dims = cost.dimensions();
    bool small = true;
    for (size_t i = 0; i < cost.size() && small; ++i) {
      if (dims && i < dims->size() && (*dims)[i] == "ct") continue;
      // A column the graph has no threshold for cannot be judged small.
      small = i < thresholds_.size() && Magnitude(cost.GetByIndex(i)) <= thresholds_[i];
    }
    node.deleted = small;
    return small;
  }

  void Classify() {
    const size_t count = graph_.NodeCount();
    for (size_t i = 0; i < count; ++i) {
      Node& node = graph_.NodeAt(i);
      if (!IsPrunable(node) || !FlagNode(node)) continue;
      if (!node.tags.empty()) graph_.GetNode(node.VirtualName());
    }
  }

  // The edges of one node that move, by callee. Each edge's cost is copied
  // when it is moved, not before: a node's moves never touch each other's
  // edges, and a copy of every edge of a large node at once would double it.
  void Rewrite() {
    const size_t count = graph_.NodeCount();
    std::vector<Node*> moves;
    for (size_t i = 0; i < count; ++i) {
      Node& node = graph_.NodeAt(i);
      moves.clear();
      for (const CalleeMap::Entry& e : node.callees) {
        if (!node.deleted && !e.callee->deleted) continue;
        moves.push_back(e.callee);
      }
      if (node.deleted) {
        RewriteDeleted(node, moves);
      } else {
        RewriteLive(node, moves);
      }
    }
  }

  static Cost EdgeCost(Node& node, const Node& callee) { return node.callees.Find(callee)->Copy(); }

  // Calls from a live node into removed ones go to their collector or group.
  void RewriteLive(Node& node, const std::vector<Node*>& moves) {
    for (Node* callee : moves) {
      const Cost cost = EdgeCost(node, *callee);
      graph_.RemoveCall(node, callee->name, cost);
      node.callees.Erase(*callee);
      if (callee->tags.empty()) {
        graph_.AddCall("", PrunedName(callee->recursion_level), cost, false);
      } else {
        graph_.AddCall(node.name, callee->VirtualName(), cost, false);
      }
    }
  }

  // The calls of a removed node are made by its collector or group instead.
  void RewriteDeleted(Node& node, const std::vector<Node*>& moves) {
    Node& target = graph_.GetNode(TargetOf(node));
    for (Node* moved : moves) {
      Node& callee = *moved;
      const Cost cost = EdgeCost(node, callee);
      if (&callee == &target) {
        // A call from a member into its own group disappears.
        target.inclusive_cost.Subtract(cost);
      } else if (callee.deleted) {
        // Into the collector: nothing. Into a group: a self call on the
        // target, not a call to the callee's own group.
        if (!callee.tags.empty()) graph_.AddCall(target.name, target.name, cost, false);
      } else {
        graph_.RemoveCall(node, callee.name, cost);
        graph_.AddCall(target.name, callee.name, cost, false);
      }
    }
  }

  Graph& graph_;
  const std::vector<std::string>& keep_;
  const std::string root_id_;
  std::vector<uint64_t> thresholds_;
};

class ThresholdTransformer final : public Transformer {
 public:
  ThresholdTransformer(double ratio, std::vector<std::string> keep) : ratio_(ratio), keep_(std::move(keep)) {}

  Error TransformProfile(Profile&) const override { return {}; }

  Error TransformGraph(Graph& graph) const override {
    if (!(ratio_ > 0) || graph.NodeCount() < kMinNodes) return {};
    PruneRun(graph, ratio_, keep_).Run();
    return {};
  }

 private:
  const double ratio_;
  const std::vector<std::string> keep_;
};

}  // namespace

std::shared_ptr<const Transformer> NewThresholdTransformer(double ratio, std::vector<std::string> keep) {
  return std::make_shared<const ThresholdTransformer>(ratio, std::move(keep));
}

}  // namespace moonquill::agent::graph
