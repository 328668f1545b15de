// Test-only helpers of the foreign-format reader tests: looking up edges and
// costs of a read profile, and loading the real fixtures.
//
// Thread safety: none needed; used by single-threaded tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/profile.h"

namespace moonquill::agent::graph::testing_helpers {

using Values = std::vector<int64_t>;

// The edge's values; empty when there is no such edge.
inline Values Edge(const Profile& p, std::string_view caller, std::string_view callee) {
  const Node* node = p.graph.FindNode(caller);
  if (node == nullptr) return {};
  for (const auto& e : node->callees) {
    if (e.callee->name == callee) return e.cost.values();
  }
  return {};
}

inline Values Inclusive(const Profile& p, std::string_view name) {
  const Node* node = p.graph.FindNode(name);
  return node == nullptr ? Values{} : node->inclusive_cost.values();
}

// A file of testdata/readers (tests run in this package's folder).
inline std::string Fixture(const std::string& name) {
  std::ifstream in("testdata/readers/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace moonquill::agent::graph::testing_helpers
