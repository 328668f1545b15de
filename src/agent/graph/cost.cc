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

Cost Cost::Zero(DimensionList dims) {
  Cost cost;
  cost.dimensions_ = std::move(dims);
  cost.init_ = true;
  cost.Resize(cost.dimensions_ ? cost.dimensions_->size() : 0);
  std::fill_n(cost.data(), cost.size_, 0);
  return cost;
}

Cost::Cost(DimensionList dims, std::span<const int64_t> values) : dimensions_(std::move(dims)), init_(true) {
  Assign(values);
}

void Cost::Free() {
  if (on_heap()) delete[] heap_;
  size_ = 0;
}

void Cost::Resize(size_t n) {
  if (n == size_) return;
  Free();
  if (n > kInline) heap_ = new int64_t[n];
  size_ = static_cast<uint32_t>(n);
}

void Cost::Assign(std::span<const int64_t> values) {
  Resize(values.size());
  std::copy(values.begin(), values.end(), data());
}

Cost::Cost(const Cost& other) : dimensions_(other.dimensions_), init_(other.init_) { Assign(other.span()); }

Cost::Cost(Cost&& other) noexcept
    : dimensions_(std::move(other.dimensions_)), size_(other.size_), init_(other.init_) {
  if (on_heap()) {
    heap_ = other.heap_;
  } else {
    std::copy_n(other.inline_, kInline, inline_);
  }
  other.size_ = 0;
  other.init_ = false;
}

Cost& Cost::operator=(const Cost& other) {
  if (this != &other) {
    dimensions_ = other.dimensions_;
    init_ = other.init_;
    Assign(other.span());
  }
  return *this;
}

Cost& Cost::operator=(Cost&& other) noexcept {
  if (this != &other) {
    Free();
    dimensions_ = std::move(other.dimensions_);
    size_ = other.size_;
    init_ = other.init_;
    if (on_heap()) {
      heap_ = other.heap_;
    } else {
      std::copy_n(other.inline_, kInline, inline_);
    }
    other.size_ = 0;
    other.init_ = false;
  }
  return *this;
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

void Cost::AddRaw(std::span<const int64_t> values) {
  int64_t* mine = data();
  size_t n = std::min<size_t>(values.size(), size_);
  for (size_t i = 0; i < n; ++i) mine[i] = WrapAdd(mine[i], values[i]);
}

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
    if ((*dimensions_)[i] == name) return data()[i];
  }
  return 0;
}

void Cost::Set(std::string_view name, int64_t value) {
  if (!dimensions_) return;
  for (size_t i = 0; i < dimensions_->size() && i < size_; ++i) {
    if ((*dimensions_)[i] == name) {
      data()[i] = value;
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
  AddRaw(other.span());
  return *this;
}

Cost& Cost::Subtract(const Cost& other) {
  int64_t* mine = data();
  const int64_t* theirs = other.data();
  size_t n = std::min(size_, other.size_);
  for (size_t i = 0; i < n; ++i) mine[i] = WrapSub(mine[i], theirs[i]);
  return *this;
}

Cost& Cost::Apply(int64_t factor) {
  for (int64_t& v : mutable_values()) v = WrapMul(v, factor);
  return *this;
}

bool Cost::LessThan(const Cost& other) const {
  int smaller = 0;
  int larger = 0;
  size_t n = std::min<size_t>(size_, DimCount(dimensions_));
  const int64_t* mine = data();
  for (size_t i = 0; i < n; ++i) {
    if ((*dimensions_)[i] == "ct") continue;
    int64_t theirs = other.GetByIndex(i);
    if (mine[i] < theirs) ++smaller;
    if (mine[i] > theirs) ++larger;
  }
  return smaller > larger;
}

Cost Cost::Copy() const { return Cost(dimensions_, span()); }

bool Cost::Equals(const Cost& other) const {
  return compareDimensions(dimensions_, other.dimensions_) &&
         std::equal(span().begin(), span().end(), other.span().begin(), other.span().end());
}

bool Cost::IsZero() const {
  for (int64_t v : span()) {
    if (v != 0) return false;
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
