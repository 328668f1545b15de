#include "agent/graph/xhprof_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/bulk_memory.h"
#include "agent/graph/cost.h"
#include "agent/graph/file_format.h"
#include "agent/graph/foreign_name.h"
#include "agent/graph/php/unserialize.h"
#include "agent/graph/php/value.h"
#include "base/text.h"

namespace moonquill::agent::graph {

namespace {

using php::Value;

// The cost keys, matched in any letter case, in the order of the default
// dimensions.
constexpr std::array<std::string_view, 5> kFields{"ct", "wt", "cpu", "mu", "pmu"};

// The data once was read as JSON; the messages keep JSON's names of kinds.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
      return "object";
  }
  return "null";
}

Error CheckFinite(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat:
      if (!std::isfinite(v.as_float())) return Error("json: unsupported value: " + FormatNumber(v.as_float()));
      return {};
    case Value::Kind::kList:
      for (const Value& e : v.as_list()) {
        if (Error err = CheckFinite(e)) return err;
      }
      return {};
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.as_map()) {
        if (Error err = CheckFinite(e)) return err;
      }
      return {};
    default:
      return {};
  }
}

// A float is a cost when its shortest decimal text is an integer that fits,
// as it was when the data went through JSON: 3.0 is 3, 1.5 and 1e21 are not.
bool FloatCost(double d, int64_t& out) {
  if (!(std::fabs(d) < 1e21) || std::trunc(d) != d) return false;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return false;
  return parseIntFast(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), out);
}

Error FieldError(const Value& v, std::string_view key, std::string_view field) {
  std::string shown = KindName(v) == "number" ? "number " + FormatNumber(v.as_float()) : std::string(KindName(v));
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type int64", shown, php::Excerpt(key, 0),
                           field));
}

struct Entry {
  std::string_view key;
  std::array<int64_t, 5> values{};
  // Where the key's first "==>" starts (npos: none), and whether the key
  // holds a zero byte or a line end: what a look at each byte tells.
  size_t arrow = std::string_view::npos;
  bool zero = false;
  bool line_end = false;

  void SetKey(std::string_view k) {
    key = k;
    for (size_t i = 0; i < k.size(); ++i) {
      const char c = k[i];
      if (c == '=') {
        if (arrow == std::string_view::npos && k.substr(i, 3) == "==>") arrow = i;
      } else if (c == '\0') {
        zero = true;
      } else if (c == '\n' || c == '\r') {
        line_end = true;
      }
    }
  }
};
using EntryList = std::vector<Entry, BulkAllocator<Entry>>;

Error ReadCost(std::string_view key, const Value& cost, Entry& entry) {
  if (cost.is_null()) return {};
  if (cost.kind() != Value::Kind::kMap) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type xhprofCost", KindName(cost),
                             php::Excerpt(key, 0)));
  }
  for (const auto& [name, v] : cost.as_map()) {
    size_t i = 0;
    while (i < kFields.size() && !EqualFold(name, kFields[i])) ++i;
    if (i == kFields.size() || v.is_null()) continue;
    if (v.kind() == Value::Kind::kInt) {
      entry.values[i] = v.as_int();
    } else if (v.kind() != Value::Kind::kFloat || !FloatCost(v.as_float(), entry.values[i])) {
      return FieldError(v, key, kFields[i]);
    }
  }
  return {};
}

// A name of a key, with line ends escaped when the key has any.
std::string_view SafeName(std::string_view name, bool line_ends, std::string& storage) {
  if (!line_ends) return name;
  storage = EscapeLineEnds(name);
  return storage;
}

// The entries of the whole value tree: every refusal, with its message.
Error EntriesOfTree(const Value& data, EntryList& entries) {
  if (Error err = CheckFinite(data)) return err;
  if (data.is_null()) return {};
  if (data.kind() != Value::Kind::kMap) {
    return Error(fmt::format("json: cannot unmarshal {} into XHProf data of type map", KindName(data)));
  }
  entries.reserve(data.as_map().size());
  for (const auto& [key, cost] : data.as_map()) {
    Entry& entry = entries.emplace_back();
    entry.SetKey(key);
    if (Error err = ReadCost(key, cost, entry)) return err;
  }
  return {};
}

// One pass over the bytes for data as profilers write it: an array of
// string keys, each mapped to null or to an array of named numbers. The
// keys stay views into the bytes and no value is built. The pass checks
// what the tree reader checks (every length and count against the bytes
// left) and more (every separator); on anything else (a key that is not a
// plain string, a nested value, a number out of range, a cost key given
// twice, a cut) it stops, and the tree reader reads the bytes instead and
// gives the exact refusal or its own reading.
class OnePass {
 public:
  explicit OnePass(std::string_view raw) : raw_(raw) {}

  // The entries in the order of the bytes.
  bool Read(EntryList& entries) {
    uint64_t count = 0;
    // An empty array is a list, which XHProf data is not.
    if (!ArrayStart(count) || count == 0) return false;
    // A small start, whatever the count says; growth pays for the rest.
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, raw_.size() / 64 + 1)));
    for (uint64_t i = 0; i < count; ++i) {
      Entry& entry = entries.emplace_back();
      std::string_view key;
      if (!Text(key)) return false;
      entry.SetKey(key);
      if (entry.zero) return false;
      if (At('N')) {
        if (!Lit('N') || !Lit(';')) return false;
        continue;
      }
      if (!CostRecord(entry)) return false;
    }
    return Lit('}');
  }

 private:
  bool At(char c) const { return pos_ < raw_.size() && raw_[pos_] == c; }
  bool Lit(char c) {
    if (!At(c)) return false;
    ++pos_;
    return true;
  }

  // Digits up to `sep`, which is consumed.
  bool Length(uint64_t& n, char sep) {
    const size_t from = pos_;
    n = 0;
    while (pos_ < raw_.size() && raw_[pos_] >= '0' && raw_[pos_] <= '9') {
      if (pos_ - from >= 18) return false;
      n = n * 10 + static_cast<uint64_t>(raw_[pos_] - '0');
      ++pos_;
    }
    return pos_ > from && Lit(sep);
  }

  // `a:n:{`, with a count that the bytes left can hold (each pair takes
  // four bytes at least).
  bool ArrayStart(uint64_t& count) {
    if (!Lit('a') || !Lit(':') || !Length(count, ':') || !Lit('{')) return false;
    return count <= (raw_.size() - pos_) / 4;
  }

  // `s:n:"...";`
  bool Text(std::string_view& out) {
    uint64_t n = 0;
    if (!Lit('s') || !Lit(':') || !Length(n, ':') || !Lit('"')) return false;
    if (n > raw_.size() - pos_) return false;
    out = raw_.substr(pos_, static_cast<size_t>(n));
    pos_ += out.size();
    return Lit('"') && Lit(';');
  }

  // The text of `i:...;` or `d:...;` after the letter, up to its ";".
  bool NumberText(std::string_view& text) {
    if (!Lit(':')) return false;
    const size_t from = pos_;
    while (pos_ < raw_.size() && raw_[pos_] != ';' && raw_[pos_] != ':') ++pos_;
    text = raw_.substr(from, pos_ - from);
    return Lit(';');
  }

  bool Int(int64_t& out) {
    std::string_view text;
    if (!Lit('i') || !NumberText(text) || text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '-' && text.size() == 1) return false;
    if (*first != '-' && (*first < '0' || *first > '9')) return false;
    auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last;
  }

  bool Float(double& out) {
    std::string_view text;
    if (!Lit('d') || !NumberText(text)) return false;
    auto d = ParseFloat(text);
    if (!d.ok() || !std::isfinite(*d)) return false;
    out = *d;
    return true;
  }

  // A value of a key no field reads: any plain value, which the tree
  // reader would check as the pass does.
  bool SkipScalar() {
    if (At('N')) return Lit('N') && Lit(';');
    if (At('b')) {
      if (!Lit('b') || !Lit(':') || pos_ >= raw_.size()) return false;
      ++pos_;
      return Lit(';');
    }
    if (At('i')) {
      int64_t unused;
      return Int(unused);
    }
    if (At('d')) {
      double unused;
      return Float(unused);
    }
    std::string_view unused;
    return Text(unused);
  }

  bool CostRecord(Entry& entry) {
    uint64_t count = 0;
    // An empty array is a list, which no cost is.
    if (!ArrayStart(count) || count == 0) return false;
    unsigned seen = 0;
    for (uint64_t i = 0; i < count; ++i) {
      std::string_view name;
      if (!Text(name) || name.find('\0') != std::string_view::npos) return false;
      size_t field = 0;
      while (field < kFields.size() && !EqualFold(name, kFields[field])) ++field;
      if (field == kFields.size()) {
        if (!SkipScalar()) return false;
        continue;
      }
      if (seen & (1u << field)) return false;
      seen |= 1u << field;
      if (At('i')) {
        if (!Int(entry.values[field])) return false;
      } else if (At('d')) {
        double d;
        if (!Float(d) || !FloatCost(d, entry.values[field])) return false;
      } else if (!Lit('N') || !Lit(';')) {
        return false;
      }
    }
    return Lit('}');
  }

  std::string_view raw_;
  size_t pos_ = 0;
};

// A key and the eight of its bytes from `depth` on, read as one number
// that orders as the bytes do; bytes past the end count as zero.
struct SortKey {
  uint64_t chunk;
  const char* data;
  uint32_t size;
  uint32_t entry;

  void Load(size_t depth) {
    unsigned char bytes[8] = {};
    if (depth < size) std::memcpy(bytes, data + depth, std::min<size_t>(8, size - depth));
    uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    chunk = __builtin_bswap64(v);
  }
};

// In the order of the keys' bytes, the last of equal keys kept: the order
// the entries have in the value tree. Positions are sorted, not entries, so
// that no second copy of the entries is made.
//
// Keys written by profilers share long beginnings (namespaces, class
// names), which a comparison of whole keys reads again at every step: the
// keys are sorted eight bytes at a time instead, as numbers, and only keys
// equal so far are looked at again, further on. Zero bytes after the end
// order a key before any longer one with the same beginning; no key of the
// one pass holds a zero byte.
std::vector<uint32_t> SortedOrder(const EntryList& entries) {
  std::vector<SortKey, BulkAllocator<SortKey>> keys(entries.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = SortKey{0, entries[i].key.data(), static_cast<uint32_t>(entries[i].key.size()), static_cast<uint32_t>(i)};
    keys[i].Load(0);
  }
  struct Range {
    size_t from;
    size_t to;
    size_t depth;  // bytes equal in all keys of the range; chunks loaded there
  };
  // Worked from a list rather than by recursion: keys can be long.
  std::vector<Range> work;
  if (keys.size() > 1) work.push_back({0, keys.size(), 0});
  const auto by_chunk = [](const SortKey& a, const SortKey& b) {
    return a.chunk < b.chunk || (a.chunk == b.chunk && a.entry < b.entry);
  };
  const auto by_entry = [](const SortKey& a, const SortKey& b) { return a.entry < b.entry; };
  while (!work.empty()) {
    const Range r = work.back();
    work.pop_back();
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(r.from);
    const auto last = keys.begin() + static_cast<std::ptrdiff_t>(r.to);
    const bool alike = std::all_of(first, last, [&](const SortKey& k) { return k.chunk == first->chunk; });
    if (!alike) std::sort(first, last, by_chunk);
    for (size_t a = r.from; a < r.to;) {
      size_t b = a + 1;
      while (b < r.to && keys[b].chunk == keys[a].chunk) ++b;
      if (b - a > 1) {
        if (keys[a].size <= r.depth + 8) {
          // Ended together: equal keys, in the order of the file.
          if (alike) {
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(b),
                      by_entry);
          }
        } else {
          for (size_t k = a; k < b; ++k) keys[k].Load(r.depth + 8);
          work.push_back({a, b, r.depth + 8});
        }
      }
      a = b;
    }
  }
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && entries[keys[i + 1].entry].key == entries[keys[i].entry].key) continue;
    order.push_back(keys[i].entry);
  }
  return order;
}

template <typename Each>
Error AddEntries(size_t count, Each entry_at, Profile& profile) {
  Graph& graph = profile.graph;
  graph.set_root_id("main()");
  profile.header["cost-dimensions"] = "wt cpu mu pmu";
  std::string caller_storage;
  std::string callee_storage;
  // Entries in key order come caller by caller: the caller's node is
  // looked up once for all its callees.
  Node* caller_node = nullptr;
  std::string_view last_caller;
  for (size_t i = 0; i < count; ++i) {
    const Entry& entry = entry_at(i);
    std::string_view caller;
    std::string_view callee = entry.key;
    if (entry.arrow != std::string_view::npos) {
      caller = entry.key.substr(0, entry.arrow);
      callee = entry.key.substr(entry.arrow + 3);
    }
    if (caller_node == nullptr || caller != last_caller) {
      caller_node = &graph.GetNode(SafeName(caller, entry.line_end, caller_storage));
      last_caller = caller;
    }
    // Graph::AddCall(caller, callee, cost, false) with the caller at hand.
    Node& callee_node = graph.GetNode(SafeName(callee, entry.line_end, callee_storage));
    caller_node->AddCallee(callee_node, Cost(DefaultDimensions(), entry.values), true);
    ++callee_node.called;
  }
  return {};
}

}  // namespace

Error DecodeXHProf(std::string_view bytes, Profile& profile) {
  EntryList entries;
  if (OnePass(bytes).Read(entries)) {
    const std::vector<uint32_t> order = SortedOrder(entries);
    return AddEntries(
        order.size(), [&](size_t i) -> const Entry& { return entries[order[i]]; }, profile);
  }
  entries.clear();
  auto data = php::Unmarshal(bytes);
  if (!data.ok()) return data.error();
  if (Error err = EntriesOfTree(*data, entries)) return err;
  return AddEntries(
      entries.size(), [&](size_t i) -> const Entry& { return entries[i]; }, profile);
}

Error DecodeXHProf(std::istream& in, Profile& profile) {
  auto bytes = ReadWholeText(in);
  if (!bytes.ok()) return bytes.error();
  return DecodeXHProf(bytes->view(), profile);
}

}  // namespace moonquill::agent::graph
