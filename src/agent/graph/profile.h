// The profile model: a call graph of named nodes whose edges carry cost
// vectors, a header map of text values and the transformer applied before
// upload.
//
// The node with the empty name is the root of roots: its edge to the root
// node (rootID, "main()" by default) carries the whole profile's total.
// Nodes are never removed; the pruner marks them deleted and the writer skips
// them. Nodes and edges are kept in creation order, so everything that walks
// a graph gives the same output for the same input.
//
// Thread safety: none. A Profile (and its Graph and Nodes) is used by one
// thread at a time; the dimension lists, taggers and transformers it points
// at are immutable and may be shared with other profiles and threads.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/cost.h"
#include "agent/graph/tagger.h"
#include "agent/graph/transformer.h"
#include "base/error.h"

namespace moonquill::agent::graph {

extern const Error kErrInvalidFileFormat;     // "Invalid file format"
extern const Error kErrIncompatibleSettings;  // "Settings are not compatible with previous received profiles."

class Node;

// The name of a node: a view of the bytes its graph keeps for it. It reads
// like the text it stands for (compared, printed, converted to a string or a
// string view) and costs twelve bytes instead of a string and its heap block:
// packed to four-byte alignment, so that a node keeps its next four bytes.
class [[gnu::packed, gnu::aligned(4)]] NodeName {
 public:
  NodeName() = default;
  explicit NodeName(std::string_view text) : data_(text.data()), size_(static_cast<uint32_t>(text.size())) {}

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its text
  operator std::string() const { return std::string(view()); }  // NOLINT: reads as its text

  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + size_; }
  char operator[](size_t i) const noexcept { return data_[i]; }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  size_t find(std::string_view text, size_t pos = 0) const noexcept { return view().find(text, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::string_view substr(size_t pos, size_t n = std::string_view::npos) const { return view().substr(pos, n); }

  friend bool operator==(const NodeName& a, const NodeName& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const NodeName& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const NodeName& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const NodeName& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const NodeName& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::string operator+(std::string a, const NodeName& b) { return a.append(b.view()); }
  friend std::string operator+(const NodeName& a, std::string_view b) {
    std::string out(a.view());
    return out.append(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const NodeName& name) { return out << name.view(); }

 private:
  const char* data_ = "";
  uint32_t size_ = 0;
};

// The edges of one node to its callees, in the order they were first added.
// Erasing while iterating is allowed; inserting while iterating is not (the
// storage may move), so collect first and insert afterwards.
//
// Up to kChunk edges live in one array; a larger map keeps fixed chunks of
// kChunk edges, so growing it never copies what it holds and never leaves
// more than one chunk unused. Maps of more than kIndexFrom edges get an
// open-addressing index of positions; a map without edges costs its 12
// bytes and no allocation. Packed to four-byte alignment, so that the node
// around it has no gap.
class [[gnu::packed, gnu::aligned(4)]] CalleeMap {
 public:
  struct Entry {
    Node* callee;  // null once erased
    Cost cost;
  };

  template <typename Map, typename E>
  class Iter {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(Map* map, size_t pos) : map_(map), pos_(pos) { Skip(); }
    E& operator*() const { return map_->At(pos_); }
    E* operator->() const { return &map_->At(pos_); }
    Iter& operator++() {
      ++pos_;
      Skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& other) const { return pos_ == other.pos_; }

   private:
    void Skip() {
      while (pos_ < map_->size_ && map_->At(pos_).callee == nullptr) ++pos_;
    }
    Map* map_ = nullptr;
    size_t pos_ = 0;
  };
  using iterator = Iter<CalleeMap, Entry>;
  using const_iterator = Iter<const CalleeMap, const Entry>;

  CalleeMap() : entries_(nullptr) {}
  CalleeMap(const CalleeMap&) = delete;
  CalleeMap& operator=(const CalleeMap&) = delete;
  ~CalleeMap() { Clear(); }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  size_t size() const { return size_ - erased(); }
  bool empty() const { return size() == 0; }

  Cost* Find(const Node& callee);
  const Cost* Find(const Node& callee) const;
  // By the callee's name (a scan of the edges).
  Cost* Find(std::string_view callee_name);
  // Stores `cost` as the edge to `callee`, which must not have one yet.
  Cost& Insert(Node& callee, Cost cost);
  bool Erase(const Node& callee);
  bool Erase(std::string_view callee_name);

 private:
  static constexpr size_t kIndexFrom = 8;
  static constexpr uint32_t kTombstone = UINT32_MAX;
  static constexpr size_t kChunkShift = 10;
  static constexpr size_t kChunk = size_t{1} << kChunkShift;
  // What only maps of more than kIndexFrom edges have.
  struct Large {
    // Positions (0 empty, kTombstone erased, else position + 1).
    std::vector<uint32_t> index;
    size_t index_used = 0;  // slots that are not empty, tombstones included
    size_t erased = 0;      // positions whose edge was erased
    // The edges: one array (its capacity the next power of two) up to
    // kChunk of them, then chunks of kChunk.
    std::vector<Entry*> chunks;
  };

  // Small maps point at their array, larger ones at their Large: which one
  // follows from size_, so the map needs one pointer.
  bool large() const { return size_ > kIndexFrom; }
  Entry& At(size_t pos) { return large() ? large_->chunks[pos >> kChunkShift][pos & (kChunk - 1)] : entries_[pos]; }
  const Entry& At(size_t pos) const {
    return large() ? large_->chunks[pos >> kChunkShift][pos & (kChunk - 1)] : entries_[pos];
  }
  bool indexed() const { return large() && !large_->index.empty(); }
  // Erased positions: counted by a large map, seen in a small one (a few
  // pointers to look at), which keeps the map at 12 bytes.
  size_t erased() const;
  // Room for one more entry at position size_.
  void Reserve();
  // Appends without touching the index.
  Entry& Append(Node& callee, Cost cost);
  size_t Position(const Node& callee) const;
  void EraseAt(size_t pos);
  void Compact();
  void Reindex();
  void Clear();

  union {
    Entry* entries_;  // up to kIndexFrom positions
    Large* large_;    // more
  };
  uint32_t size_ = 0;  // positions used, erased ones included
};

// The tags of a node: most nodes have none, and those pay one pointer.
class NodeTags {
 public:
  using value_type = std::string;
  using const_iterator = Tags::const_iterator;
  using iterator = const_iterator;
  using size_type = size_t;
  using reference = const std::string&;
  using const_reference = const std::string&;

  NodeTags() = default;
  NodeTags(const NodeTags& other) : tags_(other.tags_ ? std::make_unique<Tags>(*other.tags_) : nullptr) {}
  NodeTags& operator=(const NodeTags& other) { return *this = other.get(); }
  NodeTags& operator=(Tags tags) {
    if (tags.empty()) {
      tags_.reset();
    } else {
      tags_ = std::make_unique<Tags>(std::move(tags));
    }
    return *this;
  }
  const Tags& get() const { return tags_ ? *tags_ : Empty(); }
  operator const Tags&() const { return get(); }  // NOLINT: reads as the list
  bool empty() const { return !tags_ || tags_->empty(); }
  size_t size() const { return tags_ ? tags_->size() : 0; }
  Tags::const_iterator begin() const { return get().begin(); }
  Tags::const_iterator end() const { return get().end(); }
  const std::string& operator[](size_t i) const { return get()[i]; }
  // Sorts the tags in place and joins them with "+".
  std::string String() { return tags_ ? tags_->String() : std::string(); }
  friend bool operator==(const NodeTags& a, const Tags& b) { return a.get() == b; }
  friend bool operator==(const NodeTags& a, const NodeTags& b) { return a.get() == b.get(); }

 private:
  static const Tags& Empty();
  std::unique_ptr<Tags> tags_;
};

// How many edge additions named a node as callee, in four bytes. Each
// addition is a line of input, so no profile comes near the 32-bit limits;
// a count that reached one would stay there rather than wrap, and the one
// question put to it while a reader builds a graph, whether it is at least
// 1, keeps the answer the exact count gives.
class CallCount {
 public:
  CallCount() = default;
  CallCount(int64_t v) : v_(Clamp(v)) {}  // NOLINT: reads as a number
  operator int64_t() const { return v_; }  // NOLINT: reads as a number
  CallCount& operator++() {
    if (v_ != INT32_MAX) ++v_;
    return *this;
  }
  CallCount& operator--() {
    if (v_ != INT32_MIN) --v_;
    return *this;
  }

 private:
  static int32_t Clamp(int64_t v) {
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
  }
  int32_t v_ = 0;
};

class Node {
 public:
  // Only a Graph can make one, so only a Graph makes nodes.
  class Key {
    friend class Graph;
    Key() = default;
  };

  // Made by Graph::GetNode only; `node_name` lives as long as the graph.
  Node(Key, NodeName node_name, int64_t level, size_t id, Cost inclusive)
      : name(node_name), id_(static_cast<uint32_t>(id)), inclusive_cost(std::move(inclusive)), recursion_level(level) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The call name; empty for the root of roots.
  const NodeName name;
  // Set by the pruner; the writer skips deleted nodes and edges into them.
  // It shares the four bytes after the name with the node's position.
  bool deleted : 1 = false;

 private:
  uint32_t id_ : 31;

 public:
  // The members are laid out by size, not by meaning: 72 bytes, no gap.
  CalleeMap callees;
  Cost inclusive_cost;
  // Edge additions that named this node as callee.
  CallCount called;
  // N of a trailing "@N", else 0.
  const int64_t recursion_level;
  // Computed once, when the node is made.
  NodeTags tags;

  // Position in the graph's creation order.
  size_t id() const { return id_; }

  // Adds the texts to the edge to `callee` (made when absent) and, with
  // `add_to_callee`, to the callee's inclusive cost. Nothing changes unless
  // every step can succeed.
  Error AddCalleeValues(Node& callee, const DimensionList& dims,
                        std::span<const std::string_view> texts, bool add_to_callee);
  // Adds `cost` to the edge (a copy is stored when there is none) and, with
  // `add_to_callee`, to the callee's inclusive cost.
  void AddCallee(Node& callee, const Cost& cost, bool add_to_callee);
  // Zeroes an existing edge (the entry stays), subtracts its old values from
  // the callee's inclusive cost and sets the callee's `called` to 0.
  void RemoveCallee(Node& callee, const Cost& unused);
  bool HasArgs() const;
  // "" without tags, else "@" + the tags sorted and joined with "+", and
  // "@N" for a recursion level N from 1. Sorts `tags` in place.
  std::string VirtualName();
};

// The nodes of a graph in creation order. They live in chunks that never
// move, so a node keeps its address while the graph grows: the first ones
// small, each twice the one before up to kChunk nodes, then all of kChunk.
// A small graph holds little, a large one leaves at most one chunk unused,
// and a graph of a million nodes takes a thousand allocations, not one per
// handful of nodes. Appending while iterating is allowed: an iteration ends
// where the array ended when it began.
class NodeArray {
 public:
  template <typename Array, typename N>
  class Iter {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(Array* array, size_t pos) : array_(array), pos_(pos) {}
    N& operator*() const { return (*array_)[pos_]; }
    N* operator->() const { return &(*array_)[pos_]; }
    Iter& operator++() {
      ++pos_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const Iter& other) const { return pos_ == other.pos_; }

   private:
    Array* array_ = nullptr;
    size_t pos_ = 0;
  };
  using iterator = Iter<NodeArray, Node>;
  using const_iterator = Iter<const NodeArray, const Node>;

  NodeArray() = default;
  NodeArray(NodeArray&& other) noexcept;
  NodeArray& operator=(NodeArray&& other) noexcept;
  NodeArray(const NodeArray&) = delete;
  NodeArray& operator=(const NodeArray&) = delete;
  ~NodeArray() { Clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Node& operator[](size_t i) { return At(i); }
  const Node& operator[](size_t i) const { return At(i); }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  template <typename... Args>
  Node& emplace_back(Args&&... args) {
    Node* at = Room();
    new (at) Node(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }

 private:
  // Below kGrown, chunk c holds the positions i with i + kFirst in
  // [kFirst << c, kFirst << (c + 1)); from kGrown on, chunks of kChunk.
  static constexpr size_t kFirstShift = 3;
  static constexpr size_t kFirst = size_t{1} << kFirstShift;
  static constexpr size_t kChunkShift = 10;
  static constexpr size_t kChunk = size_t{1} << kChunkShift;
  static constexpr size_t kGrownChunks = kChunkShift - kFirstShift;
  static constexpr size_t kGrown = kChunk - kFirst;
  // The chunk of position i, and i's place in it.
  static std::pair<size_t, size_t> Place(size_t i) {
    if (i >= kGrown) return {kGrownChunks + ((i - kGrown) >> kChunkShift), (i - kGrown) & (kChunk - 1)};
    const size_t p = i + kFirst;
    const size_t c = static_cast<size_t>(std::bit_width(p)) - 1 - kFirstShift;
    return {c, p - (kFirst << c)};
  }
  Node& At(size_t i) const {
    const auto [c, at] = Place(i);
    return chunks_[c][at];
  }
  // Where the next node goes, a new chunk made when needed.
  Node* Room();
  void Clear();

  std::vector<Node*> chunks_;
  size_t size_ = 0;
};

class Graph {
 public:
  Graph(DimensionList dims, std::shared_ptr<const Tagger> tagger, std::string root_id);
  Graph(Graph&&) = default;
  Graph& operator=(Graph&&) = default;

  // The node of that name, made (tagged, with a zero inclusive cost over the
  // graph's dimensions) when absent.
  Node& GetNode(std::string_view name);
  Node* FindNode(std::string_view name);
  const Node* FindNode(std::string_view name) const;
  // Exists and is not deleted.
  bool HasNode(std::string_view name) const;

  // The native reader's edge addition: the texts go to the edge and to the
  // callee's inclusive cost. Both nodes exist afterwards even when the texts
  // are refused; then nothing else changes.
  Error AddValues(std::string_view caller, std::string_view callee,
                  std::span<const std::string_view> texts);
  // Adds `cost` to the edge; to the callee's inclusive cost when
  // `add_to_caller` is false (native and XHProf data, merges, transformers),
  // to the caller's when it is true (the callgrind reader).
  Error AddCall(std::string_view caller, std::string_view callee, const Cost& cost,
                bool add_to_caller);
  // Zeroes the edge (see Node::RemoveCallee) and lowers the callee's `called`
  // by one; the entry stays in `caller.callees` unless the caller erases it.
  Error RemoveCall(Node& caller, std::string_view callee, const Cost& unused);

  // The profile total (the root of roots' edge to the root node).
  Cost InclusiveCost() const;

  size_t NodeCount() const { return nodes_.size(); }
  Node& NodeAt(size_t i) { return nodes_[i]; }
  const Node& NodeAt(size_t i) const { return nodes_[i]; }
  // Creation order. Nodes made while iterating are appended; iterate by index
  // up to a saved NodeCount() to visit only the nodes present at the start.
  NodeArray& nodes() { return nodes_; }
  const NodeArray& nodes() const { return nodes_; }

  const DimensionList& dimensions() const { return dimensions_; }
  void set_dimensions(DimensionList dims) { dimensions_ = std::move(dims); }
  const std::string& root_id() const { return root_id_; }
  void set_root_id(std::string id) { root_id_ = std::move(id); }
  const std::shared_ptr<const Tagger>& tagger() const { return tagger_; }

 private:
  // Open addressing by the name's hash; nodes are never removed. A slot
  // is four bytes: the node's position + 1 (0: empty) in the bits of the
  // table's mask, which the table, at most half full, never outgrows, and
  // in the bits above them the same bits of the name's hash, so that most
  // probes of other names end without looking at a node.
  using Slot = uint32_t;
  Node* Lookup(std::string_view name, size_t hash) const;
  uint32_t SlotMask() const { return static_cast<uint32_t>(index_.size() - 1); }
  void Grow();
  // A copy of `name` in the graph's name storage.
  NodeName Intern(std::string_view name);

  NodeArray nodes_;
  std::vector<Slot> index_;
  // The bytes of every node name, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  char* name_next_ = nullptr;
  size_t name_left_ = 0;
  DimensionList dimensions_;
  std::shared_ptr<const Tagger> tagger_;
  std::string root_id_;
};

using HeaderMap = std::map<std::string, std::string, std::less<>>;

class Profile {
 public:
  Profile(std::shared_ptr<const Transformer> transformer, std::shared_ptr<const Tagger> tagger);
  Profile(Profile&&) = default;
  Profile& operator=(Profile&&) = default;

  Graph graph;
  // Applied by Transform; may be absent.
  std::shared_ptr<const Transformer> transformer;
  // Keys are lower case when they come from the native reader.
  HeaderMap header;
  // Once set, the native reader keeps the header values already present.
  bool headers_locked = false;

  // TransformProfile, then TransformGraph; nothing without a transformer.
  Error Transform();
  // Adds the other profile's edges and the headers this one lacks. Fails,
  // changing nothing, when both graphs hold nodes over different dimension
  // lists (their vectors would not line up). `other` must be another
  // profile: adding a graph into itself would grow it while it is walked.
  Error Aggregate(const Profile& other);
  // The same for a transformed profile: adds only what the writer would
  // write of `other`, the edges of its live nodes into live nodes, so that
  // nothing the pruner removed comes back as a live node here and no cost
  // the pruner moved is counted twice.
  Error AggregateLive(const Profile& other);
  // The "cost-dimensions" header as a list with "ct" first.
  std::vector<std::string> Dimensions() const;

 private:
  Error Merge(const Profile& other, bool live_only);
};

// An empty profile over the default dimensions with root "main()"; no tagger
// means the tagger that tags nothing.
Profile NewProfile(std::shared_ptr<const Transformer> transformer = nullptr,
                   std::shared_ptr<const Tagger> tagger = nullptr);

// A "cost-dimensions" value as a list: split at every single blank, "ct" put
// in front unless it is there already.
std::vector<std::string> DimensionsFromHeader(std::string_view value);

}  // namespace moonquill::agent::graph

template <>
struct fmt::formatter<moonquill::agent::graph::NodeName> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const moonquill::agent::graph::NodeName& name, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.view(), ctx);
  }
};
