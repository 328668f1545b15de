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

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/graph/cost.h"
#include "agent/graph/tagger.h"
#include "agent/graph/transformer.h"
#include "base/error.h"

namespace moonquill::agent::graph {

extern const Error kErrInvalidFileFormat;     // "Invalid file format"
extern const Error kErrIncompatibleSettings;  // "Settings are not compatible with previous received profiles."

class Node;

// The edges of one node to its callees, in the order they were first added.
// Erasing while iterating is allowed; inserting while iterating is not (the
// storage may move), so collect first and insert afterwards.
class CalleeMap {
 public:
  struct Entry {
    Node* callee;  // null once erased
    Cost cost;
  };

  template <typename E, typename It>
  class Iter {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(It it, It end) : it_(it), end_(end) { Skip(); }
    E& operator*() const { return *it_; }
    E* operator->() const { return &*it_; }
    Iter& operator++() {
      ++it_;
      Skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& other) const { return it_ == other.it_; }

   private:
    void Skip() {
      while (it_ != end_ && it_->callee == nullptr) ++it_;
    }
    It it_{};
    It end_{};
  };
  using iterator = Iter<Entry, std::vector<Entry>::iterator>;
  using const_iterator = Iter<const Entry, std::vector<Entry>::const_iterator>;

  CalleeMap() = default;
  CalleeMap(const CalleeMap&) = delete;
  CalleeMap& operator=(const CalleeMap&) = delete;

  iterator begin() { return {entries_.begin(), entries_.end()}; }
  iterator end() { return {entries_.end(), entries_.end()}; }
  const_iterator begin() const { return {entries_.cbegin(), entries_.cend()}; }
  const_iterator end() const { return {entries_.cend(), entries_.cend()}; }
  size_t size() const { return entries_.size() - erased_; }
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
  // Small maps are searched; larger ones get an open-addressing index of
  // positions (0 empty, kTombstone erased, else position + 1).
  static constexpr size_t kIndexFrom = 8;
  static constexpr uint32_t kTombstone = UINT32_MAX;
  size_t Position(const Node& callee) const;
  void EraseAt(size_t pos);
  void Compact();
  void Reindex();

  std::vector<Entry> entries_;
  size_t erased_ = 0;
  std::vector<uint32_t> index_;
  size_t index_used_ = 0;  // slots that are not empty, tombstones included
};

class Node {
 public:
  // Only a Graph can make one, so only a Graph makes nodes.
  class Key {
    friend class Graph;
    Key() = default;
  };

  // Made by Graph::GetNode only.
  Node(Key, std::string node_name, int64_t level, size_t id, Cost inclusive)
      : name(std::move(node_name)), recursion_level(level), inclusive_cost(std::move(inclusive)), id_(id) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The call name; empty for the root of roots.
  const std::string name;
  // N of a trailing "@N", else 0.
  const int64_t recursion_level;
  CalleeMap callees;
  Cost inclusive_cost;
  // Computed once, when the node is made.
  Tags tags;
  // Set by the pruner; the writer skips deleted nodes and edges into them.
  bool deleted = false;
  // Edge additions that named this node as callee.
  int64_t called = 0;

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

 private:
  size_t id_;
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
  // to the caller's when it is true (callgrind and V8 readers).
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
  std::deque<Node>& nodes() { return nodes_; }
  const std::deque<Node>& nodes() const { return nodes_; }

  const DimensionList& dimensions() const { return dimensions_; }
  void set_dimensions(DimensionList dims) { dimensions_ = std::move(dims); }
  const std::string& root_id() const { return root_id_; }
  void set_root_id(std::string id) { root_id_ = std::move(id); }
  const std::shared_ptr<const Tagger>& tagger() const { return tagger_; }

 private:
  // Open addressing by the name's hash; nodes are never removed.
  struct Slot {
    size_t hash;
    Node* node;  // null: empty
  };
  Node* Lookup(std::string_view name, size_t hash) const;
  void Grow();

  std::deque<Node> nodes_;
  std::vector<Slot> index_;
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
  // The "cost-dimensions" header as a list with "ct" first.
  std::vector<std::string> Dimensions() const;
};

// An empty profile over the default dimensions with root "main()"; no tagger
// means the tagger that tags nothing.
Profile NewProfile(std::shared_ptr<const Transformer> transformer = nullptr,
                   std::shared_ptr<const Tagger> tagger = nullptr);

// A "cost-dimensions" value as a list: split at every single blank, "ct" put
// in front unless it is there already.
std::vector<std::string> DimensionsFromHeader(std::string_view value);

}  // namespace moonquill::agent::graph
