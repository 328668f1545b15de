// Test-only helpers of the foreign-format reader tests: looking up edges and
// costs of a read profile, its written edges, and loading the real fixtures.
//
// Thread safety: none needed; used by single-threaded tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/native_format.h"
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

// The body lines the profile writes, sorted: its edges whatever their order.
inline std::vector<std::string> BodyLines(const Profile& p) {
  auto text = Marshall(p);
  EXPECT_TRUE(text.ok());
  std::istringstream in(text.ok() ? text->substr(text->find("\n\n") + 2) : std::string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A file of testdata/readers (tests run in this package's folder).
inline std::string Fixture(const std::string& name) {
  std::ifstream in("testdata/readers/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace moonquill::agent::graph::testing_helpers
