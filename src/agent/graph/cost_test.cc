/*
 * Tests for the cost vectors, which hold one signed 64-bit value per dimension of a named list,
 * and for the helpers that build and compare them. Values reach a vector as parsed text, as raw
 * numbers or through arithmetic with another vector. The later tests pin down the storage behind
 * the values: short vectors are kept inline, values are narrowed to 32 bits while they fit,
 * trailing zeros are not kept, and the list is held by number. Each of these must stay invisible
 * in every value read back, in copies and moves, and across threads.
 */
#include "agent/graph/cost.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator counts in its own runtime (whose header the
// compiler may not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace moonquill::agent::graph {
namespace {

// A bare "+" or "-" parses to 0 without error, and leading zeros are accepted. Error messages
// quote the text after one leading sign is stripped: "-12a" reports "12a", "--1" reports "-1", and
// "-9223372036854775809" reports its digits alone.
TEST(ParseInt, Table) {
  // An empty error means the text must parse to the value.
  struct Case {
    std::string_view text;
    int64_t value;
    std::string_view error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"+", 0, ""},
      {"-", 0, ""},
      {"007", 7, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"", 0, R"(Graph.parseInt: parsing "": invalid syntax)"},
      {"12a", 0, R"(Graph.parseInt: parsing "12a": invalid syntax)"},
      {"1.5", 0, R"(Graph.parseInt: parsing "1.5": invalid syntax)"},
      {" 1", 0, R"(Graph.parseInt: parsing " 1": invalid syntax)"},
      {"-12a", 0, R"(Graph.parseInt: parsing "12a": invalid syntax)"},
      {"--1", 0, R"(Graph.parseInt: parsing "-1": invalid syntax)"},
      {"\xd9\xa3", 0, "Graph.parseInt: parsing \"\xd9\xa3\": invalid syntax"},
      {"9223372036854775808", 0, R"(Graph.parseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(Graph.parseInt: parsing "9223372036854775809": value out of range)"},
      // A naive "the value got smaller" check misses this one: it wraps to a
      // larger positive number.
      {"21000000000000000000", 0, R"(Graph.parseInt: parsing "21000000000000000000": value out of range)"},
      {"99999999999999999999999", 0,
       R"(Graph.parseInt: parsing "99999999999999999999999": value out of range)"},
  };
  // ASSERT ends the whole test at the first case that gives the wrong kind of result, so later
  // cases are not reported.
  for (const Case& c : cases) {
    auto got = parseInt(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
  // Beyond the message text, the error must also match the syntax or range error kinds through Is.
  EXPECT_TRUE(Is(parseInt("1x").error(), kErrSyntax));
  EXPECT_TRUE(Is(parseInt("21000000000000000000").error(), kErrRange));
}

// Turns a braced list of literals into the vector of views that the value-parsing calls take.
std::vector<std::string_view> Texts(std::initializer_list<std::string_view> t) { return t; }

// Empty texts count as 0 here, although parseInt("") on its own is a syntax error.
TEST(NewCostDimensionsValues, EmptyTextsAreZero) {
  auto cost = NewCostDimensionsValues(DefaultDimensions(), Texts({"1", "", "3", "", "5"}));
  ASSERT_TRUE(cost.ok());
  EXPECT_EQ(cost->values(), (std::vector<int64_t>{1, 0, 3, 0, 5}));
  EXPECT_EQ(cost->dimensions(), DefaultDimensions());  // shared, not copied
  EXPECT_TRUE(cost->IsInit());
}

// The message gives the number of dimensions first, then the number of values, whether there are
// too few values or too many.
TEST(NewCostDimensionsValues, CountMismatch) {
  auto four = NewCostDimensionsValues(DefaultDimensions(), Texts({"1", "2", "3", "4"}));
  EXPECT_EQ(four.error().message(), "Number of values and dimensions mismatch. Got 5 dimensions and 4 values");
  auto six = NewCostDimensionsValues(DefaultDimensions(), Texts({"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(six.error().message(), "Number of values and dimensions mismatch. Got 5 dimensions and 6 values");
}

// The value count is checked before the list: with the five-name cost, one text fails on the
// count. Two texts over a two-name list pass the count but fail the list check.
TEST(CostAddValues, Errors) {
  Cost cost = Cost::Zero(DefaultDimensions());
  // This message ends with a period, and the one from NewCostDimensionsValues does not. Both are
  // compared exactly.
  EXPECT_EQ(cost.AddValues(DefaultDimensions(), Texts({"1"})).message(),
            "Number of values and dimensions mismatch. Got 5 dimensions and 1 values.");
  auto two = NewDimensionList({"ct", "wt"});
  EXPECT_EQ(cost.AddValues(two, Texts({"1", "2"})).message(),
            "Dimensions mismatch. Got 2 dimensions to add and 5 values in existing cost.");
  // A list with the same names but another object still matches.
  auto same = NewDimensionList({"ct", "wt", "cpu", "mu", "pmu"});
  EXPECT_TRUE(cost.AddValues(same, Texts({"1", "2", "3", "4", "5"})).ok());
  EXPECT_EQ(cost.values(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// All texts are parsed before any value is added: "1" and "2" come ahead of the bad "x", yet the
// cost stays zero.
TEST(CostAddValues, BadTextChangesNothing) {
  Cost cost = Cost::Zero(DefaultDimensions());
  Error err = cost.AddValues(DefaultDimensions(), Texts({"1", "2", "x", "4", "5"}));
  EXPECT_EQ(err.message(), R"(Graph.parseInt: parsing "x": invalid syntax)");
  EXPECT_TRUE(cost.IsZero());
}

// Arithmetic wraps modulo 2^64. kMax+1 becomes kMin, kMin-1 becomes kMax, and kMax*2 becomes -2.
// The absolute value of kMin stays kMin because its negation wraps.
TEST(Cost, ArithmeticWraps) {
  auto dims = NewDimensionList({"ct", "wt"});
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Cost a(dims, {kMax, kMin});
  a.Add(Cost(dims, {1, 0}));
  EXPECT_EQ(a.values(), (std::vector<int64_t>{kMin, kMin}));
  a.Subtract(Cost(dims, {1, 1}));
  EXPECT_EQ(a.values(), (std::vector<int64_t>{kMax, kMax}));
  a.Apply(2);
  EXPECT_EQ(a.values(), (std::vector<int64_t>{-2, -2}));
  Cost min(dims, {kMin, -3});
  EXPECT_EQ(min.AbsGetByIndex(0), kMin);
  EXPECT_EQ(min.AbsGet("wt"), 3);
}

// Only the positions both vectors have are touched, so each vector keeps its own length.
TEST(Cost, MismatchedLengthsStayInBounds) {
  Cost longer(DefaultDimensions(), {1, 1, 1, 1, 1});
  Cost shorter(NewDimensionList({"ct"}), {5});
  longer.Add(shorter);
  EXPECT_EQ(longer.values(), (std::vector<int64_t>{6, 1, 1, 1, 1}));
  // Add and Subtract return the vector, so calls chain. 5+1-1 leaves the single value at 5.
  shorter.Add(longer).Subtract(longer);
  EXPECT_EQ(shorter.values(), (std::vector<int64_t>{5}));
}

// With "wt" named twice, Set changes only the first match, index 1. An unknown name is silently
// ignored.
TEST(Cost, GetSetByName) {
  auto dims = NewDimensionList({"ct", "wt", "wt"});
  Cost cost = Cost::Zero(dims);
  cost.Set("wt", 4);
  cost.Set("nope", 9);
  EXPECT_EQ(cost.values(), (std::vector<int64_t>{0, 4, 0}));
  // The named getters read by name. "cpu" is not in this list, so CPU() gives 0.
  EXPECT_EQ(cost.WT(), 4);
  EXPECT_EQ(cost.CPU(), 0);
  // SetString parses first and reports the parse error, leaving the value as it was.
  EXPECT_EQ(cost.SetString("ct", "x").message(), R"(Graph.parseInt: parsing "x": invalid syntax)");
  EXPECT_TRUE(cost.SetString("ct", "3").ok());
  EXPECT_EQ(cost.CT(), 3);
}

// Over all four values, a is larger in ct and mu and smaller in wt and cpu, a 2-2 count, yet a is
// less. The cases fit a vote over the values after ct: a wins 2 to 1. In the second case c and d
// tie 2 to 2, so neither is less.
TEST(Cost, LessThanIsAMajorityVote) {
  auto dims = NewDimensionList({"ct", "wt", "cpu", "mu"});
  Cost a(dims, {9, 1, 2, 9});
  Cost b(dims, {1, 3, 4, 0});
  EXPECT_TRUE(a.LessThan(b));
  auto four = NewDimensionList({"ct", "wt", "cpu", "mu", "pmu"});
  Cost c(four, {0, 1, 1, 9, 9});
  Cost d(four, {0, 2, 2, 0, 0});
  EXPECT_FALSE(c.LessThan(d));
  EXPECT_FALSE(d.LessThan(c));
}

// Positions past what either vector keeps are zero in both; a kept value
// below zero is passed by the other's zero there.
TEST(Cost, AnyGreater) {
  // Forty names put these vectors well past the inline size.
  std::vector<std::string> names{"ct"};
  for (size_t i = 1; i < 40; ++i) names.push_back("e" + std::to_string(i));
  const DimensionList dims = NewDimensionList(names);
  // Builds a vector over the forty names that is zero except at the listed positions.
  auto at = [&](std::initializer_list<std::pair<size_t, int64_t>> values) {
    std::vector<int64_t> v(names.size(), 0);
    for (auto [i, x] : values) v[i] = x;
    return Cost(dims, v);
  };
  // Beyond 32 bits, so the compared values use the wide form.
  constexpr int64_t kBig = int64_t{1} << 40;
  struct Case {
    const char* what;
    Cost mine;
    Cost theirs;
    // The first index compared. Earlier positions never count.
    size_t from;
    bool want;
  };
  const Case cases[] = {
      {"equal", at({{1, 5}}), at({{1, 5}}), 0, false},
      {"smaller", at({{1, 4}}), at({{1, 5}}), 0, false},
      {"greater", at({{1, 6}}), at({{1, 5}}), 0, true},
      {"greater before from only", at({{0, 9}, {1, 5}}), at({{1, 5}}), 1, false},
      {"greater at the end", at({{39, 1}}), at({{1, 5}}), 1, true},
      {"greater past their kept", at({{1, 5}, {20, 1}}), at({{1, 5}}), 1, true},
      {"zero above their negative", at({{1, 5}}), at({{1, 5}, {30, -1}}), 1, true},
      {"zero above their negative in place", at({{1, 5}}), at({{1, 5}, {3, -1}}), 1, true},
      {"wide above narrow", at({{1, 5}, {20, 1}}), at({{1, 6}}), 1, true},
      {"narrow below wide", at({{1, 5}}), at({{1, 5}, {20, 1}}), 1, false},
      {"below their kept", at({{1, 5}}), at({{1, 5}, {30, 1}}), 1, false},
      {"wide", at({{1, kBig + 1}}), at({{1, kBig}}), 1, true},
      {"wide smaller", at({{1, kBig}}), at({{1, kBig}, {2, 1}}), 1, false},
      {"zero", Cost::Zero(dims), Cost::Zero(dims), 0, false},
      {"short list", Cost(DefaultDimensions(), {1, 2, 3, 4, 5}), Cost(DefaultDimensions(), {1, 2, 3, 4, 4}), 1,
       true},
      {"positions both have", at({{1, 1}, {9, 1}}), Cost(DefaultDimensions(), {1, 1, 0, 0, 0}), 1, false},
      {"two values", Cost(NewDimensionList({"ct", "Ir"}), {1, 5}), Cost(NewDimensionList({"ct", "Ir"}), {1, 4}), 1,
       true},
      {"no list", Cost(), Cost(), 0, false},
  };
  // Each case is also checked against a plain loop over GetByIndex, so AnyGreater must agree with
  // reading every position.
  for (const Case& c : cases) {
    EXPECT_EQ(c.mine.AnyGreater(c.theirs, c.from), c.want) << c.what;
    bool by_index = false;
    // The loop stops at the shorter vector. In "positions both have", mine over forty names is
    // compared with theirs over five only at indexes 1 to 4, so mine's 1 at index 9 never counts.
    for (size_t i = c.from; i < std::min(c.mine.size(), c.theirs.size()); ++i) {
      by_index |= c.mine.GetByIndex(i) > c.theirs.GetByIndex(i);
    }
    EXPECT_EQ(by_index, c.want) << c.what;
  }
}

// A default vector has no list. Copy gives an independent vector, so adding to b leaves a as it
// was.
TEST(Cost, CopyEqualsIsZero) {
  Cost placeholder;
  EXPECT_FALSE(placeholder.IsInit());
  Cost a(DefaultDimensions(), {1, 2, 3, 4, 5});
  Cost b = a.Copy();
  EXPECT_TRUE(b.IsInit());
  EXPECT_TRUE(a.Equals(b));
  b.Add(a);
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.values(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(Cost::Zero(DefaultDimensions()).IsZero());
  EXPECT_FALSE(a.IsZero());
}

// A null list on either side never matches. Lists match only with the same names in the same
// order.
TEST(CompareDimensions, Table) {
  EXPECT_FALSE(compareDimensions(nullptr, DefaultDimensions()));
  EXPECT_FALSE(compareDimensions(DefaultDimensions(), nullptr));
  EXPECT_TRUE(compareDimensions(DefaultDimensions(), NewDimensionList({"ct", "wt", "cpu", "mu", "pmu"})));
  EXPECT_FALSE(compareDimensions(DefaultDimensions(), NewDimensionList({"ct", "wt"})));
  EXPECT_FALSE(compareDimensions(NewDimensionList({"ct", "cpu"}), NewDimensionList({"ct", "wt"})));
}

// Fractions are truncated toward zero, out-of-range values saturate, and NaN gives 0.
// 9223372036854775808.0 is 2^63, one past the maximum, so it clamps.
TEST(ClampToInt64, Table) {
  EXPECT_EQ(ClampToInt64(1.9), 1);
  EXPECT_EQ(ClampToInt64(-1.9), -1);
  EXPECT_EQ(ClampToInt64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ClampToInt64(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ClampToInt64(9223372036854775808.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ClampToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace moonquill::agent::graph

namespace moonquill::agent::graph {
namespace {

// Vectors of up to five values are stored inline, longer ones on the heap:
// both must copy, move and add alike.
TEST(Cost, InlineAndHeapStorage) {
  // The sizes 1 and 5 fall on the inline side of the five-value boundary, 6 and 9 on the heap
  // side.
  for (size_t n : {1u, 5u, 6u, 9u}) {
    std::vector<std::string> names{"ct"};
    for (size_t i = 1; i < n; ++i) names.push_back("d" + std::to_string(i));
    auto dims = NewDimensionList(names);
    std::vector<int64_t> values;
    for (size_t i = 0; i < n; ++i) values.push_back(static_cast<int64_t>(i + 1));
    Cost a(dims, values);
    Cost b = a;
    b.Add(a);
    Cost c = std::move(b);
    // A moved-from vector is left empty, with size 0.
    EXPECT_EQ(b.size(), 0u) << n;
    std::vector<int64_t> doubled;
    for (int64_t v : values) doubled.push_back(2 * v);
    EXPECT_EQ(c.values(), doubled) << n;
    EXPECT_EQ(a.values(), values) << n;
    // Copy and move assignment must also work between vectors already in use.
    c = a;
    EXPECT_TRUE(c.Equals(a)) << n;
    Cost z = Cost::Zero(dims);
    EXPECT_TRUE(z.IsZero()) << n;
    EXPECT_EQ(z.size(), n);
    z = std::move(c);
    EXPECT_TRUE(z.Equals(a)) << n;
  }
}

// Small values are kept in 32 bits and move to 64 when one leaves that
// range: every operation must give the exact 64-bit result on either side
// of the boundary, and copies must keep it.
TEST(Cost, ValuesCrossingThirtyTwoBits) {
  constexpr int64_t kBig = int64_t{1} << 31;  // one past the 32-bit range
  const DimensionList dims = DefaultDimensions();
  struct Case {
    const char* what;
    std::function<void(Cost&)> op;
    std::vector<int64_t> want;
  };
  // Every case starts from wt at 2^31-1, the top of the 32-bit range, and cpu at -2^31, its
  // bottom, so one step crosses the range. For example, "texts" adds 2147483647 to kBig-1 and
  // gives 2*kBig-2.
  const std::vector<Case> cases = {
      {"add to the edge", [&](Cost& c) { c.Add(Cost(dims, {0, 1, 0, 0, 0})); }, {1, kBig, -kBig, 3, 4}},
      {"subtract below", [&](Cost& c) { c.Subtract(Cost(dims, {0, 0, 1, 0, 0})); }, {1, kBig - 1, -kBig - 1, 3, 4}},
      {"add raw", [&](Cost& c) { c.AddRaw(std::vector<int64_t>{0, 0, 0, kBig, 0}); }, {1, kBig - 1, -kBig, kBig + 3, 4}},
      {"apply", [&](Cost& c) { c.Apply(4); }, {4, 4 * (kBig - 1), -4 * kBig, 12, 16}},
      {"set by name", [&](Cost& c) { c.Set("pmu", kBig * 8); }, {1, kBig - 1, -kBig, 3, kBig * 8}},
      {"values", [&](Cost& c) { c.mutable_values()[0] = kBig; }, {kBig, kBig - 1, -kBig, 3, 4}},
      {"out and back", [&](Cost& c) { c.Add(Cost(dims, {0, 1, 0, 0, 0})).Subtract(Cost(dims, {0, 1, 0, 0, 0})); },
       {1, kBig - 1, -kBig, 3, 4}},
      {"extremes", [&](Cost& c) { c.Subtract(Cost(dims, {0, kBig - 1, -kBig, 0, 0})).Set("ct", INT64_MIN); },
       {INT64_MIN, 0, 0, 3, 4}},
      {"texts", [&](Cost& c) { ASSERT_TRUE(c.AddValues(dims, Texts({"1", "2147483647", "0", "0", "0"})).ok()); },
       {2, 2 * kBig - 2, -kBig, 3, 4}},
  };
  for (const Case& c : cases) {
    Cost cost(dims, {1, kBig - 1, -kBig, 3, 4});
    c.op(cost);
    EXPECT_EQ(cost.values(), c.want) << c.what;
    // Copies and moves made after the widening must carry the 64-bit values.
    Cost copy = cost;
    EXPECT_TRUE(copy.Equals(cost)) << c.what;
    EXPECT_EQ(copy.values(), c.want) << c.what;
    Cost moved = std::move(copy);
    EXPECT_EQ(moved.values(), c.want) << c.what;
    // Reads by index and by name must agree with values() in either form.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(cost.GetByIndex(i), c.want[i]) << c.what << " " << i;
    EXPECT_EQ(cost.Get("pmu"), c.want[4]) << c.what;
  }
}

// The heap bytes in use, as the allocator counts them.
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc counts in-use arena bytes in uordblks and bytes in separately mapped blocks in hblkhd.
  // Both are needed to cover large allocations.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A vector over a long list keeps its values only up to its last non-zero
// one: every operation must give the same values as if all were kept,
// whether the values stay in the vector, move to the heap, grow there or
// fall back to zero, and copies must keep them.
TEST(Cost, LongListsKeepNoRoomForTrailingZeros) {
  constexpr size_t kDims = 40;
  constexpr int64_t kBig = int64_t{1} << 40;
  std::vector<std::string> names{"ct"};
  for (size_t i = 1; i < kDims; ++i) names.push_back("e" + std::to_string(i));
  const DimensionList dims = NewDimensionList(names);
  // The values given, then zeros up to the list's length.
  auto full = [&](std::vector<int64_t> head) {
    head.resize(kDims, 0);
    return head;
  };
  auto at = [&](size_t i, int64_t v) {
    std::vector<int64_t> values(kDims, 0);
    values[i] = v;
    return values;
  };
  struct Case {
    const char* what;
    std::function<void(Cost&)> op;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Cost&) {}, full({1, 0, 3})},
      {"add within the kept", [&](Cost& c) { c.Add(Cost(dims, full({1, 1}))); }, full({2, 1, 3})},
      {"add past them", [&](Cost& c) { c.Add(Cost(dims, at(9, 7))); }, full({1, 0, 3, 0, 0, 0, 0, 0, 0, 7})},
      {"add at the end", [&](Cost& c) { c.AddRaw(at(kDims - 1, 5)); }, [&] {
         auto v = full({1, 0, 3});
         v[kDims - 1] = 5;
         return v;
       }()},
      {"add zeros", [&](Cost& c) { c.Add(Cost::Zero(dims)); }, full({1, 0, 3})},
      {"past and back", [&](Cost& c) { c.Add(Cost(dims, at(30, 4))).Subtract(Cost(dims, at(30, 4))); },
       full({1, 0, 3})},
      {"set past them", [&](Cost& c) { c.Set("e20", -2); }, [&] {
         auto v = full({1, 0, 3});
         v[20] = -2;
         return v;
       }()},
      {"set a zero past them", [&](Cost& c) { c.Set("e20", 0); }, full({1, 0, 3})},
      {"beyond 32 bits", [&](Cost& c) { c.Set("e1", kBig); }, full({1, kBig, 3})},
      {"apply", [&](Cost& c) { c.Add(Cost(dims, at(12, 1))).Apply(3); }, full({3, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3})},
      {"in place", [&](Cost& c) { c.mutable_values()[kDims - 2] = 6; }, [&] {
         auto v = full({1, 0, 3});
         v[kDims - 2] = 6;
         return v;
       }()},
      {"texts", [&](Cost& c) {
         std::vector<std::string_view> texts(kDims, "0");
         texts[7] = "8";
         ASSERT_TRUE(c.AddValues(dims, texts).ok());
       },
       full({1, 0, 3, 0, 0, 0, 0, 8})},
      {"from a shorter list", [&](Cost& c) { c.Add(Cost(DefaultDimensions(), {1, 1, 1, 1, 1})); },
       full({2, 1, 4, 1, 1})},
  };
  for (const Case& c : cases) {
    // The start keeps values only up to index 2, and each case changes that amount in some way.
    Cost cost(dims, full({1, 0, 3}));
    c.op(cost);
    // The size stays the list's length, however few values are actually kept.
    EXPECT_EQ(cost.size(), kDims) << c.what;
    EXPECT_EQ(cost.values(), c.want) << c.what;
    for (size_t i = 0; i < kDims; ++i) EXPECT_EQ(cost.GetByIndex(i), c.want[i]) << c.what << " " << i;
    EXPECT_EQ(cost.Get("e39"), c.want[kDims - 1]) << c.what;
    Cost copy = cost;
    EXPECT_TRUE(copy.Equals(cost)) << c.what;
    // Equality does not depend on how many values each vector keeps: a vector built from the full
    // forty values equals one built by operations.
    EXPECT_TRUE(Cost(dims, c.want).Equals(cost)) << c.what;
    EXPECT_EQ(copy.values(), c.want) << c.what;
    Cost moved = std::move(copy);
    EXPECT_EQ(moved.values(), c.want) << c.what;
    EXPECT_EQ(cost.IsZero(), std::all_of(c.want.begin(), c.want.end(), [](int64_t v) { return v == 0; })) << c.what;
  }
  // The vote also covers the zeros that are not kept.
  EXPECT_FALSE(Cost(dims, full({1})).LessThan(Cost(dims, full({0}))));
  // Here the only difference is at the last position, which the zero vector does not keep.
  EXPECT_TRUE(Cost(dims, full({0})).LessThan(Cost(dims, at(kDims - 1, 1))));
}

// What makes a long list cheap: a node or a call that costs in few of its
// dimensions holds no room for the others. 20,000 vectors over 129
// dimensions, zero or with a count only, take no heap (kept whole they
// would take 20 MB).
TEST(Cost, VectorsOfCountsOverLongListsTakeNoHeap) {
  // The names are "ct" plus kMaxCostDimensions more.
  std::vector<std::string> names{"ct"};
  for (size_t i = 0; i < kMaxCostDimensions; ++i) names.push_back("e" + std::to_string(i));
  const DimensionList dims = NewDimensionList(names);
  // Only the first value is non-zero, so nothing past it needs to be kept.
  std::vector<int64_t> count(names.size(), 0);
  count[0] = 1;
  const Cost call(dims, count);
  std::vector<Cost> costs;
  // Reserving first means the vector's own buffer is allocated before the count starts.
  costs.reserve(20000);
  // The measurement then counts only what the costs themselves allocate.
  const size_t before = HeapBytes();
  for (int i = 0; i < 10000; ++i) {
    costs.push_back(Cost::Zero(dims));
    // Both building a vector by adding and copying one must avoid the heap.
    costs.back().Add(call);
    costs.push_back(call.Copy());
  }
  // 64 KiB over 20,000 vectors is about 3 bytes each, so none may hold a heap block.
  EXPECT_LT(HeapBytes() - before, size_t{64} << 10);
  EXPECT_EQ(costs.back().values(), count);
}

// A vector keeps its list by number: the list must outlive every list
// object that named it, and numbers given back must serve new lists, also
// when tasks make and drop lists at the same time.
TEST(Cost, KeepsItsListByNumber) {
  // Each task makes lists whose second name is unique to that task, so a list resolved by a wrong
  // number would show up as a wrong name.
  auto round = [](int task) {
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<Cost> costs;
      for (int i = 0; i < 200; ++i) {
        const std::string name = "d" + std::to_string(task) + "_" + std::to_string(i);
        // The list object is temporary. Only the number kept in the cost stays after this line.
        costs.emplace_back(NewDimensionList({"ct", name}), std::initializer_list<int64_t>{1, i});
      }
      for (int i = 0; i < 200; ++i) {
        const std::string name = "d" + std::to_string(task) + "_" + std::to_string(i);
        ASSERT_TRUE(costs[i].dimensions());
        EXPECT_EQ((*costs[i].dimensions())[1], name);
        EXPECT_EQ(costs[i].Get(name), i);
      }
      // Keeps one copy and one moved vector, then drops the other 198, whose list numbers may go
      // back for reuse.
      Cost kept = costs[7];
      Cost moved = std::move(costs[8]);
      costs.clear();
      // The kept vectors must still resolve their own names after those numbers are given back.
      EXPECT_EQ(kept.Get("d" + std::to_string(task) + "_7"), 7);
      EXPECT_EQ(moved.Get("d" + std::to_string(task) + "_8"), 8);
      // A copy refers to the same list as the vector it came from, while two separately made lists
      // compare unequal.
      EXPECT_TRUE(kept.Copy().dimensions() == kept.dimensions());
      EXPECT_FALSE(kept.dimensions() == moved.dimensions());
    }
  };
  std::vector<std::thread> tasks;
  // Four tasks, three passes each, make and drop lists at the same time.
  for (int t = 0; t < 4; ++t) tasks.emplace_back(round, t);
  for (std::thread& t : tasks) t.join();
  // A default vector names no list.
  Cost none;
  EXPECT_FALSE(none.dimensions());
  // The default list resolves back to the same DefaultDimensions() value.
  EXPECT_TRUE(Cost::Zero(DefaultDimensions()).dimensions() == DefaultDimensions());
}

}  // namespace
}  // namespace moonquill::agent::graph
