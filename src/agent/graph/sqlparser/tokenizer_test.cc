/*
 * Checks the tokenizer: the fixed token codes, the keyword table, a table of inputs with the
 * tokens ScanAll should yield, and single tests for Position counting, ForceEOF, how Lex treats
 * comments and values, Error's text and how long decoded strings live. ScanAll and Tok turn tokens
 * into comparable values with text of their own, so expectations hold after the tokenizer and its
 * arena are gone.
 */
#include "agent/graph/sqlparser/tokenizer.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace moonquill::agent::graph::sqlparser {
namespace {

using ::testing::ElementsAreArray;

// Owns a copy of the token text, so a comparison holds no view into the scanned text or the arena;
// a failing expectation prints it as code:'text'.
struct Tok {
  int code;
  std::string text;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << t.code << ":'" << t.text << "'"; }
};

// Every token up to the end of input (or the first LEX_ERROR, included).
std::vector<Tok> ScanAll(std::string_view text) {
  // This tokenizer and its own arena end with the call, which is why each text is copied before
  // that.
  Tokenizer tk(text);
  std::vector<Tok> out;
  for (;;) {
    Token t = tk.Scan();
    if (t.code == 0) break;
    out.push_back({t.code, std::string(t.text)});
    // An error is kept and ends the list, so each error case expects it last.
    if (t.code == token::LEX_ERROR) break;
  }
  return out;
}

// Casting through unsigned char gives the code next() gives a byte; character tokens carry no
// text.
Tok C(char c) { return {static_cast<unsigned char>(c), ""}; }

// Pins several codes: an entry added or moved in the enumeration shifts each later code and fails
// here, as ID must stay 33 after LEX_ERROR.
TEST(TokenCodesTest, FollowTheFixedOrder) {
  EXPECT_EQ(token::LEX_ERROR, 57346);
  EXPECT_EQ(token::ID, 57379);
  EXPECT_EQ(token::COMMENT, 57384);
  EXPECT_EQ(token::NULL_SAFE_EQUAL, 57388);
  EXPECT_EQ(token::SHIFT_LEFT, 57407);
  EXPECT_EQ(token::SHIFT_RIGHT, 57408);
  EXPECT_EQ(token::UNARY, 57409);
  EXPECT_EQ(token::EXPLAIN, 57430);
}

// Each listed word must resolve and the count holds the list at 71; KeywordCode is exact and
// case-sensitive, while IsKeyword folds case but still needs the whole word.
TEST(KeywordTest, TableHoldsTheSeventyOneWords) {
  const char* words[] = {
      "all",      "alter",  "analyze", "and",    "as",       "asc",       "between", "by",
      "case",     "create", "cross",   "default", "delete",  "desc",      "describe", "distinct",
      "drop",     "duplicate", "else", "end",    "except",   "exists",    "explain", "for",
      "force",    "from",   "group",   "having", "if",       "ignore",    "in",      "index",
      "inner",    "insert", "intersect", "into", "is",       "join",      "key",     "keyrange",
      "left",     "like",   "limit",   "offset", "lock",     "minus",     "natural", "not",
      "null",     "on",     "or",      "order",  "outer",    "rename",    "right",   "select",
      "set",      "show",   "straight_join", "table", "then", "to",       "union",   "unique",
      "update",   "use",    "using",   "values", "view",     "when",      "where"};
  EXPECT_EQ(std::size(words), 71u);
  for (const char* w : words) EXPECT_NE(KeywordCode(w), 0) << w;
  EXPECT_EQ(KeywordCode("null"), token::NULL_);
  EXPECT_EQ(KeywordCode("straight_join"), token::STRAIGHT_JOIN);
  EXPECT_EQ(KeywordCode("share"), 0);
  EXPECT_EQ(KeywordCode("mode"), 0);
  EXPECT_EQ(KeywordCode("SELECT"), 0);  // the table is keyed by lower case
  EXPECT_TRUE(IsKeyword("SeLeCt"));
  EXPECT_FALSE(IsKeyword("selects"));
}

struct ScanCase {
  std::string input;
  std::vector<Tok> tokens;
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

// Each case scans its whole input and compares the full list of tokens in order.
TEST_P(ScanTest, Tokens) { EXPECT_THAT(ScanAll(GetParam().input), ElementsAreArray(GetParam().tokens)); }

// Short names keep the rows of the case table compact.
const int kId = token::ID;
const int kNum = token::NUMBER;
const int kStr = token::STRING;
const int kErr = token::LEX_ERROR;
const int kArg = token::VALUE_ARG;
const int kList = token::LIST_ARG;
const int kCom = token::COMMENT;

// The cases mark each scanner's edges: names in backticks that are errors, numbers with a leading
// zero that become decimal only with a fraction or exponent, quotes decoded into arena text, bind
// variables that need a letter or digit after their sign, two- and three-byte operators beside
// their one-byte forms, comments left open or holding extra stars, and bytes no token takes, each
// an error carrying that one byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTest,
    ::testing::Values(
        // Keywords and identifiers.
        ScanCase{"SELECT", {{token::SELECT, "select"}}}, ScanCase{"select", {{token::SELECT, "select"}}},
        ScanCase{"`select`", {{kId, "select"}}}, ScanCase{"`my col`", {{kErr, "my"}}},
        ScanCase{"`1a`", {{kErr, "1"}}}, ScanCase{"`", {{kErr, ""}}}, ScanCase{"`ab", {{kErr, "ab"}}},
        ScanCase{"Users", {{kId, "Users"}}}, ScanCase{"@v _x@1", {{kId, "@v"}, {kId, "_x@1"}}},
        ScanCase{"share mode", {{kId, "share"}, {kId, "mode"}}},
        ScanCase{"Straight_Join", {{token::STRAIGHT_JOIN, "straight_join"}}},
        // Numbers.
        ScanCase{"0x1F", {{kNum, "0x1F"}}}, ScanCase{"0x", {{kNum, "0x"}}}, ScanCase{"0777", {{kNum, "0777"}}},
        ScanCase{"1.5e-3", {{kNum, "1.5e-3"}}}, ScanCase{".5", {{kNum, ".5"}}}, ScanCase{"1.", {{kNum, "1."}}},
        ScanCase{"1e", {{kNum, "1e"}}}, ScanCase{"089", {{kErr, "089"}}}, ScanCase{"089.5", {{kNum, "089.5"}}},
        ScanCase{"08e1", {{kNum, "08e1"}}}, ScanCase{"0x1F.5", {{kNum, "0x1F"}, {kNum, ".5"}}},
        ScanCase{"12abc", {{kNum, "12"}, {kId, "abc"}}}, ScanCase{"1E+5", {{kNum, "1E+5"}}},
        ScanCase{"0", {{kNum, "0"}}}, ScanCase{"a.5", {{kId, "a"}, {kNum, ".5"}}},
        ScanCase{"a.b", {{kId, "a"}, C('.'), {kId, "b"}}},
        // Strings.
        ScanCase{"'it''s'", {{kStr, "it's"}}}, ScanCase{"'a\\nb'", {{kStr, "a\nb"}}},
        ScanCase{"'a\\qb'", {{kStr, "aqb"}}}, ScanCase{"'abc", {{kErr, "abc"}}}, ScanCase{"'", {{kErr, ""}}},
        ScanCase{"'a\\", {{kErr, "a"}}}, ScanCase{"\"x\"\"y\"", {{kStr, "x\"y"}}},
        ScanCase{"\"it's\"", {{kStr, "it's"}}}, ScanCase{"''", {{kStr, ""}}},
        ScanCase{"'\\0\\b\\r\\t\\Z\\'\\\"\\\\'", {{kStr, std::string("\0\b\r\t\x1a'\"\\", 8)}}},
        ScanCase{"'caf\xc3\xa9 \x01'", {{kStr, "caf\xc3\xa9 \x01"}}},
        // Bind variables.
        ScanCase{":name", {{kArg, ":name"}}}, ScanCase{"::list", {{kList, "::list"}}},
        ScanCase{":a.b1", {{kArg, ":a.b1"}}}, ScanCase{"$1", {{kArg, "$1"}}}, ScanCase{"$12", {{kArg, "$12"}}},
        ScanCase{"?", {{kArg, "?"}}}, ScanCase{":1", {{kErr, ":"}}}, ScanCase{"::", {{kErr, "::"}}},
        ScanCase{"$x", {{kErr, "$"}}},
        // Operators.
        ScanCase{"a!=b", {{kId, "a"}, {token::NE, ""}, {kId, "b"}}},
        ScanCase{"a<>b", {{kId, "a"}, {token::NE, ""}, {kId, "b"}}},
        ScanCase{"a<=>b", {{kId, "a"}, {token::NULL_SAFE_EQUAL, ""}, {kId, "b"}}},
        ScanCase{"<= >= << >> < >",
                 {{token::LE, ""}, {token::GE, ""}, {token::SHIFT_LEFT, ""}, {token::SHIFT_RIGHT, ""}, C('<'), C('>')}},
        ScanCase{"!", {{kErr, "!"}}},
        ScanCase{"%&()*+,;=^|~-/.",
                 {C('%'), C('&'), C('('), C(')'), C('*'), C('+'), C(','), C(';'), C('='), C('^'), C('|'), C('~'),
                  C('-'), C('/'), C('.')}},
        // Comments.
        ScanCase{"/* c */ select", {{kCom, "/* c */"}, {token::SELECT, "select"}}},
        ScanCase{"/* c", {{kErr, "/* c"}}}, ScanCase{"/* a ** b */", {{kCom, "/* a ** b */"}}},
        ScanCase{"/*/ x */", {{kCom, "/*/ x */"}}}, ScanCase{"5--3", {{kNum, "5"}, {kCom, "--3"}}},
        ScanCase{"-- x\ny", {{kCom, "-- x\n"}, {kId, "y"}}}, ScanCase{"// x\n", {{kCom, "// x\n"}}},
        // Bytes that no token takes.
        ScanCase{"#", {{kErr, "#"}}}, ScanCase{"\xc3\xa9", {{kErr, "\xc3"}}}, ScanCase{"\f", {{kErr, "\f"}}},
        ScanCase{"[", {{kErr, "["}}}, ScanCase{"\\", {{kErr, "\\"}}},
        // Blanks.
        ScanCase{" \t\r\n a \n", {{kId, "a"}}}, ScanCase{"", {}}));

TEST(TokenizerTest, EveryReadCountsTowardsThePosition) {
  Tokenizer tk("ab c");
  EXPECT_EQ(tk.Scan().text, "ab");
  EXPECT_EQ(tk.Position, 3);  // "ab" and the blank after it
  EXPECT_EQ(tk.Scan().text, "c");
  EXPECT_EQ(tk.Position, 5);  // the end of input is a read too
  EXPECT_EQ(tk.Scan().code, 0);
  EXPECT_EQ(tk.Position, 6);
  // Each Scan after the end reads the end again, so Position keeps growing while the code stays 0.
  EXPECT_EQ(tk.Scan().code, 0);
  EXPECT_EQ(tk.Position, 7);
}

TEST(TokenizerTest, ForcedEndOfInputStopsReading) {
  Tokenizer tk("a b");
  EXPECT_EQ(tk.Scan().code, token::ID);
  // Scan now returns end of input before any read, although "b" remains.
  tk.ForceEOF = true;
  int64_t at = tk.Position;
  EXPECT_EQ(tk.Scan().code, 0);
  EXPECT_EQ(tk.Position, at);
}

TEST(TokenizerTest, LexSkipsCommentsUnlessAllowed) {
  Tokenizer tk("/* a */ x /* b */ y");
  std::string_view value;
  EXPECT_EQ(tk.Lex(&value), token::ID);
  EXPECT_EQ(value, "x");
  tk.AllowComments = true;
  EXPECT_EQ(tk.Lex(&value), token::COMMENT);
  EXPECT_EQ(value, "/* b */");
}

TEST(TokenizerTest, LexStoresValuesOnlyForValueTokens) {
  Tokenizer tk("select 'x'");
  std::string_view value = "untouched";
  // SELECT has text, but Lex writes value only for ID, STRING, NUMBER, argument and comment
  // tokens.
  EXPECT_EQ(tk.Lex(&value), token::SELECT);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(tk.Lex(&value), token::STRING);
  // A string's value is its content without the quotes.
  EXPECT_EQ(value, "x");
}

TEST(TokenizerTest, ErrorNamesTheLastTokenWithText) {
  Tokenizer tk("select a b c");
  std::string_view value;
  // Lex takes select, a, b and c; reading past c also reads the end, so Position is twelve bytes
  // plus one read, 13.
  for (int i = 0; i < 4; ++i) tk.Lex(&value);
  tk.Error("syntax error");
  EXPECT_EQ(tk.LastError, "syntax error at position 13 near 'c'");

  Tokenizer semi("t;");
  semi.Lex(&value);
  semi.Lex(&value);
  // The last token, ';', has no text, so the "near" part is left out; Position 3 counts 't', ';'
  // and one read of the end.
  semi.Error("syntax error");
  EXPECT_EQ(semi.LastError, "syntax error at position 3");
}

TEST(TokenizerTest, DecodedTextsOutliveLaterTokens) {
  // Both strings need decoding, one for a doubled quote and one for an escape, and they share
  // scratch_; the first two texts still hold after the third Scan because they are copies in the
  // tokenizer's arena.
  Tokenizer tk("'a''b' 'c\\td' x");
  Token first = tk.Scan();
  Token second = tk.Scan();
  tk.Scan();
  EXPECT_EQ(first.text, "a'b");
  EXPECT_EQ(second.text, "c\td");
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
