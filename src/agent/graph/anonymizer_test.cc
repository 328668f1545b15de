/*
 * Tests for the anonymiser, from single values up to whole profiles. Table tests pin the exact
 * output of anonymizeCall, anonymizeValues, anonymizeArgument and the escape helpers, and the
 * canary rows also check that a literal word never survives. The graph tests build small profiles
 * with Costs and read them back through Edge after TransformGraph or TransformProfile. The chain
 * tests check that members after the anonymiser see only anonymised names, and the last test
 * shares one transformer across eight threads.
 */
#include "agent/graph/anonymizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/graph/profile.h"

namespace moonquill::agent::graph {
namespace {

// One table row: an input and its expected output, with `in` printed on failure to identify the
// row.
struct Case {
  std::string in;
  std::string want;
};

// Whole call names: the recursion suffix "@3" and marker calls stay as they are, and a name
// without "?" has no arguments. Bare words like "42" or "abc123" keep their digits. In the curl
// row the query keys are sorted, and the two "a" keys both stay, in their input order.
TEST(AnonymizeCallTest, Table) {
  const Case cases[] = {
      {"PDO::query?1=SELECT * FROM users WHERE id %3D 42", "PDO::query?1=select * from users where id %3D ?"},
      {"f?1=svc://u:p%40srv/p?x%3D1%26y%3D2", "f?1=svc://?:?%40srv/p?x%3D?%26y%3D?"},
      {"main()", "main()"},
      {"Foo::bar@3", "Foo::bar@3"},
      {"MoonquillProbe::addMarker?1=SELECT 1", "MoonquillProbe::addMarker?1=SELECT 1"},
      {"f?1=SELECT 1@2", "f?1=select ?@2"},
      {"f?1=42", "f?1=42"},
      {"f?1=x%3D1.5;y%3D2", "f?1=x%3D?;y%3D?"},
      {"f?1=SELECT 1&2=abc123&3=v2", "f?1=select ?&2=abc123&3=v2"},
      {"curl_exec?1=/p?b%3D2%26a%3D1%26a%3D3", "curl_exec?1=/p?a%3D?%26a%3D?%26b%3D?"},
      {"f?1=svc://u%40srv/", "f?1=svc://?%40srv/"},
      {"f?1=mysql:host%3Ddb;dbname%3Dapp", "f?1=mysql:host%3Ddb;dbname%3Dapp"},
      {"f?1=*", "f?1=*"},
      {"f?1=", "f?1="},
      {"a&1=x", "a&1=x"},  // no "?": no arguments
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anonymizeCall(c.in), c.want) << c.in;
  }
}

// As the rows pin it, a number becomes "?" only where it stands apart: a number that opens the
// text stays ("42", the first "1" of "1,2,3"), and so do digits joined to a letter or "$". Line
// breaks become one space each ("\r\n" counts as one), a run of blanks keeps only its first
// character, and blanks at either end are trimmed. An empty "''" stays.
TEST(AnonymizeValuesTest, Table) {
  const Case cases[] = {
      {"SELECT * FROM t WHERE active LIMIT 5", "SELECT * FROM t WHERE active LIMIT ?"},
      {"INSERT INTO t VALUES (1, 'a')  ON CONFLICT DO NOTHING", "INSERT INTO t VALUES (?, ?) ON CONFLICT DO NOTHING"},
      {"call foo('abc', 123) # note", "call foo(?, ?)"},
      {"a /* x */ b /* y */ c", "a c"},
      {"abc123", "abc123"},
      {"v2", "v2"},
      {"42", "42"},
      {"x=1.5;y=2", "x=?;y=?"},
      {"a\r\nb\n\nc", "a b c"},
      {"  a\t \t b  ", "a\tb"},
      {"$1 and $2 but 3", "$1 and $2 but ?"},
      {"1,2,3", "1,?,?"},
      {"x 1.5x", "x ?.5x"},
      {"t.5 and 12a", "t? and 12a"},
      {"5--3", "5"},
      {"/* open", "/* open"},
      {"a /**/ b", "a b"},
      {"say \"hi\" ''", "say ? ''"},
      {"x = ''5", "x = ''?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anonymizeValues(c.in), c.want) << c.in;
  }
}

// A comment runs from its "/*" to the last "*/" of the whole text, whether
// that one is quoted or not; a "/*" with no "*/" after it stays, and so does
// every "/*" after it.
TEST(AnonymizeValuesTest, Comments) {
  // "SELECT 1 " followed by 1000 unclosed openers: all of them stay, only the final blank is
  // trimmed, and "1" becomes "?".
  std::string unclosed_in = "SELECT 1 ";
  std::string unclosed_want = "SELECT ? ";
  for (int i = 0; i < 1000; ++i) unclosed_in += "/* ";
  for (int i = 0; i < 999; ++i) unclosed_want += "/* ";
  unclosed_want += "/*";
  const Case cases[] = {
      {"a /* x */ b", "a b"},
      {"a /* x */ b */ c", "a c"},
      {"a /* b */ c /* d", "a c /* d"},
      {"/* a */ /* b", "/* b"},
      {"x */ y /* z", "x */ y /* z"},
      {"a /* open 1", "a /* open ?"},
      {"/*/", "/*/"},
      {"/**/", ""},
      {"/*", "/*"},
      {"*/", "*/"},
      {"1 /* 2 */ 3", "1 ?"},
      {"a /* b\n c */ d", "a d"},
      {"a -- b /* c */", "a"},
      {"a /* b */ -- c", "a"},
      {"a # /* b */ c", "a"},
      {"a /* b # c */ d", "a d"},
      {"'/*' x */ y", "? x */ y"},
      {"\"/*\" 5 */", "? ? */"},
      {"a /* '*/' b", "a ?"},
      {"a '/*' b /* c */ d", "a ? b d"},
      {unclosed_in, unclosed_want},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anonymizeValues(c.in), c.want) << c.in;
  }
}

TEST(AnonymizeArgumentTest, Branches) {
  const Case cases[] = {
      // A value that begins with "/" and parses as a URL is a URL, even
      // when it is SQL behind a comment...
      {"/*c*/select", "/*c*/select"},
      // ...but a blank keeps it from being a URL.
      {"/* c */ SELECT 1", "select ?"},
      {"SELECT a FROM t WHERE b %3D 'x'", "select ? from t where b %3D ?"},
      {"UPDATE t SET a %3D 1", "update t set a %3D ?"},
      {"SHOW TABLES", "other"},
      {"http://h/p#frag", "http://h/p%23frag"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p?%26%26", "http://h/p"},
      {"mysql:host%3Ddb?password%3Dx", "mysql:host%3Ddb?password%3D?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anonymizeArgument(c.in), c.want) << c.in;
  }
}

// The cut falls on the unescaped text. 4095 "a" plus "=" fill the 4096 bytes, so the "b"s go, and
// the "=" is escaped again, so the result is longer than 4096 bytes.
TEST(AnonymizeArgumentTest, CutsAt4096BytesBeforeEscaping) {
  const std::string value = std::string(4095, 'a') + "%3D" + std::string(10, 'b');
  const std::string got = anonymizeArgument(value);
  EXPECT_EQ(got, std::string(4095, 'a') + "%3D");

  // The limit applies to the anonymised output, not the input, so a 5000-byte name still collapses
  // to a short statement.
  const std::string sql = "SELECT " + std::string(5000, 'c') + " FROM t";
  EXPECT_EQ(anonymizeArgument(sql), "select ? from t");
  const std::string text(6000, 'z');
  EXPECT_EQ(anonymizeArgument(text).size(), kMaxAnonymizedArgument);
}

// Only the five upper-case escapes are decoded; "%3d", "%25" and a short "%3" stay. Escaping
// leaves a "%" as it is, so "%3d" is not escaped twice.
TEST(ArgValueEscapingTest, RoundTrip) {
  EXPECT_EQ(unespaceArgValue("a%3Db%40c%26d%0De%0Af%3d%25"), "a=b@c&d\re\nf%3d%25");
  EXPECT_EQ(espaceArgValue("a=b@c&d\re\nf%3d"), "a%3Db%40c%26d%0De%0Af%3d");
  EXPECT_EQ(unespaceArgValue("%3"), "%3");
}

// One row per fault of the plain patterns that let a value through: the
// canary word must never survive.
TEST(AnonymizerCanaryTest, NoCanaryLeaves) {
  // The rows cover escaped and doubled quotes, comment markers inside quotes, invalid UTF-8, an
  // unterminated quote, bad percent escapes, user information, and blanks inside a URL.
  const Case cases[] = {
      {"f?1=('O\\'Brien', 'canary')", "f?1=(?, ?)"},
      {"f?1=('it''s', 'canary')", "f?1=(?, ?)"},
      {"f?1=call p('canary#1')", "f?1=call p(?)"},
      {"f?1=call p('x -- y', 'canary')", "f?1=call p(?, ?)"},
      {"f?1=call p('x /* y', 'canary', '*/')", "f?1=call p(?, ?, ?)"},
      {"f?1=call p('\xff', 'canary')", "f?1=call p(?, ?)"},
      {"f?1=call p('\xc3(canary')", "f?1=call p(?)"},
      {"f?1=call p('unterminated canary", "f?1=call p(?"},
      {"f?1=/p?a%3Dcanary%26b%3D%zz", "f?1=/p?a%3D?%26b%3D?"},
      {"f?1=svc://h/p?a%3Dcanary;b%3D%4", "f?1=svc://h/p?a%3D?;b%3D?"},
      {"f?1=svc://user:canary%40host:port/p", "f?1=svc://?:?%40host:port/p"},
      {"f?1=svc://canary%40host:port/p", "f?1=svc://?%40host:port/p"},
      {"f?1=http://u:canary%40h/a b?q%3Dcanary", "f?1=http://?:?%40h/a b?q%3D?"},
      {"f?1=/search?q%3Dcanary word", "f?1=/search?q%3D?"},
  };
  for (const auto& c : cases) {
    const std::string got = anonymizeCall(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // Checked apart from the exact output, so a row with a wrong `want` still shows whether the
    // canary left.
    EXPECT_EQ(got.find("canary"), std::string::npos) << c.in;
  }
}

// A Cost over the graph's dimensions with the first two set to `ct` and `wt` and all others zero;
// the graph needs at least two dimensions.
Cost Costs(const Graph& graph, int64_t ct, int64_t wt) {
  std::vector<int64_t> values(graph.dimensions()->size(), 0);
  values[0] = ct;
  values[1] = wt;
  return Cost(graph.dimensions(), values);
}

// The cost on the caller-to-callee edge, or null when either node or the edge is missing.
const Cost* Edge(Graph& graph, std::string_view caller, std::string_view callee) {
  Node* from = graph.FindNode(caller);
  Node* to = graph.FindNode(callee);
  if (from == nullptr || to == nullptr) return nullptr;
  return from->callees.Find(*to);
}

// Worked sums: "SELECT 1" and "SELECT 2" merge into "select ?" with ct 2+3=5 and wt 30+40=70. The
// "fetch" edge of "SELECT 2" moves to the merged node, and "@2" survives on "r".
TEST(AnonymizerTransformerTest, MergesCallsThatDifferOnlyInLiterals) {
  Profile profile = NewProfile();
  Graph& g = profile.graph;
  g.AddCall("", "main()", Costs(g, 1, 100), false);
  g.AddCall("main()", "q?1=SELECT 1", Costs(g, 2, 30), false);
  g.AddCall("main()", "q?1=SELECT 2", Costs(g, 3, 40), false);
  g.AddCall("q?1=SELECT 2", "fetch", Costs(g, 3, 5), false);
  g.AddCall("main()", "r?1=SELECT 3@2", Costs(g, 1, 1), false);

  ASSERT_TRUE(NewAnonymizerTransformer()->TransformGraph(g).ok());

  const Cost* merged = Edge(g, "main()", "q?1=select ?");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->values()[0], 5);
  EXPECT_EQ(merged->values()[1], 70);
  EXPECT_EQ(g.FindNode("q?1=select ?")->inclusive_cost.values()[1], 70);
  const Cost* moved = Edge(g, "q?1=select ?", "fetch");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->values()[1], 5);
  EXPECT_EQ(g.FindNode("fetch")->inclusive_cost.values()[1], 5);
  ASSERT_NE(Edge(g, "main()", "r?1=select ?@2"), nullptr);

  // The old nodes stay in the map, without edges and with no cost left.
  Node* old = g.FindNode("q?1=SELECT 2");
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(old->callees.empty());
  EXPECT_TRUE(old->inclusive_cost.IsZero());
  EXPECT_EQ(Edge(g, "main()", "q?1=SELECT 1"), nullptr);
  // Untouched edges stay as they were.
  EXPECT_EQ(Edge(g, "", "main()")->values()[1], 100);
}

// A "-start" line keeps only its costs, while the "-end" and "event-" lines keep the anonymised
// call. Headers of other names, such as "profile-title", are left alone.
TEST(AnonymizerTransformerTest, HeaderCallLines) {
  Profile profile = NewProfile();
  profile.header["threshold-3-start"] = "a==>b?1=SELECT 1//10 20";
  profile.header["threshold-3-end"] = "a==>b?1=SELECT 1//10 20";
  profile.header["event-x"] = "b?1=SELECT 'x'//1";
  profile.header["profile-title"] = "SELECT 1//2";
  ASSERT_TRUE(NewAnonymizerTransformer()->TransformProfile(profile).ok());
  EXPECT_EQ(profile.header["threshold-3-start"], "//10 20");
  EXPECT_EQ(profile.header["threshold-3-end"], "a==>b?1=select ?//10 20");
  EXPECT_EQ(profile.header["event-x"], "b?1=select ?//1");
  EXPECT_EQ(profile.header["profile-title"], "SELECT 1//2");
}

// An "event-" header without "//" fails the whole transform with this message.
TEST(AnonymizerTransformerTest, HeaderThatIsNotACallLineFails) {
  Profile profile = NewProfile();
  profile.header["event-x"] = "foo";
  Error err = NewAnonymizerTransformer()->TransformProfile(profile);
  EXPECT_EQ(err.message(), "Error while decoding header: No double-slash detected.");
}

TEST(AnonymizerTransformerTest, FirstInTheChainSoLaterMembersSeeAnonymisedNames) {
  // Collects the callee name of every edge it sees; `seen` is mutable because TransformGraph is
  // const.
  struct Recorder final : Transformer {
    mutable std::vector<std::string> seen;
    Error TransformGraph(Graph& graph) const override {
      for (const Node& n : graph.nodes()) {
        if (!n.callees.empty()) {
          for (const auto& e : n.callees) seen.push_back(e.callee->name);
        }
      }
      return {};
    }
    Error TransformProfile(Profile&) const override { return {}; }
  };
  auto recorder = std::make_shared<Recorder>();
  // The members run in list order, so the recorder runs after the anonymiser.
  Profile profile = NewProfile(NewMultiTransformer({NewAnonymizerTransformer(), recorder}));
  profile.graph.AddCall("main()", "q?1=SELECT 'secret'", Costs(profile.graph, 1, 1), false);
  ASSERT_TRUE(profile.Transform().ok());
  EXPECT_EQ(recorder->seen, std::vector<std::string>{"q?1=select ?"});
}

TEST(AnonymizerTransformerTest, StandardChainAnonymisesFirst) {
  // The limiter keeps 1 pair per call, and the pruner has ratio 0 and no names to keep.
  Profile profile = NewProfile(NewStandardTransformer(1, 0, {}));
  profile.header["threshold-1-start"] = "a==>q?1=SELECT 1//10";
  profile.header["threshold-1-end"] = "a==>q?1=SELECT 1//50";
  profile.header["threshold-2-start"] = "a==>q?1=SELECT 2//10";
  profile.header["threshold-2-end"] = "a==>q?1=SELECT 2//20";
  profile.graph.AddCall("main()", "q?1=SELECT 'secret'", Costs(profile.graph, 1, 1), false);
  // Before anonymising, the two pairs name different calls; afterwards they name the same one.
  ASSERT_TRUE(profile.Transform().ok());
  // Both pairs name the same call once anonymised, so the limiter keeps one.
  EXPECT_EQ(profile.header.size(), 2u);
  EXPECT_EQ(profile.header["threshold-1-start"], "//10");
  // The pair kept is threshold-1, the one whose end cost is 50.
  EXPECT_EQ(profile.header["threshold-1-end"], "a==>q?1=select ?//50");
  EXPECT_NE(Edge(profile.graph, "main()", "q?1=select ?"), nullptr);
}

// Names, graphs and transformers from several threads at once: the
// transformer and its tables are shared, each graph has one thread.
TEST(AnonymizerConcurrencyTest, EightThreads) {
  auto anonymizer = NewAnonymizerTransformer();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread writes only its own slot of `failures`, so no counter is shared.
    threads.emplace_back([t, &anonymizer, &failures] {
      for (int round = 0; round < 50; ++round) {
        Profile profile = NewProfile();
        Graph& g = profile.graph;
        for (int i = 0; i < 20; ++i) {
          // The literals differ by thread and by `i`, but all 20 calls must merge into one node
          // with ct 20.
          g.AddCall("main()", "q?1=SELECT " + std::to_string(i + t), Costs(g, 1, i), false);
          g.AddCall("main()", "u?1=http://u:p%40h/?a%3D" + std::to_string(i), Costs(g, 1, i), false);
        }
        profile.header["event-1"] = "main()==>q?1=SELECT 5//1";
        // TransformProfile already transforms the graph, so the second TransformGraph runs over
        // anonymised names and must keep the merged counts.
        if (!anonymizer->TransformProfile(profile).ok() || !anonymizer->TransformGraph(g).ok()) {
          ++failures[t];
          continue;
        }
        const Cost* q = Edge(g, "main()", "q?1=select ?");
        if (q == nullptr || q->values()[0] != 20) ++failures[t];
        if (anonymizeCall("f?1=('O\\'Brien', 'x')") != "f?1=(?, ?)") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace moonquill::agent::graph
