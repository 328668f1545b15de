/*
 * Implements the call-graph storage. Nodes live in the never-moving chunks of a NodeArray, and
 * Graph finds them by name through an open-addressing table of four-byte slots. Each node keeps
 * its outgoing edges in a CalleeMap, which grows from one small array into fixed chunks with its
 * own index of positions. Names are copied once into the graph's byte blocks, so every NodeName
 * and every Node address stays valid for the life of the graph. An edge addition first fetches
 * both ends through GetNode, then lets the caller's Node update the edge and one node's inclusive
 * cost. Profile::Merge replays another profile's edges by name through AddCall once the two
 * dimension lists agree.
 */
#include "agent/graph/profile.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <new>

#include "agent/graph/call_name.h"

namespace moonquill::agent::graph {

const Error kErrInvalidFileFormat("Invalid file format");
const Error kErrIncompatibleSettings("Settings are not compatible with previous received profiles.");

// ---- CalleeMap ----

namespace {

size_t PointerHash(const void* p) {
  // Nodes are at least 8-byte aligned; mix the address bits down.
  uint64_t x = reinterpret_cast<uintptr_t>(p);
  // The shifts fold the high address bits into the low bits, which the index masks keep, so nodes
  // allocated near each other spread over different slots.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

}  // namespace

void CalleeMap::Clear() {
  // At() still sees the old size_ here, so it picks the right storage for every entry before any
  // memory is freed.
  for (size_t i = 0; i < size_; ++i) At(i).~Entry();
  if (large()) {
    for (Entry* chunk : large_->chunks) ::operator delete(chunk);
    delete large_;
  } else {
    ::operator delete(entries_);
  }
  entries_ = nullptr;
  size_ = 0;
}

size_t CalleeMap::erased() const {
  if (large()) return large_->erased;
  size_t n = 0;
  // A small map keeps no counter: erased positions are the entries whose callee is null.
  for (size_t i = 0; i < size_; ++i) n += entries_[i].callee == nullptr;
  return n;
}

namespace {

CalleeMap::Entry* AllocateEntries(size_t n) {
  return static_cast<CalleeMap::Entry*>(::operator new(n * sizeof(CalleeMap::Entry)));
}

// A copy of the n entries of `from` in a new array of `capacity`; `from` is
// freed.
CalleeMap::Entry* MoveEntries(CalleeMap::Entry* from, size_t n, size_t capacity) {
  CalleeMap::Entry* grown = AllocateEntries(capacity);
  for (size_t i = 0; i < n; ++i) {
    // Entries are moved into raw storage with placement new, because the array holds no
    // constructed objects beyond n.
    new (&grown[i]) CalleeMap::Entry(std::move(from[i]));
    from[i].~Entry();
  }
  ::operator delete(from);
  return grown;
}

}  // namespace

void CalleeMap::Reserve() {
  const size_t n = size_;
  if (n < kChunk) {
    // One array, doubled when full: its capacity is the next power of two.
    if (n != 0 && !std::has_single_bit(n)) return;
    const size_t capacity = n == 0 ? 1 : n * 2;
    if (n < kIndexFrom) {
      entries_ = MoveEntries(entries_, n, capacity);
    } else if (n == kIndexFrom) {
      // The next edge makes the map large: its array becomes the first chunk,
      // and the erased positions, seen so far, are counted from now on.
      const size_t erased_before = erased();
      Entry* grown = MoveEntries(entries_, n, capacity);
      large_ = new Large;
      large_->chunks.push_back(grown);
      // From here on the union holds large_ while size_ is still 8, so large() says small until
      // Append bumps size_. That is why Append picks the storage by position, not by large().
      large_->erased = erased_before;
    } else {
      large_->chunks[0] = MoveEntries(large_->chunks[0], n, capacity);
    }
    return;
  }
  // From 1024 on, every multiple of kChunk starts a new chunk. For example, 1024 adds chunk 1 and
  // 2048 adds chunk 2, and existing entries never move.
  if (n % kChunk != 0) return;
  large_->chunks.push_back(AllocateEntries(kChunk));
}

CalleeMap::Entry& CalleeMap::Append(Node& callee, Cost cost) {
  Reserve();
  const size_t pos = size_;
  // At pos 8 the map has just become large. The slot is computed from pos, because large() would
  // still read size_ as 8.
  Entry* slot = pos < kIndexFrom ? &entries_[pos] : &large_->chunks[pos >> kChunkShift][pos & (kChunk - 1)];
  new (slot) Entry{&callee, std::move(cost)};
  ++size_;
  return *slot;
}

size_t CalleeMap::Position(const Node& callee) const {
  if (indexed()) {
    const std::vector<uint32_t>& index = large_->index;
    size_t mask = index.size() - 1;
    for (size_t i = PointerHash(&callee) & mask;; i = (i + 1) & mask) {
      uint32_t v = index[i];
      // An empty slot ends the probe; the table always keeps one, since Insert rebuilds it before
      // it is three quarters used. A tombstone is skipped, not treated as the end, because entries
      // placed after it may lie further along the probe chain.
      if (v == 0) return size_;
      if (v != kTombstone && At(v - 1).callee == &callee) return v - 1;
    }
  }
  // Maps of up to kIndexFrom positions have no index and are scanned, erased entries included;
  // their null callee never matches.
  for (size_t i = 0; i < size_; ++i) {
    if (At(i).callee == &callee) return i;
  }
  return size_;
}

void CalleeMap::Reindex() {
  // Rebuilt at most half full and grown at three quarters: four bytes per
  // position are a few per edge, and probes of adjacent slots stay short.
  size_t cap = 16;
  while (cap < size_ * 2) cap *= 2;
  std::vector<uint32_t>& index = large_->index;
  index.assign(cap, 0);
  large_->index_used = 0;
  size_t mask = cap - 1;
  for (size_t pos = 0; pos < size_; ++pos) {
    const Node* callee = At(pos).callee;
    if (callee == nullptr) continue;
    size_t i = PointerHash(callee) & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    index[i] = static_cast<uint32_t>(pos + 1);
    ++large_->index_used;
  }
}

Cost* CalleeMap::Find(const Node& callee) {
  size_t pos = Position(callee);
  return pos < size_ ? &At(pos).cost : nullptr;
}

const Cost* CalleeMap::Find(const Node& callee) const {
  size_t pos = Position(callee);
  return pos < size_ ? &At(pos).cost : nullptr;
}

Cost* CalleeMap::Find(std::string_view callee_name) {
  for (size_t i = 0; i < size_; ++i) {
    Entry& e = At(i);
    if (e.callee != nullptr && e.callee->name == callee_name) return &e.cost;
  }
  return nullptr;
}

Cost& CalleeMap::Insert(Node& callee, Cost cost) {
  // Compaction runs once more than half of the positions are erased, and only past kIndexFrom of
  // them. For example, 51 erased out of 100 triggers it. It moves every entry, so any Cost pointer
  // taken earlier from this map is stale after an Insert.
  if (large() && large_->erased > kIndexFrom && large_->erased * 2 > size_) Compact();
  Entry& entry = Append(callee, std::move(cost));
  if (large()) {
    // The index is built the first time the map turns large (size 9). It is rebuilt when one more
    // slot would pass three quarters: with 32 slots and 24 used, 25 * 4 = 100 > 96.
    if (!indexed() || (large_->index_used + 1) * 4 > large_->index.size() * 3) {
      Reindex();
    } else {
      std::vector<uint32_t>& index = large_->index;
      size_t mask = index.size() - 1;
      size_t i = PointerHash(&callee) & mask;
      while (index[i] != 0) i = (i + 1) & mask;
      // Append has already raised size_ to the new position + 1, which is the slot encoding.
      index[i] = size_;
      ++large_->index_used;
    }
  }
  return entry.cost;
}

void CalleeMap::EraseAt(size_t pos) {
  Entry& entry = At(pos);
  if (indexed()) {
    std::vector<uint32_t>& index = large_->index;
    size_t mask = index.size() - 1;
    size_t i = PointerHash(entry.callee) & mask;
    while (index[i] != pos + 1) i = (i + 1) & mask;
    index[i] = kTombstone;
  }
  entry.callee = nullptr;
  entry.cost = Cost();
  // Only large maps count erasures; a small map finds them through the null callees.
  if (large()) ++large_->erased;
}

bool CalleeMap::Erase(const Node& callee) {
  size_t pos = Position(callee);
  if (pos >= size_) return false;
  EraseAt(pos);
  return true;
}

bool CalleeMap::Erase(std::string_view callee_name) {
  for (size_t i = 0; i < size_; ++i) {
    if (At(i).callee != nullptr && At(i).callee->name == callee_name) {
      EraseAt(i);
      return true;
    }
  }
  return false;
}

void CalleeMap::Compact() {
  // A fresh map gets the live entries through Append alone, in their old order, without building
  // an index.
  CalleeMap live;
  for (size_t i = 0; i < size_; ++i) {
    Entry& e = At(i);
    if (e.callee != nullptr) live.Append(*e.callee, std::move(e.cost));
  }
  const bool was_indexed = indexed();
  Clear();
  // Member by member: the map is packed, and its fields bind to no reference.
  Entry* entries = live.entries_;
  entries_ = entries;
  size_ = live.size_;
  // With these fields zeroed, live's destructor frees nothing that this map now owns.
  live.entries_ = nullptr;
  live.size_ = 0;
  // Only a large result needs an index; a small result is scanned by Position.
  if (was_indexed && large()) Reindex();
}

// ---- Node ----

namespace {
// A null dimension list counts as zero dimensions.
size_t Count(const DimensionList& dims) { return dims ? dims->size() : 0; }
}  // namespace

Error Node::AddCalleeValues(Node& callee, const DimensionList& dims,
                            std::span<const std::string_view> texts, bool add_to_callee) {
  Cost* edge = callees.Find(callee);
  if (edge != nullptr) {
    // An existing edge fixes the shape: CheckAddValues compares the texts against it. A new edge
    // only needs as many texts as dimensions.
    if (Error err = CheckAddValues(dims, texts.size(), *edge)) return err;
  } else if (texts.size() != Count(dims)) {
    return Error(fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values",
                             Count(dims), texts.size()));
  }
  // The buffer is reused across calls on one thread, so parsing a line does not allocate each
  // time.
  thread_local std::vector<int64_t> parsed;
  if (Error err = ParseCostTexts(texts, parsed)) return err;
  if (add_to_callee) {
    if (Error err = CheckAddValues(dims, texts.size(), callee.inclusive_cost)) return err;
  }
  // Every check passed: apply to both, so a refused line changes nothing.
  if (edge != nullptr) {
    edge->AddRaw(parsed);
  } else {
    // Insert runs only when no edge was found, so the map never holds two edges to one callee.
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
  // The old values are moved out before the edge is reset to zero over the same dimensions, so
  // they can still be subtracted from the callee.
  Cost old = std::move(*edge);
  *edge = Cost::Zero(old.dimensions());
  callee.inclusive_cost.Subtract(old);
  callee.called = 0;
}

bool Node::HasArgs() const { return hasArgsMarker(name); }

const Tags& NodeTags::Empty() {
  // The object is allocated once and never freed, so the returned reference stays valid even while
  // other statics are destroyed.
  static const Tags* const kNone = new Tags;
  return *kNone;
}

std::string Node::VirtualName() {
  if (tags.empty()) return {};
  std::string out = "@" + tags.String();
  // For example, tags b and a at recursion level 2 give "@a+b@2"; level 0 adds nothing.
  if (recursion_level >= 1) out = fmt::format("{}@{}", out, recursion_level);
  return out;
}

// ---- NodeArray ----

// What a distinct call costs in the graph before its edges: a million of
// them are 72 MB.
static_assert(sizeof(CalleeMap) == 12);
static_assert(sizeof(Node) == 72);

NodeArray::NodeArray(NodeArray&& other) noexcept
    : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
  // The moved-from vector's state is left unspecified, so it is cleared to make other's destructor
  // free no chunk.
  other.chunks_.clear();
}

NodeArray& NodeArray::operator=(NodeArray&& other) noexcept {
  if (this != &other) {
    Clear();
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Node* NodeArray::Room() {
  const auto [c, at] = Place(size_);
  if (c == chunks_.size()) {
    // Raw storage: a node is made in place only when it is added.
    const size_t n = c < kGrownChunks ? kFirst << c : kChunk;
    chunks_.push_back(static_cast<Node*>(::operator new(n * sizeof(Node))));
  }
  return &chunks_[c][at];
}

void NodeArray::Clear() {
  // Only the first size_ places hold constructed nodes; the rest of the last chunk is raw memory.
  for (size_t i = 0; i < size_; ++i) At(i).~Node();
  for (Node* chunk : chunks_) ::operator delete(chunk);
  chunks_.clear();
  size_ = 0;
}

// ---- Graph ----

Graph::Graph(DimensionList dims, std::shared_ptr<const Tagger> tagger, std::string root_id)
    : dimensions_(std::move(dims)), tagger_(std::move(tagger)), root_id_(std::move(root_id)) {
  // A null tagger is replaced, so GetNode can always call through tagger_.
  if (!tagger_) tagger_ = NoOpTaggerInstance();
}

Node* Graph::Lookup(std::string_view name, size_t hash) const {
  if (index_.empty()) return nullptr;
  const uint32_t mask = SlotMask();
  // The hash bits above the mask form a tag. A slot with another tag is passed over without
  // reading the node's name.
  const uint32_t tag = static_cast<uint32_t>(hash) & ~mask;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = index_[i];
    if (slot == 0) return nullptr;
    if ((slot & ~mask) == tag) {
      // The low bits store position + 1, so 0 can mark an empty slot.
      const Node& node = nodes_[(slot & mask) - 1];
      if (node.name == name) return const_cast<Node*>(&node);
    }
  }
}

void Graph::Grow() {
  // A larger table has other mask bits, so the names are hashed again.
  std::vector<Slot> slots(std::max<size_t>(64, index_.size() * 2), 0);
  const uint32_t old_mask = SlotMask();
  const uint32_t mask = static_cast<uint32_t>(slots.size() - 1);
  for (const Slot slot : index_) {
    if (slot == 0) continue;
    const uint32_t id = slot & old_mask;
    const size_t hash = std::hash<std::string_view>{}(nodes_[id - 1].name);
    size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id | (static_cast<uint32_t>(hash) & ~mask);
  }
  index_ = std::move(slots);
}

NodeName Graph::Intern(std::string_view name) {
  // Names share blocks; one much longer than a block gets its own.
  constexpr size_t kBlock = 64 * 1024;
  // An empty name takes no storage; a default NodeName already views zero bytes.
  if (name.empty()) return NodeName();
  if (name.size() > name_left_) {
    // A name over 16 KiB gets a block of its own, and the current block keeps its free space. A
    // shorter name that does not fit starts a new 64 KiB block, and the old block's remainder goes
    // unused. The stored bytes have no terminator.
    if (name.size() > kBlock / 4) {
      auto& block = name_blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(name.size()));
      std::memcpy(block.get(), name.data(), name.size());
      return NodeName(std::string_view(block.get(), name.size()));
    }
    name_next_ = name_blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kBlock)).get();
    name_left_ = kBlock;
  }
  std::memcpy(name_next_, name.data(), name.size());
  NodeName interned(std::string_view(name_next_, name.size()));
  name_next_ += name.size();
  name_left_ -= name.size();
  return interned;
}

Node& Graph::GetNode(std::string_view name) {
  size_t hash = std::hash<std::string_view>{}(name);
  if (Node* node = Lookup(name, hash)) return *node;
  int64_t level = splitNameAndRecursionLevel(name).second;
  // The id is the new node's position, nodes_.size() before the append.
  Node& node = nodes_.emplace_back(Node::Key(), Intern(name), level, nodes_.size(), Cost::Zero(dimensions_));
  // The tagger that tags nothing needs no normalised name.
  if (tagger_ != NoOpTaggerInstance()) node.tags = tagger_->Tag(normalizeCall(name));
  // At most half full, so probes stay short and always end.
  if (nodes_.size() * 2 > index_.size()) Grow();
  const uint32_t mask = SlotMask();
  size_t i = hash & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  // nodes_.size() is now the new position + 1.
  index_[i] = static_cast<uint32_t>(nodes_.size()) | (static_cast<uint32_t>(hash) & ~mask);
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
  // The count is raised only when the values were accepted, though both nodes were made before the
  // check.
  ++to.called;
  return {};
}

Error Graph::AddCall(std::string_view caller, std::string_view callee, const Cost& cost,
                     bool add_to_caller) {
  Node& from = GetNode(caller);
  Node& to = GetNode(callee);
  // Exactly one node takes the cost: the callee without add_to_caller, the caller with it.
  from.AddCallee(to, cost, !add_to_caller);
  if (add_to_caller) from.inclusive_cost.Add(cost);
  ++to.called;
  return {};
}

Error Graph::RemoveCall(Node& caller, std::string_view callee, const Cost& unused) {
  // GetNode makes the callee node when it is absent, and `called` is lowered even when no edge
  // existed.
  Node& to = GetNode(callee);
  caller.RemoveCallee(to, unused);
  --to.called;
  return {};
}

Cost Graph::InclusiveCost() const {
  // When the root of roots exists, only its edge counts: without that edge the total is zero, even
  // if the root node holds a cost.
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
  // A failing TransformProfile stops the call before TransformGraph runs.
  if (Error err = transformer->TransformProfile(*this)) return err;
  return transformer->TransformGraph(graph);
}

Error Profile::Aggregate(const Profile& other) { return Merge(other, false); }

Error Profile::AggregateLive(const Profile& other) { return Merge(other, true); }

Error Profile::Merge(const Profile& other, bool live_only) {
  // An empty graph adopts the other's dimensions. A non-empty one is checked first, so a mismatch
  // returns before any header or edge is added.
  if (graph.NodeCount() == 0) {
    graph.set_dimensions(other.graph.dimensions());
  } else if (other.graph.NodeCount() > 0 &&
             !compareDimensions(graph.dimensions(), other.graph.dimensions())) {
    return kErrIncompatibleSettings;
  }
  for (const auto& [key, value] : other.header) {
    // try_emplace leaves this profile's existing values in place.
    header.try_emplace(key, value);
  }
  for (const Node& node : other.graph.nodes()) {
    if (live_only && node.deleted) continue;
    for (const CalleeMap::Entry& edge : node.callees) {
      if (live_only && edge.callee->deleted) continue;
      // Edges are replayed by name, so names are interned into this graph and nodes are made as
      // needed. A node of `other` that is on no edge is not made here. Each edge adds its cost to
      // the callee's inclusive cost and raises its `called` by one.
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
  // For example, "wt cpu" gives ct, wt, cpu, while "ct wt" stays ct, wt.
  if (names.front() != "ct") dims.emplace_back("ct");
  dims.insert(dims.end(), names.begin(), names.end());
  return dims;
}

std::vector<std::string> Profile::Dimensions() const {
  auto it = header.find("cost-dimensions");
  return DimensionsFromHeader(it == header.end() ? std::string_view() : std::string_view(it->second));
}

}  // namespace moonquill::agent::graph
