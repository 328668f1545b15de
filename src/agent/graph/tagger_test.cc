/*
 * Checks each pattern kind against names that should and should not be tagged, and the exact error
 * texts. It also checks how a tagger combines rules: their order and duplicates, name
 * normalisation, ownership of the rule list, and the sorting in Tags::String.
 */
#include "agent/graph/tagger.h"

#include <gtest/gtest.h>

namespace moonquill::agent::graph {
namespace {

TEST(NewTaggerFunc, RuleTable) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool tagged;
  };
  // Each case gives a pattern, a name and whether the rule should return "sql" for it.
  const Case cases[] = {
      {"=PDO::query", "PDO::query", true},
      {"=PDO::query", "PDO::query2", false},
      {"=", "", true},
      {"=", "x", false},
      {"^PDO::", "PDO::exec", true},
      {"^PDO::", "xPDO::exec", false},
      {"^", "anything", true},
      {"^", "", true},
      {"/^mysqli?_", "mysqli_query", true},
      {"/^mysqli?_", "pg_query", false},
      {"/query", "PDO::query", true},
      {"/^(Foo|Bar)::", "Bar::baz", true},
      {"!query", "PDO::exec", true},
      {"!query", "PDO::query", false},
      // No delimiter is removed: the trailing "/" is part of the expression.
      {"/query/", "PDO::query", false},
      {"/query/", "query/x", true},
  };
  for (const Case& c : cases) {
    auto rule = NewTaggerFunc("sql", c.pattern);
    ASSERT_TRUE(rule.ok()) << c.pattern << ": " << rule.error().message();
    EXPECT_EQ((*rule)(c.name), c.tagged ? "sql" : "") << c.pattern << " on " << c.name;
  }
}

TEST(NewTaggerFunc, Errors) {
  struct Case {
    std::string_view pattern;
    std::string_view message;
  };
  // The regular-expression cases show the reason text and the fragment RE2 reports.
  const Case cases[] = {
      {"", "Pattern length must be at least one character"},
      {"~foo", "Unrecognized pattern matching function: foo"},
      {"x", "Unrecognized pattern matching function: "},
      {"/(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"!a[b", "error parsing regexp: missing closing ]: `[b`"},
      {"/a**", "error parsing regexp: invalid nested repetition operator: `**`"},
  };
  for (const Case& c : cases) {
    auto rule = NewTaggerFunc("t", c.pattern);
    ASSERT_FALSE(rule.ok()) << c.pattern;
    EXPECT_EQ(rule.error().message(), c.message) << c.pattern;
  }
  // The empty-pattern error must also match kErrPatternEmpty under Is, not only by its text.
  EXPECT_TRUE(Is(NewTaggerFunc("t", "").error(), kErrPatternEmpty));
}

TEST(Tagger, KeepsDuplicatesInRuleOrder) {
  auto prefix = NewTaggerFunc("sql", "^PDO::");
  auto regexp = NewTaggerFunc("sql", "/query$");
  auto other = NewTaggerFunc("db", "=PDO::query");
  ASSERT_TRUE(prefix.ok() && regexp.ok() && other.ok());
  auto tagger = NewTagger({*prefix, *regexp, *other});
  // "PDO::query" satisfies all three rules, so "sql" appears twice, in the order the rules were
  // given.
  EXPECT_EQ(tagger->Tag("PDO::query"), (Tags{"sql", "sql", "db"}));
  EXPECT_EQ(tagger->Tag("Foo::bar"), Tags{});
}

TEST(Tagger, NormalisesTheName) {
  auto rule = NewTaggerFunc("sql", "=PDO::query");
  auto load = NewTaggerFunc("file", "=load()::/srv/a.php");
  ASSERT_TRUE(rule.ok() && load.ok());
  auto tagger = NewTagger({*rule, *load});
  // The expected tags require normalizeCall to cut the first name back to "PDO::query" and to turn
  // the second into "load()::/srv/a.php".
  EXPECT_EQ(tagger->Tag("PDO::query?1=SELECT 1@2"), Tags{"sql"});
  EXPECT_EQ(tagger->Tag("load::\\srv\\a.php"), Tags{"file"});
}

TEST(Tagger, CopiesTheRuleList) {
  auto rule = NewTaggerFunc("a", "^");
  ASSERT_TRUE(rule.ok());
  std::vector<TaggerFunc> rules{*rule};
  // NewTagger takes the vector by value, so clearing the caller's vector afterwards leaves the
  // tagger's rules intact.
  auto tagger = NewTagger(rules);
  rules.clear();
  EXPECT_EQ(tagger->Tag("x"), Tags{"a"});
}

TEST(Tagger, FuncTagAndNoOp) {
  TaggerFunc none(NoOpTagger);
  // TaggerFunc::Tag keeps the empty result as one element, while a tagger over the same rule drops
  // it.
  EXPECT_EQ(none.Tag("x"), Tags{""});
  EXPECT_EQ(NewTagger({none})->Tag("x"), Tags{});
  EXPECT_EQ(NoOpTaggerInstance()->Tag("x"), Tags{});
}

TEST(Tags, StringSortsInPlace) {
  Tags tags{"sql", "db", "cache"};
  // String sorts the object itself, as the next line checks.
  EXPECT_EQ(tags.String(), "cache+db+sql");
  EXPECT_EQ(tags, (Tags{"cache", "db", "sql"}));
  EXPECT_EQ(Tags{}.String(), "");
}

}  // namespace
}  // namespace moonquill::agent::graph
