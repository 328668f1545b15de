#include "agent/graph/profile.h"

#include <fmt/format.h>

#include "agent/graph/call_name.h"

namespace moonquill::agent::graph {

const Error kErrInvalidFileFormat("Invalid file format");
const Error kErrIncompatibleSettings("Settings are not compatible with previous received profiles.");

// ---- CalleeMap ----

namespace {

size_t PointerHash(const void* p) {
  // Nodes are at least 8-byte aligned; mix the address bits down.
  uint64_t x = reinterpret_cast<uintptr_t>(p);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

}  // namespace

size_t CalleeMap::Position(const Node& callee) const {
  if (!index_.empty()) {
    size_t mask = index_.size() - 1;
    for (size_t i = PointerHash(&callee) & mask;; i = (i + 1) & mask) {
      uint32_t v = index_[i];
      if (v == 0) return entries_.size();
      if (v != kTombstone && entries_[v - 1].callee == &callee) return v - 1;
    }
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].callee == &callee) return i;
  }
  return entries_.size();
}

void CalleeMap::Reindex() {
  size_t cap = 16;
  while (cap < entries_.size() * 4) cap *= 2;
  index_.assign(cap, 0);
  index_used_ = 0;
  size_t mask = cap - 1;
  for (size_t pos = 0; pos < entries_.size(); ++pos) {
    if (entries_[pos].callee == nullptr) continue;
    size_t i = PointerHash(entries_[pos].callee) & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(pos + 1);
    ++index_used_;
  }
}

Cost* CalleeMap::Find(const Node& callee) {
  size_t pos = Position(callee);
  return pos < entries_.size() ? &entries_[pos].cost : nullptr;
}

const Cost* CalleeMap::Find(const Node& callee) const {
  size_t pos = Position(callee);
  return pos < entries_.size() ? &entries_[pos].cost : nullptr;
}

Cost* CalleeMap::Find(std::string_view callee_name) {
  for (Entry& e : entries_) {
    if (e.callee != nullptr && e.callee->name == callee_name) return &e.cost;
  }
  return nullptr;
}

Cost& CalleeMap::Insert(Node& callee, Cost cost) {
  if (erased_ > kIndexFrom && erased_ * 2 > entries_.size()) Compact();
  entries_.push_back({&callee, std::move(cost)});
  if (entries_.size() > kIndexFrom) {
    if ((index_used_ + 1) * 2 > index_.size()) {
      Reindex();
    } else {
      size_t mask = index_.size() - 1;
      size_t i = PointerHash(&callee) & mask;
      while (index_[i] != 0) i = (i + 1) & mask;
      index_[i] = static_cast<uint32_t>(entries_.size());
      ++index_used_;
    }
  }
  return entries_.back().cost;
}

void CalleeMap::EraseAt(size_t pos) {
  if (!index_.empty()) {
    size_t mask = index_.size() - 1;
    size_t i = PointerHash(entries_[pos].callee) & mask;
    while (index_[i] != pos + 1) i = (i + 1) & mask;
    index_[i] = kTombstone;
  }
  entries_[pos].callee = nullptr;
  entries_[pos].cost = Cost();
  ++erased_;
}

bool CalleeMap::Erase(const Node& callee) {
  size_t pos = Position(callee);
  if (pos >= entries_.size()) return false;
  EraseAt(pos);
  return true;
}

bool CalleeMap::Erase(std::string_view callee_name) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].callee != nullptr && entries_[i].callee->name == callee_name) {
      EraseAt(i);
      return true;
    }
  }
  return false;
}

void CalleeMap::Compact() {
  std::vector<Entry> live;
  live.reserve(entries_.size() - erased_);
  for (Entry& e : entries_) {
    if (e.callee != nullptr) live.push_back(std::move(e));
  }
  entries_ = std::move(live);
  erased_ = 0;
  if (!index_.empty()) Reindex();
}

// ---- Node ----

namespace {
size_t Count(const DimensionList& dims) { return dims ? dims->size() : 0; }
}  // namespace

Error Node::AddCalleeValues(Node& callee, const DimensionList& dims,
                            std::span<const std::string_view> texts, bool add_to_callee) {
  Cost* edge = callees.Find(callee);
  if (edge != nullptr) {
    if (Error err = CheckAddValues(dims, texts.size(), *edge)) return err;
  } else if (texts.size() != Count(dims)) {
    return Error(fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values",
                             Count(dims), texts.size()));
  }
  thread_local std::vector<int64_t> parsed;
  if (Error err = ParseCostTexts(texts, parsed)) return err;
  if (add_to_callee) {
    if (Error err = CheckAddValues(dims, texts.size(), callee.inclusive_cost)) return err;
  }
  // Every check passed: apply to both, so a refused line changes nothing.
  if (edge != nullptr) {
    edge->AddRaw(parsed);
  } else {
    callees.Insert(callee, Cost(dims, parsed));
  }
  if (add_to_callee) callee.inclusive_cost.AddRaw(parsed);
  return {};
}

void Node::AddCallee(Node& callee, const Cost& cost, bool add_to_callee) {
  if (Cost* edge = callees.Find(callee)) {
    edge->Add(cost);
  } else {
    callees.Insert(callee, cost.Copy());
  }
  if (add_to_callee) callee.inclusive_cost.Add(cost);
}

void Node::RemoveCallee(Node& callee, const Cost&) {
  Cost* edge = callees.Find(callee);
  if (edge == nullptr) return;
  Cost old = std::move(*edge);
  *edge = Cost::Zero(old.dimensions());
  callee.inclusive_cost.Subtract(old);
  callee.called = 0;
}

bool Node::HasArgs() const { return hasArgsMarker(name); }

std::string Node::VirtualName() {
  if (tags.empty()) return {};
  std::string out = "@" + tags.String();
  if (recursion_level >= 1) out = fmt::format("{}@{}", out, recursion_level);
  return out;
}

// ---- Graph ----

Graph::Graph(DimensionList dims, std::shared_ptr<const Tagger> tagger, std::string root_id)
    : dimensions_(std::move(dims)), tagger_(std::move(tagger)), root_id_(std::move(root_id)) {
  if (!tagger_) tagger_ = NoOpTaggerInstance();
}

Node* Graph::Lookup(std::string_view name, size_t hash) const {
  if (index_.empty()) return nullptr;
  size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (slot.node == nullptr) return nullptr;
    if (slot.hash == hash && slot.node->name == name) return slot.node;
  }
}

void Graph::Grow() {
  std::vector<Slot> slots(std::max<size_t>(64, index_.size() * 2), Slot{0, nullptr});
  size_t mask = slots.size() - 1;
  for (const Slot& slot : index_) {
    if (slot.node == nullptr) continue;
    size_t i = slot.hash & mask;
    while (slots[i].node != nullptr) i = (i + 1) & mask;
    slots[i] = slot;
  }
  index_ = std::move(slots);
}

Node& Graph::GetNode(std::string_view name) {
  size_t hash = std::hash<std::string_view>{}(name);
  if (Node* node = Lookup(name, hash)) return *node;
  int64_t level = splitNameAndRecursionLevel(name).second;
  Node& node = nodes_.emplace_back(Node::Key(), std::string(name), level, nodes_.size(),
                                   Cost::Zero(dimensions_));
  // The tagger that tags nothing needs no normalised name.
  if (tagger_ != NoOpTaggerInstance()) node.tags = tagger_->Tag(normalizeCall(name));
  // At most half full, so probes stay short and always end.
  if (nodes_.size() * 2 > index_.size()) Grow();
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  while (index_[i].node != nullptr) i = (i + 1) & mask;
  index_[i] = Slot{hash, &node};
  return node;
}

Node* Graph::FindNode(std::string_view name) { return Lookup(name, std::hash<std::string_view>{}(name)); }

const Node* Graph::FindNode(std::string_view name) const {
  return Lookup(name, std::hash<std::string_view>{}(name));
}

bool Graph::HasNode(std::string_view name) const {
  const Node* node = FindNode(name);
  return node != nullptr && !node->deleted;
}

Error Graph::AddValues(std::string_view caller, std::string_view callee,
                       std::span<const std::string_view> texts) {
  Node& from = GetNode(caller);
  Node& to = GetNode(callee);
  if (Error err = from.AddCalleeValues(to, dimensions_, texts, true)) return err;
  ++to.called;
  return {};
}

Error Graph::AddCall(std::string_view caller, std::string_view callee, const Cost& cost,
                     bool add_to_caller) {
  Node& from = GetNode(caller);
  Node& to = GetNode(callee);
  from.AddCallee(to, cost, !add_to_caller);
  if (add_to_caller) from.inclusive_cost.Add(cost);
  ++to.called;
  return {};
}

Error Graph::RemoveCall(Node& caller, std::string_view callee, const Cost& unused) {
  Node& to = GetNode(callee);
  caller.RemoveCallee(to, unused);
  --to.called;
  return {};
}

Cost Graph::InclusiveCost() const {
  if (const Node* roots = FindNode("")) {
    if (const Node* root = FindNode(root_id_)) {
      if (const Cost* edge = roots->callees.Find(*root)) return edge->Copy();
    }
    return Cost::Zero(dimensions_);
  }
  if (const Node* root = FindNode(root_id_)) return root->inclusive_cost.Copy();
  return Cost::Zero(dimensions_);
}

// ---- Profile ----

Profile::Profile(std::shared_ptr<const Transformer> t, std::shared_ptr<const Tagger> tagger)
    : graph(DefaultDimensions(), std::move(tagger), "main()"), transformer(std::move(t)) {}

Profile NewProfile(std::shared_ptr<const Transformer> transformer, std::shared_ptr<const Tagger> tagger) {
  return Profile(std::move(transformer), std::move(tagger));
}

Error Profile::Transform() {
  if (!transformer) return {};
  if (Error err = transformer->TransformProfile(*this)) return err;
  return transformer->TransformGraph(graph);
}

Error Profile::Aggregate(const Profile& other) {
  if (graph.NodeCount() == 0) {
    graph.set_dimensions(other.graph.dimensions());
  } else if (other.graph.NodeCount() > 0 &&
             !compareDimensions(graph.dimensions(), other.graph.dimensions())) {
    return kErrIncompatibleSettings;
  }
  for (const auto& [key, value] : other.header) {
    header.try_emplace(key, value);
  }
  for (const Node& node : other.graph.nodes()) {
    for (const CalleeMap::Entry& edge : node.callees) {
      graph.AddCall(node.name, edge.callee->name, edge.cost, false);
    }
  }
  return {};
}

std::vector<std::string> DimensionsFromHeader(std::string_view value) {
  std::vector<std::string_view> names;
  SplitAtBlanks(value, names);
  std::vector<std::string> dims;
  dims.reserve(names.size() + 1);
  if (names.front() != "ct") dims.emplace_back("ct");
  dims.insert(dims.end(), names.begin(), names.end());
  return dims;
}

std::vector<std::string> Profile::Dimensions() const {
  auto it = header.find("cost-dimensions");
  return DimensionsFromHeader(it == header.end() ? std::string_view() : std::string_view(it->second));
}

}  // namespace moonquill::agent::graph
