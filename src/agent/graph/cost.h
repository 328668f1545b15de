// Cost vectors: signed 64-bit values over a list of named dimensions ("ct",
// the call count, first), and the number parser of every cost text.
//
// A dimension list is shared by reference and never changes once built:
// every vector of one graph points at the graph's list. Arithmetic between
// vectors is positional and wraps around on overflow, as the format defines.
//
// Thread safety: a DimensionList may be read from any thread; a Cost is a
// plain value, owned and used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::graph {

// A shared, immutable list of dimension names. One pointer wide with the
// count kept beside the names. Cost vectors, of which a graph holds two per
// node and edge, keep a four-byte number for their list instead (see Cost).
class DimensionList {
 public:
  DimensionList() noexcept = default;
  DimensionList(std::nullptr_t) noexcept {}  // NOLINT: an absent list, as a pointer would be
  DimensionList(const DimensionList& other) noexcept : rep_(other.rep_) { Retain(); }
  DimensionList(DimensionList&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  DimensionList& operator=(const DimensionList& other) noexcept {
    DimensionList(other).swap(*this);
    return *this;
  }
  DimensionList& operator=(DimensionList&& other) noexcept {
    DimensionList(std::move(other)).swap(*this);
    return *this;
  }
  ~DimensionList() { Release(); }

  const std::vector<std::string>* get() const noexcept;
  const std::vector<std::string>* operator->() const noexcept { return get(); }
  const std::vector<std::string>& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  void swap(DimensionList& other) noexcept { std::swap(rep_, other.rep_); }

  friend bool operator==(const DimensionList& a, const DimensionList& b) noexcept { return a.rep_ == b.rep_; }
  friend bool operator==(const DimensionList& a, std::nullptr_t) noexcept { return a.rep_ == nullptr; }

 private:
  friend DimensionList NewDimensionList(std::vector<std::string> names);
  friend class Cost;
  struct Rep;
  explicit DimensionList(Rep* rep) noexcept : rep_(rep) {}
  void Retain() const noexcept;
  void Release() noexcept;
  // Frees the list and its number.
  static void Destroy(Rep* rep) noexcept;

  // The live lists by number, for cost vectors: chunks that never move,
  // made as numbers are given out (0 stands for no list).
  static constexpr uint32_t kHandleBits = 26;
  static constexpr size_t kChunkBits = 14;
  static std::atomic<Rep**> chunks_[size_t{1} << (kHandleBits - kChunkBits)];
  static Rep* FromHandle(uint32_t handle) noexcept {
    return chunks_[handle >> kChunkBits].load(std::memory_order_acquire)[handle & ((size_t{1} << kChunkBits) - 1)];
  }

  Rep* rep_ = nullptr;
};

struct DimensionList::Rep {
  explicit Rep(std::vector<std::string> list) : names(std::move(list)), self(this) {}
  ~Rep() {}  // `self` holds no reference and is left alone

  std::atomic<size_t> refs{1};
  std::vector<std::string> names;
  uint32_t handle = 0;
  // A list that points here without holding a reference: what the
  // dimensions() of a cost vector over this list returns.
  union {
    DimensionList self;
  };
};

inline const std::vector<std::string>* DimensionList::get() const noexcept { return rep_ ? &rep_->names : nullptr; }
inline void DimensionList::Retain() const noexcept {
  if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void DimensionList::Release() noexcept {
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(rep_);
}

DimensionList NewDimensionList(std::vector<std::string> names);

// The most dimensions besides "ct" that a file or a probe may declare (the
// events of a callgrind file, the "Cost-Dimensions" of the native format).
// Vectors keep no room for zeros at their end, but the writer puts down a
// value for every dimension of every edge, so a short file with a long list
// (a call of a callgrind file takes 19 bytes and gives a whole line) would
// still be written far beyond its size: at 128, a call costs a converting
// client about 20 times its bytes. Callgrind and cachegrind write about
// two dozen events with every simulation on, probes four or five.
inline constexpr size_t kMaxCostDimensions = 128;
extern const Error kErrTooManyDimensions;  // "Too many cost dimensions"
// A list that names a dimension twice ("ct" among the others included): the
// writer finds values by name and drops a leading "ct", so such a list would
// not read back as it was written.
extern const Error kErrRepeatedDimension;  // "Repeated cost dimension"

// "ct wt cpu mu pmu": one program-wide list.
const DimensionList& DefaultDimensions();

// False when either list is absent, the lengths differ or two names at the
// same position differ.
bool compareDimensionNames(const DimensionList& a, const DimensionList& b);
inline bool compareDimensions(const DimensionList& a, const DimensionList& b) {
  // Vectors of one graph share its list: the common case is one compare.
  if (a == b) return a != nullptr;
  return compareDimensionNames(a, b);
}

// Decimal with an optional sign; a lone "+" or "-" is 0. Errors are number
// errors labelled "Graph.parseInt" over the text after the sign: "invalid
// syntax", or "value out of range" when the value does not fit.
Result<int64_t> parseInt(std::string_view text);
// The same without building an error: false on any failure.
bool parseIntFast(std::string_view text, int64_t& out);

class Cost {
 public:
  // The placeholder: no dimensions, no values, not initialised.
  Cost() = default;
  // All zero over `dims`.
  static Cost Zero(DimensionList dims);
  // Over `dims` with `values` (one per dimension).
  Cost(DimensionList dims, std::span<const int64_t> values);
  Cost(DimensionList dims, std::initializer_list<int64_t> values)
      : Cost(std::move(dims), std::span<const int64_t>(values.begin(), values.size())) {}
  Cost(const Cost& other);
  Cost(Cost&& other) noexcept;
  Cost& operator=(const Cost& other);
  Cost& operator=(Cost&& other) noexcept;
  ~Cost() {
    Free();
    DropDimensions();
  }

  const DimensionList& dimensions() const { return dims_ ? DimensionList::FromHandle(dims_)->self : kNoDimensions; }
  // A copy of the values.
  std::vector<int64_t> values() const;
  // The values in place, as 64-bit numbers: a vector kept narrow is widened
  // first (see the storage below), so prefer GetByIndex for reading.
  std::span<int64_t> mutable_values();
  size_t size() const { return zeros_ ? names()->size() : kept(); }

  // Adds the texts (one per dimension of `dims`, which must equal this
  // vector's own list); an empty text adds nothing. Nothing changes unless
  // every text parses.
  Error AddValues(const DimensionList& dims, std::span<const std::string_view> texts);
  // Adds parsed values position by position (as many as both have).
  void AddRaw(std::span<const int64_t> values);

  // The first dimension with that name; 0 / nothing when there is none.
  int64_t Get(std::string_view name) const;
  void Set(std::string_view name, int64_t value);
  Error SetString(std::string_view name, std::string_view text);
  int64_t GetByIndex(size_t i) const { return i < size() ? At(i) : 0; }
  int64_t AbsGet(std::string_view name) const;
  int64_t AbsGetByIndex(size_t i) const;
  int64_t CT() const { return Get("ct"); }
  int64_t WT() const { return Get("wt"); }
  int64_t CPU() const { return Get("cpu"); }
  int64_t MU() const { return Get("mu"); }
  int64_t PMU() const { return Get("pmu"); }
  int64_t AbsMU() const { return AbsGet("mu"); }

  // Positional, in place, over the positions both vectors have.
  Cost& Add(const Cost& other);
  Cost& Subtract(const Cost& other);
  // Every value multiplied by `factor`.
  Cost& Apply(int64_t factor);

  // Majority vote over the dimensions other than "ct": true when more values
  // are smaller than `other`'s than larger.
  bool LessThan(const Cost& other) const;
  // Whether a value at a position from `from` on is greater than `other`'s
  // at that position (over the positions both have). Looks at the values
  // kept only, not at every dimension of a long list.
  bool AnyGreater(const Cost& other, size_t from = 0) const;
  Cost Copy() const;
  bool Equals(const Cost& other) const;
  bool IsZero() const;
  bool IsInit() const { return init_; }

 private:
  // Most values of a profile are small: up to five of them (the default
  // dimensions) that all fit in 32 bits are kept narrow, in the vector
  // itself, beside the number of its dimension list, its count and its
  // flags: a node or an edge pays 24 bytes for its cost and no allocation.
  // A longer vector, or one with a value out of that range, is wide: its
  // count and 64-bit values are on the heap, pointed at from the same room.
  // Values are the same either way; only where they are kept differs.
  //
  // A vector over a list longer than five keeps its values only up to its
  // last non-zero one, with `zeros_` set: its count is its list's, and the
  // values past the kept ones are zero (narrow: five kept, wide: the
  // block's count). A call of a file with many events often costs in few
  // of them, and nodes start at zero: without this every node and edge
  // would pay eight bytes per event that the file never wrote.
  static constexpr size_t kNarrow = 5;
  static const DimensionList kNoDimensions;
  static bool Fits(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
  // Wide: the count, then the values.
  int64_t* block() const {
    int64_t* p;
    std::memcpy(&p, &narrow_[1], sizeof p);
    return p;
  }
  void set_block(int64_t* p) { std::memcpy(&narrow_[1], &p, sizeof p); }
  // The values kept, narrow or wide; the rest up to size() are zero.
  size_t kept() const { return wide_ ? static_cast<size_t>(block()[0]) : nsize_; }
  int64_t At(size_t i) const { return i >= kept() ? 0 : wide_ ? block()[1 + i] : narrow_[i]; }
  void Put(size_t i, int64_t v);
  // Makes the vector wide with room for at least the first `need` values.
  void Grow(size_t need);
  // Sizes the storage for `n` values (all zero) and keeps nothing of the
  // old values.
  void Resize(size_t n);
  // `values` followed by zeros up to `total` values.
  void Assign(std::span<const int64_t> values, size_t total);
  void Assign(std::span<const int64_t> values) { Assign(values, values.size()); }
  // The values as 64-bit numbers, read in place or from `buf`; of a
  // vector with `zeros_`, the kept ones (the rest are zero).
  std::span<const int64_t> Read(int64_t (&buf)[kNarrow]) const;
  // Takes over the values of `other`, whose dimension list this vector
  // already has.
  void CopyValues(const Cost& other);
  template <typename Op>
  void Combine(std::span<const int64_t> values, Op op);
  void Free();
  // Takes over the list's reference.
  void AdoptDimensions(DimensionList dims);
  void CopyDimensions(const Cost& other);
  void DropDimensions();
  const std::vector<std::string>* names() const { return dims_ ? &DimensionList::FromHandle(dims_)->names : nullptr; }

  uint32_t dims_ : DimensionList::kHandleBits = 0;  // the list's number, 0 for none
  uint32_t nsize_ : 3 = 0;                          // narrow: the count
  uint32_t init_ : 1 = 0;
  uint32_t wide_ : 1 = 0;
  uint32_t zeros_ : 1 = 0;  // past the kept values, zeros up to the list's length
  // Narrow: the values. Wide: the heap block's pointer at [1] and [2].
  int32_t narrow_[kNarrow] = {};
};

// Over `dims` from the texts (an empty text is 0). Errors: a count that
// differs from the dimensions', a text that does not parse.
Result<Cost> NewCostDimensionsValues(const DimensionList& dims,
                                     std::span<const std::string_view> texts);

// Splits at every single blank, as cost texts and dimension lists are
// written: "a  b" gives "a", "", "b"; "" gives one empty piece. `out` is
// cleared first and reused.
void SplitAtBlanks(std::string_view text, std::vector<std::string_view>& out);

// Parses every text into `out` (an empty text is 0); the first failure is
// returned and `out` is then incomplete.
Error ParseCostTexts(std::span<const std::string_view> texts, std::vector<int64_t>& out);
// What Cost::AddValues checks before it adds `count` texts over `dims` to
// `target`: the count, then the dimension list.
Error CheckAddValues(const DimensionList& dims, size_t count, const Cost& target);

// Wrapping arithmetic: the format defines overflow to wrap around, and
// signed overflow is undefined in C++, so it is done on unsigned values.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// |v|, with the smallest value staying itself as it does in two's complement.
inline int64_t WrapAbs(int64_t v) { return v < 0 ? WrapSub(0, v) : v; }

// A float converted to int64 with truncation toward zero, clamped to the
// int64 range first (NaN gives 0).
int64_t ClampToInt64(double v);

}  // namespace moonquill::agent::graph
