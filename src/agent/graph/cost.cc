/*
 * Keeps a numbered table of live dimension lists and implements the cost vectors that refer to
 * them by number. NewDimensionList registers each list under a 26-bit number in a two-level table
 * of chunks, so a Cost can hold four bytes instead of a pointer. The last Release gives the number
 * back through Destroy for reuse. A Cost keeps up to five 32-bit values inline or a heap block of
 * 64-bit values, and it drops trailing zeros when its count equals its list's length. Assign, Grow
 * and Put choose between these forms, and Combine does the positional add and subtract. Parsing
 * helpers turn cost texts into int64 values.
 */
#include "agent/graph/cost.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include "base/text.h"

namespace moonquill::agent::graph {

const Error kErrTooManyDimensions("Too many cost dimensions");
const Error kErrRepeatedDimension("Repeated cost dimension");

// 2^(26-14) = 4096 chunk pointers, each to a chunk of 2^14 = 16384 list pointers, made lazily;
// together they cover every 26-bit number.
std::atomic<DimensionList::Rep**> DimensionList::chunks_[size_t{1} << (kHandleBits - kChunkBits)];

namespace {

// Gives out and takes back the numbers of live lists.
struct Handles {
  std::mutex mu;
  // Numbers given back by Destroy, reused last first before any new number is taken.
  std::vector<uint32_t> free;
  // Starts at 1 because 0 means no list.
  uint32_t next = 1;
};

Handles& TheHandles() {
  // Allocated once and never deleted, so lists released during program exit still find it.
  static auto* const handles = new Handles;
  return *handles;
}

}  // namespace

// The Rep starts with one reference, which the returned list owns. Choosing the number, making the
// chunk and filling the slot all happen under the one mutex.
DimensionList NewDimensionList(std::vector<std::string> names) {
  auto* rep = new DimensionList::Rep(std::move(names));
  constexpr size_t kChunk = size_t{1} << DimensionList::kChunkBits;
  Handles& handles = TheHandles();
  std::lock_guard<std::mutex> lock(handles.mu);
  uint32_t handle;
  if (!handles.free.empty()) {
    handle = handles.free.back();
    handles.free.pop_back();
  } else {
    // Once next reaches 2^26 no number fits the 26-bit field: the new list is freed and allocation
    // failure is reported.
    if (handles.next >> DimensionList::kHandleBits != 0) {
      delete rep;
      throw std::bad_alloc();
    }
    handle = handles.next++;
    // Every number may come back: room for all of them, so that giving
    // one back never allocates.
    if (handles.free.capacity() < handles.next) handles.free.reserve(2 * size_t{handles.next});
  }
  // The top 12 bits pick the chunk and the low 14 the slot: number 20000 goes to chunk 1, slot
  // 3616.
  std::atomic<DimensionList::Rep**>& chunk = DimensionList::chunks_[handle >> DimensionList::kChunkBits];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    // Chunks are zero-filled and never moved or freed here, so FromHandle indexes them without the
    // mutex.
    chunk.store(new DimensionList::Rep* [kChunk] {}, std::memory_order_release);
  }
  chunk.load(std::memory_order_relaxed)[handle & (kChunk - 1)] = rep;
  rep->handle = handle;
  return DimensionList(rep);
}

// Reached from Release when the count drops to zero. The slot is cleared and the number returned
// under the mutex, so a new list cannot take the number before its slot is empty.
void DimensionList::Destroy(Rep* rep) noexcept {
  {
    Handles& handles = TheHandles();
    std::lock_guard<std::mutex> lock(handles.mu);
    const uint32_t handle = rep->handle;
    chunks_[handle >> kChunkBits].load(std::memory_order_relaxed)[handle & ((size_t{1} << kChunkBits) - 1)] = nullptr;
    // Room for it was made when it was given out (see NewDimensionList).
    handles.free.push_back(handle);
  }
  // The names are freed after the mutex is let go.
  delete rep;
}

const DimensionList& DefaultDimensions() {
  // Never destroyed and its reference never released, so its number stays taken for the life of
  // the program.
  static const auto* const list =
      new DimensionList(NewDimensionList({"ct", "wt", "cpu", "mu", "pmu"}));
  return *list;
}

bool compareDimensionNames(const DimensionList& a, const DimensionList& b) {
  // Two absent lists are not equal either.
  if (!a || !b) return false;
  return *a == *b;
}

namespace {

enum class ParseStatus { kOk, kSyntax, kRange };

// digits receives the text after the sign, which error messages quote. A lone sign leaves nothing
// to scan and parses as 0.
ParseStatus ParseDecimal(std::string_view text, int64_t& out, std::string_view& digits) {
  if (text.empty()) {
    digits = text;
    return ParseStatus::kSyntax;
  }
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  digits = text;
  // The magnitude may reach 2^63 for a negative value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  // The scan goes on after an overflow, so a later non-digit still reports syntax rather than
  // range.
  for (char c : text) {
    if (c < '0' || c > '9') return ParseStatus::kSyntax;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // value*10+d > limit exactly when value > (limit-d)/10. With limit 2^63-1 and value
    // 922337203685477580, d=7 gives 2^63-1 and d=8 overflows.
    if (!overflow && value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return ParseStatus::kRange;
  // The negation is done unsigned, so a magnitude of 2^63 becomes the smallest int64.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return ParseStatus::kOk;
}

}  // namespace

Result<int64_t> parseInt(std::string_view text) {
  int64_t value = 0;
  std::string_view digits;
  switch (ParseDecimal(text, value, digits)) {
    case ParseStatus::kOk: return value;
    case ParseStatus::kSyntax: return NumError("Graph.parseInt", digits, kErrSyntax);
    case ParseStatus::kRange: return NumError("Graph.parseInt", digits, kErrRange);
  }
  return value;
}

// out is written only on success.
bool parseIntFast(std::string_view text, int64_t& out) {
  std::string_view digits;
  return ParseDecimal(text, out, digits) == ParseStatus::kOk;
}

// Four bytes of list number, count and flags, twenty of values or a pointer.
static_assert(sizeof(Cost) == 24);

const DimensionList Cost::kNoDimensions;

// The reference moves from dims into dims_ without touching the count; an absent list leaves dims_
// at 0.
void Cost::AdoptDimensions(DimensionList dims) {
  DropDimensions();
  if (dims.rep_ == nullptr) return;
  dims_ = std::exchange(dims.rep_, nullptr)->handle;
}

void Cost::CopyDimensions(const Cost& other) {
  if (dims_ == other.dims_) return;
  DropDimensions();
  if (other.dims_ == 0) return;
  // Retaining through the list's own self adds the reference that dims_ will hold.
  DimensionList::FromHandle(other.dims_)->self.Retain();
  dims_ = other.dims_;
}

void Cost::DropDimensions() {
  if (dims_ == 0) return;
  // The reference this vector held, released as a list would release it.
  DimensionList held(DimensionList::FromHandle(dims_));
  dims_ = 0;
}

Cost Cost::Zero(DimensionList dims) {
  Cost cost;
  // The count is read before dims is moved away.
  const size_t n = dims ? dims->size() : 0;
  cost.AdoptDimensions(std::move(dims));
  cost.init_ = true;
  // Over a 24-name list everything is trimmed: five narrow zeros, zeros_ set, no allocation.
  cost.Resize(n);
  return cost;
}

Cost::Cost(DimensionList dims, std::span<const int64_t> values) : init_(true) {
  AdoptDimensions(std::move(dims));
  Assign(values);
}

void Cost::Free() {
  // Only the value storage is freed; dims_ and init_ are left as they are.
  if (wide_) delete[] block();
  wide_ = false;
  nsize_ = 0;
  zeros_ = false;
}

void Cost::Resize(size_t n) { Assign({}, n); }

void Cost::Assign(std::span<const int64_t> values, size_t total) {
  // Zeros at the end take no room when the count is the list's own (so
  // that size() can give it back); lists of up to five are kept whole.
  const bool trim = total > kNarrow && names() != nullptr && names()->size() == total;
  size_t stored = std::min(values.size(), total);
  if (trim) {
    while (stored > 0 && values[stored - 1] == 0) --stored;
  } else {
    stored = total;
  }
  const bool zeros = trim && stored < total;
  const size_t given = std::min(values.size(), stored);
  // Narrow only when at most five remain and every given value fits in 32 bits.
  const bool narrow =
      stored <= kNarrow && std::all_of(values.begin(), values.begin() + static_cast<ptrdiff_t>(given), Fits);
  if (narrow) {
    // The values may be this vector's own: read before freeing.
    int32_t kept_values[kNarrow] = {};
    for (size_t i = 0; i < given; ++i) kept_values[i] = static_cast<int32_t>(values[i]);
    Free();
    // With zeros_ the count is five, so kept() is five while size() comes from the list. Over 24
    // names, [3, 0, ...] keeps narrow [3, 0, 0, 0, 0].
    nsize_ = static_cast<uint32_t>(zeros ? kNarrow : stored) & 7;
    zeros_ = zeros;
    // All five slots are written, so unused ones are zero and no old pointer bytes remain.
    std::copy_n(kept_values, kNarrow, narrow_);
    return;
  }
  // The old values may be the ones assigned: copy before freeing.
  auto* block = new int64_t[stored + 1]();
  block[0] = static_cast<int64_t>(stored);
  std::copy_n(values.begin(), given, block + 1);
  Free();
  set_block(block);
  wide_ = true;
  zeros_ = zeros;
}

void Cost::Grow(size_t need) {
  const size_t have = kept();
  if (wide_ && need <= have) return;
  const size_t total = size();
  // Room never drops below what is kept, so widening loses nothing.
  const size_t room = std::max(need, have);
  auto* block = new int64_t[room + 1]();
  block[0] = static_cast<int64_t>(room);
  if (wide_) {
    std::copy_n(this->block() + 1, have, block + 1);
  } else {
    for (size_t i = 0; i < have; ++i) block[1 + i] = narrow_[i];
  }
  Free();
  set_block(block);
  wide_ = true;
  // Narrow with zeros_ over 24 names, Put(10, 7) makes room 11, and zeros_ stays set since 11 <
  // 24.
  zeros_ = room < total;
}

void Cost::Put(size_t i, int64_t v) {
  // The fast path writes in place only when the vector is narrow, the position is kept and the
  // value fits.
  if (!wide_ && i < nsize_ && Fits(v)) {
    narrow_[i] = static_cast<int32_t>(v);
    return;
  }
  // Past the kept values all are zero already.
  if (i >= kept() && v == 0) return;
  Grow(i + 1);
  block()[1 + i] = v;
}

std::span<const int64_t> Cost::Read(int64_t (&buf)[kNarrow]) const {
  // The wide span points into the block and holds only while the vector is unchanged; the narrow
  // one into buf.
  if (wide_) return {block() + 1, kept()};
  for (size_t i = 0; i < nsize_; ++i) buf[i] = narrow_[i];
  return {buf, nsize_};
}

std::vector<int64_t> Cost::values() const {
  int64_t buf[kNarrow];
  std::span<const int64_t> v = Read(buf);
  std::vector<int64_t> out(v.begin(), v.end());
  out.resize(size(), 0);
  return out;
}

void Cost::CopyValues(const Cost& other) {
  int64_t buf[kNarrow];
  // Trimming follows this vector's list, which callers set to other's first.
  Assign(other.Read(buf), other.size());
}

std::span<int64_t> Cost::mutable_values() {
  const size_t n = size();
  if (n == 0) return {};
  // Room for all size() values clears zeros_, so the span covers every position.
  Grow(n);
  return {block() + 1, n};
}

Cost::Cost(const Cost& other) : init_(other.init_) {
  // Dimensions first: Assign reads names() to decide on trimming.
  CopyDimensions(other);
  CopyValues(other);
}

Cost::Cost(Cost&& other) noexcept
    : dims_(other.dims_), nsize_(other.nsize_), init_(other.init_), wide_(other.wide_), zeros_(other.zeros_) {
  // Copying the five slots also carries a wide vector's block pointer; the source is left empty so
  // its destructor frees nothing.
  std::copy_n(other.narrow_, kNarrow, narrow_);
  other.dims_ = 0;
  other.nsize_ = 0;
  other.init_ = false;
  other.wide_ = false;
  other.zeros_ = false;
}

Cost& Cost::operator=(const Cost& other) {
  if (this != &other) {
    CopyDimensions(other);
    init_ = other.init_;
    CopyValues(other);
  }
  return *this;
}

Cost& Cost::operator=(Cost&& other) noexcept {
  if (this != &other) {
    // Own storage and reference are given up before other's are taken over.
    Free();
    DropDimensions();
    dims_ = other.dims_;
    nsize_ = other.nsize_;
    init_ = other.init_;
    wide_ = other.wide_;
    zeros_ = other.zeros_;
    std::copy_n(other.narrow_, kNarrow, narrow_);
    other.dims_ = 0;
    other.nsize_ = 0;
    other.init_ = false;
    other.wide_ = false;
    other.zeros_ = false;
  }
  return *this;
}

// need is how many leading positions must be written. With zeros_, a position past the kept ones
// needs room only if op(0, value) is non-zero: kept 5, size 24 and the last such position 9 give
// need 10.
template <typename Op>
void Cost::Combine(std::span<const int64_t> values, Op op) {
  const size_t have = kept();
  size_t need;
  if (!zeros_) {
    // Kept whole, as nearly every vector of a profile is: the values both
    // have, without the look past the kept ones below.
    need = std::min(values.size(), have);
  } else {
    const size_t n = std::min<size_t>(values.size(), size());
    // Past the kept values, only results other than zero need room.
    need = std::min(n, have);
    for (size_t k = n; k > have; --k) {
      if (op(0, values[k - 1]) != 0) {
        need = k;
        break;
      }
    }
  }
  size_t i = 0;
  if (!wide_) {
    if (need <= nsize_) {
      for (; i < need; ++i) {
        int64_t r = op(narrow_[i], values[i]);
        // A result outside 32 bits stops here. Grow keeps the prefix already combined, and the
        // loop below resumes at this position.
        if (!Fits(r)) break;
        narrow_[i] = static_cast<int32_t>(r);
      }
      if (i == need) return;
    }
    Grow(need);
  } else if (need > have) {
    Grow(need);
  }
  int64_t* mine = block() + 1;
  for (; i < need; ++i) mine[i] = op(mine[i], values[i]);
}

// A trailing blank yields a trailing empty piece: "a " gives "a" and "".
void SplitAtBlanks(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  while (true) {
    size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

Error ParseCostTexts(std::span<const std::string_view> texts, std::vector<int64_t>& out) {
  out.resize(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) {
      out[i] = 0;
      continue;
    }
    // The error is built only on failure, by parsing again with parseInt.
    if (!parseIntFast(texts[i], out[i])) return parseInt(texts[i]).error();
  }
  return {};
}

namespace {
size_t DimCount(const DimensionList& dims) { return dims ? dims->size() : 0; }
}  // namespace

Error CheckAddValues(const DimensionList& dims, size_t count, const Cost& target) {
  // The count is checked before the list, so a wrong count is what gets reported.
  if (count != DimCount(dims)) {
    return Error(fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values.",
                             DimCount(dims), count));
  }
  if (!compareDimensions(dims, target.dimensions())) {
    return Error(fmt::format("Dimensions mismatch. Got {} dimensions to add and {} values in existing cost.",
                             DimCount(dims), DimCount(target.dimensions())));
  }
  return {};
}

Error Cost::AddValues(const DimensionList& dims, std::span<const std::string_view> texts) {
  if (Error err = CheckAddValues(dims, texts.size(), *this)) return err;
  // Reused by each call on a thread; parsing everything before AddRaw means a bad text changes
  // nothing.
  thread_local std::vector<int64_t> parsed;
  if (Error err = ParseCostTexts(texts, parsed)) return err;
  AddRaw(parsed);
  return {};
}

// The operations as lambdas rather than function pointers: each gets its
// own loop with the arithmetic inlined, not a call per value.
namespace {
constexpr auto kAdd = [](int64_t a, int64_t b) { return WrapAdd(a, b); };
constexpr auto kSub = [](int64_t a, int64_t b) { return WrapSub(a, b); };
}  // namespace

void Cost::AddRaw(std::span<const int64_t> values) { Combine(values, kAdd); }

Result<Cost> NewCostDimensionsValues(const DimensionList& dims,
                                     std::span<const std::string_view> texts) {
  // Only the count is checked; the list is taken as given.
  if (texts.size() != DimCount(dims)) {
    return Error(fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values",
                             DimCount(dims), texts.size()));
  }
  std::vector<int64_t> values;
  if (Error err = ParseCostTexts(texts, values)) return err;
  return Cost(dims, std::move(values));
}

int64_t Cost::Get(std::string_view name) const {
  const std::vector<std::string>* list = names();
  if (list == nullptr) return 0;
  // Bounded by size() too; the first matching name wins.
  for (size_t i = 0; i < list->size() && i < size(); ++i) {
    if ((*list)[i] == name) return At(i);
  }
  return 0;
}

void Cost::Set(std::string_view name, int64_t value) {
  const std::vector<std::string>* list = names();
  if (list == nullptr) return;
  // An unknown name leaves the vector unchanged.
  for (size_t i = 0; i < list->size() && i < size(); ++i) {
    if ((*list)[i] == name) {
      Put(i, value);
      return;
    }
  }
}

Error Cost::SetString(std::string_view name, std::string_view text) {
  auto value = parseInt(text);
  // On a parse failure the value is left as it was.
  if (!value.ok()) return value.error();
  Set(name, *value);
  return {};
}

int64_t Cost::AbsGet(std::string_view name) const { return WrapAbs(Get(name)); }
int64_t Cost::AbsGetByIndex(size_t i) const { return WrapAbs(GetByIndex(i)); }

Cost& Cost::Add(const Cost& other) {
  int64_t buf[kNarrow];
  Combine(other.Read(buf), kAdd);
  return *this;
}

Cost& Cost::Subtract(const Cost& other) {
  int64_t buf[kNarrow];
  Combine(other.Read(buf), kSub);
  return *this;
}

Cost& Cost::Apply(int64_t factor) {
  // Covers "ct" too. Positions that stay zero past the kept ones cost no room, since Put returns
  // early for them.
  for (size_t i = 0, n = size(); i < n; ++i) Put(i, WrapMul(At(i), factor));
  return *this;
}

bool Cost::LessThan(const Cost& other) const {
  int smaller = 0;
  int larger = 0;
  const std::vector<std::string>* list = names();
  size_t n = list == nullptr ? 0 : std::min(size(), list->size());
  for (size_t i = 0; i < n; ++i) {
    // other is read by position, so its names are taken to line up with this vector's.
    if ((*list)[i] == "ct") continue;
    const int64_t mine = At(i);
    int64_t theirs = other.GetByIndex(i);
    if (mine < theirs) ++smaller;
    if (mine > theirs) ++larger;
  }
  // Ties lose: wt smaller, cpu larger and mu equal give 1 against 1, so false.
  return smaller > larger;
}

bool Cost::AnyGreater(const Cost& other, size_t from) const {
  // Past what either keeps, both are zero. Over one list both have every
  // position; over two, only the positions both have count.
  const bool one_list = dims_ == other.dims_ && dims_ != 0;
  if (!wide_ && !other.wide_) {
    // Nearly every vector: the values in place, read where they are.
    size_t n = std::max<size_t>(nsize_, other.nsize_);
    if (!one_list) n = std::min({n, size(), other.size()});
    for (size_t i = from; i < n; ++i) {
      // Positions past a vector's narrow count read as zero.
      if ((i < nsize_ ? narrow_[i] : 0) > (i < other.nsize_ ? other.narrow_[i] : 0)) return true;
    }
    return false;
  }
  int64_t mine_buf[kNarrow];
  int64_t theirs_buf[kNarrow];
  const std::span<const int64_t> mine = Read(mine_buf);
  const std::span<const int64_t> theirs = other.Read(theirs_buf);
  size_t n = std::max(mine.size(), theirs.size());
  if (!one_list) n = std::min({n, size(), other.size()});
  const size_t both = std::min({mine.size(), theirs.size(), n});
  size_t i = from;
  for (; i < both; ++i) {
    if (mine[i] > theirs[i]) return true;
  }
  // Only this vector keeps these positions; theirs are zero.
  for (; i < std::min(mine.size(), n); ++i) {
    if (mine[i] > 0) return true;
  }
  // Only other keeps these positions; ours are zero, so a negative value of theirs is smaller.
  for (; i < std::min(theirs.size(), n); ++i) {
    if (theirs[i] < 0) return true;
  }
  return false;
}

Cost Cost::Copy() const {
  Cost copy(*this);
  // Set even when the source is the placeholder.
  copy.init_ = true;
  return copy;
}

bool Cost::Equals(const Cost& other) const {
  // Lists are compared by names, so equal lists built separately also match.
  if (!compareDimensions(dimensions(), other.dimensions()) || size() != other.size()) return false;
  for (size_t i = 0, n = size(); i < n; ++i) {
    if (At(i) != other.At(i)) return false;
  }
  return true;
}

bool Cost::IsZero() const {
  for (size_t i = 0, n = size(); i < n; ++i) {
    if (At(i) != 0) return false;
  }
  return true;
}

int64_t ClampToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; everything from it up does not fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  // -2^63 is exactly the smallest int64, so the bound below is inclusive too. Values in between
  // truncate: 1e19 gives the largest int64, -1.5 gives -1.
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace moonquill::agent::graph
