// Test support: random SQL statements the grammar accepts, and random
// mutations of texts, from a seeded generator so that runs repeat.
//
// Thread safety: one generator per thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace moonquill::agent::graph::sqlparser {

class StatementGenerator {
 public:
  explicit StatementGenerator(uint32_t seed) : rng_(seed) {}

  // A SELECT, INSERT, UPDATE, DELETE or SET statement.
  std::string Statement();
  std::string Select(int depth);
  std::string Insert();
  std::string Update();
  std::string Delete();
  std::string SetStatement();

  // `text` with one to three random edits: bytes removed, inserted,
  // duplicated or swapped, or the text cut short.
  std::string Mutate(std::string text);

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <size_t N>
  std::string_view OneOf(const std::string_view (&choices)[N]) {
    return choices[Pick(static_cast<int>(N))];
  }

  std::string Keyword(std::string_view lower);
  std::string Blank();
  std::string Name();
  std::string Column();
  std::string Literal();
  std::string Value(int depth);
  std::string ValueList(int depth, int most);
  std::string Predicate(int depth);
  std::string ResultList(int depth);
  std::string Source(int depth, bool join);
  std::string Table();
  std::string Comments();
  std::string Assignments(int depth);
  std::string WhereClause(int depth);
  std::string OrderLimit(int depth);

  std::mt19937 rng_;
};

}  // namespace moonquill::agent::graph::sqlparser
