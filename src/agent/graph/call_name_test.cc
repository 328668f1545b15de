/*
 * Table-driven checks of the call-name functions: each case pairs an input with the expected
 * result, and a failure prints the input. The marker table checks extractArgsPositions and
 * hasArgsMarker against the same positions, so the two must agree.
 */
#include "agent/graph/call_name.h"

#include <gtest/gtest.h>

namespace moonquill::agent::graph {
namespace {

TEST(SplitNameAndRecursionLevel, Table) {
  struct Case {
    std::string_view name;
    std::string_view base;
    int64_t level;
  };
  // Cases cover a zero or leading-zero suffix, non-digits after "@", an "@" inside the function
  // (only the last counts), and the int64_t limit: 9223372036854775807 splits off, while one more
  // leaves the name whole.
  const Case cases[] = {
      {"foo", "foo", 0},
      {"foo@3", "foo", 3},
      {"foo@12", "foo", 12},
      {"foo@0", "foo@0", 0},
      {"foo@03", "foo@03", 0},
      {"foo@", "foo@", 0},
      {"foo@3x", "foo@3x", 0},
      {"a@b@2", "a@b", 2},
      {"f?1=x%40y@4", "f?1=x%40y", 4},
      {"foo@9223372036854775807", "foo", 9223372036854775807},
      // Too many digits for an int: the name stays whole.
      {"foo@9223372036854775808", "foo@9223372036854775808", 0},
      {"foo@123456789012345678901234567890", "foo@123456789012345678901234567890", 0},
      {"@sql@2", "@sql", 2},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    auto [base, level] = splitNameAndRecursionLevel(c.name);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(level, c.level) << c.name;
  }
}

TEST(ExtractArgsPositions, Table) {
  struct Case {
    std::string_view name;
    std::vector<ArgPosition> positions;
  };
  // In "?file=" letters follow the "?", so no marker starts there, and the later "&line=" fails
  // the same way.
  const Case cases[] = {
      {"foo", {}},
      {"foo?1=a", {{3, 6}}},
      {"foo?1=a&2=b", {{3, 6}, {7, 10}}},
      {"foo?12=a&3=", {{3, 7}, {8, 11}}},
      // An "&" alone never starts arguments.
      {"foo&1=a", {}},
      {"foo?x&1=a", {{5, 8}}},
      {"foo?=a", {}},
      {"foo?1", {}},
      {"f?file=a.php&line=3", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractArgsPositions(c.name), c.positions) << c.name;
    EXPECT_EQ(hasArgsMarker(c.name), !c.positions.empty()) << c.name;
  }
}

TEST(NormalizeCall, Table) {
  struct Case {
    std::string_view name;
    std::string_view normal;
  };
  // A backslashed Windows path qualifies once its slashes are turned, while "xload" or a single
  // colon never match the pseudo-call form.
  const Case cases[] = {
      {"Foo::bar", "Foo::bar"},
      {"Foo::bar@2", "Foo::bar"},
      {"PDO::query?1=SELECT 1&2=x@3", "PDO::query"},
      {"load::C:\\app\\index.php", "load()::C:/app/index.php"},
      {"run_init::/srv/app/init.php", "run_init()::/srv/app/init.php"},
      {"load::index.php", "load::index.php"},
      {"load::index.php@2", "load::index.php"},
      {"xload::/a.php", "xload::/a.php"},
      {"load:/a.php", "load:/a.php"},
      {"load::/a/b.php?1=x", "load()::/a/b.php"},
      {"main()", "main()"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCall(c.name), c.normal) << c.name;
}

}  // namespace
}  // namespace moonquill::agent::graph
