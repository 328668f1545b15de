#include "agent/graph/cost.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace moonquill::agent::graph {

DimensionList NewDimensionList(std::vector<std::string> names) {
  auto* rep = new DimensionList::Rep;
  rep->names = std::move(names);
  return DimensionList(rep);
}

const DimensionList& DefaultDimensions() {
  static const auto* const list =
      new DimensionList(NewDimensionList({"ct", "wt", "cpu", "mu", "pmu"}));
  return *list;
}

bool compareDimensionNames(const DimensionList& a, const DimensionList& b) {
  if (!a || !b) return false;
  return *a == *b;
}

namespace {

enum class ParseStatus { kOk, kSyntax, kRange };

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
  for (char c : text) {
    if (c < '0' || c > '9') return ParseStatus::kSyntax;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow && value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return ParseStatus::kRange;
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

bool parseIntFast(std::string_view text, int64_t& out) {
  std::string_view digits;
  return ParseDecimal(text, out, digits) == ParseStatus::kOk;
}

// Eight bytes of names, four of sizes, twenty of values or a heap pointer.
static_assert(sizeof(Cost) == 32);

Cost Cost::Zero(DimensionList dims) {
  Cost cost;
  cost.dimensions_ = std::move(dims);
  cost.init_ = true;
  cost.Resize(cost.dimensions_ ? cost.dimensions_->size() : 0);
  return cost;
}

Cost::Cost(DimensionList dims, std::span<const int64_t> values) : dimensions_(std::move(dims)), init_(true) {
  Assign(values);
}

void Cost::Free() {
  if (wide_) delete[] heap();
  wide_ = false;
  size_ = 0;
}

void Cost::Resize(size_t n) {
  Free();
  size_ = static_cast<uint32_t>(n);
  if (n > kNarrow) {
    set_heap(new int64_t[n]());
    wide_ = true;
  } else {
    std::fill_n(narrow_, kNarrow, 0);
  }
}

void Cost::Assign(std::span<const int64_t> values) {
  const bool narrow = values.size() <= kNarrow && std::all_of(values.begin(), values.end(), Fits);
  if (narrow) {
    Free();
    size_ = static_cast<uint32_t>(values.size());
    std::fill_n(narrow_, kNarrow, 0);
    for (size_t i = 0; i < values.size(); ++i) narrow_[i] = static_cast<int32_t>(values[i]);
    return;
  }
  // The old values may be the ones assigned: copy before freeing.
  auto* wide = new int64_t[values.size()];
  std::copy(values.begin(), values.end(), wide);
  Free();
  size_ = static_cast<uint32_t>(values.size());
  set_heap(wide);
  wide_ = true;
}

void Cost::Widen() {
  if (wide_ || size_ == 0) return;
  auto* wide = new int64_t[size_];
  for (size_t i = 0; i < size_; ++i) wide[i] = narrow_[i];
  set_heap(wide);
  wide_ = true;
}

void Cost::Put(size_t i, int64_t v) {
  if (!wide_ && Fits(v)) {
    narrow_[i] = static_cast<int32_t>(v);
    return;
  }
  Widen();
  heap()[i] = v;
}

std::span<const int64_t> Cost::Read(int64_t (&buf)[kNarrow]) const {
  if (wide_) return {heap(), size_};
  for (size_t i = 0; i < size_; ++i) buf[i] = narrow_[i];
  return {buf, size_};
}

std::vector<int64_t> Cost::values() const {
  int64_t buf[kNarrow];
  std::span<const int64_t> v = Read(buf);
  return {v.begin(), v.end()};
}

std::span<int64_t> Cost::mutable_values() {
  Widen();
  return {wide_ ? heap() : nullptr, size_};
}

Cost::Cost(const Cost& other) : dimensions_(other.dimensions_), init_(other.init_) {
  int64_t buf[kNarrow];
  Assign(other.Read(buf));
}

Cost::Cost(Cost&& other) noexcept
    : dimensions_(std::move(other.dimensions_)), size_(other.size_), init_(other.init_), wide_(other.wide_) {
  std::copy_n(other.narrow_, kNarrow, narrow_);
  other.size_ = 0;
  other.init_ = false;
  other.wide_ = false;
}

Cost& Cost::operator=(const Cost& other) {
  if (this != &other) {
    dimensions_ = other.dimensions_;
    init_ = other.init_;
    int64_t buf[kNarrow];
    Assign(other.Read(buf));
  }
  return *this;
}

Cost& Cost::operator=(Cost&& other) noexcept {
  if (this != &other) {
    Free();
    dimensions_ = std::move(other.dimensions_);
    size_ = other.size_;
    init_ = other.init_;
    wide_ = other.wide_;
    std::copy_n(other.narrow_, kNarrow, narrow_);
    other.size_ = 0;
    other.init_ = false;
    other.wide_ = false;
  }
  return *this;
}

template <typename Op>
void Cost::Combine(std::span<const int64_t> values, Op op) {
  const size_t n = std::min<size_t>(values.size(), size_);
  size_t i = 0;
  if (!wide_) {
    for (; i < n; ++i) {
      int64_t r = op(narrow_[i], values[i]);
      if (!Fits(r)) break;
      narrow_[i] = static_cast<int32_t>(r);
    }
    if (i == n) return;
    Widen();
  }
  int64_t* mine = heap();
  for (; i < n; ++i) mine[i] = op(mine[i], values[i]);
}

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
    if (!parseIntFast(texts[i], out[i])) return parseInt(texts[i]).error();
  }
  return {};
}

namespace {
size_t DimCount(const DimensionList& dims) { return dims ? dims->size() : 0; }
}  // namespace

Error CheckAddValues(const DimensionList& dims, size_t count, const Cost& target) {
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
  thread_local std::vector<int64_t> parsed;
  if (Error err = ParseCostTexts(texts, parsed)) return err;
  AddRaw(parsed);
  return {};
}

void Cost::AddRaw(std::span<const int64_t> values) { Combine(values, WrapAdd); }

Result<Cost> NewCostDimensionsValues(const DimensionList& dims,
                                     std::span<const std::string_view> texts) {
  if (texts.size() != DimCount(dims)) {
    return Error(fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values",
                             DimCount(dims), texts.size()));
  }
  std::vector<int64_t> values;
  if (Error err = ParseCostTexts(texts, values)) return err;
  return Cost(dims, std::move(values));
}

int64_t Cost::Get(std::string_view name) const {
  if (!dimensions_) return 0;
  for (size_t i = 0; i < dimensions_->size() && i < size_; ++i) {
    if ((*dimensions_)[i] == name) return At(i);
  }
  return 0;
}

void Cost::Set(std::string_view name, int64_t value) {
  if (!dimensions_) return;
  for (size_t i = 0; i < dimensions_->size() && i < size_; ++i) {
    if ((*dimensions_)[i] == name) {
      Put(i, value);
      return;
    }
  }
}

Error Cost::SetString(std::string_view name, std::string_view text) {
  auto value = parseInt(text);
  if (!value.ok()) return value.error();
  Set(name, *value);
  return {};
}

int64_t Cost::AbsGet(std::string_view name) const { return WrapAbs(Get(name)); }
int64_t Cost::AbsGetByIndex(size_t i) const { return WrapAbs(GetByIndex(i)); }

Cost& Cost::Add(const Cost& other) {
  int64_t buf[kNarrow];
  Combine(other.Read(buf), WrapAdd);
  return *this;
}

Cost& Cost::Subtract(const Cost& other) {
  int64_t buf[kNarrow];
  Combine(other.Read(buf), WrapSub);
  return *this;
}

Cost& Cost::Apply(int64_t factor) {
  for (size_t i = 0; i < size_; ++i) Put(i, WrapMul(At(i), factor));
  return *this;
}

bool Cost::LessThan(const Cost& other) const {
  int smaller = 0;
  int larger = 0;
  size_t n = std::min<size_t>(size_, DimCount(dimensions_));
  for (size_t i = 0; i < n; ++i) {
    if ((*dimensions_)[i] == "ct") continue;
    const int64_t mine = At(i);
    int64_t theirs = other.GetByIndex(i);
    if (mine < theirs) ++smaller;
    if (mine > theirs) ++larger;
  }
  return smaller > larger;
}

Cost Cost::Copy() const {
  Cost copy(*this);
  copy.init_ = true;
  return copy;
}

bool Cost::Equals(const Cost& other) const {
  if (!compareDimensions(dimensions_, other.dimensions_) || size_ != other.size_) return false;
  for (size_t i = 0; i < size_; ++i) {
    if (At(i) != other.At(i)) return false;
  }
  return true;
}

bool Cost::IsZero() const {
  for (size_t i = 0; i < size_; ++i) {
    if (At(i) != 0) return false;
  }
  return true;
}

int64_t ClampToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; everything from it up does not fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace moonquill::agent::graph
